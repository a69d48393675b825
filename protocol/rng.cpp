/*
 * Sends each fill through one process-wide function pointer, which starts at the kernel source; it
 * is atomic, so a swap and a fill may run on different threads.
 */
#include "protocol/rng.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

#include "protocol/error.hpp"

namespace qm::rng {

namespace {

bool kernel_source(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    // Flags 0: block until the kernel's pool is initialised, then never block again.
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      // A signal can interrupt the call before it has written anything, so the same request is
      // repeated.
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::atomic<testing::Source> g_source{&kernel_source};

}  // namespace

void fill(std::uint8_t* out, std::size_t n) {
  if (!g_source.load(std::memory_order_relaxed)(out, n)) error::fatal("OS RNG failure");
}

void testing::set_source(Source source) {
  g_source.store(source ? source : &kernel_source, std::memory_order_relaxed);
}

}  // namespace qm::rng
