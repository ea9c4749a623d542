#pragma once
// Data-parallel loops on the runtime's data-parallel pool, for CPU work cut
// into independent pieces (hashing, compression).

#include <cstddef>
#include <type_traits>
#include <utility>

namespace corvinthal::runtime {

namespace detail {
void parallel_for_erased(std::size_t count, std::size_t max_threads, void (*run)(void*, std::size_t), void* body);
}

// Runs body(i) once for every i in [0, count), on the calling thread and up
// to max_threads - 1 helpers of the data-parallel pool, and returns when
// all have run. The caller works too and takes whatever no helper has
// claimed, so this finishes even when the pool is busy (or is the caller's
// own pool): no piece ever waits for a helper to start. `body` must not
// throw.
template <class Body>
void parallel_for(std::size_t count, std::size_t max_threads, Body&& body) {
  using B = std::remove_reference_t<Body>;
  detail::parallel_for_erased(
      count, max_threads, [](void* b, std::size_t i) { (*static_cast<B*>(b))(i); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

// The same with every thread of the data-parallel pool allowed to help.
template <class Body>
void parallel_for(std::size_t count, Body&& body) {
  parallel_for(count, static_cast<std::size_t>(-1), std::forward<Body>(body));
}

}  // namespace corvinthal::runtime
