/*
 * Tasks run on a strand of their own, with a completion that marks them finished whatever way they
 * end, and that hands the waiting join (if any) its completion outside the lock. abort reaches the
 * task by posting cancel_now to that strand, where the signal is emitted. A cancelled join is
 * found by its id, so a late cancellation does nothing.
 */
#include "sdk/core/async/task_handle.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace corvinthal {

void TaskHandle::State::finish() {
  std::unique_lock lock(mutex);
  finished = true;
  std::optional<JoinOp> j = std::move(joiner);
  joiner.reset();
  lock.unlock();
  if (j) std::move(*j).complete({});
}

void TaskHandle::State::cancel_join(std::uint64_t id) {
  std::unique_lock lock(mutex);
  // A cancellation of an earlier join, already completed or replaced, carries an older id and
  // finds nothing here.
  if (!joiner || joiner->id() != id) return;
  JoinOp j = std::move(*joiner);
  joiner.reset();
  lock.unlock();
  std::move(j).complete(asio::error::operation_aborted);
}

TaskHandle TaskHandle::spawn(asio::io_context& io, asio::awaitable<void> task) {
  auto state = std::make_shared<State>(io);
  // The exception is ignored: a throw counts as finished, like a return.
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              [state](std::exception_ptr) { state->finish(); }));
  return TaskHandle(state);
}

bool TaskHandle::is_finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

void TaskHandle::State::cancel_now() {
  {
    std::lock_guard lock(mutex);
    if (finished) return;
  }
  // Emitted outside the lock, on the strand, since cancel_now runs only there.
  signal.emit(asio::cancellation_type::terminal);
}

void TaskHandle::abort() const {
  asio::post(state_->strand, [state = state_] { state->cancel_now(); });
}

}  // namespace corvinthal
