#pragma once
// A sandbox image build or import from start to end: the Dockerfile is
// loaded (or, for an import, one is made from the image reference), and
// the build is either handed whole to the image service (content-addressed
// builds) or planned here as a rootfs build: the platform prepares a
// template build, a builder sandbox is sized, created, awaited and probed,
// the rootfs build runs in it, a failure is diagnosed, and the builder
// sandbox is always deleted.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/json/value.hpp"
#include "sdk/images/build_options.hpp"
#include "sdk/images/builder_commands.hpp"
#include "sdk/images/context_files.hpp"
#include "sdk/images/service/submission.hpp"
#include "sdk/images/service/timings.hpp"

namespace corvinthal::images {

namespace asio = boost::asio;

inline constexpr std::uint64_t kBuilderSandboxTimeoutSecs = 300;

using service::BuildArgs;

struct SandboxImageBuildInput {
  SandboxImageBuildOptions options;
  std::string dockerfile_path;
  std::vector<InMemoryContextFile> in_memory_context_files;
  BuildArgs build_args;
  std::optional<std::string> dockerfile_text;
  std::optional<std::string> context_dir;
};

struct SandboxImageBuildTimings {
  BuilderTimings builder;
  service::ImageServiceTimings service;
};

// The name an import registers: the given one, else the reference's last
// path component without digest and tag, else "imported-image".
std::string derive_import_image_name(const std::optional<std::string>& registered_name,
                                     std::string_view trimmed_reference);

asio::awaitable<SdkResult<json::Value>> build_sandbox_image(SandboxImageBuildInput input, Emit emit,
                                                            SandboxImageBuildTimings timings = {});
asio::awaitable<SdkResult<json::Value>> import_sandbox_image(SandboxImageBuildOptions options,
                                                             std::string image_reference, Emit emit,
                                                             SandboxImageBuildTimings timings = {});

}  // namespace corvinthal::images
