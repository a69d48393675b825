#include "app/state.hpp"

#include <exception>

namespace qm::app {

App::Guard::Guard(App& app, std::unique_lock<std::mutex> held)
    : app_(&app), held_(std::move(held)), exceptions_(std::uncaught_exceptions()) {}

App::Guard::~Guard() {
  // A fatal failure left the slot in whatever state it reached: nobody may trust it again.
  if (held_.owns_lock() && std::uncaught_exceptions() > exceptions_) app_->poisoned_ = true;
}

error::Result<App::Guard, std::string> App::lock() {
  std::unique_lock<std::mutex> held(mutex_);
  if (poisoned_) return std::string(kPoisoned);
  return Guard(*this, std::move(held));
}

error::Result<App::Guard, std::string> App::open() {
  auto guard = lock();
  if (guard.ok() && !guard->slot()) return std::string(kNoAccount);
  return guard;
}

}  // namespace qm::app
