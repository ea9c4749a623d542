// The module functions of sandbox images: the two builds (a Dockerfile or a
// registry image turned into a registered sandbox image, with progress
// reported to a Python callable), the image context archive and the
// managed-process name check.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "python/binding/blocking.hpp"
#include "python/binding/functions.hpp"
#include "python/binding/module_parts.hpp"
#include "python/binding/python_thread.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/core/json/writer.hpp"
#include "sdk/images/image_context_file.hpp"
#include "sdk/images/sandbox_image_build.hpp"
#include "sdk/sandboxes/managed_name.hpp"

namespace corvinthal::py {

namespace {

namespace asio = boost::asio;

// Carries build events to the Python `emit` callable on the calling thread
// itself, while it waits for the build: emit sees that thread's context
// variables and thread-locals (progress bars and loggers rely on them), and
// events arrive one at a time and in order. The build's steps run on the
// caller's own loop and on the runtime, neither of which may take the
// interpreter lock where it stands: an event is queued, and a job posted to
// the caller's loop takes the lock once for what the queue holds. Events
// still queued when the build ends are delivered before the call returns;
// any emitted after that are dropped.
//
// A thread that has no loop free (it already waits inside a call on it: a
// build started by a signal handler) gets its events from the thread kept
// for Python work instead, and at the end waits for that thread before it
// delivers the rest itself.
class EmitBridge {
 public:
  // With the lock held, on the calling thread. An absent callable drops
  // every event.
  explicit EmitBridge(Ref callable) : callable_(std::move(callable)), state_(std::make_shared<State>()) {
    state_->callable = callable_.get();
    if (runtime::CallerLoop* loop = runtime::CallerLoop::free_on_this_thread()) {
      state_->deliver_on = loop->io().get_executor();
      state_->on_caller = true;
    } else
      state_->deliver_on = asio::make_strand(python_thread());
  }

  images::Emit emit() const {
    if (!state_->callable) return {};
    return [state = state_](const images::ImageBuildEvent& event) {
      std::lock_guard lock(state->mutex);
      if (state->closed) return;
      state->queue.push_back(event);
      if (!state->taken_over && !std::exchange(state->posted, true))
        asio::post(state->deliver_on, [state] { state->deliver_queued(/*job=*/true); });
    };
  }

  // True once Ctrl-C came while emit ran on the calling thread: the
  // KeyboardInterrupt is kept pending there for the call to raise.
  bool interrupted() const noexcept { return state_->interrupted.load(); }

  // Without the lock, on the calling thread, once the build has ended:
  // delivers what is still queued here.
  void finish() {
    {
      std::unique_lock lock(state_->mutex);
      state_->taken_over = true;
      state_->idle.wait(lock, [&] { return !state_->delivering; });
    }
    state_->deliver_queued(/*job=*/false);
  }

 private:
  struct State {
    asio::any_io_executor deliver_on;
    PyObject* callable = nullptr;  // owned by the bridge; used only until `closed`
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<images::ImageBuildEvent> queue;
    bool posted = false;      // a job is on its way to the queue
    bool delivering = false;  // a job delivers now
    bool taken_over = false;  // the caller delivers the rest; jobs stop
    bool closed = false;      // the call is returning: events are dropped
    bool on_caller = false;   // jobs run on the calling thread's own loop
    std::atomic<bool> interrupted{false};

    // Without the lock. A job stops once the caller has taken over; the
    // caller's own run delivers everything and closes the queue.
    void deliver_queued(bool job) {
      {
        std::lock_guard lock(mutex);
        if (job && taken_over) return;
        if (job) delivering = true;
      }
      const bool entered = enter_python_work();
      PyGILState_STATE gil{};
      PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
      if (entered) {
        gil = PyGILState_Ensure();
        // A signal handler's exception may wait here for the call to raise it.
        PyErr_Fetch(&type, &value, &traceback);
      }
      for (;;) {
        std::optional<images::ImageBuildEvent> next;
        {
          std::lock_guard lock(mutex);
          if (queue.empty() || (job && taken_over)) {
            if (job) posted = delivering = false;
            if (!job) closed = true;
            break;
          }
          next.emplace(std::move(queue.front()));
          queue.pop_front();
        }
        // Signal handlers run on the calling thread, inside emit when it
        // runs there: Ctrl-C must end the call, not be taken for emit's own
        // failure.
        if (entered && !python_finalizing() && !deliver(callable, *next)) {
          if ((!job || on_caller) && !type) {
            PyErr_Fetch(&type, &value, &traceback);
            interrupted = true;
          }
          PyErr_Clear();
        }
      }
      if (entered) {
        PyErr_Restore(type, value, traceback);
        PyGILState_Release(gil);
        leave_python_work();
      }
      idle.notify_all();
    }
  };

