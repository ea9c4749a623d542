#pragma once
// Classes as tables of methods. A class declares itself once:
//
//   struct CloudSandboxClient {
//     using State = CloudSandboxClientState;       // what each instance holds
//     static constexpr std::string_view name = "CloudSandboxClient";
//     static constexpr const ExceptionMapper& errors = to_sandbox_client_error;
//     static constexpr std::string_view retry_label = retry::kSandboxApiLabel;
//     static PyObject* type_object();               // built once, see below
//   };
//
// and each method once, as a definition type:
//
//   struct GetSandboxJson {
//     using Class = CloudSandboxClient;
//     static constexpr std::string_view name = "get_sandbox_json";
//     static constexpr std::string_view signature = "sandbox_id";
//     using Args = std::tuple<Text>;                 // one conversion per parameter
//     static constexpr RetrySettings retry = RetrySettings::gateway(5);
//     // Optional: the notice label, when not the class's retry_label.
//     //   static constexpr std::string_view retry_label = "...";
//     // One attempt. Its arguments (the call's copy of the state and the
//     // converted input) stay alive until the awaitable it returns has
//     // completed; taken by value, each attempt gets fresh copies.
//     static asio::awaitable<SdkResult<Traced<SandboxInfo>>> run(const State& s,
//                                                                const std::string& id) {
//       return s.get_sandbox(id);
//     }
//     // Optional: the record in its final text form. Without it, a traced
//     // record, union or generic value becomes (trace id, its JSON text), a
//     // traced vector of them (trace id, [one text each]) (see JsonText),
//     // and any other value is built as it is.
//     static SdkResult<std::pair<std::string, std::string>> write(Traced<SandboxInfo> r);
//     // Optional: the method's own checks, after conversion, with the lock
//     // held; the result becomes the single input argument of run.
//     //   static Result<Input, ErrorArguments> prepare(std::string id);
//   };
//
// `remote_method<GetSandboxJson>()` makes both table entries from it: the
// blocking get_sandbox_json (the SDK's retry loop blocked on, writing
// notices; or one attempt with the lock held when `retry` is
// RetrySettings::once()) and the awaitable get_sandbox_json_async
// (spawn_awaitable around the same loop, silent).
// A method that runs with the lock held and sends nothing has `call`
// instead of `run`:
//
//   static SdkResult<std::string> call(const State& s, std::string a, ...);
//
// and enters the table through `local_method<D>()`. Its value may also be a
// PyObject* (a new reference, or nullptr with the error set), such as a new
// instance of another class made by create_instance<OtherClass>(state). The constructor has
// `name = "__new__"`, the constructor's signature (which also makes the
// class doc) and `static Result<State, E> make(...)`. E may be SdkError
// (mapped by the class's mapper), ErrorArguments (raised as the class's
// exception) or Failure.
//
// Each definition's `signature` and `Args` are checked against each other
// at compile time (check_signature).
//
// Every method then runs in one order: match the arguments against the
// signature, borrow self, convert the arguments in signature order, run the
// method's own checks, clone the state, run; a method without parameters is
// a METH_NOARGS entry.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "python/binding/args.hpp"
#include "python/binding/awaitable.hpp"
#include "python/binding/blocking.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/failure.hpp"
#include "python/binding/instance.hpp"
#include "python/binding/panic.hpp"
#include "python/binding/results.hpp"
#include "python/binding/retry_policy.hpp"
#include "python/binding/signature.hpp"
#include "sdk/core/http/request.hpp"
#include "sdk/core/json/json.hpp"

