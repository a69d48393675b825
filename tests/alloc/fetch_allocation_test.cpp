// Allocations that fail inside fetch threads, on demand: each fetch fails with "Out of memory",
// and nothing reaches std::terminate (nor crosses curl's callbacks as an exception). This program
// has its own operator new, which throws for every allocation of at least a set size; the scripted
// endpoint runs in a child process, so that only the client's allocations fail.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "account/inbox.hpp"
#include "net/client.hpp"
#include "net/mailbox.hpp"
#include "tests/support/https_endpoint.hpp"

namespace {

std::atomic<std::size_t> fail_from{SIZE_MAX};  // allocations of at least this size fail

}  // namespace

// Kept out of line: inlined, free() after operator new looks like a mismatch to the compiler.
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (n >= fail_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) {
  return ::operator new(n);
}
// The nothrow forms too (OpenSSL's provider of ours allocates with them), or the sanitizer's
// own would pair with the free() below.
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
[[gnu::noinline]] void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return ::operator new(n, std::nothrow);
}
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace qm::client {
namespace {

using namespace std::chrono_literals;

bool read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A scripted endpoint in a child process, answering every request with `reply`; it ends when
// this value does.
class ChildEndpoint {
 public:
  explicit ChildEndpoint(std::function<test::Reply()> reply) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      int status = 1;
      try {
        test::Endpoint endpoint;
        const test::Reply answer = reply();
        endpoint.answer([&answer](const test::Seen&) { return answer; });
        const int port = endpoint.port();
        const std::size_t size = endpoint.ca().size();
        if (::write(up[1], &port, sizeof port) == sizeof port &&
            ::write(up[1], &size, sizeof size) == sizeof size &&
            ::write(up[1], endpoint.ca().data(), size) == static_cast<ssize_t>(size)) {
          char end;
          (void)::read(down[0], &end, 1);  // until the parent closes its end
          status = 0;
        }
      } catch (...) {
      }
      ::_exit(status);
    }
    ::close(up[1]);
    ::close(down[0]);
    to_child_ = down[1];
    int port = 0;
    std::size_t size = 0;
    if (!read_all(up[0], &port, sizeof port) || !read_all(up[0], &size, sizeof size)) std::abort();
    ca_.resize(size);
    if (!read_all(up[0], ca_.data(), size)) std::abort();
    ::close(up[0]);
    base_ = "https://127.0.0.1:" + std::to_string(port);
  }
  // The child ends once its input does, by itself and with status 0, or the test fails.
  ~ChildEndpoint() {
    ::close(to_child_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the endpoint's wait status " << status;
  }

  // A plan of `keys` inbox keys, fetching from the child.
  SyncPlan plan(std::uint8_t keys) const {
    SyncPlan plan{mailbox::Mailbox(base_, http::AgentSettings{ca_, 30s}), {}, 0};
    for (std::uint8_t k = 0; k < keys; ++k) {
      inbox::Seed seed;
      std::fill(seed.begin(), seed.end(), k);
      plan.keys.push_back(inbox::InboxKey::fixed(seed));
    }
    return plan;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  std::string base_, ca_;
};

// The fetch of `plan` with every allocation of at least `limit` bytes failing.
std::string fetch_failing_from(const SyncPlan& plan, std::size_t limit) {
  fail_from = limit;
  const Result<Fetched> fetched = plan.fetch();
  fail_from = SIZE_MAX;
  return fetched.ok() ? "<ok>" : fetched.error().display();
}

test::Reply items(std::string_view unit, std::size_t size, bool chunked) {
  std::string body = R"({"items":[)";
  while (body.size() + unit.size() + 2 < size) body += unit;
  body.back() = ']';
  body += '}';
  test::Reply r;
  r.shared_body = std::make_shared<const std::string>(std::move(body));
  r.chunked = chunked;
  return r;
}

// Seventeen fetches at once, each of an answer of 80,000 small items (2 MiB): the list of items
// cannot grow past 1 MiB. The answers come with their length and without one.
TEST(FetchAllocation, ItemsThatCannotBeKeptFailTheirFetch) {
  for (const bool chunked : {false, true}) {
    ChildEndpoint endpoint(
        [chunked] { return items(R"({"id":1,"blob":"AAE="},)", 2 << 20, chunked); });
    const SyncPlan plan = endpoint.plan(17);
    EXPECT_EQ(fetch_failing_from(plan, 1 << 20), "Out of memory") << chunked;
    EXPECT_EQ(fetch_failing_from(plan, SIZE_MAX), "<ok>") << chunked;
  }
}

// One item whose blob alone is 7 MiB: the blob being read cannot grow past 1 MiB.
TEST(FetchAllocation, BlobThatCannotGrowFailsItsFetch) {
  ChildEndpoint endpoint([] {
    test::Reply r;
    r.body = "{\"items\":[[1,\"" + std::string(7 << 20, 'A') + "\"]]}";
    return r;
  });
  const SyncPlan plan = endpoint.plan(3);
  EXPECT_EQ(fetch_failing_from(plan, 1 << 20), "Out of memory");
  EXPECT_EQ(fetch_failing_from(plan, SIZE_MAX), "<ok>");
}

// Even the few hundred bytes of the signed request cannot be had: the thread itself turns the
// failure into its fetch's error.
TEST(FetchAllocation, AnyAllocationInTheThreadFailsOnlyItsFetch) {
  ChildEndpoint endpoint([] { return items(R"([0,""],)", 100, false); });
  const SyncPlan plan = endpoint.plan(1);
  EXPECT_EQ(fetch_failing_from(plan, 200), "Out of memory");
  EXPECT_EQ(fetch_failing_from(plan, SIZE_MAX), "<ok>");
}

// Outside synchronisation too, the agent turns a body it cannot hold into an error: here a
// full attachment chunk, when nothing of 64 KiB or more can be had.
TEST(FetchAllocation, ChunkThatCannotBeHeldFailsItsRead) {
  ChildEndpoint endpoint([] {
    test::Reply r;
    r.body = std::string(262'160, 'c');
    return r;
  });
  const mailbox::Mailbox mailbox = endpoint.plan(0).mailbox;
  fail_from = 64 << 10;
  const auto chunk = mailbox.get_chunk(mailbox::Name{}, 0);
  fail_from = SIZE_MAX;
  EXPECT_EQ(chunk.ok() ? "<ok>" : chunk.error().display(), "Out of memory");
  EXPECT_TRUE(mailbox.get_chunk(mailbox::Name{}, 0).ok());
}

}  // namespace
}  // namespace qm::client
