// The hold type: what a loop's selector and ready queue keep of a waker or a
// slice job, visited by the cycle collector and closed when the loop lets go.

#include "python/binding/loop_hold.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "python/binding/awaitable_call.hpp"
#include "python/binding/loop_inbox.hpp"
#include "python/binding/loop_waker.hpp"

namespace corvinthal::py::detail {

namespace {

PyTypeObject* g_hold_type = nullptr;  // made once per process, kept for its life

}  // namespace

LoopHold* hold_of(PyObject* o) {
  return g_hold_type && Py_TYPE(o) == g_hold_type ? reinterpret_cast<LoopHold*>(o) : nullptr;
}

namespace {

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

}  // namespace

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

}  // namespace corvinthal::py::detail
