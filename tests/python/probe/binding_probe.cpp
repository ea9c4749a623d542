// A class built on the binding frame whose operations follow a script, one
// step per attempt, so that tests can drive argument matching, conversions,
// both retry drivers and the asyncio bridge without a network service.
//
//   "ok"        succeed with ("attempt-{n}", label)
//   "502" ...   fail with that HTTP status
//   "connect"   fail to connect (transient)
//   "timeout"   time out
//   "wait:MS"   wait MS milliseconds on a runtime timer, then succeed
//   "panic"     throw a C++ exception
//   "bad_alloc" throw std::bad_alloc, as an allocation that fails
//
// The last step repeats when the attempts outnumber the steps.

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "python/binding/methods.hpp"
#include "python/binding/module_parts.hpp"

namespace corvinthal::py::probe {

namespace {

// Process-wide counters shared by every Probe and every call, reported by stats().
std::atomic<std::uint64_t> g_attempts{0};  // attempts started, all calls
std::atomic<std::int64_t> g_waiting{0};    // attempts inside a wait step now
std::atomic<std::uint64_t> g_retries{0};   // attempts that were not their call's first

// Holds only the label given to __new__; "ok" and "wait" steps return it, and ping returns its
// length.
struct ProbeState {
  std::string label;
};

// The traits the binding frame reads for the Python class Probe; type_object builds the type once,
// further down.
struct Probe {
  using State = ProbeState;
  static constexpr std::string_view name = "Probe";
  static constexpr std::string_view module = "_binding_probe";
  static constexpr const ExceptionMapper& errors = to_sandbox_client_error;
  static constexpr std::string_view retry_label = "probe request";
  static PyObject* type_object();
};

struct New {
  using Class = Probe;
  static constexpr std::string_view name = "__new__";
  static constexpr std::string_view signature = "label, timeout_sec=None";
  using Args = std::tuple<Text, Seconds>;
  // The timeout is only checked, not kept: a valid one is dropped, and an invalid one fails
  // construction with the check's error.
  static Result<ProbeState, ErrorArguments> make(std::string label, std::optional<double> timeout) {
    if (timeout) {
      auto checked = positive_duration_secs(*timeout, "timeout_sec");
      if (!checked) return fail(std::move(checked).error());
    }
    return ProbeState{std::move(label)};
  }
};

// -- local methods: each shows what its conversion produced ---------------

template <class T>
std::string show(const std::optional<T>& v) {
  // An absent value prints "<absent>", so a test can tell an omitted optional from an empty
  // string, which prints nothing.
  return v ? fmt::format("{}", *v) : std::string("<absent>");
}

struct Several {
  using Class = Probe;
  static constexpr std::string_view name = "several";
  static constexpr std::string_view signature = "a, b, c=None, d=None";
  using Args = std::tuple<Text, Text, OptText, OptText>;
  static std::string call(const ProbeState&, std::string a, std::string b, std::optional<std::string> c,
                          std::optional<std::string> d) {
    // For example several("x", "y", d="z") gives "x|y|<absent>|z".
    return fmt::format("{}|{}|{}|{}", a, b, show(c), show(d));
  }
};

struct TextArg {
  using Class = Probe;
  static constexpr std::string_view name = "text";
  static constexpr std::string_view signature = "value";
  using Args = std::tuple<Text>;
  static std::pair<std::string, Bytes> call(const ProbeState&, std::string v) {
    // The same text as a string and as raw bytes, so a test sees what the Text conversion
    // produced.
    return {v, Bytes(v.begin(), v.end())};
  }
};

struct OptTextArg {
  using Class = Probe;
  static constexpr std::string_view name = "opt_text";
  static constexpr std::string_view signature = "value=None";
  using Args = std::tuple<OptText>;
  static std::string call(const ProbeState&, std::optional<std::string> v) { return show(v); }
};

struct FlagArg {
  using Class = Probe;
  static constexpr std::string_view name = "flag";
  static constexpr std::string_view signature = "value=False";
  using Args = std::tuple<Flag>;
  static std::string call(const ProbeState&, bool v) { return v ? "true" : "false"; }
};

struct CountArg {
  using Class = Probe;
  static constexpr std::string_view name = "count";
  static constexpr std::string_view signature = "value, limit=None";
  using Args = std::tuple<Count, OptCount>;
  static std::string call(const ProbeState&, std::uint64_t v, std::optional<std::uint64_t> limit) {
    // For example count(3) gives "3/<absent>" and count(3, 10) gives "3/10".
    return fmt::format("{}/{}", v, show(limit));
  }
};

struct SecondsArg {
  using Class = Probe;
  static constexpr std::string_view name = "seconds";
  static constexpr std::string_view signature = "value=None";
  using Args = std::tuple<Seconds>;
  // The duration in nanoseconds, through the same check as every seconds
  // argument of the module.
  static Result<std::string, ErrorArguments> call(const ProbeState&, std::optional<double> v) {
    // An absent value skips the duration check.
    if (!v) return std::string("<absent>");
    auto d = positive_duration_secs(*v, "value");
    if (!d) return fail(std::move(d).error());
    // With the nanosecond count, 1.5 gives "1500000000".
    return fmt::format("{}", d->count());
  }
};

struct BytesArg {
  using Class = Probe;
  static constexpr std::string_view name = "data";
  static constexpr std::string_view signature = "value";
  using Args = std::tuple<ByteSeq>;
  static Bytes call(const ProbeState&, Bytes v) { return v; }
};

struct Values {
  using Class = Probe;
  static constexpr std::string_view name = "values";
  static constexpr std::string_view signature = "";
  using Args = std::tuple<>;
  static std::pair<std::string, std::vector<std::string>> call(const ProbeState& s) {
    // The second string carries an embedded NUL (3 bytes) and the third is empty, so a test can
    // check both survive the list conversion.
    return {s.label, {"a", std::string("b\0c", 3), ""}};
  }
};

// A call whose allocation fails.
struct FailAllocation {
  using Class = Probe;
  static constexpr std::string_view name = "fail_allocation";
  static constexpr std::string_view signature = "";
  using Args = std::tuple<>;
  // Throws before any result exists, so the frame's handling of a failed allocation is what the
  // test sees.
  static std::string call(const ProbeState&) { throw std::bad_alloc(); }
};

// A new object made by a method, as connect_proxy makes its proxy clients.
struct Derive {
  using Class = Probe;
  static constexpr std::string_view name = "derive";
  static constexpr std::string_view signature = "label";
  using Args = std::tuple<Text>;
  static PyObject* call(const ProbeState&, std::string label) {
    // The new object gets its own state; only the label passes to it.
    return create_instance<Probe>(ProbeState{std::move(label)});
  }
};

// -- scripted operations ----------------------------------------------------

struct Script {
  // One step per attempt, in order.
  std::vector<std::string> steps;
  // Shared so that every copy of one Script counts the same attempts; each attempt gets the Script
  // by value, and without sharing each would start again at step zero.
  std::shared_ptr<std::atomic<std::size_t>> attempts = std::make_shared<std::atomic<std::size_t>>(0);
};

// Splits at every comma and rejects any empty step, so "", "ok," and "ok,,502" all fail with a
// usage error before any attempt. Step words are not checked here.
Result<Script, ErrorArguments> parse_script(std::string text) {
  Script s;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // When no comma is left, comma - start wraps to a huge count and substr takes the rest of the
    // text.
    s.steps.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  for (const auto& step : s.steps)
    if (step.empty()) return fail(usage_error("empty step in script"));
  return s;
}

// Counts an attempt as waiting while it is inside a wait step; the destructor also runs when the
// coroutine frame is destroyed mid-wait, so the count comes back down.
struct WaitingGuard {
  WaitingGuard() { ++g_waiting; }
  ~WaitingGuard() { --g_waiting; }
};

asio::awaitable<SdkResult<std::pair<std::string, std::string>>> run_script(ProbeState state,
                                                                            Script script) {
  ++g_attempts;
  // n is this attempt's index within its call; any index past the end reuses the last step. With
  // steps "502,ok", the third attempt has n = 2, takes steps[min(2, 1)] = "ok", and answers
  // "attempt-3".
  const std::size_t n = script.attempts->fetch_add(1);
  if (n > 0) ++g_retries;
  const std::string& step = script.steps[std::min(n, script.steps.size() - 1)];
  const std::string trace = fmt::format("attempt-{}", n + 1);
  if (step == "ok") co_return std::pair(trace, state.label);
  // Flagged as no connection, which the script header calls transient.
  if (step == "connect") {
    HttpError e = HttpError::make("error sending request", {"connection refused"});
    e.no_connection = true;
    co_return fail(SdkError::http(std::move(e)));
  }
  if (step == "timeout") {
    HttpError e = HttpError::make("operation timed out");
    e.timeout = true;
    co_return fail(SdkError::http(std::move(e)));
  }
  // Both throws leave the coroutine as exceptions, to be met by whoever awaits it.
  if (step == "panic") throw std::runtime_error("probe panic");
  if (step == "bad_alloc") throw std::bad_alloc();
  // rfind from position 0 matches only a "wait:" prefix.
  if (step.rfind("wait:", 0) == 0) {
    WaitingGuard waiting;
    // The timer runs on the coroutine's own executor; a non-numeric delay makes std::stoll throw.
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(std::stoll(step.substr(5))));
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::pair(trace, state.label);
  }
  // Any other step is read as an HTTP status and narrowed to 16 bits; a step that is not a number
  // makes std::stoi throw. The message numbers the answer, so "502" on the second attempt gives
  // "answer 2".
  const int status = std::stoi(step);
  co_return fail(SdkError::status(static_cast<std::uint16_t>(status), fmt::format("answer {}", n + 1)));
}

// prepare parses the script once per call, so a bad script fails before any attempt; run is then
// called for each attempt with a copy that shares the attempt counter.
template <RetrySettings R>
struct ScriptMethod {
  using Class = Probe;
  static constexpr std::string_view signature = "script";
  using Args = std::tuple<Text>;
  static constexpr RetrySettings retry = R;
  static Result<Script, ErrorArguments> prepare(std::string text) { return parse_script(std::move(text)); }
  static auto run(ProbeState s, Script script) { return run_script(std::move(s), std::move(script)); }
};

// The three Python methods below share the script runner and differ only in their name and
// RetrySettings.
struct Gateway : ScriptMethod<RetrySettings::gateway(5)> {
  static constexpr std::string_view name = "script";
};
struct Once : ScriptMethod<RetrySettings::once()> {
  static constexpr std::string_view name = "script_once";
};
struct Transient : ScriptMethod<RetrySettings::transient_only()> {
  static constexpr std::string_view name = "script_transient";
};

// A remote method without parameters, with a writer.
struct Ping {
  using Class = Probe;
  static constexpr std::string_view name = "ping";
  static constexpr std::string_view signature = "";
  using Args = std::tuple<>;
  // run yields the label's length and write turns it into the result, so label "abc" gives "pong
  // 3".
  static constexpr RetrySettings retry = RetrySettings::gateway(5);
  static asio::awaitable<SdkResult<std::size_t>> run(ProbeState s) { co_return s.label.size(); }
  static SdkResult<std::string> write(std::size_t n) { return fmt::format("pong {}", n); }
};

// Built lazily; if build_type_object returns null, type stays unset and a later call tries again.
PyObject* Probe::type_object() {
  static PyObject* type = nullptr;
  if (!type) {
    // The table is static, so it outlives this call and is built only on the first one.
    static std::vector<PyMethodDef> methods = method_table(
        {local_method<NoopClose<Probe>>(), local_method<Several>(), local_method<TextArg>(),
         local_method<OptTextArg>(), local_method<FlagArg>(), local_method<CountArg>(),
         local_method<SecondsArg>(), local_method<BytesArg>(), local_method<Values>(),
         local_method<Derive>(), local_method<FailAllocation>()},
        {remote_method<Gateway>(), remote_method<Once>(), remote_method<Transient>(),
         remote_method<Ping>()});
    type = build_type_object<New>(methods);
  }
  return type;
}

// "waiting" is signed, matching g_waiting; the other two are unsigned 64-bit counts.
PyObject* stats(PyObject*, PyObject*) {
  return Py_BuildValue("{s:K,s:L,s:K}", "attempts", static_cast<unsigned long long>(g_attempts.load()),
                       "waiting", static_cast<long long>(g_waiting.load()), "retries",
                       static_cast<unsigned long long>(g_retries.load()));
}

// CPython's function table ends at the all-null entry.
PyMethodDef g_functions[] = {
    {"stats", stats, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Runs when the module is executed: it gets the runtime, registers the finalizing hook, then adds
// the class and two exception types.
int probe_exec(PyObject* module) {
  (void)runtime::Runtime::get();
  if (register_finalizing_hook() < 0) return -1;
  struct Entry {
    const char* name;
    PyObject* (*get)();
  };
  const Entry entries[] = {
      {"Probe", Probe::type_object},
      {"Error", sandbox_client_error_type},
      {"PanicException", panic_exception_type},
  };
  // Py_NewRef gives the module a reference of its own; a null getter or a failed add ends the exec
  // with -1.
  for (const auto& e : entries) {
    PyObject* v = e.get();
    if (!v || PyModule_AddObject(module, e.name, Py_NewRef(v)) < 0) return -1;
  }
  return 0;
}

// A single exec slot, so the module uses multi-phase initialization through probe_exec.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(probe_exec)},
    {0, nullptr},
};

PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "_binding_probe", nullptr, 0, g_functions, g_slots,
                        nullptr, nullptr, nullptr};

}  // namespace

}  // namespace corvinthal::py::probe

// CPython finds this entry point by the module's name, so it must stay PyInit_ followed by
// "_binding_probe".
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__binding_probe(void) {
  return PyModuleDef_Init(&corvinthal::py::probe::g_module);
}
