#include "sdk/core/async/runtime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace corvinthal::runtime {

namespace {

thread_local ThreadRole t_role = ThreadRole::Other;
std::atomic<Runtime*> g_runtime{nullptr};
std::atomic<std::uint64_t> g_fork_generation{0};
// Held while a runtime is built, and across fork() so that the child never
// inherits it locked by a thread it does not have.
std::mutex g_start_mutex;

void before_fork() { g_start_mutex.lock(); }
void after_fork_in_parent() { g_start_mutex.unlock(); }
// The only thread of the child. The parent's runtime is left as it is, never
// freed nor stopped: its threads are gone, its locks may be held by them, and
// its reactor's epoll and eventfd descriptions are shared with the parent,
// where any change would reach the parent's own waits.
void reset_free_loops_in_child();

void after_fork_in_child() {
  reset_free_loops_in_child();
  g_start_mutex.unlock();
  g_runtime.store(nullptr, std::memory_order_relaxed);
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
  t_role = ThreadRole::Other;
}

std::size_t online_processors() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return static_cast<std::size_t>(n);
  unsigned h = std::thread::hardware_concurrency();
  return h ? h : 1;
}

void name_thread(const char* prefix, std::size_t i) {
  // Linux limits thread names to 15 bytes.
  std::string name = std::string(prefix) + std::to_string(i);
  if (name.size() > 15) name.resize(15);
  ::pthread_setname_np(::pthread_self(), name.c_str());
}

// Tags every thread of a pool with its role and a name once, at start.
void tag_pool(asio::thread_pool& pool, std::size_t threads, ThreadRole role, const char* prefix) {
  // Each tagging job waits until every thread of the pool holds one, so each
  // thread runs exactly one of them.
  auto remaining = std::make_shared<std::atomic<std::size_t>>(threads);
  auto index = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t i = 0; i < threads; ++i) {
    asio::post(pool, [=] {
      t_role = role;
      name_thread(prefix, index->fetch_add(1));
      remaining->fetch_sub(1);
      while (remaining->load() != 0) std::this_thread::yield();
    });
  }
}

}  // namespace

std::optional<std::size_t> thread_count_from_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (errno != 0 || *end != '\0' || n == 0 || v[0] == '-' || n > 4096) return std::nullopt;
  return static_cast<std::size_t>(n);
}

ThreadRole current_thread_role() noexcept { return t_role; }

Runtime::Runtime(std::size_t workers, std::size_t blocking, std::size_t parallel)
    : workers_(workers),
      blocking_threads_(blocking),
      parallel_threads_(parallel),
      io_(static_cast<int>(workers)),
      blocking_(blocking),
      parallel_(parallel) {
  tag_pool(blocking_, blocking, ThreadRole::Blocking, "cvt-blocking-");
  tag_pool(parallel_, parallel, ThreadRole::Parallel, "cvt-parallel-");
  for (std::size_t i = 0; i < workers; ++i) {
    std::thread([this, i] {
      t_role = ThreadRole::Worker;
      name_thread("cvt-worker-", i);
      auto guard = asio::make_work_guard(io_);
      for (;;) {
        try {
          io_.run();
          break;
        } catch (...) {
          // An escaped exception must not take a worker down; the task that
          // threw is already finished.
        }
      }
    }).detach();
  }
}

Runtime& Runtime::get() {
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) [[likely]]
    return *rt;
  return start();
}

Runtime& Runtime::start() {
  std::lock_guard lock(g_start_mutex);
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) return *rt;
  static bool fork_handlers = false;  // guarded by g_start_mutex
  if (!fork_handlers) {
    ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    fork_handlers = true;
  }
  const std::size_t cpus = online_processors();
  const std::size_t workers = thread_count_from_env("CORVINTHAL_WORKER_THREADS").value_or(cpus);
  const std::size_t blocking =
      thread_count_from_env("CORVINTHAL_BLOCKING_THREADS").value_or(std::max<std::size_t>(4, cpus));
  const std::size_t parallel = thread_count_from_env("CORVINTHAL_PARALLEL_THREADS").value_or(cpus);
  auto* rt = new Runtime(workers, blocking, parallel);
  g_runtime.store(rt, std::memory_order_release);
  return *rt;
}

