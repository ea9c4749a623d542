// The PUTs of a native publication's parts to the signed URLs of their
// targets. They leave the storage road: the signed URL is the credential,
// so no Authorization and no trace context go with them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "sdk/artifact_storage/storage_client.hpp"
#include "sdk/artifact_storage/upload_leases.hpp"
#include "sdk/core/async/bounded_channel.hpp"
#include "sdk/core/async/bounded_tasks.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/core/fs/unique_fd.hpp"

namespace corvinthal::artifact_storage {

namespace {

constexpr std::size_t kUploadsInFlight = 8;
// Each read of a file part; an upload holds two at a time.
constexpr std::uint64_t kFileReadSize = std::uint64_t{1} << 20;

struct FilePartReader {
  UniqueFd fd;
  std::uint64_t offset = 0;
  std::uint64_t left = 0;
};

SdkResult<std::shared_ptr<FilePartReader>> open_file_part(const NativeFilePart& part) {
  const std::string& path = *part.path;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(SdkError::io(IoError::from_errno(errno, fmt::format("opening native publication source {}", path))));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0)
    return fail(SdkError::io(IoError::from_errno(errno, fmt::format("reading native publication source metadata {}", path))));
  // Same size or not, other bytes would be refused by the checksum; another
  // size says so before anything is sent.
  if (static_cast<std::uint64_t>(st.st_size) != part.file_size)
    return fail(SdkError::io(IoError{fmt::format("native publication source {} changed size since it was read ({} bytes, now {})",
                                                 path, part.file_size, static_cast<std::uint64_t>(st.st_size)),
                                     {}, 0}));
  auto reader = std::make_shared<FilePartReader>();
  reader->fd = std::move(fd);
  reader->offset = part.offset;
  reader->left = part.length;
  return reader;
}

// The next read of at most 1 MiB; empty at the end of the part. A file that
// ends early fails the transfer, which is then tried again.
SdkResult<std::string> read_file_part(FilePartReader& r) {
  if (r.left == 0) return std::string();
  std::string chunk(static_cast<std::size_t>(std::min(r.left, kFileReadSize)), '\0');
  for (;;) {
    const ssize_t n = ::pread(r.fd.get(), chunk.data(), chunk.size(), static_cast<off_t>(r.offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(SdkError::io(IoError::from_errno(errno, "reading native publication source")));
    if (n == 0) return fail(SdkError::client("native publication source ended before its part"));
    chunk.resize(static_cast<std::size_t>(n));
    r.offset += static_cast<std::uint64_t>(n);
    r.left -= static_cast<std::uint64_t>(n);
    return chunk;
  }
}

// A file part as the body of one attempt, read one step ahead: while curl
// sends one read, the next is made on the blocking pool, so a transfer does
// not wait for the disk at every MiB. Two reads of a part are held at most:
// the one being sent and the one after it.
class FilePartStream {
 public:
  explicit FilePartStream(std::shared_ptr<FilePartReader> reader)
      : reader_(std::move(reader)), reads_(Reads::make(1)) {}

  // Only one read is in flight, and the next starts once it has been
  // taken, so the sender always finds room.
  static void read_ahead(const std::shared_ptr<FilePartStream>& stream) {
    stream->reading_ = true;
    asio::post(runtime::Runtime::get().blocking_pool(), [stream] {
      SdkResult<std::string> chunk = read_file_part(*stream->reader_);
      stream->reads_.first.try_send(chunk);
    });
  }

  // The next read; empty once the part has been read whole.
  static asio::awaitable<SdkResult<std::string>> next(std::shared_ptr<FilePartStream> stream) {
    if (!stream->reading_) co_return std::string();
    std::optional<SdkResult<std::string>> chunk = co_await stream->reads_.second.receive();
    stream->reading_ = false;
    if (!chunk) co_return fail(SdkError::client("a read of a native publication source was lost"));
    if (*chunk && stream->reader_->left > 0) read_ahead(stream);
    co_return std::move(*chunk);
  }

 private:
  using Reads = BoundedChannel<SdkResult<std::string>>;
  std::shared_ptr<FilePartReader> reader_;  // used by one read at a time
  std::pair<Reads::Sender, Reads::Receiver> reads_;
  bool reading_ = false;  // touched by the consumer only
};

// The body of one attempt: the shared slice itself, or a fresh stream of
// the file part.
asio::awaitable<SdkResult<void>> attach_body(RequestBuilder& builder, const DirectPartUpload& upload) {
  if (const auto* bytes = std::get_if<SharedBytes>(&upload.source)) {
    builder.shared_body(*bytes);
    co_return SdkResult<void>();
  }
  const NativeFilePart part = std::get<NativeFilePart>(upload.source);
  // The opening owns its copy of the part (the path is shared): an upload
  // dropped meanwhile leaves it running.
  auto open = [part] { return open_file_part(part); };
  CVT_CO_TRY_ASSIGN(std::shared_ptr<FilePartReader> reader, co_await runtime::run_blocking(std::move(open)));
  auto stream = std::make_shared<FilePartStream>(std::move(reader));
  if (part.length > 0) FilePartStream::read_ahead(stream);
  builder.stream_body(BodyStream{part.length, [stream] { return FilePartStream::next(stream); }});
  co_return SdkResult<void>();
}

asio::awaitable<SdkResult<Response>> put_part(ArtifactStorageClient client, DirectPartUpload upload) {
  RequestBuilder builder = client.http_client().request(Method::Put, upload.url);
  builder.header("x-amz-checksum-sha256", upload.checksum_sha256);
  CVT_CO_TRY(co_await attach_body(builder, upload));
  co_return co_await client.send_upload(std::move(builder));
}

}  // namespace

asio::awaitable<SdkResult<void>> ArtifactStorageClient::upload_direct_part(DirectPartUpload upload) const {
  const StorageAttempt attempt = [client = *this, upload] { return put_part(client, upload); };
  auto answer = co_await retry_storage_attempts(attempt);
  if (!answer) co_return fail(std::move(answer).error());
  const std::uint16_t status = answer->status();
  if (status >= 200 && status <= 299) co_return SdkResult<void>();
  co_return fail(SdkError::status(status, co_await read_error_body(*answer)));
}

asio::awaitable<SdkResult<void>> ArtifactStorageClient::upload_direct_parts(std::vector<DirectPartUpload> uploads) const {
  std::vector<AsyncJob<SdkResult<void>>> jobs;
  jobs.reserve(uploads.size());
  for (DirectPartUpload& u : uploads)
    jobs.push_back([this, u = std::move(u)]() { return upload_direct_part(u); });
  for (SdkResult<void>& outcome : co_await run_bounded(std::move(jobs), kUploadsInFlight))
    if (!outcome) co_return outcome;
  co_return SdkResult<void>();
}

}  // namespace corvinthal::artifact_storage
