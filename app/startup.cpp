#include "app/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/dirs.hpp"
#include "app/settings.hpp"

namespace qm::app::startup {

namespace {

struct Job {
  const char* name;
  const std::function<void()>* body;
  bool ok = false;
};

void* thread_main(void* arg) {
  Job& job = *static_cast<Job*>(arg);
  ::pthread_setname_np(::pthread_self(), job.name);  // a name too long stays unset
  try {
    (*job.body)();
    job.ok = true;
  } catch (...) {
    job.ok = false;
  }
  return nullptr;
}

}  // namespace

void fail(std::string_view message, std::string_view detail) {
  std::string line(message);
  if (!detail.empty()) line += ": " + std::string(detail);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::exit(kFailedStart);
}

error::Result<Settings, std::string> settings() {
  auto dir = dirs::data_dir();
  if (!dir.ok()) return dir.error();
  return Settings{dir.value() / kAccountFile, {}};
}

bool run_on_large_stack(const char* name, const std::function<void()>& body) {
  Job job{name, &body};
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc != 0) fail(kThreadFailed, error::os_text(rc));
  rc = ::pthread_attr_setstacksize(&attr, kStackSize);
  pthread_t thread;
  if (rc == 0) rc = ::pthread_create(&thread, &attr, &thread_main, &job);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) fail(kThreadFailed, error::os_text(rc));
  ::pthread_join(thread, nullptr);
  return job.ok;
}

}  // namespace qm::app::startup
