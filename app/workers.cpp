/*
 * Runs commands on threads started on demand, up to kMaxThreads: submit() queues a call, a worker
 * dispatches it and hands the answer to its callback on that worker's thread. Destruction lets the
 * queue drain, then joins.
 */
#include <cstdio>

#include "app/commands.hpp"

namespace qm::app {

Workers::Workers(App& app) : app_(app) {}

Workers::~Workers() {
  {
    std::lock_guard<std::mutex> held(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Workers::submit(std::string name, Args args, std::function<void(Answer)> done) {
  std::lock_guard<std::mutex> held(mutex_);
  queue_.push_back(Call{std::move(name), std::move(args), std::move(done)});
  // Idle workers that were already notified may still be on their way to the queue.
  if (idle_ < queue_.size() && threads_.size() < kMaxThreads) {
    // With one idle worker and two queued calls, 1 < 2 starts another thread.
    threads_.emplace_back([this] { run(); });
  } else {
    ready_.notify_one();
  }
}

void Workers::run() {
  std::unique_lock<std::mutex> held(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(held, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and everything was answered
    Call call = std::move(queue_.front());
    queue_.pop_front();
    // Commands run unlocked, so they can overlap and submit() is not held up.
    held.unlock();
    Answer answer = dispatch(app_, call.name, call.args);
    try {
      call.done(std::move(answer));
    } catch (...) {
      std::fputs("an answer could not be delivered\n", stderr);
    }
    held.lock();
  }
}

}  // namespace qm::app
