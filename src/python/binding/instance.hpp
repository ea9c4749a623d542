#pragma once
// The instances of the module's classes: a pointer to the C++ state next to
// an atomic shared-borrow counter. The state is made by the constructor,
// never changed, and released by the deallocation slot; methods take shared
// borrows only, so one object serves several Python threads at once. The
// state is shared rather than owned: an `_async` call keeps it by a
// reference count instead of copying it while the caller waits.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "python/binding/py.hpp"

namespace corvinthal::py {

struct InstanceLayout {
  PyObject_HEAD
  void* state;
  std::atomic<std::uint64_t> borrow_flag;
};

inline constexpr std::uint64_t kExclusiveBorrow = ~std::uint64_t{0};

// Counts one shared borrow (compare-and-swap unless the exclusive mark is
// set); false with the borrow error set.
bool acquire_shared_borrow(InstanceLayout* o);
inline void release_shared_borrow(InstanceLayout* o) {
  o->borrow_flag.fetch_sub(1, std::memory_order_release);
}

// The panic "failed to create type object for `{name}`", the interpreter's
// error as its cause. Returns nullptr.
PyObject* raise_type_object_failed(std::string_view class_name);

// The type error of a self that is not an instance of the class.
PyObject* raise_wrong_self(PyObject* self, std::string_view class_name);

// A shared borrow of an instance's state, held for the length of a method
// call (it also keeps the object alive).
template <class State>
class Borrowed {
 public:
  explicit Borrowed(PyObject* self) : self_(Ref::borrowed(self)) {}
  Borrowed(Borrowed&& o) noexcept = default;
  Borrowed& operator=(Borrowed&&) = delete;
  ~Borrowed() {
    if (self_) release_shared_borrow(layout());
  }

  const State& state() const { return *held(); }
  // For work that may outlive the object.
  std::shared_ptr<const State> shared_state() const { return held(); }

 private:
  InstanceLayout* layout() const { return reinterpret_cast<InstanceLayout*>(self_.get()); }
  const std::shared_ptr<const State>& held() const {
    return *static_cast<const std::shared_ptr<const State>*>(layout()->state);
  }
  Ref self_;
};

// Checks that `self` is an instance of the class `Cls` and borrows it;
// nullopt with the type or borrow error set.
template <class Cls>
std::optional<Borrowed<typename Cls::State>> borrow_self(PyObject* self) {
  PyObject* type = Cls::type_object();
  if (!type) return std::nullopt;
  if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type))) {
    raise_wrong_self(self, Cls::name);
    return std::nullopt;
  }
  if (!acquire_shared_borrow(reinterpret_cast<InstanceLayout*>(self))) return std::nullopt;
  return std::optional<Borrowed<typename Cls::State>>(std::in_place, self);
}

// A new instance of `subtype` holding `state`; on failure the state is
// dropped and the Python error set.
template <class Cls>
PyObject* new_instance(PyTypeObject* subtype, typename Cls::State&& state) {
  using State = typename Cls::State;
  auto owned = std::make_unique<std::shared_ptr<const State>>(std::make_shared<State>(std::move(state)));
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(subtype, Py_tp_alloc));
  PyObject* o = alloc ? alloc(subtype, 0) : nullptr;
  if (!o) return nullptr;
  auto* layout = reinterpret_cast<InstanceLayout*>(o);
  new (&layout->borrow_flag) std::atomic<std::uint64_t>(0);
  layout->state = owned.release();
  return o;
}

// A new instance of the class `Cls` (from a method of another class); a type
// object that cannot be built is the panic exception.
template <class Cls>
PyObject* create_instance(typename Cls::State&& state) {
  PyObject* type = Cls::type_object();
  if (!type) return raise_type_object_failed(Cls::name);
  return new_instance<Cls>(reinterpret_cast<PyTypeObject*>(type), std::move(state));
}

// The deallocation slot: drops the state, frees the object and releases the
// reference that every instance of a heap type holds on its type.
template <class Cls>
void dealloc_instance(PyObject* o) {
  auto* layout = reinterpret_cast<InstanceLayout*>(o);
  delete static_cast<std::shared_ptr<const typename Cls::State>*>(layout->state);
  layout->state = nullptr;
  PyTypeObject* type = Py_TYPE(o);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(o);
  Py_DECREF(type);
}

// Builds a heap type that Python code cannot subclass. The name and the
// NULL-terminated method table must live as long as the process (the
// interpreter keeps pointers to both); the doc is copied.
struct ClassSpec {
  const char* qualified_name;  // "_cloud_sdk.CloudSandboxClient"
  const char* doc;             // "CloudSandboxClient(api_url, ...)\n--\n\n"
  newfunc tp_new;
  destructor tp_dealloc;
  PyMethodDef* methods;
  // Read-only properties, NULL-terminated; nullptr when the class has none.
  PyGetSetDef* getset = nullptr;
};
PyObject* build_class_type(const ClassSpec& spec);

}  // namespace corvinthal::py
