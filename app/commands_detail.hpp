// What the command table and the command groups share: the result type of a command function,
// the conversion of its arguments and results, and the command functions of every group.
//
// A command function takes the App followed by its arguments, in the table's order, as the C++
// types of args::Type (or `const Args&` alone, for a command that reads its raw body), and
// returns its result or an error text: Outcome<T>, or a plain T for a command that cannot fail.
// T is one that views::write writes, or Raw for raw bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/args.hpp"
#include "app/commands.hpp"
#include "app/state.hpp"
#include "app/views.hpp"
#include "net/client.hpp"
#include "protocol/error.hpp"

namespace qm::app {

// The error text of a failed command.
struct Failed {
  explicit Failed(std::string text) : text(std::move(text)) {}
  std::string text;
};

template <class T>
using Outcome = error::Result<T, Failed>;

// Raw bytes as the answer (only `file`).
struct Raw {
  Bytes bytes;
};

// The texts of failures that a command passes on unchanged.
inline Failed err(const client::Error& e) {
  return Failed(e.display());
}
inline Failed err(const error::Error& e) {
  return Failed(e.display());
}

// A mailbox address that the transport sends to, or its text ("the mailbox address must start
// with https://"). Checked before such an address is stored or handed to the page, so that
// nothing is kept that could only fail later, or go out in clear text over a wake-up socket.
inline error::Result<void, Failed> usable_mailbox(std::string_view address) {
  if (auto checked = mailbox::check_address(address); !checked.ok())
    return Failed(checked.error().display());
  return {};
}

// The held lock with an open client, or the poisoned-lock or no-account text:
//   QM_TRY_ASSIGN(App::Guard held, hold(app));
inline error::Result<App::Guard, Failed> hold(App& app) {
  auto guard = app.open();
  if (!guard.ok()) return Failed(guard.error());
  return std::move(guard).value();
}

// Declares or assigns `lhs` from a client or core result, or returns its error's text.
#define QM_COMMAND_TRY(lhs, expr)                                \
  auto QM_CAT_(qm_cmd_v_, __LINE__) = (expr);                    \
  if (!QM_CAT_(qm_cmd_v_, __LINE__).ok())                        \
    return ::qm::app::err(QM_CAT_(qm_cmd_v_, __LINE__).error()); \
  lhs = std::move(QM_CAT_(qm_cmd_v_, __LINE__)).value()

namespace detail {
template <class T>
struct Unwrapped {
  using type = T;
  static constexpr bool result = false;
};
template <class T, class E>
struct Unwrapped<error::Result<T, E>> {
  using type = T;
  static constexpr bool result = true;
};
}  // namespace detail

// Runs `work` on the open client under the lock and releases it: the value that `work` gives
// (a client or core result's value, or its error's text), or the lock's text.
template <class Work>
auto locked(App& app, Work&& work)
    -> Outcome<typename detail::Unwrapped<std::invoke_result_t<Work&, client::Client&>>::type> {
  using Given = detail::Unwrapped<std::invoke_result_t<Work&, client::Client&>>;
  QM_TRY_ASSIGN(App::Guard held, hold(app));
  if constexpr (!Given::result) {
    return work(held.client());
  } else {
    auto result = work(held.client());
    if (!result.ok()) return err(result.error());
    if constexpr (std::is_void_v<typename Given::type>) {
      return {};
    } else {
      return std::move(result).value();
    }
  }
}

// ---- the command functions, by group -------------------------------------------------------

namespace commands {
// Account lifecycle.
views::Status status(App& app);
Outcome<std::string> create(App& app, std::string name, std::optional<std::string> mailbox);
Outcome<views::Null> restore(App& app, Bytes backup, std::string recovery);
Outcome<std::string> recovery(App& app);
// Profile, invite and backup.
Outcome<views::Me> me(App& app);
Outcome<views::Null> new_invite(App& app);
Outcome<views::Null> set_profile(App& app, std::string name, std::string mailbox);
Outcome<std::string> export_backup(App& app);
// Contacts: the list, its changes, adding and verifying.
Outcome<std::vector<views::ContactView>> contacts(App& app);
Outcome<views::Null> accept(App& app, std::string id);
Outcome<views::Null> block(App& app, std::string id);
Outcome<views::Null> rename(App& app, std::string id, std::string name);
Outcome<views::Null> mark_read(App& app, std::string id);
Outcome<std::string> add_contact(App& app, std::string code, std::optional<std::string> name);
Outcome<std::string> scan_verify(App& app, std::string code);
Outcome<views::Safety> safety(App& app, std::string id);
Outcome<views::Null> set_verified(App& app, std::string id, bool verified);
// Messages: the history, sending, synchronisation.
// The last `limit` messages (all without it), oldest first. With `text_bytes`, only the newest
// of them, taken from the newest back while the texts taken hold fewer bytes than that. With
// `before` (a message id as `MessageView` writes it), the same of the messages before that one,
// none when the history holds no message under that id.
Outcome<std::vector<views::MessageView>> messages(App& app, std::string id,
                                                  std::optional<std::uint64_t> limit,
                                                  std::optional<std::uint64_t> text_bytes,
                                                  std::optional<std::string> before);
Outcome<views::MessageView> send(App& app, std::string id, std::string text);
Outcome<std::vector<account::Event>> sync(App& app);
Outcome<std::vector<std::string>> wake(App& app);
// Files.
Outcome<views::MessageView> send_file(App& app, const Args& body);
Outcome<Raw> file(App& app, std::string id, std::string msg);
Outcome<std::string> save_file(App& app, std::string id, std::string msg);
// Calls.
Outcome<views::Null> call_send(App& app, std::string id, call::CallView call);
}  // namespace commands

// ---- what the sending commands share (commands_messages.cpp) -------------------------------

// Delivers a prepared send without the lock, then records its message under the lock again and
// answers its view.
Outcome<views::MessageView> deliver_and_record(App& app, client::Outgoing outgoing);
// Delivers without the lock, or the delivery's text.
error::Result<void, Failed> deliver(const client::Outgoing& outgoing);

// ---- binding a command function to the table -----------------------------------------------

namespace detail {

template <class T>
struct ArgType;
template <>
struct ArgType<std::string> : std::integral_constant<args::Type, args::Type::Text> {};
template <>
struct ArgType<std::optional<std::string>>
    : std::integral_constant<args::Type, args::Type::OptText> {};
template <>
struct ArgType<Bytes> : std::integral_constant<args::Type, args::Type::Bytes> {};
template <>
struct ArgType<std::optional<std::uint64_t>>
    : std::integral_constant<args::Type, args::Type::OptCount> {};
template <>
struct ArgType<bool> : std::integral_constant<args::Type, args::Type::Flag> {};
template <>
struct ArgType<call::CallView> : std::integral_constant<args::Type, args::Type::Call> {};

template <class T>
T take(args::Value& v) {
  if constexpr (std::is_same_v<T, std::optional<std::string>> ||
                std::is_same_v<T, std::optional<std::uint64_t>>) {
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return std::move(std::get<typename T::value_type>(v));
  } else {
    return std::move(std::get<T>(v));
  }
}

template <class T>
struct IsOutcome : std::false_type {};
template <class T>
struct IsOutcome<Outcome<T>> : std::true_type {};

template <class T>
Answer encode(T&& value) {
  using V = std::decay_t<T>;
  if constexpr (std::is_same_v<V, Raw>) {
    return Answer::bytes(std::move(value.bytes));
  } else {
    return Answer::json(views::dump(value));
  }
}

template <class R>
Answer finish(R&& result) {
  if constexpr (IsOutcome<std::decay_t<R>>::value) {
    if (!result.ok()) return Answer::error(result.error().text);
    return encode(std::move(result).value());
  } else {
    return encode(std::forward<R>(result));
  }
}

template <class F>
struct Signature;
template <class R, class... P>
struct Signature<R (*)(App&, P...)> {
  static constexpr std::size_t arity = sizeof...(P);
  static constexpr bool raw = sizeof...(P) == 1 && (std::is_same_v<P, const Args&> && ...);
};

}  // namespace detail

inline constexpr std::size_t kMaxArgs = 4;  // `messages`: id, limit, text_bytes, before

struct Command {
  std::string_view name;
  std::array<std::string_view, kMaxArgs> keys;
  Answer (*run)(App& app, const Command& command, const Args& args);
};

namespace detail {

template <auto F, class R, class... P, std::size_t... I>
Answer call(App& app, const Command& c, const Args& a, R (*)(App&, P...),
            std::index_sequence<I...>) {
  if constexpr (Signature<decltype(F)>::raw) {
    return finish(F(app, a));
  } else {
    const std::array<args::Spec, sizeof...(P)> specs{
        args::Spec{c.keys[I], ArgType<std::decay_t<P>>::value}...};
    auto decoded = args::decode(c.name, specs, a);
    if (!decoded.ok()) return Answer::error(decoded.error());
    [[maybe_unused]] std::vector<args::Value>& values = decoded.value();
    return finish(F(app, take<std::decay_t<P>>(values[I])...));
  }
}

template <auto F>
Answer run(App& app, const Command& c, const Args& a) {
  constexpr std::size_t n = Signature<decltype(F)>::arity;
  return call<F>(app, c, a, F, std::make_index_sequence<n>{});
}

}  // namespace detail

// A row of the table: the command's name, then its argument keys in order (none for a command
// that reads its raw body).
template <auto F, class... Key>
constexpr Command command(std::string_view name, Key... keys) {
  using S = detail::Signature<decltype(F)>;
  static_assert(S::raw ? sizeof...(Key) == 0 : sizeof...(Key) == S::arity,
                "one key per argument of the command function");
  return Command{name, {std::string_view(keys)...}, &detail::run<F>};
}

}  // namespace qm::app
