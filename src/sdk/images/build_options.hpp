#pragma once
// What every step of a sandbox image build reads (the options) and how it
// reports progress (events through an optional emit callback).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/core/error.hpp"

namespace corvinthal::images {

// One progress event. The binding turns it into the dict handed to the
// Python `emit` callable: {"type", "message"} or {"type", "stream",
// "message"} for builder log lines.
struct ImageBuildEvent {
  enum class Type : unsigned char { Status, Warning, BuildLog };

  Type type = Type::Status;
  std::string stream;  // BuildLog only
  std::string message;

  static ImageBuildEvent status(std::string message) {
    return {Type::Status, {}, std::move(message)};
  }
  static ImageBuildEvent warning(std::string message) {
    return {Type::Warning, {}, std::move(message)};
  }
  static ImageBuildEvent build_log(std::string stream, std::string message) {
    return {Type::BuildLog, std::move(stream), std::move(message)};
  }

  // "status", "warning" or "build_log".
  std::string_view type_text() const noexcept;
  bool operator==(const ImageBuildEvent&) const = default;
};

// The build's reporting channel. An empty function means no callback was
// given, and events are dropped. The callback must not fail: whatever goes
// wrong while delivering an event is the callback's to swallow.
using Emit = std::function<void(const ImageBuildEvent&)>;

void emit_event(const Emit& emit, const ImageBuildEvent& event);

// The settings from which the platform client and the sandbox-proxy client
// of a build are made. The scope identifiers are present only under
// use_scope_headers, and then both.
struct ImageBuildClientSettings {
  std::string api_url;
  std::string token;
  bool use_scope_headers = false;
  std::optional<std::string> organization_id;
  std::optional<std::string> project_id;
  std::optional<std::string> user_agent;
  std::string namespace_;
};

struct SandboxImageBuildOptions {
  std::string api_url;
  std::string token;
  std::optional<std::string> registered_name;
  std::optional<std::uint64_t> disk_mb;
  std::optional<std::uint64_t> builder_disk_mb;
  std::optional<double> cpus;
  std::optional<std::int64_t> memory_mb;
  bool is_public = false;
  std::optional<std::string> organization_id;
  std::optional<std::string> project_id;
  std::string namespace_ = "default";
  bool use_scope_headers = false;
  std::optional<std::string> user_agent;
  bool docker_compat = false;
  bool cas = false;

  // Fails with Configuration when use_scope_headers is set without both
  // scope identifiers.
  SdkResult<ImageBuildClientSettings> client_config() const;
};

}  // namespace corvinthal::images
