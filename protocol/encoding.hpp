// The binary record encoding: fields in declaration order, no names, tags or lengths of records.
//
// A record declares its fields once with QM_FIELDS(a, b, c); the same list drives writing and
// reading. Field kinds follow from the C++ types:
//   uint8_t                 one raw byte
//   uint16_t/32_t/64_t      LEB128 varint (at most 3/5/10 bytes on reading)
//   bool                    one byte, 0 or 1
//   std::array<uint8_t, N>  N raw bytes (also secret::Array<N>)
//   vector<uint8_t>         count, then the bytes (also secret::Bytes)
//   std::string             count, then strict UTF-8 bytes
//   vector<T>, set<T>       count, then the elements (sets in ascending order)
//   map<K, V>               count, then key and value of each entry in ascending key order
//   optional<T>             0, or 1 followed by the value
//   pair<A, B>, records     the fields one after the other
//   variant<A, B, ...>      u32 varint variant index, then that alternative's fields
//   enum declared QM_ENUM   u32 varint variant index
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/bytes.hpp"
#include "protocol/error.hpp"
#include "protocol/secret.hpp"

#define QM_FIELDS(...)            \
  auto qm_fields() {              \
    return std::tie(__VA_ARGS__); \
  }                               \
  auto qm_fields() const {        \
    return std::tie(__VA_ARGS__); \
  }

namespace qm::encoding {

// Room reserved in advance for what a count claims, at most.
inline constexpr std::size_t kMaxReserve = 1 << 20;

bool valid_utf8(ByteView s);

// Appends to one growing buffer; writing never fails.
template <class Buf>
class Writer {
 public:
  explicit Writer(Buf& out) : out_(out) {}
  void u8(std::uint8_t b) { out_.push_back(b); }
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void raw(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }

 private:
  Buf& out_;
};

class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}
  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }

  bool u8(std::uint8_t& b) {
    if (pos_ >= in_.size()) return false;
    b = in_[pos_++];
    return true;
  }
  // A varint of at most max_bytes bytes whose last allowed byte is at most last_max.
  bool varint(std::uint64_t& v, unsigned max_bytes, std::uint8_t last_max);
  bool raw(std::uint8_t* out, std::size_t n);
  ByteView take(std::size_t n) {  // caller checked remaining()
    ByteView s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  ByteView in_;
  std::size_t pos_ = 0;
};

template <class T, class = void>
struct Codec;

template <class E>
struct EnumCount {  // specialised by QM_ENUM, at global scope
  static constexpr std::uint32_t value = 0;
};

template <class T, class Buf>
void write(Writer<Buf>& w, const T& v) {
  Codec<T>::write(w, v);
}
template <class T>
bool read(Reader& r, T& v) {
  return Codec<T>::read(r, v);
}

inline bool read_count(Reader& r, std::uint64_t& n) {
  return r.varint(n, 10, 0x01);
}

template <>
struct Codec<std::uint8_t> {
  template <class Buf>
  static void write(Writer<Buf>& w, std::uint8_t v) {
    w.u8(v);
  }
  static bool read(Reader& r, std::uint8_t& v) { return r.u8(v); }
};

template <class U, unsigned MaxBytes, std::uint8_t LastMax>
struct VarintCodec {
  template <class Buf>
  static void write(Writer<Buf>& w, U v) {
    w.varint(v);
  }
  static bool read(Reader& r, U& v) {
    std::uint64_t x;
    if (!r.varint(x, MaxBytes, LastMax)) return false;
    v = static_cast<U>(x);
    return true;
  }
};
template <>
struct Codec<std::uint16_t> : VarintCodec<std::uint16_t, 3, 0x03> {};
template <>
struct Codec<std::uint32_t> : VarintCodec<std::uint32_t, 5, 0x0F> {};
template <>
struct Codec<std::uint64_t> : VarintCodec<std::uint64_t, 10, 0x01> {};

template <>
struct Codec<bool> {
  template <class Buf>
  static void write(Writer<Buf>& w, bool v) {
    w.u8(v ? 1 : 0);
  }
  static bool read(Reader& r, bool& v) {
    std::uint8_t b;
    if (!r.u8(b) || b > 1) return false;
    v = b == 1;
    return true;
  }
};

