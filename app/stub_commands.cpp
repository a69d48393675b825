// TEMPORARY stand-in for the command layer (dispatch, workers, dirs, start-up), so that the shell
// builds and its bridge can be tested before the command layer lands.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/commands.hpp"
#include "app/dirs.hpp"
#include "app/startup.hpp"
#include "core/error.hpp"

namespace qm::app {

// Only `status` is answered, with fixed JSON; another name, say "create", yields the error
// "Command create not found". Neither the state nor the arguments are read.
Answer dispatch(App&, std::string_view name, const Args&) {
  if (name == "status") return {Answer::Kind::Json, R"({"state":"none","error":null})", {}};
  return {Answer::Kind::Error, "Command " + std::string(name) + " not found", {}};
}

Workers::Workers(App& app) : app_(app) {
  for (int i = 0; i < 16; ++i)
    threads_.emplace_back([this] {
      for (;;) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // The wait ends with an empty queue only when stopping, so jobs already queued are still
        // run before the threads leave.
        if (jobs_.empty()) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        // The command and its callback run without the lock, so other workers and submit() can go
        // on meanwhile.
        lock.unlock();
        job.done(dispatch(app_, job.name, job.args));
      }
    });
}

Workers::~Workers() {
  {
    // Setting the flag under the mutex keeps a worker from missing it between its test of the
    // predicate and its sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void Workers::submit(std::string name, Args args, std::function<void(Answer)> done) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({std::move(name), std::move(args), std::move(done)});
  }
  ready_.notify_one();
}

namespace dirs {
error::Result<std::filesystem::path, std::string> data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative or empty value is passed over in favour of HOME; HOME=/home/u gives
  // /home/u/.local/share/app.quenmarrow.
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "app.quenmarrow";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/')
    return std::filesystem::path(home) / ".local/share" / "app.quenmarrow";
  return std::string("unknown path");
}
}  // namespace dirs

namespace startup {
namespace {
struct Work {
  const std::function<void()>* body;
  bool failed = false;
};
void* run(void* p) {
  auto* work = static_cast<Work*>(p);
  // An exception that left a thread's start function would terminate the process, so it is turned
  // into a flag for the joining thread.
  try {
    (*work->body)();
  } catch (...) {
    work->failed = true;
  }
  return nullptr;
}
}  // namespace

void fail(std::string_view message, std::string_view detail) {
  if (detail.empty())
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  else
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
                 static_cast<int>(detail.size()), detail.data());
  std::exit(kFailedStart);
}

error::Result<Settings, std::string> settings() {
  auto dir = dirs::data_dir();
  if (!dir) return dir.error();
  return Settings{*dir / "account.quenmarrow", {}};
}

bool run_on_large_stack(const char* name, const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  Work work{&body};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run, &work);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number instead of setting errno, hence strerror(rc).
  if (rc != 0) fail(kThreadFailed, std::strerror(rc));
  pthread_setname_np(thread, name);
  // `work` lives in this frame and the thread points to it: the join must come before `failed` is
  // read and before returning.
  pthread_join(thread, nullptr);
  return !work.failed;
}
}  // namespace startup

}  // namespace qm::app
