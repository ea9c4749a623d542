// The Python class CloudSandboxDesktopClient: one connected desktop session
// of a sandbox (screenshots, pointer and keyboard). Every call, the
// constructor included, runs once and blocks with the interpreter lock
// held: a desktop call is short and never retried, and whatever it drives
// must not interleave with other Python code acting on the same desktop.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/binding/methods.hpp"
#include "python/binding/module_parts.hpp"
#include "sdk/core/durations.hpp"
#include "sdk/core/http/client_config.hpp"
#include "sdk/core/wipe.hpp"
#include "sdk/desktop/session.hpp"
#include "sdk/sandboxes/proxy_client.hpp"
#include "sdk/sandboxes/proxy_routing.hpp"

namespace corvinthal::py {

namespace {

using desktop::DesktopSession;
using OptU16 = Optional<U16>;
// One reference-counted session handle: it ends with the last call or
// object that holds it.
using State = DesktopSession;

// Binding description of the desktop class: State is the session handle each object holds, and
// errors maps every SDK failure to the sandbox client exception. Unlike the other clients, it has
// no retry label.
struct CloudSandboxDesktopClient {
  using State = DesktopSession;
  static constexpr std::string_view name = "CloudSandboxDesktopClient";
  static constexpr const ExceptionMapper& errors = to_sandbox_client_error;
  static PyObject* type_object();
};

// The default port for the port argument. The value used is this one; the 5901 in the signature
// text only documents it, so the two must change together.
struct DefaultPort {
  static constexpr std::uint16_t value = 5901;
};
// The default for shared. It must match shared=True in the signature text.
struct SharedByDefault {
  static constexpr bool value = true;
};
// The default connect timeout in seconds. It must match connect_timeout_sec=10.0 in the signature.
struct DefaultConnectTimeout {
  static constexpr double value = 10.0;
};
// The default button for every ButtonAction and for DoubleClick. It must match button="left" in
// their signatures.
struct LeftButton {
  static constexpr std::string_view value = "left";
};
struct DefaultDelayMs {
  // The default pause between the two clicks of double_click, in milliseconds. It must match
  // delay_ms=50.
  static constexpr std::uint64_t value = 50;
};
using Button = Defaulted<Text, LeftButton>;

// The constructor: it connects at once and fails if the desktop cannot be reached within
// connect_timeout_sec.
struct New {
  using Class = CloudSandboxDesktopClient;
  static constexpr std::string_view name = "__new__";
  static constexpr std::string_view signature =
      "proxy_url, sandbox_id, port=5901, password=None, shared=True, connect_timeout_sec=10.0, "
      "api_key=None, organization_id=None, project_id=None, user_agent=None";
  using Args = std::tuple<Text, Text, Defaulted<U16, DefaultPort>, OptText, Defaulted<Flag, SharedByDefault>,
                          Defaulted<Real, DefaultConnectTimeout>, OptText, OptText, OptText, OptText>;

  // The secrets are taken by reference so that the arguments' own buffers
  // are wiped too.
  static Result<State, Failure> make(std::string proxy_url, std::string sandbox_id, std::uint16_t port,
                                     std::optional<std::string>&& password, bool shared, double connect_timeout_sec,
                                     std::optional<std::string>&& api_key, std::optional<std::string> organization_id,
                                     std::optional<std::string> project_id, std::optional<std::string> user_agent) {
    // connect takes its own copies of the secrets, so the wipes below clear whatever the moves
    // left in the caller's buffers. They run whether the connect succeeded or failed.
    auto result = connect(proxy_url, sandbox_id, port, std::move(password), shared, connect_timeout_sec,
                          std::move(api_key), std::move(organization_id), std::move(project_id),
                          std::move(user_agent));
    wipe_string(password);
    wipe_string(api_key);
    return result;
  }

