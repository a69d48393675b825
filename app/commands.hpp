// TEMPORARY stand-in for the command layer's dispatcher and worker pool (the declarations fixed
// between the shell and the command layer). It answers `status` and unknown names only; the
// command layer's own file replaces it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/state.hpp"
#include "core/bytes.hpp"

namespace qm::app {

struct Args {
  enum class Form { Json, Raw };
  Form form = Form::Json;
  Bytes body;
};

struct Answer {
  enum class Kind { Json, Raw, Error };
  Kind kind = Kind::Error;
  std::string text;
  Bytes raw;
};

Answer dispatch(App& app, std::string_view name, const Args& args);

class Workers {
 public:
  explicit Workers(App& app);
  ~Workers();
  void submit(std::string name, Args args, std::function<void(Answer)> done);

 private:
  struct Job {
    std::string name;
    Args args;
    std::function<void(Answer)> done;
  };
  App& app_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qm::app
