#include "python/binding/awaitable.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "python/binding/panic.hpp"
#include "python/binding/python_thread.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/core/http/http_engine.hpp"

namespace corvinthal::py {

namespace {

// Looked up once per process with the lock held and kept for its life.
PyObject* g_get_running_loop = nullptr;

PyObject* module_function(PyObject*& cell, const char* module, const char* name) {
  if (!cell) {
    Ref m(PyImport_ImportModule(module));
    if (!m) return nullptr;
    cell = PyObject_GetAttrString(m.get(), name);
  }
  return cell;
}

// Attribute names used on every call, interned once (lock held) and kept
// for the life of the process.
PyObject* interned(PyObject*& cell, const char* text) {
  if (!cell) cell = PyUnicode_InternFromString(text);
  return cell;
}
PyObject* g_str_cancelled = nullptr;
PyObject* g_str_done = nullptr;
PyObject* g_str_set_result = nullptr;
PyObject* g_str_set_exception = nullptr;
PyObject* g_str_create_future = nullptr;
PyObject* g_str_add_done_callback = nullptr;
PyObject* g_str_remove_done_callback = nullptr;
PyObject* g_str_call_soon_threadsafe = nullptr;
PyObject* g_str_call_soon = nullptr;
PyObject* g_str_call_exception_handler = nullptr;
PyObject* g_str_is_closed = nullptr;
PyObject* g_str_is_running = nullptr;

// future.cancelled(); an exception is printed and counts as not cancelled.
bool future_cancelled(PyObject* future) {
  PyObject* name = interned(g_str_cancelled, "cancelled");
  Ref r(name ? PyObject_CallMethodObjArgs(future, name, nullptr) : nullptr);
  const int truth = r ? PyObject_IsTrue(r.get()) : -1;
  if (truth < 0) {
    PyErr_PrintEx(0);
    return false;
  }
  return truth == 1;
}

// future.done(): 1 or 0, or -1 with the exception set.
int future_done(PyObject* future) {
  PyObject* name = interned(g_str_done, "done");
  Ref r(name ? PyObject_CallMethodObjArgs(future, name, nullptr) : nullptr);
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// A failed completion is reported the way the loop reports a failed
// callback, and the others of its batch still run.
void report_to_loop(PyObject* loop, PyObject* future) {
  Ref exc = take_exception();
  PyObject* name = interned(g_str_call_exception_handler, "call_exception_handler");
  Ref context(PyDict_New());
  Ref message(PyUnicode_FromString("Exception in callback completing a _cloud_sdk future"));
  if (!exc || !name || !context || !message ||
      PyDict_SetItemString(context.get(), "message", message.get()) < 0 ||
      PyDict_SetItemString(context.get(), "exception", exc.get()) < 0 ||
      PyDict_SetItemString(context.get(), "future", future) < 0) {
    PyErr_PrintEx(0);
    return;
  }
  Ref r(PyObject_CallMethodObjArgs(loop, name, context.get(), nullptr));
  if (!r) PyErr_PrintEx(0);
}

// How many forks this process descends from since the module was loaded.
// Written only in a fork's child, while it has one thread.
std::atomic<std::uint64_t> g_generation{0};
[[maybe_unused]] const int g_generation_after_fork =
    ::pthread_atfork(nullptr, nullptr, [] { g_generation.fetch_add(1, std::memory_order_relaxed); });

std::uint64_t this_process() noexcept { return g_generation.load(std::memory_order_relaxed); }

// Allocates what a loop shares with the runtime's threads (a call, a waker)
// so that only the process that made it destroys and frees it. The child of
// a fork inherits such objects as the parent's threads left them: a call's
// strand, whose destructor takes a mutex of the parent's runtime that one of
// those threads may have held at the fork, or a queue a worker was writing.
// The child leaks them instead.
template <class T>
struct MadeHere {
  using value_type = T;
  std::uint64_t generation = this_process();

  MadeHere() = default;
  template <class U>
  MadeHere(const MadeHere<U>& other) noexcept : generation(other.generation) {}

  bool here() const noexcept { return generation == this_process(); }
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    if (here()) std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  void destroy(U* p) noexcept {
    if (here()) std::destroy_at(p);
  }
  template <class U>
  bool operator==(const MadeHere<U>& other) const noexcept {
    return generation == other.generation;
  }
};

// A mutex whose waiters spin a while before they sleep. The loop's thread
// shares these locks with the runtime's workers, which each hold them for
// a few instructions per outcome; put to sleep on a plain mutex, the loop
// waited for a futex wake-up instead, tens of microseconds at a time.
class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attr;
    ::pthread_mutexattr_init(&attr);
    ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    ::pthread_mutex_init(&mutex_, &attr);
    ::pthread_mutexattr_destroy(&attr);
  }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  ~AdaptiveMutex() { ::pthread_mutex_destroy(&mutex_); }
  void lock() { ::pthread_mutex_lock(&mutex_); }
  void unlock() { ::pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

// Calls handed from any thread to one job at a time: the job is posted when
// the batch goes from empty to non-empty, and takes every call queued by the
// time it runs.
class CallBatch {
 public:
  // True when the caller must post the job.
  bool add(std::shared_ptr<AwaitableCall> call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return !std::exchange(scheduled_, true);
  }

  // In the job, which ends with this take.
  std::vector<std::shared_ptr<AwaitableCall>> take() {
    std::vector<std::shared_ptr<AwaitableCall>> batch;
    std::lock_guard lock(mutex_);
    batch.swap(calls_);
    scheduled_ = false;
    return batch;
  }

 private:
  AdaptiveMutex mutex_;
  std::vector<std::shared_ptr<AwaitableCall>> calls_;
  bool scheduled_ = false;
};

}  // namespace

class StartQueue;
class LoopWaker;

class AwaitableCall : public std::enable_shared_from_this<AwaitableCall> {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  AwaitableCall(std::unique_ptr<detail::TaskMaker> maker, const ExceptionMapper& errors)
      : errors_(&errors), maker_(std::move(maker)) {}
  // Python references are released after delivery with the lock held, or
  // leaked once the interpreter is finalizing; never here.
  ~AwaitableCall() = default;

  PyObject* future() const { return future_; }
  PyObject* loop() const { return loop_; }
  // False in the child of a fork taken after the call: its task runs on the
  // parent's runtime.
  bool ours() const { return generation_ == this_process(); }

  // On the loop's thread: sets the future unless it was cancelled
  // meanwhile. A failure to set it goes to the loop's exception handler; an
  // outcome that could not be made is printed.
  //
  // The outcome's native data is moved to `spent` rather than freed here:
  // it was allocated on a runtime worker, and freeing it on the loop's
  // thread would contend for that worker's malloc arena.
  void complete_on_loop(std::vector<std::function<PyObject*()>>& spent) {
    // Cancelled, or completed some other way, since the call: setting it
    // would raise InvalidStateError, and nobody wants the outcome. A check
    // that raises is printed and counts as not done.
    const int done = future_done(future_);
    if (done < 0) PyErr_PrintEx(0);
    if (done > 0) {
      if (build_) spent.push_back(std::move(build_));
      return;
    }
    drop_done_callback();
    Ref value;
    bool failed = false;
    if (failure_) {
      value = Ref(failure_->make_exception());
      failed = true;
    } else if (build_) {
      value = Ref(build_());
    } else {
      value = Ref(Failure::panic("the operation ended without an outcome").make_exception());
      failed = true;
    }
    if (build_) spent.push_back(std::move(build_));
    build_ = nullptr;
    if (!value) {
      result_build_failed();
      value = take_exception();
      failed = true;
      if (!value) {
        PyErr_PrintEx(0);
        return;
      }
    }
    // In the slice's context, not the caller's: the future's callbacks
    // each run in the context they were added in.
    PyObject* name = failed ? interned(g_str_set_exception, "set_exception")
                            : interned(g_str_set_result, "set_result");
    Ref r(name ? PyObject_CallMethodObjArgs(future_, name, value.get(), nullptr) : nullptr);
    if (!r) report_to_loop(loop_, future_);
  }