namespace corvinthal::py {

inline constexpr std::string_view kModuleName = "_cloud_sdk";

// The text a method without `write` gives Python for its traced record:
// keys in declared order, or in byte order throughout (as the record's
// generic value would write them) for a method that declares
// `static constexpr JsonText json_text = JsonText::SortedKeys;`.
enum class JsonText : std::uint8_t { Declared, SortedKeys };

namespace detail {

template <class D>
using ClassOf = typename D::Class;
template <class D>
using StateOf = typename D::Class::State;
template <class D>
using ConversionsOf = ArgConversions<typename D::Args>;
template <class D>
using ConvertedOf = typename ConversionsOf<D>::type;

template <class D>
concept HasPrepare = requires(ConvertedOf<D> c) { std::apply(D::prepare, std::move(c)); };

template <class R>
concept IsResult = requires { typename R::error_type; typename R::value_type; };

template <class D>
auto input_type() {
  if constexpr (HasPrepare<D>)
    return std::type_identity<
        typename decltype(std::apply(D::prepare, std::declval<ConvertedOf<D>>()))::value_type>{};
  else
    return std::type_identity<ConvertedOf<D>>{};
}
template <class D>
using InputOf = typename decltype(input_type<D>())::type;

// Starts one attempt of `run` on copies of the state and the input.
template <class M>
auto invoke_run(const StateOf<M>& state, const InputOf<M>& input) {
  if constexpr (HasPrepare<M>)
    return M::run(state, input);
  else
    return std::apply([&](const auto&... a) { return M::run(state, a...); }, input);
}

template <class M>
using RecordOf = typename decltype(invoke_run<M>(std::declval<const StateOf<M>&>(),
                                                 std::declval<const InputOf<M>&>()))::value_type::value_type;

template <class M>
concept HasWrite = requires(RecordOf<M> r) { M::write(std::move(r)); };

// What the default writer turns into text: records, unions and generic
// values (not bare texts, which are no JSON document of their own).
template <class T>
inline constexpr bool is_json_document =
    json::JsonRecord<T> || json::JsonUnion<T> || std::is_same_v<T, json::Value>;

template <class R>
struct TracedShape {
  static constexpr bool document = false;
  static constexpr bool documents = false;
};
template <class T>
struct TracedShape<Traced<T>> {
  static constexpr bool document = is_json_document<T>;
  static constexpr bool documents = false;
};
template <class T>
struct TracedShape<Traced<std::vector<T>>> {
  static constexpr bool document = false;
  static constexpr bool documents = is_json_document<T>;
};

template <class M>
constexpr JsonText json_text_of() {
  if constexpr (requires { M::json_text; })
    return M::json_text;
  else
    return JsonText::Declared;
}

template <class M, class T>
std::string document_text(const T& value) {
  if constexpr (json_text_of<M>() == JsonText::SortedKeys)
    return json::encode_sorted(value);
  else
    return json::encode(value);
}

// A method's `write`, or the default one: a traced document becomes (trace
// id, its text), traced documents (trace id, [one text each]); any other
// value is built as it is.
template <class M>
auto write_record(RecordOf<M>&& r) {
  using R = RecordOf<M>;
  if constexpr (HasWrite<M>) {
    return M::write(std::move(r));
  } else if constexpr (TracedShape<R>::document) {
    return SdkResult<std::pair<std::string, std::string>>(std::pair<std::string, std::string>{
        std::move(r.trace_id), document_text<M>(r.value)});
  } else if constexpr (TracedShape<R>::documents) {
    std::vector<std::string> texts;
    texts.reserve(r.value.size());
    for (const auto& item : r.value) texts.push_back(document_text<M>(item));
    return SdkResult<std::pair<std::string, std::vector<std::string>>>(
        std::pair<std::string, std::vector<std::string>>{std::move(r.trace_id), std::move(texts)});
  } else {
    return SdkResult<R>(std::move(r));
  }
}

template <class M>
using RawOf = typename decltype(write_record<M>(std::declval<RecordOf<M>>()))::value_type;

template <class M>
SdkResult<RawOf<M>> write_result(RecordOf<M>&& record) {
  return write_record<M>(std::move(record));
}

// The text signature and the conversions describe the same parameters: as
// many of each, and a default shown exactly where the conversion takes an
// omitted argument (an Optional or Defaulted one; False for a flag, the
// count of a CountOr).
template <class Conv>
constexpr bool fits_parameter(std::string_view shown_default) {
  if (shown_default.empty()) return true;
  if constexpr (requires { Conv::takes_default(shown_default); })
    return Conv::takes_default(shown_default);
  else
    return false;
}

template <class D, std::size_t I>
constexpr bool fits_parameter_at() {
  constexpr std::string_view shown =
      D::signature.substr(params_of<D>.default_offset[I], params_of<D>.default_size[I]);
  return fits_parameter<std::tuple_element_t<I, typename D::Args>>(shown);
}

template <class D>
constexpr bool defaults_fit_conversions() {
  using Args = typename D::Args;
  if constexpr (params_of<D>.names.size() != std::tuple_size_v<Args>) {
    return false;
  } else {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return (fits_parameter_at<D, I>() && ...);
    }(std::make_index_sequence<std::tuple_size_v<Args>>{});
  }
}

// A placeholder that ignores its arguments (ignores_arguments) has no
// conversions to check.
template <class D>
constexpr void check_signature() {
  if constexpr (!requires { D::ignores_arguments; }) {
    static_assert(params_of<D>.names.size() == std::tuple_size_v<typename D::Args>,
                  "the text signature and Args name a different number of parameters");
    static_assert(defaults_fit_conversions<D>(),
                  "a default in the text signature is not the one its conversion in Args supplies");
  }
}

// A family of methods may print its own notice label (the storage
// methods of CloudApiClient); the class's is the default.
template <class M>
constexpr std::string_view retry_label_of() {
  if constexpr (requires { M::retry_label; })
    return M::retry_label;
  else
    return ClassOf<M>::retry_label;
}

template <class D>
std::string_view module_of() {
  if constexpr (requires { D::module; })
    return D::module;
  else
    return kModuleName;
}

// -- names, docs and argument descriptions (static storage) --------------

template <class D, bool Async>
const char* method_name() {
  static const std::string name = fmt::format("{}{}", D::name, Async ? "_async" : "");
  return name.c_str();
}

template <class D, bool Async>
const char* method_doc() {
  static const std::string doc = [] {
    std::string d = fmt::format("{}($self{}{})\n--\n\n", method_name<D, Async>(),
                                D::signature.empty() ? "" : ", ", D::signature);
    if constexpr (requires { D::doc; }) d += D::doc;
    return d;
  }();
  return doc.c_str();
}

template <class D, bool Async>
inline constexpr ArgSpec spec_of{ClassOf<D>::name,
                                  D::name,
                                  Async ? std::string_view("_async") : std::string_view(),
                                  params_of<D>.names.data(),
                                  params_of<D>.names.size(),
                                  params_of<D>.required};

// -- the steps shared by every method --------------------------------------

// Conversion in signature order, then the method's own checks.
template <class D, bool Async>
std::optional<InputOf<D>> prepare_input(PyObject* const* values) {
  std::optional<ConvertedOf<D>> converted = ConversionsOf<D>::convert(spec_of<D, Async>, values);
  if (!converted) return std::nullopt;
  if constexpr (HasPrepare<D>) {
    auto checked = std::apply(D::prepare, std::move(*converted));
    if (!checked) {
      to_failure(ClassOf<D>::errors, checked.error()).raise();
      return std::nullopt;
    }
    return std::optional<InputOf<D>>(std::move(checked).value());
  } else {
    return converted;
  }
}

// One attempt of the blocking form: the operation and, on success, its
// writer, both without the lock.
template <class M>
asio::awaitable<SdkResult<RawOf<M>>> attempt_with_writer(StateOf<M> state, InputOf<M> input) {
  SdkResult<RecordOf<M>> r = co_await invoke_run<M>(state, input);
  if (!r.ok()) co_return fail(std::move(r).error());
  co_return write_result<M>(std::move(r).value());
}

// The task of the awaitable form: the retry loop over the operation, then
// the writer once. The state is shared with the object, which never
// changes it, so an attempt reads it in place.
template <class M>
asio::awaitable<Result<RawOf<M>, Failure>> async_operation(std::shared_ptr<const StateOf<M>> state,
                                                           InputOf<M> input) {
  const ExceptionMapper& errors = ClassOf<M>::errors;
  auto attempt = [&] { return invoke_run<M>(*state, input); };
  // Not ?: : g++ 12 miscompiles a co_await inside a conditional expression.
  std::optional<SdkResult<RecordOf<M>>> outcome;
  if constexpr (M::retry.single_call)
    outcome.emplace(co_await attempt());
  else
    outcome.emplace(co_await retry::run_with_retry(M::retry.policy(), attempt));
  SdkResult<RecordOf<M>> r = std::move(*outcome);
  if (!r.ok()) co_return fail(Failure::mapped(errors, r.error()));
  SdkResult<RawOf<M>> written = write_result<M>(std::move(r).value());
  if (!written.ok()) co_return fail(Failure::mapped(errors, written.error()));
  co_return std::move(written).value();
}

template <class M>
PyObject* blocking_body(PyObject* self, PyObject* const* values) {
  using Cls = ClassOf<M>;
  auto borrowed = borrow_self<Cls>(self);
  if (!borrowed) return nullptr;
  std::optional<InputOf<M>> input = prepare_input<M, false>(values);
  if (!input) return nullptr;
  const StateOf<M> handles = borrowed->state();
  auto attempt = [&] { return attempt_with_writer<M>(handles, *input); };
  Result<RawOf<M>, Failure> outcome = [&] {
    if constexpr (M::retry.single_call)
      return run_blocking_once<RawOf<M>>(Cls::errors, attempt);
    else
      return run_blocking_with_retry<RawOf<M>>(M::retry.policy(retry_label_of<M>()), Cls::errors,
                                               attempt);
  }();
  if (!outcome.ok()) return outcome.error().raise();
  return build_result(outcome.value());
}

template <class M>
PyObject* async_body(PyObject* self, PyObject* const* values) {
  auto borrowed = borrow_self<ClassOf<M>>(self);
  if (!borrowed) return nullptr;
  std::optional<InputOf<M>> input = prepare_input<M, true>(values);
  if (!input) return nullptr;
  return spawn_awaitable<RawOf<M>>(
      ClassOf<M>::errors, [state = borrowed->shared_state(), input = std::move(*input)]() mutable {
        return async_operation<M>(std::move(state), std::move(input));
      });
}

// A value built into its Python shape; a PyObject* (a new reference, or
// nullptr with the error set) is passed through as it is.
template <class T>
PyObject* finish_value(const T& value) {
  if constexpr (std::is_same_v<T, PyObject*>)
    return value;
  else
    return build_result(value);
}

template <class Cls, class R>
PyObject* finish_local(const R& r) {
  if constexpr (IsResult<R>) {
    if (!r.ok()) return to_failure(Cls::errors, r.error()).raise();
    return finish_value(r.value());
  } else {
    return finish_value(r);
  }
}

template <class L>
PyObject* local_body(PyObject* self, PyObject* const* values) {
  using Cls = ClassOf<L>;
  auto borrowed = borrow_self<Cls>(self);
  if (!borrowed) return nullptr;
  auto converted = ConversionsOf<L>::convert(spec_of<L, false>, values);
  if (!converted) return nullptr;
  const auto& state = borrowed->state();
  auto result = std::apply([&](auto&&... a) { return L::call(state, std::move(a)...); },
                           std::move(*converted));
  return finish_local<Cls>(result);
}

template <class M>
using AwaitedOf = typename std::invoke_result_t<decltype(&M::run), const StateOf<M>&,
                                                typename ConversionsOf<M>::type>::value_type::value_type;

// The only form of an awaitable method: its task, run once.
template <class M>
PyObject* awaitable_body(PyObject* self, PyObject* const* values) {
  auto borrowed = borrow_self<ClassOf<M>>(self);
  if (!borrowed) return nullptr;
  auto converted = ConversionsOf<M>::convert(spec_of<M, false>, values);
  if (!converted) return nullptr;
  return spawn_awaitable<AwaitedOf<M>>(
      ClassOf<M>::errors, [state = borrowed->shared_state(), converted = std::move(*converted)]() mutable {
        return M::run(*state, std::move(converted));
      });
}

// -- C entries ----------------------------------------------------------------

using Body = PyObject* (*)(PyObject* self, PyObject* const* values);

template <class D>
inline constexpr std::size_t kValueSlots = params_of<D>.names.size() == 0 ? 1 : params_of<D>.names.size();

template <class D, bool Async, Body B>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return trampoline([&]() -> PyObject* {
    std::array<PyObject*, kValueSlots<D>> values{};
    if (!match_fastcall(spec_of<D, Async>, args, nargs, kwnames, values.data())) return nullptr;
    return B(self, values.data());
  });
}