template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
  template <class Buf>
  static void write(Writer<Buf>& w, const std::array<std::uint8_t, N>& v) {
    w.raw(v);
  }
  static bool read(Reader& r, std::array<std::uint8_t, N>& v) { return r.raw(v.data(), N); }
};
template <std::size_t N>
struct Codec<secret::Array<N>> {
  template <class Buf>
  static void write(Writer<Buf>& w, const secret::Array<N>& v) {
    w.raw(v.view());
  }
  static bool read(Reader& r, secret::Array<N>& v) { return r.raw(v.data(), N); }
};

// Byte strings (any allocator, so secret::Bytes too).
template <class A>
struct Codec<std::vector<std::uint8_t, A>> {
  template <class Buf>
  static void write(Writer<Buf>& w, const std::vector<std::uint8_t, A>& v) {
    w.varint(v.size());
    w.raw(v);
  }
  static bool read(Reader& r, std::vector<std::uint8_t, A>& v) {
    std::uint64_t n;
    if (!read_count(r, n) || n > r.remaining()) return false;
    ByteView s = r.take(static_cast<std::size_t>(n));
    v.assign(s.begin(), s.end());
    return true;
  }
};

template <>
struct Codec<std::string> {
  template <class Buf>
  static void write(Writer<Buf>& w, const std::string& v) {
    w.varint(v.size());
    w.raw(as_bytes(v));
  }
  static bool read(Reader& r, std::string& v) {
    std::uint64_t n;
    if (!read_count(r, n) || n > r.remaining()) return false;
    ByteView s = r.take(static_cast<std::size_t>(n));
    if (!valid_utf8(s)) return false;
    v.assign(reinterpret_cast<const char*>(s.data()), s.size());
    return true;
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  template <class Buf>
  static void write(Writer<Buf>& w, const std::vector<T, A>& v) {
    w.varint(v.size());
    for (const auto& e : v) encoding::write(w, e);
  }
  static bool read(Reader& r, std::vector<T, A>& v) {
    std::uint64_t n;
    if (!read_count(r, n)) return false;
    v.clear();
    v.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxReserve / sizeof(T))));
    for (std::uint64_t i = 0; i < n; ++i) {
      v.emplace_back();
      if (!encoding::read(r, v.back())) return false;
    }
    return true;
  }
};

template <class K, class V, class C, class A>
struct Codec<std::map<K, V, C, A>> {
  template <class Buf>
  static void write(Writer<Buf>& w, const std::map<K, V, C, A>& m) {
    w.varint(m.size());
    for (const auto& [k, v] : m) {
      encoding::write(w, k);
      encoding::write(w, v);
    }
  }
  // Entries are taken in the order read; a repeated key replaces the earlier value.
  static bool read(Reader& r, std::map<K, V, C, A>& m) {
    std::uint64_t n;
    if (!read_count(r, n)) return false;
    m.clear();
    for (std::uint64_t i = 0; i < n; ++i) {
      K k{};
      V v{};
      if (!encoding::read(r, k) || !encoding::read(r, v)) return false;
      m.insert_or_assign(std::move(k), std::move(v));
    }
    return true;
  }
};

