#pragma once
// The image service road of a sandbox image build, from the options and the
// parsed input to the published image: option checks, credentials, parent
// resolution, creation, the context archive with its upload and seal, and
// the wait. An input with an import reference takes the import road
// (creation and wait only).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/http/api_client.hpp"
#include "sdk/core/json/value.hpp"
#include "sdk/images/build_options.hpp"
#include "sdk/images/context_files.hpp"
#include "sdk/images/dockerfile.hpp"
#include "sdk/images/service/timings.hpp"

namespace corvinthal::images::service {

namespace asio = boost::asio;

using BuildArgs = std::vector<std::pair<std::string, std::string>>;

struct ImageServiceBuild {
  SandboxImageBuildOptions options;
  ParsedDockerfile input;
  std::vector<InMemoryContextFile> in_memory_files;
  BuildArgs build_args;
  // As the caller passed it; decides whether the Dockerfile is injected.
  std::optional<std::string> dockerfile_path;
};

// The published image record, as the service answers it. Each request is
// sent once; only the wait has a deadline. A failure after the creation
// leaves the build to the service.
asio::awaitable<SdkResult<json::Value>> run_image_service_build(ImageServiceBuild build, Emit emit,
                                                                ImageServiceTimings timings = {});

// Archives the context into a private temporary file, uploads it where the
// creation answer's capability says (no credentials of the platform go
// there), and seals it with its SHA-256. The archive is gone on return.
asio::awaitable<SdkResult<void>> upload_build_context(const ApiClient& client, const std::string& build_id,
                                                      const json::Value& capability,
                                                      const ImageServiceBuild& build,
                                                      const std::optional<std::string>& injected_dockerfile,
                                                      const Emit& emit);

}  // namespace corvinthal::images::service
