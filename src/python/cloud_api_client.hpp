#pragma once
// The Python class CloudApiClient: the platform API's applications,
// requests, secrets, builds, build logs and sandbox images, and artifact
// storage. Blocking only; its state is built once by the constructor and
// never changes, and every method works on a copy of it (copies share the
// connection pools).

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <tuple>

#include "python/binding/failure.hpp"
#include "sdk/artifact_storage/storage_client.hpp"
#include "sdk/core/http/api_client.hpp"
#include "sdk/core/http/retry.hpp"

namespace corvinthal::py {

struct CloudApiClientState {
  // On the constructor's api_url, unchanged; no time limit.
  ApiClient api_client;
  // On the git endpoint of api_url, with a pool of its own; the platform
  // client (same key and scope as every platform request) mints its
  // credentials.
  artifact_storage::ArtifactStorageClient storage;
  std::string api_url;
  // Placed into request paths as one segment by each operation.
  std::string namespace_name;
};

struct CloudApiClient {
  using State = CloudApiClientState;
  static constexpr std::string_view name = "CloudApiClient";
  static constexpr const ExceptionMapper& errors = to_api_client_error;
  static constexpr std::string_view retry_label = retry::kPlatformApiLabel;
  static PyObject* type_object();
};

}  // namespace corvinthal::py
