#pragma once
// An asynchronous once-cell: a value filled by the first initialiser that
// succeeds. Concurrent first callers wait (without holding a thread) for the
// one initialising; when it fails, the next waiter initialises in its turn,
// and once the cell is filled every waiter and later caller gets the value.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/core/async/runtime.hpp"

namespace corvinthal {

template <class T>
class AsyncOnceCell {
  // A caller waiting for the right. Kept behind its own small interface:
  // the handler is moved exactly once, into the post that resumes it.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };
  template <class Handler>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(Handler h) : handler(std::move(h)) {}
    // Never inline: the releasing task must not run the waiter on its stack.
    void resume() override {
      auto ex = boost::asio::get_associated_executor(handler, runtime::Runtime::get().executor());
      boost::asio::post(ex, std::move(handler));
    }
    Handler handler;
  };

 public:
  AsyncOnceCell() = default;
  AsyncOnceCell(const AsyncOnceCell&) = delete;
  AsyncOnceCell& operator=(const AsyncOnceCell&) = delete;

  std::optional<T> get() const {
    std::lock_guard lk(mutex_);
    return value_;
  }

  // The right to fill the cell, held by one caller at a time; dropping it
  // passes it to the next waiter. Callers look again after they got it:
  //
  //   if (auto v = cell.get()) co_return *v;
  //   auto right = co_await cell.init_right();
  //   if (auto v = cell.get()) co_return *v;
  //   ... compute; on success right.fill(value) ...
  class InitRight {
   public:
    explicit InitRight(AsyncOnceCell* cell) : cell_(cell) {}
    InitRight(InitRight&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
    InitRight& operator=(InitRight&&) = delete;
    ~InitRight() {
      if (cell_) cell_->release();
    }
    void fill(T value) {
      std::lock_guard lk(cell_->mutex_);
      cell_->value_ = std::move(value);
    }

   private:
    AsyncOnceCell* cell_;
  };

  boost::asio::awaitable<InitRight> init_right() {
    co_await acquire();
    co_return InitRight(this);
  }

 private:
  boost::asio::awaitable<void> acquire() {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          auto waiter = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler));
          {
            std::lock_guard lk(mutex_);
            if (initialising_) {
              waiters_.push_back(std::move(waiter));
              return;
            }
            initialising_ = true;
          }
          waiter->resume();
        },
        boost::asio::use_awaitable);
  }

  // Hands the right to initialise to the next waiter, if any.
  void release() {
    std::unique_ptr<Waiter> next;
    {
      std::lock_guard lk(mutex_);
      if (waiters_.empty()) {
        initialising_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->resume();
  }

  mutable std::mutex mutex_;
  std::optional<T> value_;
  bool initialising_ = false;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

}  // namespace corvinthal