  // Takes the reference.
  void set_loop(PyObject* loop) { loop_ = loop; }
  // Takes the reference.
  void set_future(PyObject* f) { future_ = f; }
  // Takes the reference.
  void set_done_callback(PyObject* callback) { done_callback_ = callback; }
  // The loop's waker (see LoopWaker), or none: set on the loop's thread
  // before the call is handed to the runtime, read by the worker it ends on.
  void set_waker(std::shared_ptr<LoopWaker> waker) { waker_ = std::move(waker); }
  const std::shared_ptr<LoopWaker>& waker() const { return waker_; }

  // With the lock held: after delivery, or when the call fails before its
  // task exists.
  void release_python() {
    if (future_) forget_future(future_);
    Py_CLEAR(done_callback_);
    Py_CLEAR(future_);
    Py_CLEAR(loop_);
  }

  // With the lock held, for the cycle collector (see LoopHold).
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(loop_);
    Py_VISIT(future_);
    Py_VISIT(done_callback_);
    return 0;
  }

  // In the child of a fork taken after the call, with the lock held: the
  // call's task runs on the parent's runtime and nothing of it ever reaches
  // this process. Its future, unless done, fails now as a client made before
  // the fork fails in the child. The future may be of a loop whose thread
  // the child lacks (in debug mode such a loop refuses): it stays as it is.
  void end_in_child() {
    if (future_ && future_done(future_) == 0) {
      drop_done_callback();
      Ref e(Failure::mapped(*errors_, SdkError::http(http::forked_client_error())).make_exception());
      PyObject* name = interned(g_str_set_exception, "set_exception");
      Ref r(e && name ? PyObject_CallMethodObjArgs(future_, name, e.get(), nullptr) : nullptr);
    }
    PyErr_Clear();
    release_python();
  }

  void set_result(std::function<PyObject*()> build) { build_ = std::move(build); }
  void set_failure(Failure f) { failure_.emplace(std::move(f)); }

  // With the lock held, on the loop's thread: hands the call to the
  // runtime's workers. False with the Python exception set when the loop
  // cannot take the job that will complete it.
  bool spawn() { return enqueue_start(shared_from_this()); }

  // On a runtime worker, from a start batch. The strand is made here rather
  // than at the call, sparing the loop's thread an allocation and the strand
  // service's lock. The task starts on it, so that a cancellation that got
  // there first keeps it from starting at all and a later one finds its
  // slot bound.
  void start() {
    try {
      strand_.emplace(asio::make_strand(runtime::Runtime::get().io()));
      started_.store(true);
      asio::dispatch(*strand_, [self = shared_from_this()] { self->start_on_strand(); });
    } catch (...) {
      fail_to_start();
    }
  }

  // The done callback saw the future cancelled (loop thread, lock held).
  // Before the start, the flag alone keeps the task from starting: either
  // this sees `started_`, or the start sees the flag (both sequentially
  // consistent).
  void request_cancel() {
    if (!ours()) return;  // the parent's runtime is not this process's to touch
    cancel_asked_.store(true);
    if (!started_.load()) return;
    asio::post(*strand_, [self = shared_from_this()] {
      if (!self->task_ended_) self->cancel_.emit(asio::cancellation_type::terminal);
    });
  }

 private:
  // Before the future is set by this call: it cannot be cancelled after
  // that, so its done callback would only cost the loop a scheduled
  // callback and a check that finds nothing to cancel. A failure is printed
  // and leaves the callback to run.
  void drop_done_callback() {
    if (!done_callback_) return;
    PyObject* name = interned(g_str_remove_done_callback, "remove_done_callback");
    Ref r(name ? PyObject_CallMethodObjArgs(future_, name, done_callback_, nullptr) : nullptr);
    if (!r) PyErr_PrintEx(0);
  }

  void start_on_strand() {
    std::unique_ptr<detail::TaskMaker> maker = std::move(maker_);
    if (cancel_asked_.load() || !maker) {  // nothing sent; the cancelled future wants no outcome
      task_ended_ = true;
      enqueue_delivery(shared_from_this());
      return;
    }
    try {
      asio::co_spawn(*strand_, maker->make(shared_from_this()),
                     asio::bind_cancellation_slot(
                         cancel_.slot(), [self = shared_from_this()](std::exception_ptr e) {
                           self->on_task_end(e);
                         }));
    } catch (...) {
      fail_to_start();
    }
  }

  // The task could not be handed to the runtime (out of memory): the
  // future still gets an outcome.
  void fail_to_start() {
    if (!failure_) failure_.emplace(Failure::panic(std::string(current_exception_text())));
    enqueue_delivery(shared_from_this());
  }

  // On the strand, once the task has finished in any way.
  void on_task_end(std::exception_ptr e) {
    task_ended_ = true;
    if (e && !build_ && !failure_) {
      std::string text;
      try {
        std::rethrow_exception(e);
      } catch (...) {
        text = current_exception_text();
      }
      failure_.emplace(Failure::panic(std::move(text)));
    }
    enqueue_delivery(shared_from_this());
  }

 private:
  static bool enqueue_start(std::shared_ptr<AwaitableCall> call);
  static void enqueue_delivery(std::shared_ptr<AwaitableCall> call);
  static void forget_future(PyObject* future);

  const std::uint64_t generation_ = this_process();
  const ExceptionMapper* errors_;
  PyObject* loop_ = nullptr;
  PyObject* future_ = nullptr;
  PyObject* done_callback_ = nullptr;  // holds this call: cleared by release_python
  std::shared_ptr<LoopWaker> waker_;
  std::optional<Strand> strand_;  // from the start on
  std::atomic<bool> started_{false};
  std::atomic<bool> cancel_asked_{false};
  asio::cancellation_signal cancel_;  // emitted on the strand only
  bool task_ended_ = false;           // strand only
  std::unique_ptr<detail::TaskMaker> maker_;  // until started
  // While queued to start (see StartQueue): the queue's link, and the
  // reference the queue holds.
  friend class StartQueue;
  AwaitableCall* next_start_ = nullptr;
  std::shared_ptr<AwaitableCall> queued_self_;
  std::function<PyObject*()> build_;
  std::optional<Failure> failure_;
};

// Calls that wait for a runtime worker to start them. A call starts when it
// is made, whether or not its future is awaited, and whatever the loop does
// next (it may be held by a blocking call, or never turn again). The first
// call of a burst wakes a worker at once, and that worker starts calls until
// it finds none left: a burst costs one wake-up.
//
// Lock-free, because the loop's thread pushes while the worker takes: with
// a mutex, each of a burst's calls could be put to sleep on it by the worker
// (and each such wait held the loop for microseconds). A stack the worker
// takes whole; its head is null while no job is posted, `running()` while
// the job runs and has taken everything pushed so far.
class StartQueue {
 public:
  // True when the caller must post the job.
  bool push(std::shared_ptr<AwaitableCall> call) {
    AwaitableCall* node = call.get();
    node->queued_self_ = std::move(call);
    AwaitableCall* old = head_.load(std::memory_order_relaxed);
    do {
      node->next_start_ = old;
    } while (!head_.compare_exchange_weak(old, node, std::memory_order_release, std::memory_order_relaxed));
    return old == nullptr;
  }

