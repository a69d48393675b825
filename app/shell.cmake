# The desktop shell: the page's files compressed into the program at build time, the window, and
# the program itself. Included by app/CMakeLists.txt.
find_package(ZLIB REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libsoup-3.0)

# Build-time tool: compresses the page's files, hashes its scripts, draws the icons.
add_library(qm_icon STATIC shell_icon.cpp)
target_link_libraries(qm_icon PUBLIC qm_core)
add_executable(shell_embed shell_embed.cpp)
target_link_libraries(shell_embed PRIVATE qm_icon PkgConfig::BROTLI PkgConfig::SODIUM ZLIB::ZLIB)

# Every file of ui/, keyed by its path below ui/; files kept elsewhere (the fonts, installed from
# npm) join through QM_EXTRA_PAGE_FILES as "/key=path" entries.
file(GLOB_RECURSE QM_UI_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/*)
set(QM_PAGE_FILES)
set(QM_PAGE_FILE_PATHS)
foreach(path ${QM_UI_FILES})
  file(RELATIVE_PATH key ${CMAKE_SOURCE_DIR}/ui ${path})
  list(APPEND QM_PAGE_FILES "/${key}=${path}")
  list(APPEND QM_PAGE_FILE_PATHS ${path})
endforeach()
foreach(entry ${QM_EXTRA_PAGE_FILES})
  list(APPEND QM_PAGE_FILES ${entry})
  string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
  list(APPEND QM_PAGE_FILE_PATHS ${path})
endforeach()
# The list, for the test that every file is in the table with its bytes.
string(REPLACE ";" "\n" manifest "${QM_PAGE_FILES}")
file(WRITE ${CMAKE_BINARY_DIR}/app/page_files.txt "${manifest}\n")

set(QM_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/shell_assets_table.cpp)
add_custom_command(
  OUTPUT ${QM_ASSETS_CPP}
  COMMAND shell_embed assets ${QM_ASSETS_CPP} ${CMAKE_CURRENT_SOURCE_DIR}/shell_bridge.js
          ${CMAKE_CURRENT_SOURCE_DIR}/shell_drop.js ${QM_PAGE_FILES}
  DEPENDS shell_embed ${CMAKE_CURRENT_SOURCE_DIR}/shell_bridge.js
          ${CMAKE_CURRENT_SOURCE_DIR}/shell_drop.js ${QM_PAGE_FILE_PATHS}
  COMMENT "Compressing the page's files")

# Plain code, no GTK: the asset table and its resolver, the bridge's answers, the reading of
# dropped files. The program and the browser test harness both serve from it.
add_library(qm_shell_assets STATIC shell_assets.cpp shell_bridge.cpp shell_drop.cpp
                               ${QM_ASSETS_CPP})
target_link_libraries(qm_shell_assets PUBLIC qm_app PkgConfig::BROTLI)

add_library(qm_shell STATIC shell.cpp)
target_link_libraries(qm_shell PUBLIC qm_shell_assets PkgConfig::WEBKIT)

add_executable(quenmarrow main.cpp)
target_link_libraries(quenmarrow PRIVATE qm_shell qm_app)