template <class T, class C, class A>
struct Codec<std::set<T, C, A>> {
  template <class Buf>
  static void write(Writer<Buf>& w, const std::set<T, C, A>& s) {
    w.varint(s.size());
    for (const auto& e : s) encoding::write(w, e);
  }
  static bool read(Reader& r, std::set<T, C, A>& s) {
    std::uint64_t n;
    if (!read_count(r, n)) return false;
    s.clear();
    for (std::uint64_t i = 0; i < n; ++i) {
      T e{};
      if (!encoding::read(r, e)) return false;
      s.insert(std::move(e));
    }
    return true;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class Buf>
  static void write(Writer<Buf>& w, const std::optional<T>& v) {
    if (!v) {
      w.u8(0);
      return;
    }
    w.u8(1);
    encoding::write(w, *v);
  }
  static bool read(Reader& r, std::optional<T>& v) {
    std::uint8_t tag;
    if (!r.u8(tag) || tag > 1) return false;
    if (tag == 0) {
      v.reset();
      return true;
    }
    v.emplace();
    return encoding::read(r, *v);
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  template <class Buf>
  static void write(Writer<Buf>& w, const std::pair<A, B>& p) {
    encoding::write(w, p.first);
    encoding::write(w, p.second);
  }
  static bool read(Reader& r, std::pair<A, B>& p) {
    return encoding::read(r, p.first) && encoding::read(r, p.second);
  }
};

// A variant alternative without fields.
template <>
struct Codec<std::monostate> {
  template <class Buf>
  static void write(Writer<Buf>&, std::monostate) {}
  static bool read(Reader&, std::monostate&) { return true; }
};

template <class... Ts>
struct Codec<std::variant<Ts...>> {
  using V = std::variant<Ts...>;
  template <class Buf>
  static void write(Writer<Buf>& w, const V& v) {
    w.varint(v.index());
    std::visit([&](const auto& alt) { encoding::write(w, alt); }, v);
  }
  static bool read(Reader& r, V& v) {
    std::uint32_t index;
    if (!Codec<std::uint32_t>::read(r, index) || index >= sizeof...(Ts)) return false;
    return read_alternative(r, v, index, std::index_sequence_for<Ts...>{});
  }

 private:
  template <std::size_t... I>
  static bool read_alternative(Reader& r, V& v, std::uint32_t index, std::index_sequence<I...>) {
    bool ok = false;
    (void)((I == index && (ok = encoding::read(r, v.template emplace<I>()), true)) || ...);
    return ok;
  }
};

// Enumerations without payload, declared with QM_ENUM(Type, number of variants).
template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E> && (EnumCount<E>::value > 0)>> {
  template <class Buf>
  static void write(Writer<Buf>& w, E e) {
    w.varint(static_cast<std::uint32_t>(e));
  }
  static bool read(Reader& r, E& e) {
    std::uint32_t i;
    if (!Codec<std::uint32_t>::read(r, i) || i >= EnumCount<E>::value) return false;
    e = static_cast<E>(i);
    return true;
  }
};

// Records that declare their fields with QM_FIELDS.
template <class T>
struct Codec<T, std::void_t<decltype(std::declval<T&>().qm_fields())>> {
  template <class Buf>
  static void write(Writer<Buf>& w, const T& v) {
    std::apply([&](const auto&... f) { (encoding::write(w, f), ...); }, v.qm_fields());
  }
  static bool read(Reader& r, T& v) {
    return std::apply([&](auto&... f) { return (encoding::read(r, f) && ...); }, v.qm_fields());
  }
};

// Appends a record to `out`.
template <class T, class Buf>
void encode_to(const T& v, Buf& out) {
  Writer<Buf> w(out);
  encoding::write(w, v);
}

// Writes a record into a plain buffer (public records).
template <class T>
Bytes encode(const T& v) {
  Bytes out;
  encode_to(v, out);
  return out;
}

// What a Writer would write, counted only.
struct SizeCounter {
  std::size_t size = 0;
  void push_back(std::uint8_t) { ++size; }
  std::size_t end() const { return size; }
  template <class It>
  void insert(std::size_t, It first, It last) {
    size += static_cast<std::size_t>(last - first);
  }
};

template <class T>
std::size_t encoded_size(const T& v) {
  SizeCounter counter;
  Writer<SizeCounter> w(counter);
  encoding::write(w, v);
  return counter.size;
}

// Writes a record that holds secrets into a buffer that wipes itself. Its size is counted first:
// a growing buffer would hold a large record (a whole account) one and a half times over.
template <class T>
secret::Bytes encode_secret(const T& v) {
  secret::Bytes out;
  out.reserve(encoded_size(v));
  encode_to(v, out);
  return out;
}

// Reads one record from the front of `in`; on success `used` is the number of bytes it took.
template <class T>
bool decode_prefix(ByteView in, T& out, std::size_t& used) {
  Reader r(in);
  if (!encoding::read(r, out)) return false;
  used = r.position();
  return true;
}

}  // namespace qm::encoding

#define QM_ENUM(Type, count)                        \
  template <>                                       \
  struct qm::encoding::EnumCount<Type> {            \
    static constexpr std::uint32_t value = (count); \
  }

namespace qm::error {

// Reads exactly one record: any rule broken is Malformed "encoding", anything left over is
// Malformed "trailing bytes"; no partial record escapes.
template <class T>
Result<T> decode_exact(ByteView in) {
  T value{};
  std::size_t used = 0;
  if (!encoding::decode_prefix(in, value, used)) return Error::malformed("encoding");
  if (used != in.size()) return Error::malformed("trailing bytes");
  return value;
}

}  // namespace qm::error
