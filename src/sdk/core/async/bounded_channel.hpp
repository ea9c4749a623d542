#pragma once
// A bounded channel from any number of senders to one receiver, for tasks
// that must hold one another back instead of buffering without limit.
//
// - Senders that find the channel full wait in the order they came and get
//   room in that order; a cancelled send drops its value.
// - Copies of the Sender count: the channel closes when the last one goes.
//   The receiver still takes every value queued before that, then sees the
//   end.
// - Dropping the Receiver drops the queued values; waiting and later sends
//   report that nothing was delivered.
// - The receiver waits for readiness (a value or the end) and takes values
//   without waiting, so a select over several channels never takes a value
//   it does not go on to use.
//
// Operations with a cancellation slot must be awaited on a strand (see
// pending_op.hpp).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/core/async/pending_op.hpp"

namespace corvinthal {

enum class TrySend : unsigned char { Sent, Full, Closed };

template <class T>
class BoundedChannel {
  using SendOp = async_detail::PendingOp<bool>;
  using ReadyOp = async_detail::PendingOp<>;

  struct SendWaiter {
    SendOp op;
    T value;
  };

  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> items;
    std::deque<SendWaiter> waiting_senders;
    std::optional<ReadyOp> ready_waiter;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::uint64_t next_id = 0;

    // With the lock held: the readiness waiter, when there is something to
    // report.
    std::optional<ReadyOp> take_ready_waiter() {
      if (!ready_waiter || (items.empty() && senders > 0)) return std::nullopt;
      std::optional<ReadyOp> w = std::move(ready_waiter);
      ready_waiter.reset();
      return w;
    }

    void cancel_send(std::uint64_t id) {
      std::unique_lock lock(mutex);
      for (auto it = waiting_senders.begin(); it != waiting_senders.end(); ++it) {
        if (it->op.id() != id) continue;
        SendWaiter w = std::move(*it);
        waiting_senders.erase(it);
        lock.unlock();
        std::move(w.op).complete(boost::asio::error::operation_aborted, false);
        return;
      }
    }

    void cancel_ready(std::uint64_t id) {
      std::unique_lock lock(mutex);
      if (!ready_waiter || ready_waiter->id() != id) return;
      ReadyOp w = std::move(*ready_waiter);
      ready_waiter.reset();
      lock.unlock();
      std::move(w).complete(boost::asio::error::operation_aborted);
    }
  };

 public:
  class Sender {
   public:
    Sender(const Sender& o) : state_(o.state_) {
      if (state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
      }
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender o) noexcept {
      std::swap(state_, o.state_);
      return *this;
    }
    ~Sender() { close(); }

    // Queues `value` when there is room and nobody waits before it; the
    // value is moved from only when it was sent.
    TrySend try_send(T& value) {
      if (!state_) return TrySend::Closed;
      std::unique_lock lock(state_->mutex);
      if (!state_->receiver_alive) return TrySend::Closed;
      if (!state_->waiting_senders.empty() || state_->items.size() >= state_->capacity)
        return TrySend::Full;
      state_->items.push_back(std::move(value));
      std::optional<ReadyOp> ready = state_->take_ready_waiter();
      lock.unlock();
      if (ready) std::move(*ready).complete({});
      return TrySend::Sent;
    }

    // Completes with (error, delivered): delivered is false when the
    // receiver is gone; a cancelled send completes with operation_aborted.
    // The value is dropped unless delivered.
    template <class Token>
    auto async_send(T value, Token&& token) {
      return boost::asio::async_initiate<Token, void(boost::system::error_code, bool)>(
          [state = state_](auto handler, T value) {
            if (!state) {
              SendOp(0, std::move(handler)).complete({}, false);
              return;
            }
            std::unique_lock lock(state->mutex);
            const std::uint64_t id = ++state->next_id;
            lock.unlock();
            SendOp op(id, std::move(handler));
            op.on_cancel([weak = std::weak_ptr<State>(state), id] {
              if (auto s = weak.lock()) s->cancel_send(id);
            });
            lock.lock();
            if (!state->receiver_alive) {
              lock.unlock();
              std::move(op).complete({}, false);
            } else if (state->waiting_senders.empty() && state->items.size() < state->capacity) {
              state->items.push_back(std::move(value));
              std::optional<ReadyOp> ready = state->take_ready_waiter();
              lock.unlock();
              if (ready) std::move(*ready).complete({});
              std::move(op).complete({}, true);
            } else {
              state->waiting_senders.push_back(SendWaiter{std::move(op), std::move(value)});
            }
          },
          token, std::move(value));
    }

