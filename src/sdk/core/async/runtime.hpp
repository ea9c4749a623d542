#pragma once
// The process-wide asynchronous runtime: one io_context run by N worker
// threads, a pool for blocking work (file reads, chunking, compression,
// anything that touches Python) and a data-parallel pool for hashing. It is
// created once, at import, and never torn down.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace corvinthal::runtime {

namespace asio = boost::asio;

class Runtime {
 public:
  // The runtime, created on first use. Worker count: CORVINTHAL_WORKER_THREADS
  // when it holds a positive integer, else the number of online processors.
  static Runtime& get();
  // True once get() has built the runtime.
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

  std::size_t workers_;
  std::size_t blocking_threads_;
  std::size_t parallel_threads_;
  asio::io_context io_;
  asio::thread_pool blocking_;
  asio::thread_pool parallel_;
};

// What kind of runtime thread the calling thread is.
enum class ThreadRole : unsigned char { Other, Worker, Blocking, Parallel };
ThreadRole current_thread_role() noexcept;
inline bool on_runtime_thread() noexcept { return current_thread_role() == ThreadRole::Worker; }

// Parses a positive thread count from an environment variable; nullopt when
// unset, empty, zero or not a number.
std::optional<std::size_t> thread_count_from_env(const char* name);

// Runs `aw` on the runtime and blocks the calling thread until it completes.
// Must not be called from a runtime worker thread (it would deadlock a
// one-worker runtime).
template <class T>
T block_on(asio::awaitable<T> aw) {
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
  asio::co_spawn(Runtime::get().executor(), body(), [&](std::exception_ptr e) {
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

// Runs `f` on the blocking pool and resumes the caller on its own executor
// with f's result.
template <class F>
auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R> || std::is_default_constructible_v<R>) {
    co_return co_await asio::co_spawn(
        Runtime::get().blocking_pool().get_executor(),
        [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); }, asio::use_awaitable);
  } else {
    // A spawned task's result must be default constructible: results
    // without a default (an error-or-value) travel in an optional.
    auto r = co_await asio::co_spawn(
        Runtime::get().blocking_pool().get_executor(),
        [f = std::move(f)]() mutable -> asio::awaitable<std::optional<R>> { co_return f(); },
        asio::use_awaitable);
    co_return std::move(*r);
  }
}

}  // namespace corvinthal::runtime
