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

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/core/async/runtime.hpp"

namespace corvinthal {

template <class T>
class AsyncOnceCell {
  using Handler = boost::asio::any_completion_handler<void()>;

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
          Handler h(std::move(handler));
          {
            std::lock_guard lk(mutex_);
            if (initialising_) {
              waiters_.push_back(std::move(h));
              return;
            }
            initialising_ = true;
          }
          resume(std::move(h));
        },
        boost::asio::use_awaitable);
  }

  // Hands the right to initialise to the next waiter, if any.
  void release() {
    Handler next;
    {
      std::lock_guard lk(mutex_);
      if (waiters_.empty()) {
        initialising_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    resume(std::move(next));
  }

  // Never inline: the releasing task must not run the waiter on its stack.
  // The handler travels behind a pointer: the executor may copy what it is
  // given, and a type-erased handler would wrap its own copy endlessly.
  static void resume(Handler handler) {
    auto ex = boost::asio::prefer(
        boost::asio::get_associated_executor(handler, runtime::Runtime::get().executor()),
        boost::asio::execution::blocking.never);
    ex.execute([h = std::make_shared<Handler>(std::move(handler))] { std::move(*h)(); });
  }

  mutable std::mutex mutex_;
  std::optional<T> value_;
  bool initialising_ = false;
  std::deque<Handler> waiters_;
};

}  // namespace corvinthal
