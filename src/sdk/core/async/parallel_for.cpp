#include "sdk/core/async/parallel_for.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include <boost/asio/post.hpp>

#include "sdk/core/async/runtime.hpp"

namespace corvinthal::runtime::detail {

namespace {

// Waking a pool thread costs tens of microseconds of the waker's time on a
// virtual machine, so the caller wakes one helper and every helper wakes up
// to two more before it starts: the wake-ups spread as a tree instead of
// holding up the caller. A helper that wakes after the last item was taken
// finds nothing to do and never touches the caller's body.
struct Job : std::enable_shared_from_this<Job> {
  std::size_t count = 0;
  void (*run)(void*, std::size_t) = nullptr;
  void* context = nullptr;
  asio::thread_pool* pool = nullptr;
  std::atomic<std::ptrdiff_t> to_wake{0};
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};

  void wake_helper() {
    if (next.load(std::memory_order_relaxed) >= count) return;
    if (to_wake.fetch_sub(1, std::memory_order_relaxed) <= 0) return;
    asio::post(*pool, [job = shared_from_this()] {
      job->wake_helper();
      job->wake_helper();
      job->work();
    });
  }

  void work() noexcept {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      run(context, i);
      if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == count) finished.notify_all();
    }
  }

  void wait() noexcept {
    for (std::size_t seen; (seen = finished.load(std::memory_order_acquire)) != count;)
      finished.wait(seen, std::memory_order_acquire);
  }
};

}  // namespace

void parallel_for_impl(std::size_t count, void (*run)(void*, std::size_t), void* context) {
  if (count == 0) return;
  auto& rt = Runtime::get();
  const std::size_t threads = rt.parallel_threads();
  if (threads < 2 || count < 2) {
    for (std::size_t i = 0; i < count; ++i) run(context, i);
    return;
  }
  auto job = std::make_shared<Job>();
  job->count = count;
  job->run = run;
  job->context = context;
  job->pool = &rt.parallel_pool();
  job->to_wake = static_cast<std::ptrdiff_t>(std::min(threads, count) - 1);
  job->wake_helper();
  job->work();
  job->wait();
}

}  // namespace corvinthal::runtime::detail
