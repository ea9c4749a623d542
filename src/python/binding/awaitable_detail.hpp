#pragma once
// What the pieces of the asyncio bridge (awaitable.hpp) share and that
// belongs to none of them: Python names looked up once, and the mutex the
// loop's thread shares with the runtime's workers.

#include <pthread.h>

#include "python/binding/py.hpp"

namespace corvinthal::py::detail {

inline PyObject* module_function(PyObject*& cell, const char* module, const char* name) {
  if (!cell) {
    Ref m(PyImport_ImportModule(module));
    if (!m) return nullptr;
    cell = PyObject_GetAttrString(m.get(), name);
  }
  return cell;
}

// Attribute names used on every call, interned once (lock held) and kept
// for the life of the process.
inline PyObject* interned(PyObject*& cell, const char* text) {
  if (!cell) cell = PyUnicode_InternFromString(text);
  return cell;
}

// The slice jobs schedule themselves with it, on the loop and from elsewhere.
inline PyObject* g_str_call_soon = nullptr;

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

}  // namespace corvinthal::py::detail
