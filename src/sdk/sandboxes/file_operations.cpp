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
// The file is read a block at a time and handed out a piece at a time: one
// blocking-pool hop per piece made an upload several times slower than
// sending the same bytes from memory.
constexpr std::size_t kUploadBlock = std::size_t{1} << 20;

// The open file, shared with the block read in flight on the blocking pool:
// a body dropped meanwhile (a cancelled upload) must not close the
// descriptor under that read, nor let its number be reused by another open.
struct UploadFile {
  UniqueFd fd;
};

// The local file behind a streamed upload body, with the progress total.
// Copies of the body share it; the progress sender goes when the last one
// does, which closes the channel.
struct UploadSource {
  std::shared_ptr<const UploadFile> file;
  std::uint64_t length = 0;
  std::uint64_t read = 0;  // handed to the body so far
  std::uint64_t total = 0;
  // The block read ahead, and how much of it has been handed out.
  std::string block;
  std::size_t taken = 0;
  std::optional<ProgressSender> progress;
};

// Fills `buf` (its size is what is wanted) from the file's position; shorter
// only at the end of the file.
SdkResult<std::string> read_block(int fd, std::string buf) {
  std::size_t have = 0;
  while (have < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(SdkError::io(IoError::from_errno(errno)));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  buf.resize(have);
  return buf;
}

// Hands out the next piece of the block read ahead (which holds one).
std::string take_piece(UploadSource& src) {
  const std::size_t n = std::min(kUploadPiece, src.block.size() - src.taken);
  std::string piece = src.block.substr(src.taken, n);
  src.taken += n;
  src.read += n;
  if (src.progress) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    src.total = n > max - src.total ? max : src.total + n;
    src.progress->send(src.total);  // a dropped receiver does not stop the upload
  }
  return piece;
}

asio::awaitable<SdkResult<std::string>> next_piece(std::shared_ptr<UploadSource> src) {
  // Never more than the announced length: bytes past Content-Length would
  // be read by the server as the start of another request.
  const std::uint64_t remaining = src->length - src->read;
  if (remaining == 0) co_return std::string();
  if (src->taken == src->block.size()) {
    // The spent block's room goes along to be filled again; the read owns
    // it and the file while it runs, so it touches nothing of this frame.
    std::string room = std::move(src->block);
    room.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kUploadBlock, remaining)));
    auto read = [file = src->file, room = std::move(room)]() mutable {
      return read_block(file->fd.get(), std::move(room));
    };
    auto reading = runtime::run_blocking(std::move(read));
    CVT_CO_TRY_ASSIGN(auto block, co_await std::move(reading));
    src->block = std::move(block);
    src->taken = 0;
    if (src->block.empty())
      co_return fail(SdkError::io(IoError{"the local file ended before its announced length", {}, 0}));
  }
  co_return take_piece(*src);
}

// The next piece when the block read ahead still holds it.
std::optional<std::string> ready_piece(UploadSource& src) {
  if (src.taken == src.block.size()) return std::nullopt;
  return take_piece(src);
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
  // The open owns its copy of the path: it may outlive a cancelled caller.
  auto open = [p = local_path] { return open_for_upload(p); };
  auto opening = runtime::run_blocking(std::move(open));
  CVT_CO_TRY_ASSIGN(auto file, co_await std::move(opening));
  auto src = std::make_shared<UploadSource>();
  src->file = std::make_shared<const UploadFile>(UploadFile{std::move(file.fd)});
  src->length = file.length;
  src->progress = std::move(progress);
  BodyStream body{file.length, [src] { return next_piece(src); }, [src] { return ready_piece(*src); }};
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
