// The core error: a value returned to the caller, never written anywhere.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qm::error {

enum class Kind : std::uint8_t {
  Malformed,
  BadSignature,
  DecryptFailed,
  Replayed,
  WeakDh,
  TooManySkipped,
  CannotSendYet,
  UnknownPrekey,
  UnsupportedVersion,
  UnsupportedSuite,
  Storage,
  IdentityMismatch,
  Account,
};

class Error {
 public:
  // `what` must be a fixed text: Malformed never carries anything taken from input.
  static Error malformed(const char* what) { return Error(Kind::Malformed, what); }
  static Error bad_signature() { return Error(Kind::BadSignature); }
  static Error decrypt_failed() { return Error(Kind::DecryptFailed); }
  static Error replayed() { return Error(Kind::Replayed); }
  static Error weak_dh() { return Error(Kind::WeakDh); }
  static Error too_many_skipped() { return Error(Kind::TooManySkipped); }
  static Error cannot_send_yet() { return Error(Kind::CannotSendYet); }
  static Error unknown_prekey(std::uint32_t id) { return Error(Kind::UnknownPrekey, id); }
  static Error unsupported_version(std::uint8_t v) { return Error(Kind::UnsupportedVersion, v); }
  static Error unsupported_suite(std::uint16_t s) { return Error(Kind::UnsupportedSuite, s); }
  static Error storage(std::string text) { return Error(Kind::Storage, std::move(text)); }
  static Error identity_mismatch() { return Error(Kind::IdentityMismatch); }
  static Error account(std::string text) { return Error(Kind::Account, std::move(text)); }

  Kind kind() const { return kind_; }
  // The payload: the text of Malformed, Storage and Account; the number of the three numeric kinds.
  const std::string& text() const { return text_; }
  std::uint32_t number() const { return number_; }

  std::string display() const;  // what the user sees
  std::string debug() const;    // variant name and payload, for diagnostics

  bool operator==(const Error&) const = default;

 private:
  explicit Error(Kind k) : kind_(k) {}
  Error(Kind k, std::uint32_t n) : kind_(k), number_(n) {}
  Error(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}

  Kind kind_;
  std::uint32_t number_ = 0;
  std::string text_;
};

// A failure that ends the operation in progress ("OS RNG failure", a sealing failure, a record
// that cannot be written). It deliberately does not derive from std::exception, so that ordinary
// handling (`catch (const std::exception&)`) never swallows it.
class Fatal {
 public:
  explicit Fatal(const char* message) : message_(message) {}
  const char* message() const { return message_; }

 private:
  const char* message_;
};

[[noreturn]] void fatal(const char* message);

// The operating system's description of an errno value followed by its number:
// "No such file or directory (os error 2)".
std::string os_text(int errno_value);

// Either a value or an error (an Error unless another error type is named).
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E e) : e_(std::move(e)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *e_; }

 private:
  std::optional<E> e_;
};

using Status = Result<void>;

}  // namespace qm::error

// Returns the error of a failed Result from the enclosing function.
#define QM_TRY(expr)                               \
  do {                                             \
    auto&& qm_try_r_ = (expr);                     \
    if (!qm_try_r_.ok()) return qm_try_r_.error(); \
  } while (0)

#define QM_CAT_INNER_(a, b) a##b
#define QM_CAT_(a, b) QM_CAT_INNER_(a, b)
// Declares or assigns `lhs` from the value of a Result, or returns its error.
#define QM_TRY_ASSIGN(lhs, expr)                                                       \
  auto QM_CAT_(qm_try_v_, __LINE__) = (expr);                                          \
  if (!QM_CAT_(qm_try_v_, __LINE__).ok()) return QM_CAT_(qm_try_v_, __LINE__).error(); \
  lhs = std::move(QM_CAT_(qm_try_v_, __LINE__)).value()
