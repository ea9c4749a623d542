// What the child of a fork does with the asyncio bridge it inherited: its
// calls end with the usage error of a client made before the fork, and its
// loops stop watching the parent's wakers.

#include "python/binding/fork_child.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "python/binding/awaitable_call.hpp"
#include "python/binding/awaitable_detail.hpp"
#include "python/binding/loop_waker.hpp"

namespace corvinthal::py::detail {

namespace {

// How many forks this process descends from since the module was loaded.
// Written only in a fork's child, while it has one thread.
std::atomic<std::uint64_t> g_generation{0};
[[maybe_unused]] const int g_generation_after_fork =
    ::pthread_atfork(nullptr, nullptr, [] { g_generation.fetch_add(1, std::memory_order_relaxed); });

}  // namespace

std::uint64_t this_process() noexcept { return g_generation.load(std::memory_order_relaxed); }

namespace {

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

}  // namespace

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

}  // namespace corvinthal::py::detail