  // In the job: the calls pushed since its last take, as a list linked
  // through next_start_, oldest first, each holding itself through
  // queued_self_ (see start_list); null when the job must end (the next
  // push then posts another). Takes no memory, so that no call taken can be
  // lost to an allocation failure.
  AwaitableCall* take() {
    AwaitableCall* head = head_.load(std::memory_order_acquire);
    for (;;) {
      AwaitableCall* next = head == running() || head == nullptr ? nullptr : running();
      if (head_.compare_exchange_weak(head, next, std::memory_order_acq_rel, std::memory_order_acquire)) break;
    }
    AwaitableCall* oldest_first = nullptr;
    for (AwaitableCall* node = head; node != nullptr && node != running();) {
      AwaitableCall* next = node->next_start_;
      node->next_start_ = oldest_first;
      oldest_first = node;
      node = next;
    }
    return oldest_first;
  }

  // Starts each call of a list from take (or a piece of one).
  static void start_list(AwaitableCall* node) {
    while (node) {
      AwaitableCall* next = std::exchange(node->next_start_, nullptr);
      std::shared_ptr<AwaitableCall> call = std::move(node->queued_self_);
      call->start();
      node = next;
    }
  }

  static std::size_t length(const AwaitableCall* node) {
    std::size_t n = 0;
    for (; node; node = node->next_start_) ++n;
    return n;
  }

  // Cuts the list after `count` calls; the rest, or null.
  static AwaitableCall* cut_after(AwaitableCall* node, std::size_t count) {
    for (std::size_t i = 1; node && i < count; ++i) node = node->next_start_;
    return node ? std::exchange(node->next_start_, nullptr) : nullptr;
  }

 private:
  static AwaitableCall* running() { return reinterpret_cast<AwaitableCall*>(&running_tag_); }
  static inline char running_tag_ = 0;
  std::atomic<AwaitableCall*> head_{nullptr};
};

namespace {

// The child of a fork gets a new queue: the parent's may hold calls, or be
// marked running by a worker the child lacks.
StartQueue* g_starts = new StartQueue;
[[maybe_unused]] const int g_starts_after_fork = ::pthread_atfork(nullptr, nullptr, [] { g_starts = new StartQueue; });

// A start job splits what it takes among at most kStartJobs jobs (itself
// and others it posts), of at least kStartChunk calls each, so that a
// burst's calls start (each builds its request and hands it to a driver)
// on several threads at once, while the other workers stay free for the
// drivers and the loop's thread keeps a processor to make the burst on.
constexpr std::size_t kStartJobs = 3;
constexpr std::size_t kStartChunk = 32;

void start_calls() {
  for (;;) {
    AwaitableCall* calls = g_starts->take();
    if (!calls) return;
    const std::size_t n = StartQueue::length(calls);
    const std::size_t jobs = std::max<std::size_t>(1, std::min(kStartJobs, (n + kStartChunk - 1) / kStartChunk));
    const std::size_t per_job = (n + jobs - 1) / jobs;
    AwaitableCall* rest = StartQueue::cut_after(calls, per_job);
    while (rest) {
      AwaitableCall* piece = rest;
      rest = StartQueue::cut_after(piece, per_job);
      try {
        asio::post(runtime::Runtime::get().io(), [piece] { StartQueue::start_list(piece); });
      } catch (...) {  // out of memory: started here instead
        StartQueue::start_list(piece);
      }
    }
    StartQueue::start_list(calls);
  }
}

bool expect_outcomes(AwaitableCall& call);

}  // namespace

bool AwaitableCall::enqueue_start(std::shared_ptr<AwaitableCall> call) {
  if (!expect_outcomes(*call)) return false;
  if (!g_starts->push(std::move(call))) return true;  // the posted job takes it
  try {
    asio::post(runtime::Runtime::get().io(), &start_calls);
  } catch (...) {
    // Out of memory: with no job posted, the queue would keep this call and
    // every later one. They start here instead, as the job would have.
    start_calls();
  }
  return true;
}

namespace {

// Completed calls of loops that have neither a slice job scheduled nor a
// waker, waiting for the interpreter lock. One job at a time, on the thread
// kept for Python work, takes the lock for all of them and schedules each
// loop's job with one call_soon_threadsafe.
//
// The batch lives until its process ends; the child of a fork gets a new
// one, since the parent's may be locked or marked scheduled by threads it
// lacks.
CallBatch* g_deliveries = new CallBatch;
[[maybe_unused]] const int g_deliveries_after_fork =
    ::pthread_atfork(nullptr, nullptr, [] { g_deliveries = new CallBatch; });

CallBatch& deliveries() { return *g_deliveries; }

// With the lock held, after call_soon_threadsafe failed: a loop closed with
// calls still pending (asyncio.run returned without awaiting them) wants
// nothing more, so its outcomes are dropped without a word.
void report_undeliverable(PyObject* loop) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* name = interned(g_str_is_closed, "is_closed");
  Ref closed(name ? PyObject_CallMethodObjArgs(loop, name, nullptr) : nullptr);
  const bool dropped = closed && PyObject_IsTrue(closed.get()) == 1;
  PyErr_Clear();
  if (dropped) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return;
  }
  PyErr_Restore(type, value, traceback);
  PyErr_PrintEx(0);
}

// Outcomes of one loop's calls, waiting for that loop's thread. Their
// values are built there, a slice at a time between the loop's other
// callbacks: built on the delivering thread, a burst of outcomes would hold
// the interpreter lock, and so the loop, until the last was built, and each
// result would be freed on another thread than the one that made it.
//
// A loop has at most one slice job scheduled, and calls that end while it
// is scheduled join it straight from the thread they ended on; the others
// are queued on the loop's waker (see LoopWaker), or, on a loop without
// one, take the Python thread's road.
struct PendingOutcomes {
  // A job the child of a fork inherits holds calls of the parent's, whose
  // futures the fork ended, and a queue the parent's workers wrote: the
  // child leaves it alone.
  bool ours() const { return generation == this_process(); }
  std::uint64_t generation = this_process();
  PyObject* loop;                                       // kept alive by the job's arguments
  std::vector<std::shared_ptr<AwaitableCall>> arrived;  // under the inbox mutex
  std::vector<std::shared_ptr<AwaitableCall>> calls;    // the loop's thread only
  std::size_t next = 0;
  // The loop's thread only.
  std::size_t completed = 0;
  std::chrono::steady_clock::time_point last_outcome;
};

}  // namespace

// A loop's own wake-up, for the outcomes of its calls that end while it has
// no slice job: an eventfd the loop watches (add_reader), which the runtime's
// workers write without the interpreter lock. Before it, each such outcome
// went through the thread kept for Python work, which took the interpreter
// lock to schedule the job with call_soon_threadsafe: during a burst the
// loop's thread then waited for that lock on its way out of its selector,
// and, with every processor busy, for that thread to be given one. A loop
// that cannot watch a descriptor keeps that road.
//
// The loop's selector holds the waker, through the reader's arguments (see
// LoopHold). Once the loop closes, or is collected, the hold closes the
// waker: the calls queued on it are dropped with their loop, and calls that
// end later take the Python thread's road, which finds the loop closed. The
// descriptor stays open while any call holds the waker, so that no worker
// writes to a descriptor closed, or reused, meanwhile.
//
// The child of a fork shares the descriptor with its parent: it neither
// uses nor reads the parent's wakers, and takes them off the loops it
// inherited (see take_off_parents_wakers).
class LoopWaker {
 public:
  explicit LoopWaker(int fd) : fd_(fd) {}
  LoopWaker(const LoopWaker&) = delete;
  LoopWaker& operator=(const LoopWaker&) = delete;
  ~LoopWaker() { ::close(fd_); }

  int fd() const { return fd_; }
  bool ours() const { return generation_ == this_process(); }

  void signal() const {
    const std::uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  // Reads every signal so far; the queue is taken after this, so that a
  // call queued meanwhile is either taken now or signalled again.
  void drain() const {
    std::uint64_t count = 0;
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }

  // Under the inbox mutex.
  bool open = true;
  bool signalled = false;  // written since the loop last took the queue
  std::vector<std::shared_ptr<AwaitableCall>> queued;

 private:
  const int fd_;
  const std::uint64_t generation_ = this_process();
};

namespace {

// The scheduled job of each loop that has one. Each process has its own:
// the child of a fork cannot use a mutex that a thread it lacks may hold.
using Spent = std::vector<std::function<PyObject*()>>;

struct Inbox {
  AdaptiveMutex mutex;
  // Changed only with the interpreter lock held as well, so that a thread
  // holding that lock may read it without the mutex.
  std::vector<PendingOutcomes*> scheduled;
  // Native data of outcomes already given to Python, which the slices of
  // a burst leave for the runtime's workers to free as they join (see
  // complete_slice_on_loop).
  Spent spent;

  std::vector<PendingOutcomes*>::iterator find(PyObject* loop) {
    return std::find_if(scheduled.begin(), scheduled.end(), [&](const PendingOutcomes* p) { return p->loop == loop; });
  }
  // Joins the loop's scheduled job; else, given `wake`, queues the call on
  // its loop's open waker, and sets `wake` to that waker when it must be
  // signalled (after the lock). False when the call is left to the caller.
  // `collect` takes what the slices left, to be freed after the lock.
  bool join(std::shared_ptr<AwaitableCall>& call, Spent* collect = nullptr,
            std::shared_ptr<LoopWaker>* wake = nullptr) {
    std::lock_guard lock(mutex);
    if (collect) collect->swap(spent);
    auto it = find(call->loop());
    if (it != scheduled.end()) {
      (*it)->arrived.push_back(std::move(call));
      return true;
    }
    std::shared_ptr<LoopWaker> waker = call->waker();
    if (!wake || !waker || !waker->open || !waker->ours()) return false;
    waker->queued.push_back(std::move(call));
    if (!std::exchange(waker->signalled, true)) *wake = std::move(waker);
    return true;
  }
  // What the slices left, for a thread that frees it after the lock.
  Spent take_spent() {
    Spent left;
    std::lock_guard lock(mutex);
    left.swap(spent);
    return left;
  }
  void unschedule(PendingOutcomes* pending) {
    std::lock_guard lock(mutex);
    unschedule_locked(pending);
  }
  void unschedule_locked(PendingOutcomes* pending) {
    auto it = std::find(scheduled.begin(), scheduled.end(), pending);
    if (it != scheduled.end()) scheduled.erase(it);
  }
};
Inbox* g_inbox = new Inbox;
[[maybe_unused]] const int g_inbox_after_fork = ::pthread_atfork(nullptr, nullptr, [] { g_inbox = new Inbox; });

// How long one slice may hold the loop before the rest waits for its next
// turn.
constexpr auto kSliceTime = std::chrono::microseconds(200);
// How long a job that has completed several calls and finds nothing left
// stays scheduled after its last outcome, taking the loop's next turns,
// for the calls still ending to join. Outcomes of a burst come some tens of
// microseconds apart: without it, the job would end between most of them
// and each next one would cost a wake-up of the loop (see LoopWaker), or,
// on a loop without a waker, a Python-thread hop and two interpreter-lock
// hand-overs with the loop. A job of one outcome (calls awaited one after
// another) ends at once: its loop would only spin.
constexpr auto kLinger = std::chrono::microseconds(250);

// -- what a loop holds of the bridge ------------------------------------------
//
// A loop holds its waker (through the reader's arguments, in its selector)
// and its scheduled slice job (through the job's arguments, in its ready
// queue) as objects of this type. The calls queued on them hold their loop
// and future, so a loop dropped without close() while an outcome is queued
// for it is a cycle through them: the cycle collector sees it because this
// type visits the Python objects of the calls it holds, which a capsule
// could not. A call is queued in one place at a time, so each call's
// references are visited from one object only; calls that join meanwhile
// (the workers add them) only make the collector keep more.
struct LoopHold {
  PyObject_HEAD
  std::shared_ptr<LoopWaker> waker;  // a waker's, or
  PendingOutcomes* pending;          // a job's
};

PyTypeObject* g_hold_type = nullptr;  // made once per process, kept for its life

void close_waker(std::shared_ptr<LoopWaker> waker);
void drop_pending(PendingOutcomes* pending);

LoopHold* hold_of(PyObject* o) {
  return g_hold_type && Py_TYPE(o) == g_hold_type ? reinterpret_cast<LoopHold*>(o) : nullptr;
}

int visit_calls(const std::vector<std::shared_ptr<AwaitableCall>>& calls, std::size_t from, visitproc visit,
                void* arg) {
  for (std::size_t i = from; i < calls.size(); ++i)
    if (int r = calls[i]->traverse(visit, arg)) return r;
  return 0;
}

// The inbox mutex is never held where Python may run, so a collection
// started by any thread can take it.
int hold_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const LoopHold& h = *reinterpret_cast<LoopHold*>(self);
  if (h.waker && h.waker->ours()) {
    std::lock_guard lock(g_inbox->mutex);
    if (int r = visit_calls(h.waker->queued, 0, visit, arg)) return r;
  }
  if (h.pending && h.pending->ours()) {
    if (int r = visit_calls(h.pending->calls, h.pending->next, visit, arg)) return r;
    std::lock_guard lock(g_inbox->mutex);
    if (int r = visit_calls(h.pending->arrived, 0, visit, arg)) return r;
  }
  return 0;
}

// The loop let go of it (it closed, or the job ended), or the collector
// breaks a cycle of a dropped loop: the waker closes, the job is dropped.
int hold_clear(PyObject* self) {
  auto& h = *reinterpret_cast<LoopHold*>(self);
  if (std::shared_ptr<LoopWaker> waker = std::move(h.waker)) close_waker(std::move(waker));
  if (PendingOutcomes* pending = std::exchange(h.pending, nullptr)) drop_pending(pending);
  return 0;
}

void hold_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  hold_clear(self);
  std::destroy_at(&reinterpret_cast<LoopHold*>(self)->waker);
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

// With the lock held: a new hold of `waker` or of `pending` (then the
// hold's), or nullptr with the error set.
PyObject* new_hold(std::shared_ptr<LoopWaker> waker, PendingOutcomes* pending) {
  if (!g_hold_type) {
    PyType_Slot slots[] = {
        {Py_tp_traverse, reinterpret_cast<void*>(&hold_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&hold_clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&hold_dealloc)},
        {0, nullptr},
    };
    PyType_Spec spec = {"_cloud_sdk._LoopHold", static_cast<int>(sizeof(LoopHold)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    g_hold_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!g_hold_type) return nullptr;
  }
  PyObject* o = PyType_GenericAlloc(g_hold_type, 0);
  if (!o) return nullptr;
  auto* h = reinterpret_cast<LoopHold*>(o);
  std::construct_at(&h->waker, std::move(waker));
  h->pending = pending;
  return o;
}

// The job's hold let it go (lock held): outcomes never completed, because
// the loop closed first, are dropped.
void drop_pending(PendingOutcomes* pending) {
  if (!pending->ours()) return;  // leaked (see PendingOutcomes)
  g_inbox->unschedule(pending);  // nothing joins it any more
  for (std::size_t i = pending->next; i < pending->calls.size(); ++i) pending->calls[i]->release_python();
  for (const auto& call : pending->arrived) call->release_python();
  delete pending;
  // A job dropped while it lingered leaves no outcome data behind for calls
  // that may never come.
  g_inbox->take_spent();
}

PyObject* complete_slice_fn();

// Runs on the loop's thread: (loop, hold of its PendingOutcomes). Each call
// completes in its own context.
PyObject* complete_slice_on_loop(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  LoopHold* hold = nargs == 2 ? hold_of(args[1]) : nullptr;
  if (!hold) {
    PyErr_SetString(PyExc_TypeError, "expected (loop, outcomes)");
    return nullptr;
  }
  PendingOutcomes* pending = hold->pending;
  // Dropped by the collector meanwhile, or inherited (see PendingOutcomes).
  if (!pending || !pending->ours()) Py_RETURN_NONE;
  const auto until = std::chrono::steady_clock::now() + kSliceTime;
  auto& calls = pending->calls;
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(pending->next));
  pending->next = 0;
  bool ended = false;
  Spent spent;
  for (;;) {
    if (pending->next == calls.size()) {
      calls.clear();
      pending->next = 0;
      Inbox& inbox = *g_inbox;
      std::lock_guard lock(inbox.mutex);
      if (pending->arrived.empty()) {
        if (pending->completed > 1 && std::chrono::steady_clock::now() - pending->last_outcome < kLinger)
          break;  // the next turn looks again
        inbox.unschedule_locked(pending);  // calls that end from now on need a job of their own
        ended = true;
        break;
      }
      calls.swap(pending->arrived);
    }
    std::shared_ptr<AwaitableCall> call = std::move(calls[pending->next++]);
    try {
      call->complete_on_loop(spent);
    } catch (...) {  // nothing may escape into the loop
      raise_panic(current_exception_text());
      PyErr_PrintEx(0);
    }
    call->release_python();
    ++pending->completed;
    pending->last_outcome = std::chrono::steady_clock::now();
    if (pending->last_outcome >= until) break;
  }
  // The outcomes' native data was made on the runtime's workers. Freed
  // here, it would make the loop wait for their malloc arenas; handed to
  // them with a post, for their queue's lock and a wake-up, each of which
  // held the loop for milliseconds under load. During a burst the workers
  // take it as they join; once the job ends it is freed here, with what
  // the burst's other slices left, so that nothing large waits for calls
  // that may never come.
  if (ended) {
    g_inbox->take_spent();
  } else if (!spent.empty()) {
    std::lock_guard lock(g_inbox->mutex);
    Spent& kept = g_inbox->spent;
    if (kept.empty())
      kept.swap(spent);
    else
      kept.insert(kept.end(), std::make_move_iterator(spent.begin()), std::make_move_iterator(spent.end()));
  }
  if (!ended) {
    PyObject* name = interned(g_str_call_soon, "call_soon");
    Ref r(name ? PyObject_CallMethodObjArgs(args[0], name, complete_slice_fn(), args[0], args[1], nullptr)
               : nullptr);
    if (!r) return nullptr;  // the loop reports it; the hold drops the rest
  }
  Py_RETURN_NONE;
}

PyMethodDef g_complete_slice_def = {"_cloud_sdk_complete_slice", as_cfunction(complete_slice_on_loop),
                                    METH_FASTCALL, nullptr};
PyObject* g_complete_slice = nullptr;

PyObject* complete_slice_fn() {
  if (!g_complete_slice) g_complete_slice = PyCFunction_NewEx(&g_complete_slice_def, nullptr, nullptr);
  return g_complete_slice;
}

// With the lock held: makes `pending` its loop's scheduled job, held by
// `job` (see LoopHold), whose dropping unschedules the job and releases its
// calls. False with the Python error set when it cannot be.
bool open_slice_job(std::unique_ptr<PendingOutcomes> pending, Ref& job) {
  job = Ref(complete_slice_fn() ? new_hold(nullptr, pending.get()) : nullptr);
  if (!job) {
    for (const auto& call : pending->calls) call->release_python();
    return false;
  }
  pending.release();  // the hold's now
  std::lock_guard lock(g_inbox->mutex);
  g_inbox->scheduled.push_back(hold_of(job.get())->pending);
  return true;
}

// With the lock held: makes `pending` its loop's scheduled job (see
// open_slice_job), put on the loop with `schedule` (call_soon on the loop's
// own thread, call_soon_threadsafe elsewhere). False with the Python error
// set when it cannot be; `job` then holds the job until the caller has
// dealt with the error.
bool schedule_slice_job(std::unique_ptr<PendingOutcomes> pending, PyObject* schedule, Ref& job) {
  PyObject* loop = pending->loop;
  if (!schedule) {
    for (const auto& call : pending->calls) call->release_python();
    return false;
  }
  if (!open_slice_job(std::move(pending), job)) return false;
  // The loop stays alive while the job's arguments hold it.
  Ref r(PyObject_CallMethodObjArgs(loop, schedule, complete_slice_fn(), loop, job.get(), nullptr));
  return static_cast<bool>(r);
}

// -- the loops' wakers (see LoopWaker) ----------------------------------------

// With the lock held: each loop's waker, and the loop types that refused
// one. Few loops live at once: searched in order.
std::vector<std::pair<PyObject*, std::shared_ptr<LoopWaker>>>* g_wakers =
    new std::vector<std::pair<PyObject*, std::shared_ptr<LoopWaker>>>;
std::vector<PyObject*>* g_wakerless_types = new std::vector<PyObject*>;
PyObject* g_str_add_reader = nullptr;
PyObject* g_str_run = nullptr;
PyObject* g_context_type = nullptr;

// The waker's hold let it go (lock held): the loop's selector let go of the
// reader, because the loop closed.
void close_waker(std::shared_ptr<LoopWaker> waker) {
  auto& all = *g_wakers;
  all.erase(std::remove_if(all.begin(), all.end(), [&](const auto& e) { return e.second == waker; }), all.end());
  if (!waker->ours()) return;  // the parent's, which this child leaves alone
  std::vector<std::shared_ptr<AwaitableCall>> dropped;
  {
    std::lock_guard lock(g_inbox->mutex);
    waker->open = false;
    dropped.swap(waker->queued);
  }
  for (const auto& call : dropped) call->release_python();
}

// The reader, on the loop's thread: (loop, hold of the waker). The queued
// calls join the loop's job, or become one whose first slice runs now.
PyObject* waker_ready(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  LoopHold* hold = nargs == 2 ? hold_of(args[1]) : nullptr;
  if (!hold) {
    PyErr_SetString(PyExc_TypeError, "expected (loop, waker)");
    return nullptr;
  }
  // Closed by the collector meanwhile, or a wake-up of the parent's, left
  // for it.
  if (!hold->waker || !hold->waker->ours()) Py_RETURN_NONE;
  LoopWaker& waker = *hold->waker;
  waker.drain();
  PyObject* loop = args[0];
  auto pending = std::make_unique<PendingOutcomes>();
  pending->loop = loop;
  {
    std::lock_guard lock(g_inbox->mutex);
    waker.signalled = false;
    auto it = g_inbox->find(loop);
    if (it != g_inbox->scheduled.end()) {
      auto& arrived = (*it)->arrived;
      arrived.insert(arrived.end(), std::make_move_iterator(waker.queued.begin()),
                     std::make_move_iterator(waker.queued.end()));
      waker.queued.clear();
      Py_RETURN_NONE;
    }
    pending->calls.swap(waker.queued);
  }
  if (pending->calls.empty()) Py_RETURN_NONE;
  Ref job;
  if (!open_slice_job(std::move(pending), job)) return nullptr;
  PyObject* slice_args[] = {loop, job.get()};
  return complete_slice_on_loop(nullptr, slice_args, 2);
}

PyMethodDef g_waker_ready_def = {"_cloud_sdk_wake_loop", as_cfunction(waker_ready), METH_FASTCALL, nullptr};
PyObject* g_waker_ready = nullptr;

// With the lock held, on the loop's thread: the loop's waker, made on its
// first call; none for a loop that cannot watch a descriptor, or when one
// cannot be made now (its calls then take the Python thread's road).
std::shared_ptr<LoopWaker> waker_of(PyObject* loop) {
  for (const auto& [seen, waker] : *g_wakers)
    if (seen == loop) return waker->ours() ? waker : nullptr;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(loop));
  if (std::find(g_wakerless_types->begin(), g_wakerless_types->end(), type) != g_wakerless_types->end())
    return nullptr;
  if (!g_waker_ready) g_waker_ready = PyCFunction_NewEx(&g_waker_ready_def, nullptr, nullptr);
  PyObject* add_reader = interned(g_str_add_reader, "add_reader");
  if (!g_waker_ready || !add_reader) {
    PyErr_Clear();
    return nullptr;
  }
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  std::shared_ptr<LoopWaker> waker;
  try {
    waker = std::allocate_shared<LoopWaker>(MadeHere<LoopWaker>(), fd);
    g_wakers->emplace_back(loop, waker);  // the hold, as it goes, takes it out
  } catch (...) {
    if (!waker) ::close(fd);
    return nullptr;
  }
  Ref hold(new_hold(waker, nullptr));
  if (!hold) {
    PyErr_Clear();
    g_wakers->pop_back();
    return nullptr;
  }
  // Registered from an empty context, which the reader then runs in: the
  // context of the loop's first call would otherwise be kept, and its
  // variables seen by the completions, for the loop's life.
  PyObject* context_type = module_function(g_context_type, "contextvars", "Context");
  Ref context(context_type ? PyObject_CallNoArgs(context_type) : nullptr);
  Ref bound(context ? PyObject_GetAttr(loop, add_reader) : nullptr);
  Ref fd_number(bound ? PyLong_FromLong(fd) : nullptr);
  PyObject* run = interned(g_str_run, "run");
  Ref added(fd_number && run ? PyObject_CallMethodObjArgs(context.get(), run, bound.get(), fd_number.get(),
                                                          g_waker_ready, loop, hold.get(), nullptr)
                             : nullptr);
  if (!added) {
    // add_reader missing, or refused (NotImplementedError): the hold, as it
    // goes, takes the entry out.
    const bool refused = !PyErr_ExceptionMatches(PyExc_MemoryError);
    PyErr_Clear();
    if (refused) g_wakerless_types->push_back(Py_NewRef(type));
    return nullptr;
  }
  return waker;
}

// -- the parent's wakers in the child of a fork --------------------------------
//
// A loop the child inherited still watches its parent's waker, which stays
// ready until the parent reads it: a loop the child runs again would turn
// at once, for ever. Reading it would take the parent's wake-ups; the
// child removes the reader instead. Removing it from an epoll selector would
// remove the parent's own: an epoll descriptor inherited across fork is the
// parent's very kernel instance. Such a selector first gets an epoll
// instance of the child's own, holding the same registrations; the parent's
// is left as it was.

PyObject* g_epoll_selector_type = nullptr;

// With the lock held, in the child: true when `selector` keeps what it
// watches in this process alone, having given it an epoll instance of its
// own if it had the parent's.
bool registrations_made_local(PyObject* selector) {
  PyObject* epoll_type = module_function(g_epoll_selector_type, "selectors", "EpollSelector");
  const int is_epoll = epoll_type ? PyObject_IsInstance(selector, epoll_type) : -1;
  if (is_epoll < 0) return false;
  if (!is_epoll) return !PyObject_HasAttrString(selector, "fileno");  // select and poll keep theirs in memory
  Ref fileno(PyObject_CallMethod(selector, "fileno", nullptr));
  const long fd = fileno ? PyLong_AsLong(fileno.get()) : -1;
  if (fd < 0) return false;
  const int own = ::epoll_create1(EPOLL_CLOEXEC);
  if (own < 0) return false;
  // The selector's descriptor number now names the new instance.
  const bool replaced = ::dup3(own, static_cast<int>(fd), O_CLOEXEC) >= 0;
  ::close(own);
  if (!replaced) return false;
  // Unregistering finds nothing in the new instance (which the selector
  // ignores) and registering adds there.
  Ref map(PyObject_CallMethod(selector, "get_map", nullptr));
  Ref values(map ? PyObject_CallMethod(map.get(), "values", nullptr) : nullptr);
  Ref keys(values ? PySequence_List(values.get()) : nullptr);
  if (!keys) return false;
  for (Py_ssize_t i = 0; i < PyList_Size(keys.get()); ++i) {
    PyObject* key = PyList_GetItem(keys.get(), i);
    Ref fileobj(PyObject_GetAttrString(key, "fileobj"));
    Ref events(fileobj ? PyObject_GetAttrString(key, "events") : nullptr);
    Ref data(events ? PyObject_GetAttrString(key, "data") : nullptr);
    Ref dropped(data ? PyObject_CallMethod(selector, "unregister", "O", fileobj.get()) : nullptr);
    Ref added(dropped ? PyObject_CallMethod(selector, "register", "OOO", fileobj.get(), events.get(), data.get())
                      : nullptr);
    if (!added) PyErr_Clear();  // a registration the selector would refuse now is not the waker's concern
  }
  return true;
}

// With the lock held, in the child: takes the parent's waker off `loop`
// when the loop is one of asyncio's selector loops.
bool take_off_parents_waker(PyObject* loop, const LoopWaker& waker) {
  Ref selector(PyObject_GetAttrString(loop, "_selector"));
  if (!selector || selector.get() == Py_None || !registrations_made_local(selector.get())) return false;
  Ref removed(PyObject_CallMethod(loop, "remove_reader", "i", waker.fd()));
  if (!removed) return false;
  ::close(waker.fd());  // this process's copy; nothing here uses the parent's waker again
  return true;
}

// With the lock held, in the child of a fork. A loop whose waker cannot be
// taken off keeps its entry, so that its calls never register another waker
// where the parent's epoll instance would see it.
void take_off_parents_wakers() {
  std::vector<std::pair<Ref, std::shared_ptr<LoopWaker>>> inherited;
  for (const auto& [loop, waker] : *g_wakers)
    if (!waker->ours()) inherited.emplace_back(Ref(Py_NewRef(loop)), waker);
  for (const auto& [loop, waker] : inherited) {
    if (!take_off_parents_waker(loop.get(), *waker)) {
      PyErr_Clear();
      continue;
    }
    auto& all = *g_wakers;
    all.erase(std::remove_if(all.begin(), all.end(), [&](const auto& e) { return e.second == waker; }), all.end());
  }
}

// With the lock held, on the loop's thread, as a call is made: the loop gets
// a slice job now unless it has one, so that the outcomes of calls that end
// while their loop's thread is still making calls (the rest of a burst, in
// the same turn) join it, and none has to take the interpreter lock from the
// thread that makes them. A job that finds nothing to complete at its turn
// ends at once; outcomes after that are delivered as usual.
bool expect_outcomes(AwaitableCall& call) {
  PyObject* loop = call.loop();
  call.set_waker(waker_of(loop));
  // Read without the inbox's mutex, which the workers take for every
  // outcome: the list changes only with the interpreter lock held too.
  if (g_inbox->find(loop) != g_inbox->scheduled.end()) return true;
  auto pending = std::make_unique<PendingOutcomes>();
  pending->loop = loop;
  Ref job;
  return schedule_slice_job(std::move(pending), interned(g_str_call_soon, "call_soon"), job);
}

// With the lock held: 1 when `loop` runs, 0 when not, and 1 when asking
// raised (it is then treated as running).
int loop_running(PyObject* loop) {
  PyObject* name = interned(g_str_is_running, "is_running");
  Ref running(name ? PyObject_CallMethodObjArgs(loop, name, nullptr) : nullptr);
  const int truth = running ? PyObject_IsTrue(running.get()) : -1;
  if (truth < 0) PyErr_Clear();
  return truth == 0 ? 0 : 1;
}

PyObject* wake_only(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyMethodDef g_wake_only_def = {"_cloud_sdk_wake", as_cfunction(wake_only), METH_NOARGS, nullptr};
PyObject* g_wake_only = nullptr;

// With the lock held, off the loop's thread: puts `pending` on its loop.
// A running loop may be waiting for its selector: call_soon_threadsafe
// wakes it, with a write to the loop's own socket that lets go of the
// interpreter lock, and so raced the loop's thread closing that socket when
// the loop had stopped (asyncio.run closing a loop on calls still pending).
// A loop that is not running needs no wake-up: it takes its ready callbacks
// first when it runs again, so call_soon serves. The lock can still pass to
// the loop's thread inside call_soon's Python code, so a loop found running
// afterwards is woken, lest it sleep past the job.
bool schedule_from_elsewhere(std::unique_ptr<PendingOutcomes> pending, Ref& job) {
  PyObject* loop = pending->loop;
  if (loop_running(loop))
    return schedule_slice_job(std::move(pending), interned(g_str_call_soon_threadsafe, "call_soon_threadsafe"), job);
  if (!schedule_slice_job(std::move(pending), interned(g_str_call_soon, "call_soon"), job)) return false;
  if (!loop_running(loop)) return true;
  if (!g_wake_only) g_wake_only = PyCFunction_NewEx(&g_wake_only_def, nullptr, nullptr);
  PyObject* name = interned(g_str_call_soon_threadsafe, "call_soon_threadsafe");
  Ref woken(g_wake_only && name ? PyObject_CallMethodObjArgs(loop, name, g_wake_only, nullptr) : nullptr);
  if (!woken) PyErr_Clear();  // closed meanwhile: the job is dropped with the loop's callbacks
  return true;
}

// With the lock held: each loop without a job gets one, with one
// call_soon_threadsafe (or call_soon: see schedule_from_elsewhere).
void deliver_batch(std::vector<std::shared_ptr<AwaitableCall>> batch) {
  // Few loops run at once: a list searched in order serves.
  std::vector<std::pair<PyObject*, std::unique_ptr<PendingOutcomes>>> per_loop;
  for (auto& call : batch) {
    if (g_inbox->join(call)) continue;  // a job was scheduled since
    auto it = std::find_if(per_loop.begin(), per_loop.end(), [&](const auto& e) { return e.first == call->loop(); });
    if (it == per_loop.end()) {
      it = per_loop.emplace(per_loop.end(), call->loop(), std::make_unique<PendingOutcomes>());
      it->second->loop = call->loop();
    }
    it->second->calls.push_back(std::move(call));
  }
  for (auto& [loop, pending] : per_loop) {
    Ref job;
    if (!schedule_from_elsewhere(std::move(pending), job)) report_undeliverable(loop);
  }
}

// On the thread kept for Python work (never a runtime pool's: see
// python_thread.hpp). The batch is taken once the lock is held: outcomes
// that arrive while this thread waits for it (another thread may keep it for
// a whole call) join this take instead of queueing further jobs.
void drain_deliveries() {
  // Finalizing: references deliberately leaked. Registered as Python work
  // so the exit hook waits for a batch that let go of the lock inside the
  // loop's wake-up call, instead of the interpreter ending this thread.
  if (!enter_python_work()) {
    deliveries().take();
    return;
  }
  PyGILState_STATE gil = PyGILState_Ensure();
  std::vector<std::shared_ptr<AwaitableCall>> batch = deliveries().take();
  if (!python_finalizing()) {
    deliver_batch(std::move(batch));
  } else {
    for (const auto& call : batch) call->release_python();
  }
  PyGILState_Release(gil);
  leave_python_work();
}

}  // namespace

void AwaitableCall::enqueue_delivery(std::shared_ptr<AwaitableCall> call) {
  Spent spent;  // freed here, on the runtime
  std::shared_ptr<LoopWaker> wake;
  if (g_inbox->join(call, &spent, &wake)) {
    if (wake) wake->signal();
    return;
  }
  if (deliveries().add(std::move(call)))
    asio::post(python_thread(), &drain_deliveries);
}

namespace {

// The future's done callback: a cancelled future cancels the task. An
// object of its own type holding the call, rather than a function bound to
// a capsule: one object per call instead of two, and none the cycle
// collector has to track.
struct DoneCallback {
  PyObject_HEAD
  std::shared_ptr<AwaitableCall> call;
};

PyObject* done_callback_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* future = nullptr;
  if ((kwargs && PyDict_Size(kwargs) != 0) || !PyArg_UnpackTuple(args, "done", 1, 1, &future)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "expected the future");
    return nullptr;
  }
  const auto& call = reinterpret_cast<DoneCallback*>(self)->call;
  if (call && future_cancelled(future)) call->request_cancel();
  Py_RETURN_NONE;
}

void done_callback_dealloc(PyObject* self) {
  std::destroy_at(&reinterpret_cast<DoneCallback*>(self)->call);
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Made once per process with the lock held and kept for its life.
PyTypeObject* g_done_callback_type = nullptr;

PyObject* new_done_callback(std::shared_ptr<AwaitableCall> call) {
  if (!g_done_callback_type) {
    PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void*>(&done_callback_call)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&done_callback_dealloc)},
        {0, nullptr},
    };
    PyType_Spec spec = {"_cloud_sdk._FutureDone", static_cast<int>(sizeof(DoneCallback)), 0, Py_TPFLAGS_DEFAULT,
                        slots};
    g_done_callback_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!g_done_callback_type) return nullptr;
  }
  PyObject* o = PyType_GenericAlloc(g_done_callback_type, 0);
  if (!o) return nullptr;
  std::construct_at(&reinterpret_cast<DoneCallback*>(o)->call, std::move(call));
  return o;
}

// -- the futures of asyncio's own loops ---------------------------------------
//
// On a loop whose create_future is asyncio's (a plain asyncio.Future), a
// call makes its future itself, of a subclass of asyncio.Future whose
// cancel() cancels the call's task. A done callback on a plain future did
// the same at a cost to every call of a burst: two more objects for the
// cycle collector (the context the callback copies, and the list gather
// then needs for its own callback), whose collections held the loop, and a
// removal at completion. A loop whose create_future is its own gets that
// future, with a done callback.

// All made once per process with the lock held and kept for its life.
PyObject* g_call_future_type = nullptr;     // corvinthal._cloud_sdk.Future
PyObject* g_future_cancel = nullptr;        // asyncio.Future.cancel
PyObject* g_stock_create_future = nullptr;  // asyncio.BaseEventLoop.create_future
PyObject* g_str_loop = nullptr;
PyObject* g_empty_tuple = nullptr;
// Loop types seen, each with whether its create_future is the stock one.
// Few per process: searched in order.
std::vector<std::pair<PyObject*, bool>>* g_loop_types = new std::vector<std::pair<PyObject*, bool>>;

// The call of each future made for a call, from the call until its Python
// side is released: the module's futures find their call here when
// cancelled, and the child of a fork finds every call it inherited. Only
// with the lock held (a fork's child inherits it consistent: the forking
// thread holds the lock).
std::unordered_map<PyObject*, std::shared_ptr<AwaitableCall>>* g_future_calls =
    new std::unordered_map<PyObject*, std::shared_ptr<AwaitableCall>>;

// Future.cancel(self, msg=None): the base decides, and once it has
// cancelled the future, the call's task is cancelled too.
PyObject* call_future_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref positional(PyTuple_New(nargs + 1));
  if (!positional) return nullptr;
  PyTuple_SetItem(positional.get(), 0, Py_NewRef(self));
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SetItem(positional.get(), i + 1, Py_NewRef(args[i]));
  Ref keywords;
  if (kwnames && PyTuple_Size(kwnames) > 0) {
    keywords = Ref(PyDict_New());
    if (!keywords) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_Size(kwnames); ++i)
      if (PyDict_SetItem(keywords.get(), PyTuple_GetItem(kwnames, i), args[nargs + i]) < 0) return nullptr;
  }
  Ref cancelled(PyObject_Call(g_future_cancel, positional.get(), keywords.get()));
  if (!cancelled) return nullptr;
  if (cancelled.get() == Py_True) {
    auto it = g_future_calls->find(self);
    if (it != g_future_calls->end()) it->second->request_cancel();
  }
  return cancelled.release();
}

PyMethodDef g_call_future_cancel_def = {"cancel", as_cfunction(call_future_cancel), METH_FASTCALL | METH_KEYWORDS,
                                        "Cancel the future and the operation behind it."};

// class Future(asyncio.Future): __slots__ = (); made with type() so that
// instances are finalized and freed as any Python subclass's are.
bool make_call_future_type() {
  Ref asyncio(PyImport_ImportModule("asyncio"));
  if (!asyncio) return false;
  Ref base(PyObject_GetAttrString(asyncio.get(), "Future"));
  Ref base_loop(base ? PyObject_GetAttrString(asyncio.get(), "BaseEventLoop") : nullptr);
  Ref stock(base_loop ? PyObject_GetAttrString(base_loop.get(), "create_future") : nullptr);
  Ref cancel(stock ? PyObject_GetAttrString(base.get(), "cancel") : nullptr);
  Ref bases(cancel ? PyTuple_Pack(1, base.get()) : nullptr);
  Ref ns(bases ? PyDict_New() : nullptr);
  Ref slots(ns ? PyTuple_New(0) : nullptr);
  Ref module(slots ? PyUnicode_FromString("corvinthal._cloud_sdk") : nullptr);
  if (!module || PyDict_SetItemString(ns.get(), "__slots__", slots.get()) < 0 ||
      PyDict_SetItemString(ns.get(), "__module__", module.get()) < 0)
    return false;
  Ref type(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO", "Future", bases.get(), ns.get()));
  Ref method(type ? PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.get()), &g_call_future_cancel_def)
                  : nullptr);
  if (!method || PyObject_SetAttrString(type.get(), "cancel", method.get()) < 0) return false;
  g_future_cancel = cancel.release();
  g_stock_create_future = stock.release();
  g_call_future_type = type.release();
  return true;
}

// 1 when the loop's create_future is asyncio's own, 0 when not, -1 with
// the error set.
int has_stock_create_future(PyObject* loop) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(loop));
  for (const auto& [seen, stock] : *g_loop_types)
    if (seen == type) return stock ? 1 : 0;
  if (!g_call_future_type && !make_call_future_type()) return -1;
  Ref create_future(PyObject_GetAttr(type, interned(g_str_create_future, "create_future")));
  if (!create_future) return -1;
  const bool stock = create_future.get() == g_stock_create_future;
  g_loop_types->emplace_back(Py_NewRef(type), stock);
  return stock ? 1 : 0;
}

// A new future of the loop for `call`, or nullptr with the error set.
PyObject* make_future(PyObject* loop, const std::shared_ptr<AwaitableCall>& call) {
  const int stock = has_stock_create_future(loop);
  if (stock < 0) return nullptr;
  if (stock == 0) {
    PyObject* create_future = interned(g_str_create_future, "create_future");
    PyObject* future = create_future ? PyObject_CallMethodObjArgs(loop, create_future, nullptr) : nullptr;
    if (!future) return nullptr;
    g_future_calls->emplace(future, call);
    call->set_future(future);
    PyObject* callback = new_done_callback(call);
    if (!callback) return nullptr;
    call->set_done_callback(callback);
    PyObject* add_done_callback = interned(g_str_add_done_callback, "add_done_callback");
    Ref added(add_done_callback ? PyObject_CallMethodObjArgs(future, add_done_callback, callback, nullptr)
                                : nullptr);
    return added ? future : nullptr;
  }
  if (!g_empty_tuple) g_empty_tuple = PyTuple_New(0);
  PyObject* name = interned(g_str_loop, "loop");
  Ref keywords(g_empty_tuple && name ? PyDict_New() : nullptr);
  if (!keywords || PyDict_SetItem(keywords.get(), name, loop) < 0) return nullptr;
  PyObject* future = PyObject_Call(g_call_future_type, g_empty_tuple, keywords.get());
  if (!future) return nullptr;
  g_future_calls->emplace(future, call);
  call->set_future(future);
  return future;
}

// -- the child of a fork ------------------------------------------------------

// os.register_at_fork's after_in_child hook: in the child, with the lock
// held, as os.fork returns there. The calls made before
// the fork run on the parent's runtime, which this process lacks: they end
// here, and the parent's queues, which its threads may have been writing at
// the fork, are left as they are (see MadeHere). A process that forks
// without os.fork (no hook) still never reaches the parent's runtime, but
// its inherited futures then wait for ever.
PyObject* after_fork_in_child(PyObject*, PyObject*) {
  take_off_parents_wakers();
  const auto inherited = std::exchange(*g_future_calls, {});
  for (const auto& [future, call] : inherited) call->end_in_child();
  Py_RETURN_NONE;
}

PyMethodDef g_after_fork_def = {"_cloud_sdk_after_fork_in_child", after_fork_in_child, METH_NOARGS, nullptr};

// With the lock held, on the first call of the process (a child inherits
// the registration). False with the error set.
bool register_fork_hook() {
  static bool registered = false;
  if (registered) return true;
  Ref os(PyImport_ImportModule("os"));
  Ref register_at_fork(os ? PyObject_GetAttrString(os.get(), "register_at_fork") : nullptr);
  Ref hook(register_at_fork ? PyCFunction_NewEx(&g_after_fork_def, nullptr, nullptr) : nullptr);
  Ref keywords(hook ? PyDict_New() : nullptr);
  Ref positional(keywords ? PyTuple_New(0) : nullptr);
  if (!positional || PyDict_SetItemString(keywords.get(), "after_in_child", hook.get()) < 0) return false;
  Ref r(PyObject_Call(register_at_fork.get(), positional.get(), keywords.get()));
  registered = static_cast<bool>(r);
  return registered;
}

}  // namespace

void AwaitableCall::forget_future(PyObject* future) { g_future_calls->erase(future); }

namespace detail {

std::shared_ptr<AwaitableCall> open_awaitable_call(std::unique_ptr<TaskMaker> maker, const ExceptionMapper& errors) {
  // Past the exit hook nothing would ever deliver the outcome.
  if (python_finalizing()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "cannot start an _async call: the interpreter is shutting down (the module's exit hook "
                    "has run)");
    return nullptr;
  }
  PyObject* get_running_loop = module_function(g_get_running_loop, "asyncio", "get_running_loop");
  if (!get_running_loop || !register_fork_hook()) return nullptr;
  PyObject* loop = PyObject_CallNoArgs(get_running_loop);
  if (!loop) return nullptr;
  auto call = std::allocate_shared<AwaitableCall>(MadeHere<AwaitableCall>(), std::move(maker), errors);
  call->set_loop(loop);
  if (!make_future(loop, call)) {
    call->release_python();
    return nullptr;
  }
  return call;
}

PyObject* awaitable_future(const AwaitableCall& call) { return Py_NewRef(call.future()); }

void set_awaitable_result(AwaitableCall& call, std::function<PyObject*()> build) {
  call.set_result(std::move(build));
}

void set_awaitable_failure(AwaitableCall& call, Failure failure) { call.set_failure(std::move(failure)); }

bool spawn_awaitable_task(const std::shared_ptr<AwaitableCall>& call) {
  if (call->spawn()) return true;
  call->release_python();
  return false;
}

}  // namespace detail

}  // namespace corvinthal::py