template <class D, bool Async, Body B>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return trampoline([&]() -> PyObject* { return B(self, nullptr); });
}

template <class D, bool Async, Body B>
PyMethodDef method_def() {
  check_signature<D>();
  if constexpr (params_of<D>.names.size() == 0)
    return {method_name<D, Async>(), as_cfunction(&noargs_entry<D, Async, B>), METH_NOARGS,
            method_doc<D, Async>()};
  else
    return {method_name<D, Async>(), as_cfunction(&fastcall_entry<D, Async, B>),
            METH_FASTCALL | METH_KEYWORDS, method_doc<D, Async>()};
}

template <class C>
PyObject* new_entry(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  using Cls = ClassOf<C>;
  return trampoline([&]() -> PyObject* {
    std::array<PyObject*, kValueSlots<C>> values{};
    if (!match_tuple_dict(spec_of<C, false>, args, kwargs, values.data())) return nullptr;
    auto converted = ConversionsOf<C>::convert(spec_of<C, false>, values.data());
    if (!converted) return nullptr;
    auto state = std::apply(C::make, std::move(*converted));
    if (!state.ok()) return to_failure(Cls::errors, state.error()).raise();
    return new_instance<Cls>(subtype, std::move(state).value());
  });
}

}  // namespace detail

// The `close` of a client class whose connections go with the last holder
// of its handles: it changes nothing and the object stays usable. Enter it
// as local_method<NoopClose<Cls>>().
template <class Cls>
struct NoopClose {
  using Class = Cls;
  static constexpr std::string_view name = "close";
  static constexpr std::string_view signature = "";
  using Args = std::tuple<>;
  static NoneResult call(const typename Cls::State&) { return {}; }
};

