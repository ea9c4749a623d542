/*
 * Runs an image build through the service. run_image_service_build checks the options, gathers
 * registry credentials, opens a client on the image service URL and sends a creation request of
 * kind "import" or "dockerfile". For a Dockerfile build, the creation answer must carry a build id
 * and a context_upload capability. upload_build_context then writes the context tar into a
 * temporary file, checks the capability, streams the file to its URL through a separate client,
 * and seals the build with the archive's SHA-256. Both kinds end in wait_for_image_service_build.
 */
#include "sdk/images/service/submission.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "sdk/core/async/runtime.hpp"
#include "sdk/core/fs/temp_file.hpp"
#include "sdk/core/fs/unique_fd.hpp"
#include "sdk/core/http/url.hpp"
#include "sdk/core/http/whatwg_url.hpp"
#include "sdk/core/json/json.hpp"
#include "sdk/core/json/writer.hpp"
#include "sdk/images/context_tar.hpp"
#include "sdk/images/image_errors.hpp"
#include "sdk/images/registry_credentials.hpp"
#include "sdk/images/service/build_request.hpp"
#include "sdk/images/service/references.hpp"
#include "sdk/images/service/service_http.hpp"
#include "sdk/images/service/wait.hpp"

namespace corvinthal::images::service {

namespace {

// Bytes asked of each pread: a 10000-byte archive goes out as pieces of 4096, 4096 and 1808.
constexpr std::size_t kUploadPiece = 4096;

// The archive as an upload body: read at explicit offsets through a
// duplicate of the descriptor that wrote it, never reopened by name.
struct ArchiveSource {
  // A descriptor of its own, so closing it when the last holder of the source goes does not close
  // the TempFile's descriptor.
  UniqueFd fd;
  // The size announced to the body stream; reads stop once sent reaches it.
  std::uint64_t length = 0;
  // Offset of the next piece; it grows only by what a read actually returned.
  std::uint64_t sent = 0;
};

// g++ 12 false positive: -Wmaybe-uninitialized on the moved-from string of the returned temporary, once inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::optional<SdkResult<std::string>> read_at(int fd, std::uint64_t offset, std::size_t want) {
  // The buffer is sized to the request, then cut to the count read, so a short read gives a
  // shorter piece and end of file gives an empty one.
  std::string buf(want, '\0');
  ssize_t n;
  // An interrupted pread is retried; any other errno becomes an IO error.
  do {
    n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SdkResult<std::string>(fail(SdkError::io(IoError::from_errno(errno))));
  buf.resize(static_cast<std::size_t>(n));
  return SdkResult<std::string>(std::move(buf));
}
#pragma GCC diagnostic pop

// Called by the body stream for each piece. It returns an empty string once length bytes are sent,
// otherwise up to kUploadPiece bytes read on the blocking pool at offset sent.
asio::awaitable<SdkResult<std::string>> next_archive_piece(std::shared_ptr<ArchiveSource> src) {
  const std::uint64_t remaining = src->length - src->sent;
  if (remaining == 0) co_return std::string();
  // With 1808 bytes left, want is 1808, not 4096.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kUploadPiece, remaining));
  // Taken before the await, so the read uses this call's position.
  const std::uint64_t offset = src->sent;
  // The read holds the archive's descriptor itself: were this task dropped
  // while the pool reads, a number alone could name another file by then.
  // Named first: g++ 12 destroys an owning closure made inside co_await twice.
  auto read_piece = [src, offset, want] { return read_at(src->fd.get(), offset, want); };
  auto read = co_await runtime::run_blocking(std::move(read_piece));
  CVT_CO_TRY_ASSIGN(std::string piece, std::move(*read));
  // A file shorter than the announced size stops the upload with an IO error.
  if (piece.empty())
    co_return fail(SdkError::io(IoError{"the build context archive ended before its announced length", {}, 0}));
  // Advanced only after a successful read, so a failed read leaves the offset where it was.
  src->sent += piece.size();
  co_return piece;
}

// F_DUPFD_CLOEXEC returns the lowest free descriptor with close-on-exec set, so a process started
// meanwhile does not inherit the archive. An interrupted call is retried.
SdkResult<UniqueFd> duplicate(int fd) {
  int copy;
  do {
    copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  } while (copy < 0 && errno == EINTR);
  if (copy < 0) return fail(io_failure(IoError::from_errno(errno)));
  return UniqueFd(copy);
}

// Where and how the archive is sent, as read from the creation answer's capability.
struct Capability {
  std::string url;
  RequestMethod method;
};

// Checked in this order: the size cap, the URL, the method.
SdkResult<Capability> read_capability(const json::Value& capability, std::uint64_t size) {
  // The cap applies only when max_bytes is an unsigned integer. A size equal to the cap passes:
  // with a cap of 1000, 1000 bytes go and 1001 are refused before any upload.
  if (const json::Value* cap = capability.find("max_bytes"); cap && cap->is_u64() && size > cap->as_u64())
    return fail(SdkError::failed(
        fmt::format("build context is {} bytes, above the Image Service cap of {}", size, cap->as_u64())));
  const json::Value* url = capability.find("url");
  if (!url || !url->is_string()) return fail(SdkError::failed("context upload capability carries no url"));
  // The archive must not go to a file, a local socket or any other scheme
  // the HTTP client might know.
  auto parsed = whatwg_url::parse(url->as_string());
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
    return fail(SdkError::failed("context upload capability url must be an http or https URL"));
  const json::Value* method = capability.find("method");
  // A missing or non-string method means PUT; a string that does not parse fails.
  auto parsed_method = parse_request_method(method && method->is_string() ? method->as_string() : "PUT");
  if (!parsed_method) return fail(SdkError::failed("context upload capability method is invalid"));
  // The URL is kept as the service wrote it; the parse above only checked its scheme.
  return Capability{url->as_string(), *parsed_method};
}

asio::awaitable<SdkResult<void>> upload_archive(const Capability& capability, const TempFile& archive,
                                                std::uint64_t size) {
  // A client of its own, without the platform's default headers: the
  // bearer token never goes to the upload target.
  auto uploader = ApiClient::create(ClientConfig(capability.url));
  if (!uploader) co_return fail(std::move(uploader).error());
  CVT_CO_TRY_ASSIGN(UniqueFd fd, duplicate(archive.fd()));
  auto src = std::make_shared<ArchiveSource>();
  src->fd = std::move(fd);
  src->length = size;
  // The stream announces size up front, and each of its calls shares ownership of the source.
  BodyStream body{size, [src] { return next_archive_piece(src); }};
  // From here the stream's closure, and any read in progress, are the only owners of the source
  // and its descriptor.
  src.reset();
  // Method::Put is only the starting value; the capability's method replaces it on the next step.
  RequestBuilder builder = uploader->request(Method::Put, "");
  builder.method(capability.method).stream_body(std::move(body));
  auto request = std::move(builder).build();
  if (!request) co_return fail(std::move(request).error());
  auto sent = co_await uploader->execute(std::move(request).value());
  // Only transport errors land here; a non-2xx answer is read and quoted by refusal.
  if (!sent) co_return fail(transport_failure(sent.error()));
  if (!is_success(*sent)) co_return fail(co_await refusal(*sent, "context upload failed"));
  co_return SdkResult<void>();
}

}  // namespace

asio::awaitable<SdkResult<void>> upload_build_context(const ApiClient& client, const std::string& build_id,
                                                      const json::Value& capability,
                                                      const ImageServiceBuild& build,
                                                      const std::optional<std::string>& injected_dockerfile,
                                                      const Emit& emit) {
  emit_event(emit, ImageBuildEvent::status("Creating build context archive..."));
  // The archive lives in a temporary file named with this prefix and suffix.
  auto created = TempFile::create("corvinthal-image-context-", ".tar");
  if (!created) co_return fail(io_failure(std::move(created).error()));
  // Held for the whole call, so the file outlives both the upload and the seal.
  const TempFile archive = std::move(created).value();
  CVT_CO_TRY_ASSIGN(ContextTarDigest digest,
                    write_context_tar(build.input.context_dir.string(), injected_dockerfile,
                                      build.in_memory_files, archive.fd(), emit));
  // The size is known only once the tar is written, so the cap is checked here, before any byte is
  // sent.
  CVT_CO_TRY_ASSIGN(Capability target, read_capability(capability, digest.size));

  emit_event(emit, ImageBuildEvent::status(fmt::format("Uploading build context ({} bytes)...", digest.size)));
  CVT_CO_TRY(co_await upload_archive(target, archive, digest.size));

  emit_event(emit, ImageBuildEvent::status("Sealing build context..."));
  // The build id must encode as one path segment, or sealing fails without a request.
  auto segment = url::path_segment(build_id);
  if (!segment) co_return fail(std::move(segment).error());
  auto seal = client.request(Method::Post, fmt::format("/builds/{}/context/seal", *segment));
  // The seal carries the SHA-256 computed while the tar was written, for the bytes just uploaded.
  seal.json_body(json::write(json::Value::object({{"digest", digest.sha256}})));
  // Sent once through the platform client, unlike the upload, which used a client of its own.
  CVT_CO_TRY_ASSIGN(Response sealed, co_await send_once(client, std::move(seal)));
  if (!is_success(sealed)) co_return fail(co_await refusal(sealed, "context seal failed"));
  co_return SdkResult<void>();
}

asio::awaitable<SdkResult<json::Value>> run_image_service_build(ImageServiceBuild build, Emit emit,
                                                                ImageServiceTimings timings) {
  // The options are checked before any network call, so bad options fail without touching the
  // service.
  CVT_CO_TRY_ASSIGN(CheckedBuildOptions checked, check_build_options(build.options, emit));
  CVT_CO_TRY_ASSIGN(std::optional<std::string> credentials, co_await collect_registry_credentials());
  // Only the fact of forwarding is reported, never the credentials.
  if (credentials) emit_event(emit, ImageBuildEvent::status("Forwarding local registry credentials to the build"));

  CVT_CO_TRY_ASSIGN(ImageBuildClientSettings settings, build.options.client_config());
  // This client carries the token and scope headers of the settings, pointed at the image service
  // base URL.
  auto created = ApiClient::create(ClientConfig::create(image_service_base_url(settings.api_url), settings.token,
                                                        settings.use_scope_headers, settings.organization_id,
                                                        settings.project_id, settings.user_agent));
  if (!created) co_return fail(std::move(created).error());
  const ApiClient client = std::move(created).value();
  const std::string& name = build.input.registered_name;

  // The request starts as an import; the Dockerfile road overwrites kind.
  json::Value request = json::Value::object({{"kind", "import"}, {"name", name}});
  std::optional<std::string> injected;
  // The import road sends only image_ref: no parents, no build args, no context.
  if (build.input.import_image_reference) {
    request.set("image_ref", *build.input.import_image_reference);
  } else {
    // Parents are resolved before creation, so a failed lookup stops the build before the service
    // knows of it.
    CVT_CO_TRY_ASSIGN(auto parents, co_await resolve_dockerfile_parents(client, build.input, emit));
    DockerfileLocation location = locate_dockerfile_in_context(build.input, build.dockerfile_path);
    // Kept for archiving after creation, when the context is written.
    injected = std::move(location.injected_content);
    json::Value args = json::Value::object();
    for (const auto& [arg, value] : build.build_args) args.set(arg, value);
    request.set("kind", "dockerfile");
    request.set("dockerfile_path", std::move(location.path_in_context));
    request.set("parents", json::to_value(parents));
    request.set("build_args", std::move(args));
  }
  request = finish_image_service_build_request(std::move(request), build.options.is_public, checked, credentials);
  CVT_CO_TRY_ASSIGN(json::Value answer, co_await create_image_service_build(client, request, emit));

  // Only the Dockerfile road uploads a context; the import road goes straight to the wait.
  if (!build.input.import_image_reference) {
    CVT_CO_TRY_ASSIGN(std::string build_id, read_build_id(answer));
    const json::Value* capability = answer.find("context_upload");
    // Without a capability, the build already created stays with the service while this call
    // fails.
    if (!capability)
      co_return fail(SdkError::failed("Image Service build creation returned no context upload capability"));
    CVT_CO_TRY(co_await upload_build_context(client, build_id, *capability, build, injected, emit));
  }
  // The creation answer moves into the wait, which reads the build id from it again.
  co_return co_await wait_for_image_service_build(client, std::move(settings), std::move(answer), name,
                                                  std::move(emit), timings);
}

}  // namespace corvinthal::images::service
