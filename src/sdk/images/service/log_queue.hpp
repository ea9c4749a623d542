#pragma once
// The builder log queue between the log followers of one image service
// build and its wait: bounded, many senders, one receiver (the wait, which
// alone calls the emit callable, so the callable never runs in two places
// at once). Senders never wait for room for a log line: a line that does
// not fit is dropped and counted, and the wait reports the count.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "sdk/images/build_options.hpp"
#include "sdk/images/process_follow.hpp"

namespace corvinthal::images::service {

namespace asio = boost::asio;

inline constexpr std::size_t kBuilderLogQueueCapacity = 256;

class BuilderLogQueue {
 public:
  static std::shared_ptr<BuilderLogQueue> create(std::size_t capacity = kBuilderLogQueueCapacity);

  // Without waiting: appended, or dropped and counted when the queue is
  // full, or discarded uncounted once the receiver is gone.
  void queue(ImageBuildEvent event);
  // Waits for room; discarded once the receiver is gone.
  asio::awaitable<void> queue_waiting(ImageBuildEvent event);

  // The receiver's side.
  std::optional<ImageBuildEvent> try_take();
  // The dropped count, reset to 0 in the same step.
  std::uint64_t take_dropped() noexcept { return dropped_.exchange(0); }
  // Returns once something may have changed (an event queued, a follower
  // ended) or at `until`, whichever comes first. Nothing is taken.
  asio::awaitable<void> wait_for_change(std::chrono::steady_clock::time_point until);
  void notify_change();
  // The receiver is gone: later sends are discarded, waiting ones released.
  void close();

  BuilderLogQueue(const BuilderLogQueue&) = delete;
  BuilderLogQueue& operator=(const BuilderLogQueue&) = delete;

 private:
  using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ImageBuildEvent)>;
  using SignalChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  explicit BuilderLogQueue(std::size_t capacity);

  EventChannel events_;
  // Holds at most one pending wake-up: a change signalled while the
  // receiver was busy is seen by its next wait.
  SignalChannel changes_;
  std::atomic<std::uint64_t> dropped_{0};
};

// Hands every queued event to `emit`, without waiting.
void forward_queued_events(BuilderLogQueue& queue, const Emit& emit);
// The warning "Dropped {} builder log events because the CLI could not keep
// up." when events were dropped since the last report.
void report_dropped_count(BuilderLogQueue& queue, const Emit& emit);
// Both, in that order.
void report_dropped_log_events(BuilderLogQueue& queue, const Emit& emit);

// The running log followers of one wait. Each runs as a task of its own;
// a follower still running when the set is discarded is aborted (it stops
// at its next suspension point and queues nothing more).
class FollowerSet {
 public:
  explicit FollowerSet(std::shared_ptr<BuilderLogQueue> queue) : queue_(std::move(queue)) {}
  FollowerSet(const FollowerSet&) = delete;
  FollowerSet& operator=(const FollowerSet&) = delete;
  ~FollowerSet() { abort_all(); }

  void spawn(asio::awaitable<void> task);
  // No follower is running any more.
  bool empty();
  void abort_all();

 private:
  struct Entry;
  std::shared_ptr<BuilderLogQueue> queue_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

// Forwards builder logs for at most `window`: stops early once every
// follower has ended by itself; then aborts the rest, waits for them to
// stop, and forwards what they queued.
asio::awaitable<void> pump_builder_logs(std::chrono::milliseconds window, FollowerSet& followers,
                                        BuilderLogQueue& queue, const Emit& emit);

using images::aborted;

}  // namespace corvinthal::images::service
