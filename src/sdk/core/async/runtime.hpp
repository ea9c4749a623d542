#pragma once
// The process-wide asynchronous runtime: one io_context run by N worker
// threads, a pool for blocking work (file reads, chunking, compression,
// anything that touches Python) and a data-parallel pool for hashing. It is
// created once, at import, and never torn down. The child of a fork has none
// of the parent's threads: it leaves the parent's runtime untouched and
// builds its own on first use.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "sdk/core/durations.hpp"

namespace corvinthal::runtime {

namespace asio = boost::asio;

class Runtime {
 public:
  // The runtime of this process, created on first use. Worker count:
  // CORVINTHAL_WORKER_THREADS when it holds a positive integer, else the
  // number of online processors.
  static Runtime& get();
  // True once get() has built this process's runtime.
  static bool started() noexcept;

  asio::io_context& io() noexcept { return io_; }
  asio::any_io_executor executor() noexcept { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() noexcept { return blocking_; }
  asio::thread_pool& parallel_pool() noexcept { return parallel_; }

  std::size_t worker_threads() const noexcept { return workers_; }
  std::size_t blocking_threads() const noexcept { return blocking_threads_; }
  std::size_t parallel_threads() const noexcept { return parallel_threads_; }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  Runtime(std::size_t workers, std::size_t blocking, std::size_t parallel);
  ~Runtime() = delete;  // lives until the process ends
  static Runtime& start();

  std::size_t workers_;
  std::size_t blocking_threads_;
  std::size_t parallel_threads_;
  asio::io_context io_;
  asio::thread_pool blocking_;
  asio::thread_pool parallel_;
};

// How many forks this process descends from since the module was loaded:
// 0 in the original process, one more in each child. Anything bound to a
// runtime (sockets registered with its reactor, strands, timers, curl handles
// whose connections the parent still uses) belongs to the generation that
// made it and must not be touched in a later one.
std::uint64_t fork_generation() noexcept;

// The refusal of anything of a parent's generation used in a child, in the
// same words from every client of the SDK.
inline constexpr std::string_view kCreatedBeforeFork =
    "the client was created before this process forked and cannot be used in the child: "
    "create the client after the fork";

// What kind of runtime thread the calling thread is.
enum class ThreadRole : unsigned char { Other, Worker, Blocking, Parallel };
ThreadRole current_thread_role() noexcept;
inline bool on_runtime_thread() noexcept { return current_thread_role() == ThreadRole::Worker; }

// Parses a positive thread count from an environment variable; nullopt when
// unset, empty, zero or not a number.
std::optional<std::size_t> thread_count_from_env(const char* name);

// A thread's own event loop for the calls it blocks on. The call's task runs
// there, on the waiting thread itself: its transfers (through a driver of
// this loop), back-off timers and decoding never wait for a runtime thread to
// wake up, nor wake the caller back, which on an idle machine costs more
// than the exchange. Work that belongs elsewhere (the blocking and
// data-parallel pools, answers read after the call) runs there and posts
// back. The loop runs only while its thread waits for a call.
class CallerLoop {
 public:
  // The calling thread's loop, free to run a call: nullptr on a runtime
  // worker, and while the thread already waits inside a call on it (a signal
  // handler that makes a blocking call), where the runtime serves instead.
  static CallerLoop* free_on_this_thread();
  // This thread's loop when `ex` is one of its executors, else nullptr.
  static CallerLoop* running(const asio::any_io_executor& ex);
  // Leaves this thread's loop undestroyed when the thread ends (a thread
  // ended while the process exits).
  static void keep_past_thread_end() noexcept;

  asio::io_context& io() noexcept { return io_; }
  // Per-loop state of other layers, keyed by the address of a tag of
  // theirs; destroyed before the loop.
  std::shared_ptr<void>& slot(const void* key) { return slots_[key]; }

  // Runs `aw` here until it completes. With a period, calls `interrupt`
  // every period; once it returns true the task is cancelled (terminal) and,
  // once it has ended, nullopt is returned whatever it ended with.
  template <class T, class Interrupt>
  std::optional<T> run(asio::awaitable<T> aw, std::optional<std::chrono::milliseconds> period,
                       Interrupt& interrupt);

  CallerLoop(const CallerLoop&) = delete;
  CallerLoop& operator=(const CallerLoop&) = delete;
  ~CallerLoop();

