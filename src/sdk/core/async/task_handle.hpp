#pragma once
// A task on the runtime that can be watched, cancelled and waited for: the
// handle a supervisor keeps of a long-lived task it started. The task runs
// on a strand of its own, where its cancellation is emitted.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "sdk/core/async/pending_op.hpp"

namespace corvinthal {

namespace asio = boost::asio;

class TaskHandle {
  using JoinOp = async_detail::PendingOp<>;

  struct State {
    explicit State(asio::io_context& io) : strand(asio::make_strand(io)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal signal;  // emitted on the strand only
    std::mutex mutex;
    bool finished = false;
    std::optional<JoinOp> joiner;
    std::uint64_t next_id = 0;

    void finish();
    void cancel_join(std::uint64_t id);
    void cancel_now();  // on the strand
  };

 public:
  // Starts `task` on a new strand of `io`. Whatever way the task ends
  // (returned, cancelled, threw) counts as finished.
  static TaskHandle spawn(asio::io_context& io, asio::awaitable<void> task);

  bool is_finished() const;
  // Cancels the task at its next suspension point (terminal cancellation);
  // nothing happens once it has finished.
  void abort() const;
  // abort, completing once the cancellation has reached the task on its
  // strand: from then on, what the task was waiting for (room in a full
  // queue, say) can no longer complete for it, even if it comes at once.
  template <class Token>
  auto async_abort(Token&& token) const {
    return asio::async_initiate<Token, void()>(
        [state = state_](auto handler) {
          asio::post(state->strand, [state, h = std::move(handler)]() mutable {
            state->cancel_now();
            asio::post(std::move(h));
          });
        },
        token);
  }

  // Completes once the task has finished; one join at a time. A cancelled
  // join completes with operation_aborted and leaves the task running.
  template <class Token>
  auto async_join(Token&& token) const {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = state_](auto handler) {
          std::unique_lock lock(state->mutex);
          const std::uint64_t id = ++state->next_id;
          lock.unlock();
          JoinOp op(id, std::move(handler));
          op.on_cancel([weak = std::weak_ptr<State>(state), id] {
            if (auto s = weak.lock()) s->cancel_join(id);
          });
          lock.lock();
          if (state->finished) {
            lock.unlock();
            std::move(op).complete({});
          } else {
            state->joiner.emplace(std::move(op));
          }
        },
        token);
  }

 private:
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvinthal
