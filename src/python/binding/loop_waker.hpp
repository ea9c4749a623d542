#pragma once
// The loop's waker, and the road an outcome takes to a loop that has none.

#include <errno.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "python/binding/fork_child.hpp"
#include "python/binding/py.hpp"

namespace corvinthal::py {

class AwaitableCall;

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
  bool ours() const { return generation_ == detail::this_process(); }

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
  const std::uint64_t generation_ = detail::this_process();
};

namespace detail {

// With the lock held: each loop's waker. Few loops live at once: searched
// in order.
extern std::vector<std::pair<PyObject*, std::shared_ptr<LoopWaker>>>* g_wakers;

// The waker's hold let it go (lock held): the loop's selector let go of the
// reader, because the loop closed.
void close_waker(std::shared_ptr<LoopWaker> waker);

// With the lock held, on the loop's thread: the loop's waker, made on its
// first call; none for a loop that cannot watch a descriptor, or when one
// cannot be made now (its calls then take the Python thread's road).
std::shared_ptr<LoopWaker> waker_of(PyObject* loop);

}  // namespace detail

}  // namespace corvinthal::py