struct CallerLoopAccess {
  static CallerLoop* make() { return new CallerLoop(); }
  static void retire(CallerLoop* loop);
};

namespace {

// Loops whose threads have ended, for threads to come. A loop's executor
// goes wherever its calls wait (pools, other threads' once-cells and
// queues), and another thread may still be inside a post to it, or post a
// late completion, after its thread has ended: a loop is never destroyed,
// only handed on. There are never more than the most threads that were
// blocked at once. The child of a fork starts a list of its own.
struct FreeLoops {
  std::mutex mutex;
  std::vector<CallerLoop*> loops;
};
std::atomic<FreeLoops*> g_free_loops{new FreeLoops};

// The parent's list may be locked by a thread the child does not have.
void reset_free_loops_in_child() { g_free_loops.store(new FreeLoops, std::memory_order_release); }

CallerLoop* take_free_loop() {
  FreeLoops& free = *g_free_loops.load(std::memory_order_acquire);
  std::lock_guard lock(free.mutex);
  if (free.loops.empty()) return nullptr;
  CallerLoop* loop = free.loops.back();
  free.loops.pop_back();
  return loop;
}

// The thread's loop, handed on when the thread ends. One inherited across a
// fork belongs to the parent (its reactor's descriptors are shared with
// it): it is left as it is.
struct LoopOfThread {
  CallerLoop* loop = nullptr;
  ~LoopOfThread() {
    if (loop) CallerLoopAccess::retire(loop);
  }
};
thread_local LoopOfThread t_caller_loop;

}  // namespace

void CallerLoopAccess::retire(CallerLoop* loop) {
  if (loop->generation_ != fork_generation()) return;
  // What other layers keep here (drivers with sockets registered on this
  // loop) goes with the thread, while the loop is whole.
  loop->slots_.clear();
  FreeLoops& free = *g_free_loops.load(std::memory_order_acquire);
  std::lock_guard lock(free.mutex);
  free.loops.push_back(loop);
}

CallerLoop::CallerLoop() : generation_(fork_generation()) {}

CallerLoop::~CallerLoop() { slots_.clear(); }

CallerLoop* CallerLoop::free_on_this_thread() {
  if (t_role == ThreadRole::Worker) return nullptr;
  CallerLoop* loop = t_caller_loop.loop;
  if (loop && loop->generation_ != fork_generation()) loop = t_caller_loop.loop = nullptr;
  if (!loop) {
    loop = take_free_loop();
    if (!loop) loop = CallerLoopAccess::make();
    t_caller_loop.loop = loop;
  }
  return loop->busy_ ? nullptr : loop;
}

void CallerLoop::keep_past_thread_end() noexcept { t_caller_loop.loop = nullptr; }

CallerLoop* CallerLoop::running(const asio::any_io_executor& ex) {
  CallerLoop* loop = t_caller_loop.loop;
  if (!loop || !loop->busy_) return nullptr;
  if (&asio::query(ex, asio::execution::context) != &static_cast<asio::execution_context&>(loop->io_))
    return nullptr;
  return loop;
}

void CallerLoop::run_one(std::optional<std::chrono::steady_clock::time_point> until) {
  try {
    if (until)
      io_.run_one_until(*until);
    else
      io_.run_one();
  } catch (...) {
  }
}

std::uint64_t fork_generation() noexcept { return g_fork_generation.load(std::memory_order_relaxed); }

bool Runtime::started() noexcept { return g_runtime.load(std::memory_order_acquire) != nullptr; }

}  // namespace corvinthal::runtime
