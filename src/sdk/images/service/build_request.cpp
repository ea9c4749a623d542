/*
 * Prepares and sends the request that creates an Image Service build, and reads its answer.
 * check_build_options runs first: it warns about ignored options and validates disk size and
 * builder resources into a CheckedBuildOptions. finish_image_service_build_request merges that
 * result into the request JSON. create_image_service_build posts the request once and emits the
 * acceptance line, and read_build_id pulls out the id for later calls.
 */
#include "sdk/images/service/build_request.hpp"

#include <cmath>

#include <fmt/format.h>

#include "sdk/core/json/writer.hpp"
#include "sdk/images/service/service_http.hpp"

namespace corvinthal::images::service {

SdkResult<std::optional<json::Value>> builder_resources_json(const SandboxImageBuildOptions& options) {
  // NaN and infinities have no JSON number form, so they are refused before anything is built.
  if (options.cpus && !std::isfinite(*options.cpus))
    return fail(SdkError::usage("builder CPUs must be a finite number"));
  // A negative value is rejected here so the unsigned cast below cannot turn it into a huge size.
  if (options.memory_mb && *options.memory_mb < 0)
    return fail(SdkError::usage("builder memory must not be negative"));
  // When neither value is given, the result is an empty optional, so the request gets no
  // "builder_resources" key rather than an empty object.
  if (!options.cpus && !options.memory_mb) return std::optional<json::Value>();
  json::Value resources = json::Value::object();
  if (options.cpus) resources.set("cpus", *options.cpus);
  if (options.memory_mb) resources.set("memory_mb", static_cast<std::uint64_t>(*options.memory_mb));
  return std::optional<json::Value>(std::move(resources));
}

SdkResult<CheckedBuildOptions> check_build_options(const SandboxImageBuildOptions& options,
                                                   const Emit& emit) {
  std::vector<std::string_view> ignored;
  if (options.builder_disk_mb) ignored.push_back("builder_disk_mb");
  if (options.docker_compat) ignored.push_back("docker_compat");
  if (!ignored.empty())
    emit_event(emit, ImageBuildEvent::warning(fmt::format("Image Service builds ignore: {}.",
                                                          fmt::join(ignored, ", "))));
  CheckedBuildOptions checked;
  if (options.disk_mb) {
    // Zero is refused outright. An absent disk_mb keeps the default kDefaultCasDiskMb (10240).
    if (*options.disk_mb == 0)
      return fail(SdkError::usage("--disk_mb must be greater than zero for CAS image builds"));
    // The size in bytes, disk_mb * 2^20, must fit in 64 bits.
    if (*options.disk_mb >= (std::uint64_t{1} << 44))
      return fail(SdkError::usage("--disk_mb is too large to convert to bytes"));
    // Accepted values run from 1 to 2^44 - 1. At 2^44 the byte count 2^44 * 2^20 = 2^64 would just
    // overflow.
    checked.disk_mb = *options.disk_mb;
  }
  // Resource checks come after the disk check, so when both are wrong the caller sees the disk
  // message.
  CVT_TRY_ASSIGN(checked.builder_resources, builder_resources_json(options));
  return checked;
}

json::Value finish_image_service_build_request(json::Value request, bool is_public,
                                               const CheckedBuildOptions& checked,
                                               const std::optional<std::string>& registry_credentials) {
  request.set("disk_mb", checked.disk_mb);
  // Only public builds carry image_scope. Private builds leave the key out, and disk_mb is always
  // set.
  if (is_public) request.set("image_scope", "global");
  if (checked.builder_resources) request.set("builder_resources", *checked.builder_resources);
  if (registry_credentials) request.set("registry_credentials_json", *registry_credentials);
  return request;
}

asio::awaitable<SdkResult<json::Value>> create_image_service_build(const ApiClient& client,
                                                                   const json::Value& request,
                                                                   const Emit& emit) {
  emit_event(emit, ImageBuildEvent::status("Creating Image Service build..."));
  auto builder = client.request(Method::Post, "/builds");
  builder.json_body(json::write(request));
  CVT_CO_TRY_ASSIGN(Response response, co_await send_once(client, std::move(builder)));
  // Any non-2xx status fails here, before the body is read as JSON.
  if (!is_success(response)) co_return fail(co_await refusal(response, "Image Service rejected the build"));
  CVT_CO_TRY_ASSIGN(json::Value answer, co_await read_json_body(response));
  // The acceptance line is emitted before the answer is returned, so it precedes any event the
  // caller emits afterwards.
  emit_event(emit, ImageBuildEvent::status(read_build_acceptance(answer)));
  co_return answer;
}

SdkResult<std::string> read_build_id(const json::Value& answer) {
  const json::Value* id = answer.find("build_id");
  if (!id || !id->is_string())
    return fail(SdkError::failed("Image Service build response carries no build_id"));
  return id->as_string();
}

std::string read_build_acceptance(const json::Value& answer) {
  const json::Value* id = answer.find("build_id");
  const std::string build_id = id && id->is_string() ? id->as_string() : "-";
  if (const json::Value* resources = answer.find("builder_resources"); resources && resources->is_object()) {
    const json::Value* cpus = resources->find("cpus");
    const json::Value* memory = resources->find("memory_mb");
    // Both values must be present and typed: cpus any number, memory an unsigned integer. With
    // only {"cpus":2}, the short form on the last line is used.
    if (cpus && cpus->is_number() && memory && memory->is_u64()) {
      // The number as the answer wrote it: 2 stays 2, 0.5 stays 0.5.
      std::string cpu_text = cpus->is_f64() ? fmt::format("{}", cpus->as_f64()) : json::write(*cpus);
      return fmt::format("Build {} accepted (builder: {} CPU, {} MiB)", build_id, cpu_text, memory->as_u64());
    }
  }
  return fmt::format("Build {} accepted", build_id);
}

}  // namespace corvinthal::images::service
