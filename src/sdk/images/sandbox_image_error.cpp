/*
 * Builds SandboxImageError values through named factories, each setting the kind and only the
 * fields that kind reads, and turns any value into its user-facing text. Context and WithHint wrap
 * another error, so display recurses down that chain before adding its own part. The leaf kinds
 * format their own payload.
 */
#include "sdk/images/sandbox_image_error.hpp"

#include <fmt/format.h>

namespace corvinthal::images {

SandboxImageError SandboxImageError::context(std::string builder_sandbox_id, std::string build_id,
                                             SandboxImageError source) {
  SandboxImageError e(Kind::Context);
  e.builder_sandbox_id_ = std::move(builder_sandbox_id);
  e.build_id_ = std::move(build_id);
  // The wrapped error is moved into shared const storage, so copies of the outer error share one
  // source instead of each duplicating the whole chain.
  e.source_ = std::make_shared<const SandboxImageError>(std::move(source));
  return e;
}

SandboxImageError SandboxImageError::with_hint(std::string hint, SandboxImageError source) {
  SandboxImageError e(Kind::WithHint);
  e.message_ = std::move(hint);
  e.source_ = std::make_shared<const SandboxImageError>(std::move(source));
  return e;
}

SandboxImageError SandboxImageError::invalid_input(std::string message) {
  SandboxImageError e(Kind::InvalidInput);
  e.message_ = std::move(message);
  return e;
}

SandboxImageError SandboxImageError::configuration(std::string message) {
  SandboxImageError e(Kind::Configuration);
  e.message_ = std::move(message);
  return e;
}

SandboxImageError SandboxImageError::failed(std::string message) {
  SandboxImageError e(Kind::Failed);
  e.message_ = std::move(message);
  return e;
}

SandboxImageError SandboxImageError::http(HttpError h) {
  SandboxImageError e(Kind::Http);
  e.http_ = std::move(h);
  return e;
}

SandboxImageError SandboxImageError::io(IoError i) {
  SandboxImageError e(Kind::Io);
  e.io_ = std::move(i);
  return e;
}

SandboxImageError SandboxImageError::json(JsonError j) {
  SandboxImageError e(Kind::Json);
  e.json_ = std::move(j);
  return e;
}

SandboxImageError SandboxImageError::sdk(SdkError s) {
  SandboxImageError e(Kind::Sdk);
  e.sdk_ = std::move(s);
  return e;
}

// Example: with what "open build.tar", the text becomes "open build.tar: " followed by the
// system's wording for err, and err itself is passed along with it.
SandboxImageError SandboxImageError::io_errno(int err, std::string_view what) {
  IoError base = IoError::from_errno(err);
  return io(IoError{fmt::format("{}: {}", what, base.text), {}, err});
}

std::string SandboxImageError::display() const {
  switch (kind_) {
    case Kind::Context:
      return fmt::format("{} (builder sandbox: {}, build: {})", source_->display(),
                         builder_sandbox_id_, build_id_);
    case Kind::WithHint:
      return fmt::format("{}\n{}", source_->display(), message_);
    case Kind::InvalidInput:
    case Kind::Configuration:
    case Kind::Failed:
      return message_;
    case Kind::Http:
      return "HTTP request failed: " + http_->text;
    case Kind::Io: {
      std::string text = "IO error: " + io_->text;
      // Empty causes are skipped, so no bare ": " appears. For example, text "read failed" with
      // causes {"", "disk full"} gives "IO error: read failed: disk full".
      for (const auto& cause : io_->causes)
        if (!cause.empty()) text += ": " + cause;
      return text;
    }
    case Kind::Json:
      return json_->text();
    case Kind::Sdk:
      return sdk_->display();
  }
  // Every enumerator returns inside the switch, so this line runs only for a kind_ value outside
  // the enumeration.
  return message_;
}

}  // namespace corvinthal::images
