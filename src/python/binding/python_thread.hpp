#pragma once
// The thread kept for Python work done on behalf of calls that do not hold
// the interpreter lock: delivering `_async` outcomes to their loops, and
// whatever else must take the lock from outside the thread that owns the
// call.
//
// It is not one of the runtime's pools on purpose. A blocking call that
// keeps the lock while it waits (the file-system pushes, the copy and
// claim, desktop calls) may wait for work queued on those pools: were a
// thread of theirs waiting for the lock, that work would never run and the
// call would never end. Work queued here waits for the lock alone, and
// nothing of the SDK's own waits for it.
//
// One thread serves the process: each job takes the lock once for all it
// has to do, and jobs that take the lock gain nothing from running side by
// side. The child of a fork gets a thread of its own on first use.

#include <boost/asio/thread_pool.hpp>

namespace corvinthal::py {

boost::asio::thread_pool::executor_type python_thread();

}  // namespace corvinthal::py