    // Waits for room as long as it takes; false when the receiver is gone.
    // Cancellation throws operation_aborted and drops the value.
    boost::asio::awaitable<bool> send(T value) {
      switch (try_send(value)) {
        case TrySend::Sent:
          co_return true;
        case TrySend::Closed:
          co_return false;
        case TrySend::Full:
          break;
      }
      co_return co_await async_send(std::move(value), boost::asio::use_awaitable);
    }

    // The receiver has gone: nothing sent from now on is delivered.
    bool receiver_gone() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mutex);
      return !state_->receiver_alive;
    }

    // Gives up this sender now instead of at destruction.
    void close() {
      if (!state_) return;
      std::unique_lock lock(state_->mutex);
      --state_->senders;
      std::optional<ReadyOp> ready = state_->take_ready_waiter();
      lock.unlock();
      if (ready) std::move(*ready).complete({});
      state_.reset();
    }

   private:
    friend class BoundedChannel;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::unique_lock lock(state_->mutex);
      state_->receiver_alive = false;
      std::deque<T> dropped = std::move(state_->items);
      std::deque<SendWaiter> senders = std::move(state_->waiting_senders);
      std::optional<ReadyOp> ready = std::move(state_->ready_waiter);
      state_->items.clear();
      state_->waiting_senders.clear();
      state_->ready_waiter.reset();
      lock.unlock();
      for (auto& w : senders) std::move(w.op).complete({}, false);
      if (ready) std::move(*ready).complete(boost::asio::error::operation_aborted);
    }

    // The oldest queued value, if any; a waiting sender's value takes the
    // room it leaves.
    std::optional<T> try_receive() {
      std::unique_lock lock(state_->mutex);
      if (state_->items.empty()) return std::nullopt;
      std::optional<T> v(std::move(state_->items.front()));
      state_->items.pop_front();
      std::optional<SendOp> admitted;
      if (!state_->waiting_senders.empty() && state_->items.size() < state_->capacity) {
        SendWaiter w = std::move(state_->waiting_senders.front());
        state_->waiting_senders.pop_front();
        state_->items.push_back(std::move(w.value));
        admitted.emplace(std::move(w.op));
      }
      lock.unlock();
      if (admitted) std::move(*admitted).complete({}, true);
      return v;
    }

    // Every sender is gone and every value taken.
    bool finished() const {
      std::lock_guard lock(state_->mutex);
      return state_->senders == 0 && state_->items.empty();
    }

    // Puts a value taken by try_receive back in front of the others (it may
    // briefly exceed the capacity by the values put back).
    void push_front(T value) {
      std::unique_lock lock(state_->mutex);
      state_->items.push_front(std::move(value));
      std::optional<ReadyOp> ready = state_->take_ready_waiter();
      lock.unlock();
      if (ready) std::move(*ready).complete({});
    }

    // Completes once a value is queued or every sender is gone. One wait at
    // a time.
    template <class Token>
    auto async_wait_ready(Token&& token) {
      return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
          [state = state_](auto handler) {
            std::unique_lock lock(state->mutex);
            const std::uint64_t id = ++state->next_id;
            lock.unlock();
            ReadyOp op(id, std::move(handler));
            op.on_cancel([weak = std::weak_ptr<State>(state), id] {
              if (auto s = weak.lock()) s->cancel_ready(id);
            });
            lock.lock();
            if (!state->items.empty() || state->senders == 0) {
              lock.unlock();
              std::move(op).complete({});
            } else {
              state->ready_waiter.emplace(std::move(op));
            }
          },
          token);
    }

    // The next value, or nullopt once the channel is closed and drained.
    boost::asio::awaitable<std::optional<T>> receive() {
      for (;;) {
        if (std::optional<T> v = try_receive()) co_return v;
        if (finished()) co_return std::nullopt;
        co_await async_wait_ready(boost::asio::use_awaitable);
      }
    }

   private:
    friend class BoundedChannel;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  // A channel holding at most `capacity` values (at least one).
  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto s = std::make_shared<State>(capacity == 0 ? 1 : capacity);
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace corvinthal
