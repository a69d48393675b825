// The command bridge's native end: one call of the page (a command name and its arguments) in,
// one answer out. Independent of the window or harness that carries the call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/state.hpp"
#include "protocol/bytes.hpp"

namespace qm::app {

// What one page call carries: the JSON text of its arguments (normally one object; may be
// empty for commands without arguments), or a raw byte body (send_file).
struct Args {
  enum class Form { Json, Raw };
  Form form = Form::Json;
  Bytes body;
};

// One answer: a JSON value as compact text, raw bytes (only `file`), or the plain error text.
struct Answer {
  enum class Kind { Json, Raw, Error };
  Kind kind = Kind::Error;
  std::string text;  // Json: the compact JSON text; Error: the text the page receives
  Bytes raw;         // Raw: the bytes

  static Answer json(std::string text) { return {Kind::Json, std::move(text), {}}; }
  static Answer bytes(Bytes raw) { return {Kind::Raw, {}, std::move(raw)}; }
  static Answer error(std::string text) { return {Kind::Error, std::move(text), {}}; }
};

// Runs one command on the calling thread. Never throws. An unknown name answers the error
// "Command {name} not found". A fatal failure inside the command writes its message to standard
// error, poisons the lock if the command held it, and answers an Error with the fatal message.
Answer dispatch(App& app, std::string_view name, const Args& args);

// Runs commands on a pool of worker threads. A call that finds every worker busy (blocked on the
// key store, a network request or the lock) gets a new one, up to kMaxThreads, so that blocked
// calls cannot starve the others. `done` runs once, on the worker thread, with the answer. Calls
// may overlap and answer in any order. The destructor answers what was submitted, then joins.
class Workers {
 public:
  static constexpr std::size_t kMaxThreads = 64;

  explicit Workers(App& app);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void submit(std::string name, Args args, std::function<void(Answer)> done);

 private:
  struct Call {
    std::string name;
    Args args;
    std::function<void(Answer)> done;
  };
  void run();

  App& app_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Call> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace qm::app
