// The bounded channel, the FIFO mutex and task handles on the shared
// runtime.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/core/async/async_mutex.hpp"
#include "sdk/core/async/bounded_channel.hpp"
#include "sdk/core/async/channel.hpp"
#include "sdk/core/async/task_handle.hpp"

namespace corvinthal {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Channel = BoundedChannel<int>;

template <class T>
asio::awaitable<void> store(asio::awaitable<T> aw, std::promise<T>& done) {
  done.set_value(co_await std::move(aw));
}

template <class T>
std::future<T> start(asio::awaitable<T> aw, std::promise<T>& done) {
  asio::co_spawn(asio::make_strand(runtime::Runtime::get().io()), store(std::move(aw), done), asio::detached);
  return done.get_future();
}

asio::awaitable<int> first_ready(Channel::Receiver& a, Channel::Receiver& b) {
  auto [order, ea, eb] = co_await asio::experimental::make_parallel_group(a.async_wait_ready(asio::deferred),
                                                                          b.async_wait_ready(asio::deferred))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return static_cast<int>(order[0]);
}

asio::awaitable<int> plain_wait(Channel::Receiver& a) {
  co_await a.async_wait_ready(asio::use_awaitable);
  co_return 1;
}

TEST(BoundedChannel, PlainWait) {
  auto [atx, arx] = Channel::make(2);
  std::promise<int> done;
  auto which = start(plain_wait(arx), done);
  std::this_thread::sleep_for(20ms);
  int v = 5;
  ASSERT_EQ(atx.try_send(v), TrySend::Sent);
  EXPECT_EQ(which.get(), 1);
}

TEST(BoundedChannel, CancelledWait) {
  auto [atx, arx] = Channel::make(2);
  auto strand = asio::make_strand(runtime::Runtime::get().io());
  asio::cancellation_signal sig;
  std::promise<int> done;
  arx.async_wait_ready(asio::bind_cancellation_slot(sig.slot(), asio::bind_executor(strand, [&](boost::system::error_code ec) { done.set_value(ec.value()); })));
  std::this_thread::sleep_for(20ms);
  asio::post(strand, [&] { sig.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(done.get_future().get(), static_cast<int>(asio::error::operation_aborted));
}

TEST(BoundedChannel, SelectWakesOnTheChannelThatGotAValueAndTakesNothing) {
  auto [atx, arx] = Channel::make(2);
  auto [btx, brx] = Channel::make(2);
  std::promise<int> done;
  auto which = start(first_ready(arx, brx), done);
  std::this_thread::sleep_for(20ms);
  int v = 5;
  ASSERT_EQ(btx.try_send(v), TrySend::Sent);
  EXPECT_EQ(which.get(), 1);
  EXPECT_EQ(brx.try_receive(), std::optional<int>(5));
  EXPECT_EQ(arx.try_receive(), std::nullopt);
}

// Both channels of a select get a value at once, from two threads: each
// readiness completes on a worker of its own (an operation of a parallel
// group has no executor), and the first to arrive cancels the other while
// that one may be completing. A completion that touched its cancellation
// slot would race with the emission (ThreadSanitizer reports it).
TEST(BoundedChannel, SelectWithBothChannelsReadyAtOnce) {
  for (int round = 0; round < 200; ++round) {
    auto [atx, arx] = Channel::make(1);
    auto [btx, brx] = Channel::make(1);
    std::promise<int> done;
    auto which = start(first_ready(arx, brx), done);
    std::thread other([&atx = atx] {
      int v = 1;
      EXPECT_EQ(atx.try_send(v), TrySend::Sent);
    });
    int v = 2;
    EXPECT_EQ(btx.try_send(v), TrySend::Sent);
    other.join();
    const int first = which.get();
    ASSERT_TRUE(first == 0 || first == 1) << first;
    EXPECT_EQ(arx.try_receive(), std::optional<int>(1));
    EXPECT_EQ(brx.try_receive(), std::optional<int>(2));
  }
}

// Set while a test starts an operation, on the starting thread only.
thread_local bool starting = false;

// Starts an operation with `start(handler)` on `ex`, the handler bound to
// `bound` (or to no executor), and tells whether the handler ran inside
// the start. It never may, even when the operation can complete at once and
// the starting thread is inside the handler's executor: a parallel group of
// such operations would finish inside its own launch.
template <class Start>
bool completes_inside_its_start(asio::any_io_executor ex, std::optional<asio::any_io_executor> bound, Start start) {
  std::promise<bool> inside;
  asio::post(ex, [&] {
    auto handler = [&](auto&&...) { inside.set_value(starting); };
    starting = true;
    if (bound)
      start(asio::bind_executor(*bound, handler));
    else
      start(handler);
    starting = false;
  });
  return inside.get_future().get();
}

TEST(PendingOp, ACompletionThatIsDueAtOnceNeverRunsInsideItsStart) {
  auto strand = asio::make_strand(runtime::Runtime::get().io());
  const std::pair<asio::any_io_executor, std::optional<asio::any_io_executor>> placements[] = {
      {runtime::Runtime::get().executor(), std::nullopt},  // a parallel group's member
      {strand, strand},                                     // a task on its strand
  };
  for (const auto& [ex, bound] : placements) {
    auto [tx, rx] = Channel::make(2);
    EXPECT_FALSE(completes_inside_its_start(ex, bound, [&](auto h) { tx.async_send(1, std::move(h)); }));
    EXPECT_FALSE(completes_inside_its_start(ex, bound, [&](auto h) { rx.async_wait_ready(std::move(h)); }));
    auto [utx, urx] = UnboundedChannel<int>::make();
    utx.send(1);
    EXPECT_FALSE(completes_inside_its_start(ex, bound, [&](auto h) { urx.async_receive(std::move(h)); }));
  }
}

// Senders wait in a full queue; the one in the middle is cancelled. The
// others keep their places (the waiters' queue moves them by assignment).
TEST(BoundedChannel, CancellingTheMiddleWaitingSenderKeepsTheOthersInOrder) {
  auto [tx, rx] = Channel::make(1);
  int first = 0;
  ASSERT_EQ(tx.try_send(first), TrySend::Sent);
  auto strand = asio::make_strand(runtime::Runtime::get().io());
  asio::cancellation_signal signals[3];
  std::promise<boost::system::error_code> done[3];
  for (int i = 0; i < 3; ++i)
    asio::post(strand, [&, i] {
      tx.async_send(i + 1, asio::bind_cancellation_slot(signals[i].slot(),
                                                        asio::bind_executor(strand, [&, i](boost::system::error_code ec, bool) {
                                                          done[i].set_value(ec);
                                                        })));
    });
  asio::post(strand, [&] { signals[1].emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(done[1].get_future().get(), asio::error::operation_aborted);
  EXPECT_EQ(rx.try_receive(), std::optional<int>(0));
  EXPECT_EQ(done[0].get_future().get(), boost::system::error_code());
  EXPECT_EQ(rx.try_receive(), std::optional<int>(1));
  EXPECT_EQ(done[2].get_future().get(), boost::system::error_code());
  EXPECT_EQ(rx.try_receive(), std::optional<int>(3));
}

asio::awaitable<void> send_value(Channel::Sender& tx, int v) {
  co_await tx.async_send(v, asio::use_awaitable);
}

// Aborts `h`, then takes the value that filled `rx`'s queue (1) and waits
// for the task to end: whether the task's own value got in after all.
bool abort_then_make_room(const TaskHandle& h, Channel::Receiver& rx) {
  std::promise<void> aborted;
  h.async_abort([&] { aborted.set_value(); });
  aborted.get_future().get();
  EXPECT_EQ(rx.try_receive(), std::optional<int>(1));
  std::promise<void> joined;
  h.async_join([&](boost::system::error_code) { joined.set_value(); });
  joined.get_future().get();
  return rx.try_receive().has_value();
}

// A task blocked sending into a full queue is aborted, and the queue makes
// room right after: once the abort has completed, the value must not get in.
TEST(TaskHandle, AbortedSenderGivesUpItsValueEvenWhenRoomComesAtOnce) {
  for (int round = 0; round < 50; ++round) {
    auto [tx, rx] = Channel::make(1);
    int first = 1;
    ASSERT_EQ(tx.try_send(first), TrySend::Sent);
    TaskHandle h = TaskHandle::spawn(runtime::Runtime::get().io(), send_value(tx, 2));
    std::this_thread::sleep_for(2ms);  // usually blocked by now; the check holds either way
    EXPECT_FALSE(abort_then_make_room(h, rx)) << "round " << round;
  }
}

asio::awaitable<void> select_then_send(Channel::Receiver& a, Channel::Receiver& b, Channel::Sender& out) {
  co_await asio::experimental::make_parallel_group(a.async_wait_ready(asio::deferred), b.async_wait_ready(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)b.try_receive();
  co_await out.send(2);
}

// As above, with a select of two channels (one ready at once) as the task's
// wait before the send. The ready channel's wait must not complete inside
// the group's launch: the task would resume there, on its own strand, and
// the group's last step would take the cancellation slot from the send.
TEST(TaskHandle, AbortReachesASendThatFollowsASelect) {
  int admitted = 0;
  for (int round = 0; round < 50; ++round) {
    auto [atx, arx] = Channel::make(1);
    auto [btx, brx] = Channel::make(1);
    auto [tx, rx] = Channel::make(1);
    int v = 1;
    ASSERT_EQ(tx.try_send(v), TrySend::Sent);
    int w = 7;
    ASSERT_EQ(btx.try_send(w), TrySend::Sent);
    TaskHandle h = TaskHandle::spawn(runtime::Runtime::get().io(), select_then_send(arx, brx, tx));
    std::this_thread::sleep_for(1ms);
    if (abort_then_make_room(h, rx)) ++admitted;
  }
  EXPECT_EQ(admitted, 0);
}

}  // namespace
}  // namespace corvinthal