 private:
  friend struct CallerLoopAccess;
  CallerLoop();
  template <class T>
  struct Call {
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
    asio::cancellation_signal cancel;
  };
  // A handler's escaped exception ends only that handler (as on a worker).
  void run_one(std::optional<std::chrono::steady_clock::time_point> until);

  const std::uint64_t generation_;
  asio::io_context io_{1};
  bool busy_ = false;
  std::unordered_map<const void*, std::shared_ptr<void>> slots_;
};

template <class T, class Interrupt>
std::optional<T> CallerLoop::run(asio::awaitable<T> aw, std::optional<std::chrono::milliseconds> period,
                                 Interrupt& interrupt) {
  struct Busy {
    bool& flag;
    explicit Busy(bool& f) : flag(f) { flag = true; }
    ~Busy() { flag = false; }
  } busy(busy_);
  if (io_.stopped()) io_.restart();
  auto work = asio::make_work_guard(io_);
  // On the heap: were `interrupt` to throw, the task would end later, in a
  // call to come.
  auto call = std::make_shared<Call<T>>();
  auto body = [](std::shared_ptr<Call<T>> c, asio::awaitable<T> a) -> asio::awaitable<void> {
    c->value.emplace(co_await std::move(a));
  };
  asio::co_spawn(io_, body(call, std::move(aw)),
                 asio::bind_cancellation_slot(call->cancel.slot(), [call](std::exception_ptr e) {
                   call->error = e;
                   call->done = true;
                 }));
  using Clock = std::chrono::steady_clock;
  bool stopping = false;
  std::optional<Clock::time_point> next;
  // A period too long for the clock never comes round.
  if (period) next = deadline_after(*period);
  while (!call->done) {
    run_one(stopping ? std::nullopt : next);
    if (call->done || stopping || !next || Clock::now() < *next) continue;
    if (interrupt()) {
      // This thread alone runs the loop, and runs no handler now: the task
      // may be told here.
      stopping = true;
      call->cancel.emit(asio::cancellation_type::terminal);
    } else {
      next = deadline_after(*period);
    }
  }
  if (stopping) return std::nullopt;
  if (call->error) std::rethrow_exception(call->error);
  return std::move(call->value);
}

namespace detail {
struct NoInterrupt {
  bool operator()() const noexcept { return false; }
};
// co_spawn's results must be values: void travels as a char.
template <class T>
asio::awaitable<char> as_value(asio::awaitable<T> aw) {
  co_await std::move(aw);
  co_return 0;
}
}  // namespace detail

// Runs `aw` on the runtime and blocks the calling thread until it completes:
// on the thread's own loop where it has one free, else on the runtime's
// workers. Must not be called from a runtime worker thread (it would deadlock
// a one-worker runtime).
template <class T>
T block_on(asio::awaitable<T> aw) {
  if (CallerLoop* loop = CallerLoop::free_on_this_thread()) {
    detail::NoInterrupt none;
    if constexpr (std::is_void_v<T>) {
      loop->run(detail::as_value(std::move(aw)), std::nullopt, none);
      return;
    } else {
      return std::move(*loop->run(std::move(aw), std::nullopt, none));
    }
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, char, T>> value;
  auto body = [&]() -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(aw);
    } else {
      value.emplace(co_await std::move(aw));
    }
  };
  // On a strand of its own, as every task is: the cancellations of its
  // parallel operations (joins, groups with a deadline) are emitted where its
  // coroutines run, never on another worker at the same time.
  asio::co_spawn(asio::make_strand(Runtime::get().io()), body(), [&](std::exception_ptr e) {
    std::lock_guard lk(m);
    error = e;
    done = true;
    cv.notify_one();
  });
  std::unique_lock lk(m);
  cv.wait(lk, [&] { return done; });
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

namespace detail {

// What a waiting thread shares with the task it waits for. On the heap, so
// that the waiter's stack may unwind (a thread ended at interpreter exit)
// while the task still runs.
template <class T>
struct BlockedCall {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  std::optional<T> value;
  asio::cancellation_signal cancel;  // emitted on the task's strand only
};

}  // namespace detail

// Like block_on, but calls `interrupt` on the waiting thread every `period`
// while the task runs. Once `interrupt` returns true the task is cancelled
// (terminal: a transfer is abandoned, a back-off timer stops, nothing more is
// attempted) and, as soon as it has ended, nullopt is returned whatever it
// ended with.
template <class T, class Interrupt>
std::optional<T> block_on_interruptible(asio::awaitable<T> aw, std::chrono::milliseconds period,
                                        Interrupt&& interrupt) {
  if (CallerLoop* loop = CallerLoop::free_on_this_thread())
    return loop->run(std::move(aw), std::optional<std::chrono::milliseconds>(period), interrupt);
  auto call = std::make_shared<detail::BlockedCall<T>>();
  auto strand = asio::make_strand(Runtime::get().io());
  auto body = [](std::shared_ptr<detail::BlockedCall<T>> c,
                 asio::awaitable<T> a) -> asio::awaitable<void> { c->value.emplace(co_await std::move(a)); };
  asio::co_spawn(strand, body(call, std::move(aw)),
                 asio::bind_cancellation_slot(call->cancel.slot(), [call](std::exception_ptr e) {
                   std::lock_guard lk(call->m);
                   call->error = e;
                   call->done = true;
                   call->cv.notify_one();
                 }));
  std::unique_lock lk(call->m);
  // wait_for would add `period` to the clock's reading unchecked.
  while (!call->cv.wait_until(lk, deadline_after(period), [&] { return call->done; })) {
    lk.unlock();
    const bool stop = interrupt();
    lk.lock();
    if (!stop) continue;
    if (call->done) return std::nullopt;
    asio::post(strand, [call] { call->cancel.emit(asio::cancellation_type::terminal); });
    call->cv.wait(lk, [&] { return call->done; });
    return std::nullopt;
  }
  if (call->error) std::rethrow_exception(call->error);
  return std::move(call->value);
}

namespace detail {

// One call of run_blocking: the handler of the waiting task, taken once,
// either by the job when it ends or by a cancellation of the task.
template <class Handler, class Value>
struct BlockingWait {
  explicit BlockingWait(Handler h)
      : executor(asio::prefer(asio::any_io_executor(asio::get_associated_executor(h, Runtime::get().executor())),
                              asio::execution::blocking.never, asio::execution::outstanding_work.tracked)),
        handler(std::move(h)) {}

