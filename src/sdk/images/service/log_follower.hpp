#pragma once
// Builder log following: while the image service runs an attempt of a
// build, one follower reaches the attempt's builder sandbox through the
// sandbox proxy, finds the builder process and carries its output lines
// into the builder log queue, reattaching when the stream breaks off while
// the process still runs. A follower never fails the build: its failure
// is one warning.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sdk/images/build_options.hpp"
#include "sdk/images/service/log_queue.hpp"
#include "sdk/images/service/timings.hpp"
#include "sdk/sandboxes/process_records.hpp"
#include "sdk/sandboxes/proxy_client.hpp"

namespace corvinthal::images::service {

namespace asio = boost::asio;

// The final path component of the builder's command.
inline constexpr std::string_view kImageBuilderProcess = "vq-image-builder";
inline constexpr int kBuilderProcessLookupAttempts = 10;

// The builder process with the lowest pid, listing up to ten times a
// retry pause apart.
asio::awaitable<SdkResult<sandboxes::ProcessInfo>> find_image_builder_process(
    const sandboxes::SandboxProxyClient& proxy, const ImageServiceTimings& timings);

// Follows the builder's output until the process has exited.
asio::awaitable<SdkResult<void>> follow_builder_process_output(ImageBuildClientSettings settings,
                                                               std::string builder_sandbox_id,
                                                               std::shared_ptr<BuilderLogQueue> queue,
                                                               ImageServiceTimings timings);

// The body of one follower task; a failure becomes the warning "Could not
// follow builder logs for attempt {} ({}): {}", the one send that waits
// for room.
asio::awaitable<void> follow_builder_logs_task(ImageBuildClientSettings settings, std::uint64_t attempt,
                                               std::string builder_sandbox_id,
                                               std::shared_ptr<BuilderLogQueue> queue,
                                               ImageServiceTimings timings);

}  // namespace corvinthal::images::service
