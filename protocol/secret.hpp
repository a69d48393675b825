// Containers for secret bytes: every copy is overwritten with zeros when it is released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "protocol/bytes.hpp"

namespace qm::secret {

void wipe(void* p, std::size_t n) noexcept;
bool equal(ByteView a, ByteView b) noexcept;  // constant time in the contents; lengths are public

// An allocator that wipes memory before giving it back, so a growing vector leaves no copies.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// A byte string holding secrets.
using Bytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline Bytes bytes_of(ByteView v) {
  return Bytes(v.begin(), v.end());
}

// A fixed-size secret. Copies are independent and each wipes itself.
template <std::size_t N>
struct Array {
  std::array<std::uint8_t, N> bytes{};

  Array() = default;
  explicit Array(const std::array<std::uint8_t, N>& b) : bytes(b) {}
  Array(const Array&) = default;
  Array& operator=(const Array&) = default;
  ~Array() { wipe(bytes.data(), N); }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
  std::uint8_t& operator[](std::size_t i) { return bytes[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return bytes[i]; }
  auto begin() { return bytes.begin(); }
  auto end() { return bytes.end(); }
  auto begin() const { return bytes.begin(); }
  auto end() const { return bytes.end(); }
  ByteView view() const { return {bytes.data(), N}; }
  operator ByteView() const { return view(); }
  std::span<const std::uint8_t, N> fixed() const { return std::span<const std::uint8_t, N>(bytes); }

  // Constant-time comparison.
  bool operator==(const Array& o) const { return equal(view(), o.view()); }
};

}  // namespace qm::secret
