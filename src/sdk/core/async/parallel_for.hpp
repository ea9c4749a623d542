#pragma once
// Data-parallel loops on the runtime's data-parallel pool. The calling
// thread works through the items too, so the loop finishes even when every
// pool thread is busy elsewhere: no caller ever waits on a pool that cannot
// get to its work.

#include <cstddef>
#include <utility>

namespace corvinthal::runtime {

namespace detail {
void parallel_for_impl(std::size_t count, void (*run)(void*, std::size_t), void* context);
}

// Calls body(i) once for every i in [0, count), spread over the data-parallel
// pool and the calling thread, and returns when every call has returned.
// Items are taken one at a time in ascending order; `body` must not throw.
template <class Body>
void parallel_for(std::size_t count, Body&& body) {
  detail::parallel_for_impl(
      count, [](void* ctx, std::size_t i) { (*static_cast<std::remove_reference_t<Body>*>(ctx))(i); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

}  // namespace corvinthal::runtime
