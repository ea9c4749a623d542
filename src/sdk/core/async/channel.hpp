#pragma once
// An unbounded single-consumer channel between runtime tasks: sending never
// waits, receiving waits for the next value or for the sender to go away.
// Dropping the sending half closes the channel; dropping the receiving half
// makes later sends discard their values (the sender is told, and may carry
// on regardless).

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/core/async/pending_op.hpp"

namespace corvinthal {

template <class T>
class UnboundedChannel {
  // Completes through the handler's executor, never inline, so a sender
  // never runs the receiver's code on its own stack (see pending_op.hpp).
  using Handler = async_detail::ErasedHandler<std::optional<T>>;

  struct State {
    std::mutex mutex;
    std::deque<T> items;
    bool sender_alive = true;
    bool receiver_alive = true;
    Handler waiter;
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }

    // Delivers `value`; false when the receiver is gone and it was dropped.
    bool send(T value) {
      if (!state_) return false;
      std::unique_lock lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      if (state_->waiter) {
        Handler h = std::move(state_->waiter);
        lock.unlock();
        std::move(h).complete(std::move(value));
      } else {
        state_->items.push_back(std::move(value));
      }
      return true;
    }

    void close() {
      if (!state_) return;
      std::unique_lock lock(state_->mutex);
      state_->sender_alive = false;
      Handler h = std::move(state_->waiter);
      lock.unlock();
      if (h) std::move(h).complete(std::nullopt);
      state_.reset();
    }

   private:
    friend class UnboundedChannel;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->items.clear();
    }

    // The next value, or nullopt once the channel is closed and drained.
    // One receive at a time.
    template <class Token>
    auto async_receive(Token&& token) {
      return boost::asio::async_initiate<Token, void(std::optional<T>)>(
          [state = state_](auto handler) {
            std::unique_lock lock(state->mutex);
            if (!state->items.empty()) {
              T v = std::move(state->items.front());
              state->items.pop_front();
              lock.unlock();
              Handler(std::move(handler)).complete(std::move(v));
            } else if (!state->sender_alive) {
              lock.unlock();
              Handler(std::move(handler)).complete(std::nullopt);
            } else {
              state->waiter = Handler(std::move(handler));
            }
          },
          token);
    }
    boost::asio::awaitable<std::optional<T>> receive() {
      return async_receive(boost::asio::use_awaitable);
    }

    // Without waiting: a queued value, if any.
    std::optional<T> try_receive() {
      std::lock_guard lock(state_->mutex);
      if (state_->items.empty()) return std::nullopt;
      T v = std::move(state_->items.front());
      state_->items.pop_front();
      return v;
    }
    // Closed, and every value taken.
    bool finished() const {
      std::lock_guard lock(state_->mutex);
      return !state_->sender_alive && state_->items.empty();
    }

   private:
    friend class UnboundedChannel;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace corvinthal
