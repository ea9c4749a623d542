#pragma once
// The Python class CloudSandboxClient: the sandbox management client. Its
// state is built once by the constructor and never changes; every remote
// method works on a copy of it (copies share the two connection pools).
//
// A remote method is one definition (see binding/methods.hpp) entered in the
// table of cloud_sandbox_client.cpp with remote_method<...>(), which makes
// its blocking form and its `_async` twin.

#include <string_view>

#include "python/binding/failure.hpp"
#include "sdk/core/http/retry.hpp"
#include "sdk/sandboxes/sandbox_client.hpp"

namespace corvinthal::py {

struct CloudSandboxClient {
  // Its management client is on the default proxy URL derived from the API
  // URL (every sandbox, pool, snapshot and archived-sandbox operation, and
  // the proxy clients); its platform client on the API URL as given (the two
  // log operations).
  using State = sandboxes::SandboxClient;
  static constexpr std::string_view name = "CloudSandboxClient";
  static constexpr const ExceptionMapper& errors = to_sandbox_client_error;
  static constexpr std::string_view retry_label = retry::kSandboxApiLabel;
  static PyObject* type_object();
};

}  // namespace corvinthal::py
