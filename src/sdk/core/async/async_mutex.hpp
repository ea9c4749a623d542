#pragma once
// A mutex for runtime tasks that hands the lock out in request order: a
// task waiting for it suspends instead of blocking a worker, and a
// cancelled wait gives up its place without taking the lock. The lock
// passes straight from the holder to the first waiter, so no late comer
// can slip in between.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/core/async/pending_op.hpp"

namespace corvinthal {

class AsyncMutex {
  using LockOp = async_detail::PendingOp<>;

  struct State {
    std::mutex mutex;
    bool locked = false;
    std::deque<LockOp> waiters;
    std::uint64_t next_id = 0;

    void unlock() {
      std::unique_lock lock(mutex);
      if (waiters.empty()) {
        locked = false;
        return;
      }
      LockOp next = std::move(waiters.front());
      waiters.pop_front();
      lock.unlock();
      std::move(next).complete({});
    }

    void cancel(std::uint64_t id) {
      std::unique_lock lock(mutex);
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->id() != id) continue;
        LockOp w = std::move(*it);
        waiters.erase(it);
        lock.unlock();
        std::move(w).complete(boost::asio::error::operation_aborted);
        return;
      }
    }
  };

 public:
  AsyncMutex() : state_(std::make_shared<State>()) {}

  // Holds the lock until destroyed.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (state_) state_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  // Completes once the lock is the caller's (the caller must then make a
  // Guard of it with adopt()); cancelled waits complete with
  // operation_aborted and own nothing.
  template <class Token>
  auto async_lock(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = state_](auto handler) {
          std::unique_lock lock(state->mutex);
          const std::uint64_t id = ++state->next_id;
          lock.unlock();
          LockOp op(id, std::move(handler));
          op.on_cancel([weak = std::weak_ptr<State>(state), id] {
            if (auto s = weak.lock()) s->cancel(id);
          });
          lock.lock();
          if (!state->locked) {
            state->locked = true;
            lock.unlock();
            std::move(op).complete({});
          } else {
            state->waiters.push_back(std::move(op));
          }
        },
        token);
  }

  boost::asio::awaitable<Guard> lock() {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->locked) {
        state_->locked = true;
        co_return Guard(state_);
      }
    }
    co_await async_lock(boost::asio::use_awaitable);
    co_return Guard(state_);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvinthal
