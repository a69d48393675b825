# How test programs and benchmarks become CTest entries, so that no failure passes as success.
# tests/soundness builds a scratch project with these same functions and shows that each failure
# they guard against fails its entry.
include(GoogleTest)

cmake_path(SET QM_RUN_TEST NORMALIZE ${CMAKE_CURRENT_LIST_DIR}/../tests/support/run_test)

# gtest_discover_tests(TARGET ...), with the program run through tests/support/run_test (in front
# of the target's own emulator, if it has one), for the listing and for every entry: CTest takes
# an entry whose output marks a skip for skipped before it looks at the exit status, so that a
# test that skips and then ends with another status (a leak report at exit, a crash in a
# destructor) would pass; run_test fails it.
function(qm_discover_tests target)
  get_property(emulator TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${QM_RUN_TEST} ${emulator})
  gtest_discover_tests(${target} ${ARGN})
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${emulator})
endfunction()

# A brief run of benchmark program PROGRAM as CTest entry NAME, on the benchmarks that FILTER
# selects (label "bench", QM_BENCH_SMOKE=1: bench/smoke.hpp). Google Benchmark's main ends with
# status 0 after a benchmark's own check failed (state.SkipWithError prints "ERROR OCCURRED") and
# after a filter that matched no benchmark (one left behind by a rename): both fail the entry.
function(qm_bench_smoke name program filter)
  add_test(NAME ${name} COMMAND ${program} --benchmark_min_time=0.001 --benchmark_filter=${filter})
  set_tests_properties(${name} PROPERTIES LABELS bench TIMEOUT 120 ENVIRONMENT QM_BENCH_SMOKE=1
                       FAIL_REGULAR_EXPRESSION "ERROR OCCURRED;Failed to match any benchmarks")
endfunction()
