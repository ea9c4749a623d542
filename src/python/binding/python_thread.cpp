#include "python/binding/python_thread.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>

#include <boost/asio/post.hpp>

namespace corvinthal::py {

namespace {

namespace asio = boost::asio;

// Made on first use and never torn down, like the runtime: jobs may be
// queued until the process ends. Held across fork(), so that the child
// never inherits it locked by a thread it lacks; the child leaves the
// parent's pool as it is (its thread is not there) and makes its own.
std::mutex g_start_mutex;
std::atomic<asio::thread_pool*> g_pool{nullptr};
[[maybe_unused]] const int g_pool_fork_handlers = ::pthread_atfork(
    [] { g_start_mutex.lock(); }, [] { g_start_mutex.unlock(); },
    [] {
      g_pool.store(nullptr, std::memory_order_relaxed);
      g_start_mutex.unlock();
    });

asio::thread_pool& start() {
  std::lock_guard lock(g_start_mutex);
  if (asio::thread_pool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
  auto* pool = new asio::thread_pool(1);
  asio::post(*pool, [] { ::pthread_setname_np(::pthread_self(), "cvt-python"); });
  g_pool.store(pool, std::memory_order_release);
  return *pool;
}

}  // namespace

asio::thread_pool::executor_type python_thread() {
  asio::thread_pool* pool = g_pool.load(std::memory_order_acquire);
  return (pool ? *pool : start()).get_executor();
}

}  // namespace corvinthal::py
