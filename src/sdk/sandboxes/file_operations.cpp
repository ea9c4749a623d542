#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "sdk/core/async/runtime.hpp"
#include "sdk/core/fs/unique_fd.hpp"
#include "sdk/sandboxes/proxy_client.hpp"

namespace corvinthal::sandboxes {

namespace {

constexpr std::string_view kFiles = "/api/v1/files";
constexpr std::size_t kUploadPiece = 4096;

// The local file behind a streamed upload body, with the progress total.
// Copies of the body share it; the progress sender goes when the last one
// does, which closes the channel.
struct UploadSource {
  UniqueFd fd;
  std::uint64_t length = 0;
  std::uint64_t read = 0;
  std::uint64_t total = 0;
  std::optional<ProgressSender> progress;
};

SdkResult<std::string> read_piece(int fd, std::size_t want) {
  std::string buf(want, '\0');
  ssize_t n;
  do {
    n = ::read(fd, buf.data(), want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(SdkError::io(IoError::from_errno(errno)));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

asio::awaitable<SdkResult<std::string>> next_piece(std::shared_ptr<UploadSource> src) {
  // Never more than the announced length: bytes past Content-Length would
  // be read by the server as the start of another request.
  const std::uint64_t remaining = src->length - src->read;
  if (remaining == 0) co_return std::string();
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kUploadPiece, remaining));
  const int fd = src->fd.get();
  CVT_CO_TRY_ASSIGN(auto piece, co_await runtime::run_blocking([fd, want] { return read_piece(fd, want); }));
  if (piece.empty())
    co_return fail(SdkError::io(IoError{"the local file ended before its announced length", {}, 0}));
  src->read += piece.size();
  if (src->progress) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    src->total = piece.size() > max - src->total ? max : src->total + piece.size();
    src->progress->send(src->total);  // a dropped receiver does not stop the upload
  }
  co_return piece;
}

struct OpenedFile {
  UniqueFd fd;
  std::uint64_t length = 0;
};

SdkResult<OpenedFile> open_for_upload(const std::string& local_path) {
  int fd;
  do {
    fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(SdkError::io(IoError::from_errno(errno)));
  OpenedFile f{UniqueFd(fd), 0};
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(SdkError::io(IoError::from_errno(errno)));
  // A directory opens fine but cannot be read: refuse it before sending.
  if (S_ISDIR(st.st_mode)) return fail(SdkError::io(IoError::from_errno(EISDIR)));
  f.length = static_cast<std::uint64_t>(st.st_size);
  return f;
}

}  // namespace

asio::awaitable<SdkResult<Traced<std::string>>> SandboxProxyClient::read_file(
    std::string path) const {
  CVT_CO_TRY_ASSIGN(auto sent,
                    co_await api_client_.call_response(
                        request(Method::Get, kFiles).query("path", path)));
  CVT_CO_TRY_ASSIGN(auto body, co_await sent.value.bytes());
  co_return Traced<std::string>{std::move(sent.trace_id), std::move(body)};
}

asio::awaitable<SdkResult<std::string>> SandboxProxyClient::write_file(std::string path,
                                                                       std::string content) const {
  co_return co_await api_client_.call_traced(
      request(Method::Put, kFiles).query("path", path).body(std::move(content)));
}

asio::awaitable<SdkResult<std::string>> SandboxProxyClient::delete_file(std::string path) const {
  co_return co_await api_client_.call_traced(
      request(Method::Delete, kFiles).query("path", path));
}

asio::awaitable<SdkResult<Traced<ListDirectoryResponse>>> SandboxProxyClient::list_directory(
    std::string path) const {
  co_return co_await api_client_.call<ListDirectoryResponse>(
      request(Method::Get, "/api/v1/files/list").query("path", path));
}

asio::awaitable<SdkResult<std::string>> SandboxProxyClient::upload(
    std::string path, std::string local_path, std::optional<ProgressSender> progress) const {
  CVT_CO_TRY_ASSIGN(auto file, co_await runtime::run_blocking([p = &local_path] { return open_for_upload(*p); }));
  auto src = std::make_shared<UploadSource>();
  src->fd = std::move(file.fd);
  src->length = file.length;
  src->progress = std::move(progress);
  BodyStream body{file.length, [src] { return next_piece(src); }};
  src.reset();  // the body holds the only reference from here on
  co_return co_await api_client_.call_traced(
      request(Method::Put, kFiles).query("path", path).stream_body(std::move(body)));
}

asio::awaitable<SdkResult<std::string>> SandboxProxyClient::upload_file(
    std::string path, std::string local_path) const {
  return upload(std::move(path), std::move(local_path), std::nullopt);
}

asio::awaitable<SdkResult<std::string>> SandboxProxyClient::upload_file_with_progress(
    std::string path, std::string local_path, ProgressSender progress) const {
  return upload(std::move(path), std::move(local_path), std::move(progress));
}

}  // namespace corvinthal::sandboxes
