#pragma once
// What the child of a fork does with the asyncio bridge it inherited. The
// child has none of the parent's threads: its calls' tasks run on the
// parent's runtime, and its loops still watch the parent's wakers. So the
// child ends the inherited calls (awaitable_call.hpp), takes the parent's
// wakers off its loops (loop_waker.hpp), and leaks, rather than frees, what
// the parent's threads may have been using at the fork.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace corvinthal::py::detail {

// How many forks this process descends from since the module was loaded.
std::uint64_t this_process() noexcept;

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

// With the lock held, on the first call of the process (a child inherits
// the registration). False with the error set.
bool register_fork_hook();

}  // namespace corvinthal::py::detail
