// Containers of secrets: wiping on release, the wiping allocator, constant-time equality.
#include "protocol/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

// The buffer whose first bytes the replaced operator delete below keeps when it is given back.
const void* g_watched = nullptr;
std::size_t g_watched_size = 0;
std::vector<std::uint8_t> g_given_back;

void watch(const void* p, std::size_t n) {
  g_watched = p;
  g_watched_size = n;
  g_given_back.clear();
}

}  // namespace

// This program's over-aligned allocations go through these, so that a test can see a buffer's
// bytes at the moment its owner returns it. Nothing else changes: they allocate and free as usual.
void* operator new(std::size_t n, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p, std::align_val_t) noexcept {
  if (p && p == g_watched) {
    const auto* bytes = static_cast<const std::uint8_t*>(p);
    g_given_back.assign(bytes, bytes + g_watched_size);
    g_watched = nullptr;
  }
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t align) noexcept {
  operator delete(p, align);
}

namespace {

namespace secret = qm::secret;
using qm::Bytes;

bool all_zero(const std::vector<std::uint8_t>& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

TEST(SecretArray, WipesItselfWhenReleasedAndCopiesAreIndependent) {
  // Over-aligned, so that its memory passes the replaced operator delete.
  struct alignas(64) Holder {
    secret::Array<32> key;
  };
  auto* held = new Holder;
  std::fill(held->key.begin(), held->key.end(), 0xAB);
  secret::Array<32> copy = held->key;
  held->key[0] = 0;
  EXPECT_EQ(copy[0], 0xAB);
  watch(held, sizeof(secret::Array<32>));  // the key's bytes; the rest is padding
  delete held;
  ASSERT_EQ(g_given_back.size(), 32u);
  EXPECT_TRUE(all_zero(g_given_back));
}

TEST(SecretEqual, ComparesContentsAndLengths) {
  const Bytes a = {1, 2, 3, 4}, first = {9, 2, 3, 4}, last = {1, 2, 3, 5}, shorter = {1, 2, 3};
  struct Case {
    const char* name;
    const Bytes& x;
    const Bytes& y;
    bool equal;
  };
  const Bytes empty;
  const Case cases[] = {
      {"the same bytes", a, Bytes(a), true},     {"the first byte differs", a, first, false},
      {"the last byte differs", a, last, false}, {"a prefix", a, shorter, false},
      {"both empty", empty, Bytes{}, true},      {"one empty", empty, a, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secret::equal(c.x, c.y), c.equal) << c.name;
    EXPECT_EQ(secret::equal(c.y, c.x), c.equal) << c.name;
  }
  secret::Array<4> x, y;
  std::copy(a.begin(), a.end(), x.begin());
  std::copy(a.begin(), a.end(), y.begin());
  EXPECT_TRUE(x == y);
  y[3] ^= 0x80;
  EXPECT_FALSE(x == y);
}

TEST(WipingAllocator, EveryBufferItGivesBackIsZero) {
  // Over-aligned elements, so that the allocator's buffers pass the replaced operator delete.
  struct alignas(64) Block {
    std::uint8_t bytes[64];
  };
  using Vector = std::vector<Block, secret::WipingAllocator<Block>>;
  Vector v(2);
  for (Block& b : v) std::fill(std::begin(b.bytes), std::end(b.bytes), 0x5A);

  // Growing moves the elements to a new buffer and gives the old one back, wiped.
  watch(v.data(), 2 * sizeof(Block));
  v.reserve(16);
  ASSERT_EQ(g_given_back.size(), 2 * sizeof(Block));
  EXPECT_TRUE(all_zero(g_given_back));
  EXPECT_EQ(v[1].bytes[63], 0x5A);  // the elements moved intact

  // Releasing the vector gives back the whole buffer, spare capacity included, wiped.
  watch(v.data(), 16 * sizeof(Block));
  v = Vector();
  ASSERT_EQ(g_given_back.size(), 16 * sizeof(Block));
  EXPECT_TRUE(all_zero(g_given_back));
}

}  // namespace