  static Ref event_dict(const images::ImageBuildEvent& event) {
    Ref dict(PyDict_New());
    if (!dict) return {};
    const auto put = [&](const char* key, std::string_view text) {
      Ref value(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
      return value && PyDict_SetItemString(dict.get(), key, value.get()) == 0;
    };
    if (!put("type", event.type_text())) return {};
    if (event.type == images::ImageBuildEvent::Type::BuildLog && !put("stream", event.stream)) return {};
    if (!put("message", event.message)) return {};
    return dict;
  }

  // With the lock held. Whatever goes wrong here (a dict that cannot be
  // built, a callable that raises or cannot be called) is the callback's,
  // and must not stop the build: the error is dropped. False, with the
  // error left set, for a KeyboardInterrupt.
  static bool deliver(PyObject* callable, const images::ImageBuildEvent& event) {
    RuntimeCallbackScope in_callback;
    if (Ref dict = event_dict(event)) Ref(PyObject_CallFunctionObjArgs(callable, dict.get(), nullptr));
    if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return false;
    PyErr_Clear();
    return true;
  }

  Ref callable_;
  std::shared_ptr<State> state_;
};

images::SandboxImageBuildOptions build_options(std::string api_url, std::string token,
                                               std::optional<std::string> registered_name,
                                               std::optional<std::uint64_t> disk_mb,
                                               std::optional<std::uint64_t> builder_disk_mb, std::optional<double> cpus,
                                               std::optional<std::int64_t> memory_mb, bool is_public,
                                               std::optional<std::string> organization_id,
                                               std::optional<std::string> project_id, std::optional<std::string> ns,
                                               bool use_scope_headers, std::optional<std::string> user_agent,
                                               bool docker_compat, bool cas) {
  images::SandboxImageBuildOptions o;
  o.api_url = std::move(api_url);
  o.token = std::move(token);
  o.registered_name = std::move(registered_name);
  o.disk_mb = disk_mb;
  o.builder_disk_mb = builder_disk_mb;
  o.cpus = cpus;
  o.memory_mb = memory_mb;
  o.is_public = is_public;
  o.organization_id = std::move(organization_id);
  o.project_id = std::move(project_id);
  o.namespace_ = ns.value_or("default");
  o.use_scope_headers = use_scope_headers;
  o.user_agent = std::move(user_agent);
  o.docker_compat = docker_compat;
  o.cas = cas;
  return o;
}

// Runs one build to its end with the interpreter lock released; the result
// is its JSON text (keys in byte order); a failure raises through `mapper`.
// There is no retry around a build: its steps retry where they may.
template <class StartBuild>
Result<std::string, Failure> run_image_build(const ExceptionMapper& mapper, Ref emit, StartBuild start) {
  if (auto refused = refuse_blocking_on_runtime_thread()) return fail(std::move(*refused));
  EmitBridge bridge(std::move(emit));
  std::optional<SdkResult<json::Value>> outcome;
  std::optional<Failure> thrown;
  bool interrupted = false;
  {
    ReleasedLock unlocked;
    try {
      auto r = block_on_checking_signals(start(bridge.emit()), [&] {
        return bridge.interrupted() || unlocked.with_lock([] { return PyErr_CheckSignals() < 0; });
      });
      if (r)
        outcome.emplace(std::move(*r));
      else
        interrupted = true;
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      thrown.emplace(Failure::from_current_exception());
    }
    bridge.finish();
    if (bridge.interrupted()) interrupted = true;
  }
  if (interrupted) return fail(Failure::python_error_set());
  if (thrown) return fail(std::move(*thrown));
  if (!*outcome) return fail(Failure::mapped(mapper, outcome->error()));
  return json::write(outcome->value());
}

struct BuildSandboxImage {
  static constexpr std::string_view name = "build_sandbox_image";
  static constexpr std::string_view signature =
      "api_url, token, dockerfile_path, registered_name=None, disk_mb=None, builder_disk_mb=None, cpus=None, "
      "memory_mb=None, is_public=False, organization_id=None, project_id=None, namespace=None, "
      "use_scope_headers=False, user_agent=None, docker_compat=False, dockerfile_text=None, context_dir=None, "
      "cas=False, build_args=None, emit=None";
  using Args = std::tuple<Text, Text, Text, OptText, OptCount, OptCount, OptFloat, OptInt, Flag, OptText, OptText,
                          OptText, Flag, OptText, Flag, OptText, OptText, Flag, OptStrMap, Object>;