  // The steps run in a fixed order: route the proxy URL, build credentials, create the API client
  // on the routed base URL, check the timeout, wrap a proxy client, then open the session. The
  // first failure returns.
  static Result<State, Failure> connect(const std::string& proxy_url, const std::string& sandbox_id,
                                        std::uint16_t port, std::optional<std::string> password, bool shared,
                                        double connect_timeout_sec, std::optional<std::string> api_key,
                                        std::optional<std::string> organization_id,
                                        std::optional<std::string> project_id,
                                        std::optional<std::string> user_agent) {
    const ExceptionMapper& errors = CloudSandboxDesktopClient::errors;
    // Combines proxy_url and sandbox_id into a route. Its base_url becomes the HTTP client's
    // address below.
    auto route = sandboxes::route_sandbox_proxy(proxy_url, sandbox_id);
    if (!route) return fail(Failure::mapped(errors, route.error()));
    const ClientCredentials credentials(std::move(api_key), std::move(organization_id),
                                        std::move(project_id), std::move(user_agent));
    wipe_string(api_key);  // what a short-string move leaves behind
    // The HTTP client is created on the routed base URL, with the credentials' headers.
    auto api = ApiClient::create(ClientConfig::with_credentials(route->base_url, credentials, std::nullopt));
    if (!api) return fail(Failure::mapped(errors, api.error()));
    // Checked only now, so that a bad URL or header is what gets reported.
    auto timeout = positive_duration_secs(connect_timeout_sec, "connect_timeout_sec");
    if (!timeout) return fail(Failure::raised(errors, timeout.error()));
    // Both the API client and the route are consumed here. Neither can be used again afterwards.
    auto proxy = sandboxes::SandboxProxyClient::from_route(std::move(api).value(), std::move(route).value(),
                                                           std::nullopt);
    if (!proxy) return fail(Failure::mapped(errors, proxy.error()));
    // The proxy client and the password move into the connect parameters, and the checked timeout
    // bounds the connect.
    desktop::ConnectParams params{std::move(proxy).value(), port, std::move(password), shared, *timeout};
    // The lambda moves params out, so only its first invocation passes a complete set. This call
    // blocks while holding the interpreter lock.
    return run_blocking_once<State>(errors, [&] { return DesktopSession::connect_with_timeout(std::move(params)); });
  }
};

// The session operations return nothing: None in Python.
asio::awaitable<SdkResult<NoneResult>> none_after(asio::awaitable<SdkResult<void>> op) {
  // An error from op returns here unchanged. Only a completed op yields None.
  CVT_CO_TRY(co_await std::move(op));
  co_return NoneResult{};
}

// The base of every desktop method. It binds the class and limits each call to a single attempt,
// with no retries.
struct Method {
  using Class = CloudSandboxDesktopClient;
  static constexpr RetrySettings retry = RetrySettings::once();
};

struct Close : Method {
  static constexpr std::string_view name = "close";
  static constexpr std::string_view signature = "";
  using Args = std::tuple<>;
  // The session handle is shared, so closing it through one object affects every copy of that
  // handle.
  static asio::awaitable<SdkResult<NoneResult>> run(const State& s) { return none_after(s.close()); }
};

struct ScreenshotPng : Method {
  static constexpr std::string_view name = "screenshot_png";
  static constexpr std::string_view signature = "timeout_sec";
  using Args = std::tuple<Real>;
  // Turns timeout_sec into the nanoseconds that run receives. A value the check rejects fails with
  // the parameter named timeout_sec.
  static Result<std::chrono::nanoseconds, ErrorArguments> prepare(double timeout_sec) {
    return positive_duration_secs(timeout_sec, "timeout_sec");
  }
  // Returns the screenshot as Bytes, bounded by the prepared timeout.
  static asio::awaitable<SdkResult<Bytes>> run(const State& s, std::chrono::nanoseconds timeout) {
    return s.screenshot_png(timeout);
  }
};

struct MoveMouse : Method {
  static constexpr std::string_view name = "move_mouse";
  static constexpr std::string_view signature = "x, y";
  using Args = std::tuple<U16, U16>;
  // x and y arrive as 16-bit unsigned values, 0 to 65535, which is the width the session takes.
  static asio::awaitable<SdkResult<NoneResult>> run(const State& s, std::uint16_t x, std::uint16_t y) {
    return none_after(s.move_mouse(x, y));
  }
};

// press, release and click: one button, optional coordinates.
template <class Name, auto Op>
struct ButtonAction : Method {
  // Name supplies the Python method name and Op the DesktopSession member to call. One template
  // serves press, release and click.
  static constexpr std::string_view name = Name::value;
  static constexpr std::string_view signature = "button=\"left\", x=None, y=None";
  using Args = std::tuple<Button, OptU16, OptU16>;
  static asio::awaitable<SdkResult<NoneResult>> run(const State& s, const std::string& button,
                                                    std::optional<std::uint16_t> x, std::optional<std::uint16_t> y) {
    // Calls the chosen member on the shared session. Coordinates left as None are passed on as
    // empty optionals.
    return none_after((s.*Op)(button, x, y));
  }
};

// Name holders passed as types. Each gives one ButtonAction instance its Python name.
struct MousePressName {
  static constexpr std::string_view value = "mouse_press";
};
struct MouseReleaseName {
  static constexpr std::string_view value = "mouse_release";
};
struct ClickName {
  static constexpr std::string_view value = "click";
};
using MousePress = ButtonAction<MousePressName, &DesktopSession::mouse_press>;
using MouseRelease = ButtonAction<MouseReleaseName, &DesktopSession::mouse_release>;
using Click = ButtonAction<ClickName, &DesktopSession::click>;

struct DoubleClick : Method {
  static constexpr std::string_view name = "double_click";
  static constexpr std::string_view signature = "button=\"left\", x=None, y=None, delay_ms=50";
  using Args = std::tuple<Button, OptU16, OptU16, Defaulted<Count, DefaultDelayMs>>;
  // delay_ms arrives as an unsigned 64-bit count.
  static asio::awaitable<SdkResult<NoneResult>> run(const State& s, const std::string& button,
                                                    std::optional<std::uint16_t> x, std::optional<std::uint16_t> y,
                                                    std::uint64_t delay_ms) {
    // Milliseconds beyond the duration's range are as good as forever.
    const auto delay = saturating_duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<std::uint64_t, std::milli>(delay_ms));
    // For example, delay_ms = 18446744073709551615 exceeds the largest std::chrono::milliseconds
    // count, so it becomes that maximum rather than wrapping.
    return none_after(s.double_click(button, x, y, delay));
  }
};

struct Scroll : Method {
  static constexpr std::string_view name = "scroll";
  static constexpr std::string_view signature = "steps, x=None, y=None";
  using Args = std::tuple<I32, OptU16, OptU16>;
  static asio::awaitable<SdkResult<NoneResult>> run(const State& s, std::int32_t steps,
                                                    std::optional<std::uint16_t> x, std::optional<std::uint16_t> y) {
    // steps is a signed 32-bit count, so both signs reach the session unchanged.
    return none_after(s.scroll(steps, x, y));
  }
};

// key_down and key_up: one key name.
template <class Name, auto Op>
struct KeyAction : Method {
  // Same pattern as ButtonAction: Name gives the Python name and Op the member that receives the
  // key name.
  static constexpr std::string_view name = Name::value;
  static constexpr std::string_view signature = "key";
  using Args = std::tuple<Text>;
  static asio::awaitable<SdkResult<NoneResult>> run(const State& s, const std::string& key) {
    return none_after((s.*Op)(key));
  }
};

// Name holders for the two KeyAction instances.
struct KeyDownName {
  static constexpr std::string_view value = "key_down";
};
struct KeyUpName {
  static constexpr std::string_view value = "key_up";
};
using KeyDown = KeyAction<KeyDownName, &DesktopSession::key_down>;
using KeyUp = KeyAction<KeyUpName, &DesktopSession::key_up>;

struct Press : Method {
  static constexpr std::string_view name = "press";
  static constexpr std::string_view signature = "keys";
  using Args = std::tuple<TextSeq>;
  static asio::awaitable<SdkResult<NoneResult>> run(const State& s, const std::vector<std::string>& keys) {
    // The whole key sequence goes to the session in a single call.
    return none_after(s.press(keys));
  }
};

struct TypeText : Method {
  static constexpr std::string_view name = "type_text";
  static constexpr std::string_view signature = "text";
  using Args = std::tuple<Text>;
  static asio::awaitable<SdkResult<NoneResult>> run(const State& s, const std::string& text) {
    return none_after(s.type_text(text));
  }
};

// The handle is taken by value so that the coroutine holds its own reference for as long as it is
// suspended. A reference parameter could outlive the caller's copy.
asio::awaitable<SdkResult<std::pair<std::uint16_t, std::uint16_t>>> dimensions_of(State s) {
  co_return co_await s.dimensions();
}

// `width` (closure nullptr) and `height` (any other closure).
PyObject* get_dimension(PyObject* self, void* closure) {
  // Every property read queries the session again, so reading width and then height makes two
  // blocking calls.
  return trampoline([&]() -> PyObject* {
    auto borrowed = borrow_self<CloudSandboxDesktopClient>(self);
    // borrow_self has already produced the error, so returning nullptr propagates it.
    if (!borrowed) return nullptr;
    // A copy keeps the session alive for the whole call.
    const State session = borrowed->state();
    auto dims = run_blocking_once<std::pair<std::uint16_t, std::uint16_t>>(
        CloudSandboxDesktopClient::errors, [&] { return dimensions_of(session); });
    // raise sets the Python exception and gives the nullptr the getter must return.
    if (!dims) return dims.error().raise();
    // For dimensions (1920, 1080): width has a null closure and returns 1920, while height, whose
    // closure is &kHeightTag, returns 1080.
    return PyLong_FromLong(closure ? dims->second : dims->first);
  });
}

// Only its address is used, as the non-null closure that selects height. Its value never matters.
int kHeightTag = 0;

// Both entries have a null setter, so they are read-only. The all-null entry ends the table, as
// CPython requires.
PyGetSetDef kProperties[] = {
    {"width", get_dimension, nullptr, "", nullptr},
    {"height", get_dimension, nullptr, "", &kHeightTag},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* CloudSandboxDesktopClient::type_object() {
  static PyObject* type = nullptr;  // guarded by the interpreter lock, kept forever
  if (!type) {
    // Every method is a blocking, single-attempt call. The second group is empty.
    static std::vector<PyMethodDef> methods = method_table(
        {blocking_method<Close>(), blocking_method<ScreenshotPng>(), blocking_method<MoveMouse>(),
         blocking_method<MousePress>(), blocking_method<MouseRelease>(), blocking_method<Click>(),
         blocking_method<DoubleClick>(), blocking_method<Scroll>(), blocking_method<KeyDown>(),
         blocking_method<KeyUp>(), blocking_method<Press>(), blocking_method<TypeText>()},
        {});
    // Unlike the other clients, this type also gets the width and height properties.
    type = build_type_object<New>(methods, kProperties);
  }
  return type;
}

}  // namespace

PyObject* cloud_sandbox_desktop_client_type() { return CloudSandboxDesktopClient::type_object(); }

}  // namespace corvinthal::py
