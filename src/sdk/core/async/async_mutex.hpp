#pragma once
// A mutex for coroutines on the runtime: a task that waits for it suspends
// instead of blocking a worker thread. Waiters get it in the order they
// asked; unlocking hands it straight to the next waiter (through the
// waiter's executor, never on the unlocking task's stack).

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/core/async/runtime.hpp"

namespace corvinthal {

class AsyncMutex {
  using Waiter = boost::asio::any_completion_handler<void()>;

 public:
  // Held for its lifetime; moving it moves the ownership.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_) mutex_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock lk(m_);
          if (!locked_) {
            locked_ = true;
            lk.unlock();
            resume(Waiter(std::move(handler)));
            return;
          }
          waiters_.emplace_back(std::move(handler));
        },
        boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  static void resume(Waiter w) {
    auto ex = boost::asio::prefer(boost::asio::get_associated_executor(w, runtime::Runtime::get().executor()),
                                  boost::asio::execution::blocking.never);
    ex.execute([w = std::move(w)]() mutable { std::move(w)(); });
  }

  void unlock() {
    std::unique_lock lk(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    lk.unlock();
    resume(std::move(next));  // ownership passes on; locked_ stays set
  }

  std::mutex m_;
  bool locked_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace corvinthal
