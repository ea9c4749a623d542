#pragma once
// What a loop holds of the bridge: one collectable Python type in two roles,
// the holder of a loop's waker and the holder of its scheduled slice job.

#include <memory>

#include "python/binding/py.hpp"

namespace corvinthal::py {

class LoopWaker;

namespace detail {

struct PendingOutcomes;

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

// `o` as a hold, or nullptr when it is none.
LoopHold* hold_of(PyObject* o);

// With the lock held: a new hold of `waker` or of `pending` (then the
// hold's), or nullptr with the error set.
PyObject* new_hold(std::shared_ptr<LoopWaker> waker, PendingOutcomes* pending);

}  // namespace detail

}  // namespace corvinthal::py