  static Result<std::string, Failure> call(std::string api_url, std::string token, std::string dockerfile_path,
                                           std::optional<std::string> registered_name,
                                           std::optional<std::uint64_t> disk_mb,
                                           std::optional<std::uint64_t> builder_disk_mb, std::optional<double> cpus,
                                           std::optional<std::int64_t> memory_mb, bool is_public,
                                           std::optional<std::string> organization_id,
                                           std::optional<std::string> project_id, std::optional<std::string> ns,
                                           bool use_scope_headers, std::optional<std::string> user_agent,
                                           bool docker_compat, std::optional<std::string> dockerfile_text,
                                           std::optional<std::string> context_dir, bool cas,
                                           std::optional<StrMap::type> build_args, Ref emit) {
    images::SandboxImageBuildInput input;
    input.options = build_options(std::move(api_url), std::move(token), std::move(registered_name), disk_mb,
                                  builder_disk_mb, cpus, memory_mb, is_public, std::move(organization_id),
                                  std::move(project_id), std::move(ns), use_scope_headers, std::move(user_agent),
                                  docker_compat, cas);
    input.dockerfile_path = std::move(dockerfile_path);
    input.build_args = std::move(build_args).value_or(StrMap::type{});
    input.dockerfile_text = std::move(dockerfile_text);
    input.context_dir = std::move(context_dir);
    return run_image_build(to_sandbox_image_build_error, std::move(emit), [&](images::Emit e) {
      return images::build_sandbox_image(std::move(input), std::move(e));
    });
  }
};

struct ImportSandboxImage {
  static constexpr std::string_view name = "import_sandbox_image";
  static constexpr std::string_view signature =
      "api_url, token, image_reference, registered_name=None, disk_mb=None, builder_disk_mb=None, cpus=None, "
      "memory_mb=None, is_public=False, organization_id=None, project_id=None, namespace=None, "
      "use_scope_headers=False, user_agent=None, docker_compat=False, cas=False, emit=None";
  using Args = std::tuple<Text, Text, Text, OptText, OptCount, OptCount, OptFloat, OptInt, Flag, OptText, OptText,
                          OptText, Flag, OptText, Flag, Flag, Object>;

  static Result<std::string, Failure> call(std::string api_url, std::string token, std::string image_reference,
                                           std::optional<std::string> registered_name,
                                           std::optional<std::uint64_t> disk_mb,
                                           std::optional<std::uint64_t> builder_disk_mb, std::optional<double> cpus,
                                           std::optional<std::int64_t> memory_mb, bool is_public,
                                           std::optional<std::string> organization_id,
                                           std::optional<std::string> project_id, std::optional<std::string> ns,
                                           bool use_scope_headers, std::optional<std::string> user_agent,
                                           bool docker_compat, bool cas, Ref emit) {
    auto options = build_options(std::move(api_url), std::move(token), std::move(registered_name), disk_mb,
                                 builder_disk_mb, cpus, memory_mb, is_public, std::move(organization_id),
                                 std::move(project_id), std::move(ns), use_scope_headers, std::move(user_agent),
                                 docker_compat, cas);
    return run_image_build(to_sandbox_image_import_error, std::move(emit), [&](images::Emit e) {
      return images::import_sandbox_image(std::move(options), std::move(image_reference), std::move(e));
    });
  }
};

Failure context_file_failure(const SdkError& e) {
  if (e.variant() == SdkError::Variant::Io) return Failure::os_error(e.display());
  return Failure::value_error(e.display());
}

struct CreateImageContextFile {
  static constexpr std::string_view name = "create_image_context_file";
  static constexpr std::string_view signature = "base_image, sdk_version, operations_json, file_path";
  static constexpr std::string_view doc =
      "Create a Docker build context tar.gz for a Corvinthal image definition.\n"
      "\n"
      "Args:\n"
      "    base_image: The base Docker image (e.g. \"python:3.11-slim-bookworm\").\n"
      "    sdk_version: The corvinthal SDK version to install in the image.\n"
      "    operations_json: JSON array of build operations, each with keys\n"
      "        \"op\" (\"RUN\"|\"COPY\"|\"ADD\"|\"ENV\"), \"args\" (list of str), \"options\" (dict of str).\n"
      "    file_path: Destination path for the resulting tar.gz file.";
  using Args = std::tuple<Text, Text, Text, Text>;

  static Result<NoneResult, Failure> call(std::string base_image, std::string sdk_version,
                                          std::string operations_json, std::string file_path) {
    auto operations = images::parse_image_build_operations(operations_json);
    if (!operations.ok()) return fail(context_file_failure(operations.error()));
    // Reading sources and compressing may take a while; other threads run meanwhile.
    auto written = [&] {
      ReleasedLock unlocked;
      return images::create_image_context_file(base_image, sdk_version, *operations, file_path);
    }();
    if (!written.ok()) return fail(context_file_failure(written.error()));
    return NoneResult{};
  }
};

struct ValidateManagedName {
  static constexpr std::string_view name = "validate_managed_name";
  static constexpr std::string_view signature = "name";
  static constexpr std::string_view doc =
      "Validate a managed-process name client-side; raises ValueError on failure.\n"
      "Wraps the SDK's single source-of-truth rule so Python does not have to repeat it.";
  using Args = std::tuple<Text>;

  static Result<NoneResult, Failure> call(std::string name) {
    auto checked = sandboxes::validate_managed_name(name);
    if (!checked.ok()) return fail(Failure::value_error(checked.error().display()));
    return NoneResult{};
  }
};

}  // namespace

PyMethodDef* build_sandbox_image_def() { return module_function<BuildSandboxImage>(); }
PyMethodDef* import_sandbox_image_def() { return module_function<ImportSandboxImage>(); }
PyMethodDef* create_image_context_file_def() { return module_function<CreateImageContextFile>(); }
PyMethodDef* validate_managed_name_def() { return module_function<ValidateManagedName>(); }

}  // namespace corvinthal::py