  // Hands the outcome to the task, on its own executor and never inline.
  // A second call (the job ending after a cancellation) finds no handler,
  // and its outcome is destroyed here.
  void finish(std::exception_ptr error, std::optional<Value> value) {
    std::optional<Handler> h;
    asio::any_io_executor ex;
    {
      std::lock_guard lk(m);
      if (!handler) return;
      h.emplace(std::move(*handler));
      handler.reset();
      ex = std::move(executor);
    }
    ex.execute([h = std::move(*h), error, v = std::move(value)]() mutable { std::move(h)(error, std::move(v)); });
  }

  std::mutex m;
  asio::any_io_executor executor;
  std::optional<Handler> handler;
};

template <class F, class Value>
struct StartBlocking {
  F f;

  template <class Handler>
  void operator()(Handler&& handler) {
    using Wait = BlockingWait<std::decay_t<Handler>, Value>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto wait = std::make_shared<Wait>(std::forward<Handler>(handler));
    // The slot is the task's: its handler stays there after the call, so it
    // holds the call weakly and finds nothing once the call has ended.
    if (slot.is_connected())
      slot.assign([weak = std::weak_ptr<Wait>(wait)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto w = weak.lock())
          w->finish(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted, "run_blocking")),
                    std::nullopt);
      });
    asio::post(Runtime::get().blocking_pool(), [wait = std::move(wait), f = std::move(f)]() mutable {
      std::exception_ptr error;
      std::optional<Value> value;
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
          f();
          value.emplace();
        } else {
          value.emplace(f());
        }
      } catch (...) {
        error = std::current_exception();
      }
      // The work and what it owns end here, on the pool, before the task
      // is told.
      { [[maybe_unused]] F done = std::move(f); }
      wait->finish(error, std::move(value));
    });
  }
};

}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller on its own executor
// with f's result (an exception of f is rethrown there). The work owns (or
// shares) what it reads: when the task is cancelled while `f` runs, the task
// resumes at once with operation_aborted, and `f` runs on to its end, its
// result discarded, after the task's frame may be gone. Name an owning
// closure before awaiting the call: g++ 12 may destroy a closure made inside
// a co_await operand twice.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<R>, char, R>;
  detail::StartBlocking<F, Value> start{std::move(f)};
  auto call = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Value>)>(
      std::move(start), asio::use_awaitable);
  std::optional<Value> out = co_await std::move(call);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace corvinthal::runtime