// The two entries of a method that sends requests: the blocking form and
// its `_async` twin, from one definition.
struct MethodPair {
  PyMethodDef blocking;
  PyMethodDef awaitable;
};

template <class M>
MethodPair remote_method() {
  return {detail::method_def<M, false, &detail::blocking_body<M>>(),
          detail::method_def<M, true, &detail::async_body<M>>()};
}

// A method of a blocking-only class (no `_async` twin).
template <class M>
PyMethodDef blocking_method() {
  return detail::method_def<M, false, &detail::blocking_body<M>>();
}

// A method whose only form returns an awaitable of the caller's running
// loop, its task run once without the retry driver:
//
//   static asio::awaitable<Result<T, Failure>> run(State s, std::tuple<converted args...> a);
template <class M>
PyMethodDef awaitable_method() {
  return detail::method_def<M, false, &detail::awaitable_body<M>>();
}

// A method that runs with the lock held and sends nothing.
template <class L>
PyMethodDef local_method() {
  return detail::method_def<L, false, &detail::local_body<L>>();
}

// The order of a class's table: `leading`, the blocking forms of `pairs`,
// their `_async` forms in the same order, `trailing`; NULL-terminated.
std::vector<PyMethodDef> method_table(std::initializer_list<PyMethodDef> leading,
                                      std::initializer_list<MethodPair> pairs,
                                      std::initializer_list<PyMethodDef> trailing = {});

// Builds the type object of the class of the constructor definition `C`;
// its doc is the constructor's text signature. `methods` (and `getset`,
// NULL-terminated, when given) must stay alive for the life of the process.
template <class C>
PyObject* build_type_object(std::vector<PyMethodDef>& methods, PyGetSetDef* getset = nullptr) {
  detail::check_signature<C>();
  using Cls = detail::ClassOf<C>;
  static const std::string qualified = fmt::format("{}.{}", detail::module_of<Cls>(), Cls::name);
  static const std::string doc = fmt::format("{}({})\n--\n\n", Cls::name, C::signature);
  return build_class_type({qualified.c_str(), doc.c_str(), &detail::new_entry<C>,
                           &dealloc_instance<Cls>, methods.data(), getset});
}

}  // namespace corvinthal::py
