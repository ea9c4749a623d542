/*
 * Implements the bounded builder log queue and the set of follower tasks that feed it. Followers
 * call queue, which never blocks and counts what does not fit. The single receiver,
 * pump_builder_logs, drains with try_take, sleeps in wait_for_change on a one-slot signal channel,
 * and reports drops. FollowerSet runs each follower on its own strand with a cancellation signal.
 * A task's completion marks it ended and notifies the queue, so the pump wakes up and notices.
 */
#include "sdk/images/service/log_queue.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "sdk/core/async/runtime.hpp"
#include "sdk/core/durations.hpp"

namespace corvinthal::images::service {

namespace {
// as_tuple delivers the error code as a value, so a closed channel or a cancelled timer ends the
// await without throwing.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
}

std::shared_ptr<BuilderLogQueue> BuilderLogQueue::create(std::size_t capacity) {
  // make_shared cannot reach the private constructor, hence the explicit new.
  return std::shared_ptr<BuilderLogQueue>(new BuilderLogQueue(capacity));
}

BuilderLogQueue::BuilderLogQueue(std::size_t capacity)
    : events_(runtime::Runtime::get().executor(), capacity),
      changes_(runtime::Runtime::get().executor(), 1) {}

void BuilderLogQueue::queue(ImageBuildEvent event) {
  if (events_.try_send(boost::system::error_code{}, std::move(event))) {
    notify_change();
  } else if (events_.is_open()) {
    dropped_.fetch_add(1);
  }
}

asio::awaitable<void> BuilderLogQueue::queue_waiting(ImageBuildEvent event) {
  auto [error] = co_await events_.async_send(boost::system::error_code{}, std::move(event), kNoThrow);
  // A nonzero error means nothing was queued, so no wake-up is sent.
  if (!error) notify_change();
}

std::optional<ImageBuildEvent> BuilderLogQueue::try_take() {
  std::optional<ImageBuildEvent> taken;
  // try_receive returns at once on an empty channel, leaving taken empty, which ends the caller's
  // drain loop.
  events_.try_receive([&](boost::system::error_code error, ImageBuildEvent event) {
    if (!error) taken = std::move(event);
  });
  return taken;
}

void BuilderLogQueue::notify_change() { changes_.try_send(boost::system::error_code{}); }

asio::awaitable<void> BuilderLogQueue::wait_for_change(std::chrono::steady_clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  // The timer targets an absolute time. If until has already passed, it completes immediately and
  // the call returns without blocking.
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  // Either may win when both are ready; the loser takes nothing away.
  co_await (timer.async_wait(kNoThrow) || changes_.async_receive(kNoThrow));
}

void BuilderLogQueue::close() {
  events_.close();
  changes_.close();
}

void forward_queued_events(BuilderLogQueue& queue, const Emit& emit) {
  while (auto event = queue.try_take()) emit_event(emit, *event);
}

void report_dropped_log_events(BuilderLogQueue& queue, const Emit& emit) {
  forward_queued_events(queue, emit);
  report_dropped_count(queue, emit);
}

void report_dropped_count(BuilderLogQueue& queue, const Emit& emit) {
  if (std::uint64_t dropped = queue.take_dropped())
    emit_event(emit, ImageBuildEvent::warning(fmt::format(
                         "Dropped {} builder log events because the CLI could not keep up.", dropped)));
}

struct FollowerSet::Entry {
  explicit Entry(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // emitted on the strand only
  std::atomic<bool> ended{false};
};

void FollowerSet::spawn(asio::awaitable<void> task) {
  // Each follower gets its own strand, so its cancellation signal is emitted in the same serial
  // context the task runs in.
  auto entry = std::make_shared<Entry>(asio::make_strand(runtime::Runtime::get().executor()));
  entries_.push_back(entry);
  asio::co_spawn(entry->strand, std::move(task),
                 asio::bind_cancellation_slot(entry->signal.slot(),
                                              [entry, queue = queue_](std::exception_ptr) {
                                                // An abort ends the task with an exception;
                                                // any outcome only counts as its end.
                                                entry->ended = true;
                                                queue->notify_change();
                                              }));
}

bool FollowerSet::empty() {
  // Ended entries are pruned here, so each call both answers and compacts. ended is atomic because
  // the completion handler sets it on the task's strand.
  std::erase_if(entries_, [](const auto& e) { return e->ended.load(); });
  return entries_.empty();
}

void FollowerSet::abort_all() {
  for (const auto& entry : entries_)
    asio::post(entry->strand, [entry] {
      // Emitting on the strand keeps the signal from racing with the task. Rechecking ended there
      // means no signal is sent once the task has completed.
      if (!entry->ended) entry->signal.emit(asio::cancellation_type::terminal);
    });
}

asio::awaitable<void> pump_builder_logs(std::chrono::milliseconds window, FollowerSet& followers,
                                        BuilderLogQueue& queue, const Emit& emit) {
  // The deadline is fixed once and caps every wait, so the loop stops within window even while
  // events keep arriving.
  const auto end = deadline_after(window);
  for (;;) {
    report_dropped_log_events(queue, emit);
    // Forwarding runs before the checks, so events queued just before the end or the last
    // follower's exit are still emitted.
    if (followers.empty() || std::chrono::steady_clock::now() >= end) break;
    co_await queue.wait_for_change(end);
  }
  followers.abort_all();
  while (!followers.empty()) co_await queue.wait_for_change(std::chrono::steady_clock::now() + std::chrono::hours(1));
  // A final drain picks up whatever the aborted tasks queued before stopping, along with any drop
  // count.
  report_dropped_log_events(queue, emit);
}

}  // namespace corvinthal::images::service
