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
        if (jobs_.empty()) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job.done(dispatch(app_, job.name, job.args));
      }
    });
}

Workers::~Workers() {
  {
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
  const std::function<void()>* build;
  bool failed = false;
};
void* run(void* p) {
  auto* work = static_cast<Work*>(p);
  try {
    (*work->build)();
  } catch (const error::Fatal& f) {
    std::fprintf(stderr, "%s\n", f.message());
    work->failed = true;
  }
  return nullptr;
}
}  // namespace

void on_large_stack(const char* name, const std::function<void()>& build) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8388608);
  Work work{&build};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run, &work);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(kFailed);
  }
  pthread_setname_np(thread, name);
  pthread_join(thread, nullptr);
  if (work.failed) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    std::exit(kFailed);
  }
}

void fail(std::string_view why) {
  std::fprintf(stderr, "error while running Quenmarrow: %.*s\n", static_cast<int>(why.size()),
               why.data());
  std::exit(kFailed);
}
}  // namespace startup

}  // namespace qm::app
