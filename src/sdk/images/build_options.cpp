/*
 * Turns an event's type into its name and build options into client settings.
 */
#include "sdk/images/build_options.hpp"

namespace corvinthal::images {

std::string_view ImageBuildEvent::type_text() const noexcept {
  switch (type) {
    case Type::Status:
      return "status";
    case Type::Warning:
      return "warning";
    case Type::BuildLog:
      return "build_log";
  }
  // Reached only for a value outside the three enumerators, which is then named "status".
  return "status";
}

void emit_event(const Emit& emit, const ImageBuildEvent& event) {
  if (emit) emit(event);
}

SdkResult<ImageBuildClientSettings> SandboxImageBuildOptions::client_config() const {
  ImageBuildClientSettings s;
  s.api_url = api_url;
  s.token = token;
  s.use_scope_headers = use_scope_headers;
  s.user_agent = user_agent;
  s.namespace_ = namespace_;
  // Scope ids are copied only under scope headers; otherwise they stay absent even when the
  // options carry them.
  if (use_scope_headers) {
    if (!organization_id || !project_id)
      return fail(SdkError::usage(
          "Organization ID and project ID are required for sandbox image builds with PAT "
          "authentication"));
    s.organization_id = organization_id;
    s.project_id = project_id;
  }
  return s;
}

}  // namespace corvinthal::images
