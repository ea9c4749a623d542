#include "function_agent/agent/transfers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>

#include "sdk/core/async/runtime.hpp"
#include "sdk/core/encoding/base64.hpp"
#include "sdk/core/encoding/digest.hpp"
#include "sdk/core/http/whatwg_url.hpp"
#include "sdk/core/random_ids.hpp"

namespace corvinthal::function_agent {

namespace asio = boost::asio;

namespace {

// -1 marks a non-hex character, which makes percent_decode keep the '%' as it is.
int from_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Requires both hex digits to lie inside the text. "%41" decodes, but a trailing "%4" or "%G1"
    // is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = from_hex(text[i + 1]), lo = from_hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For example, "%2F" gives 2*16+15 = 47, a '/'; local_file_path's plain_name then rejects
        // that name.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string io_text(int err) { return IoError::from_errno(err).text; }

// Reads at most `limit` bytes of the file.
Result<std::string, std::string> read_file_upto(const std::string& path, std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(io_text(errno));
  std::string out;
  char buf[65536];
  // Stops at EOF or at the limit. For a 10-byte blob the limit is 11, so a longer file returns 11
  // bytes and fails check_blob's size test.
  while (out.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // Interrupted reads are retried; any other error closes the descriptor before it is
      // reported.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(io_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void, AgentError> write_replacing(const std::string& path, std::string_view bytes) {
  const std::filesystem::path target(path);
  // A bare file name has no parent path, so no directory is created for it.
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return fail(AgentError("create local function output directory").with_cause(io_text(ec.value())));
  }
  std::array<std::uint8_t, 8> noise;
  fill_random(noise);
  // The temporary name sits in the same directory as the target, so the later rename stays within
  // one file system. It ends in 16 hex digits drawn from 8 random bytes.
  const std::string temp = path + ".tmp-" + digest::hex_lower(noise);
  // O_EXCL makes open fail rather than reuse an existing file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  auto failed = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return fail(AgentError("write local function output").with_cause(io_text(err)));
  };
  // Not routed through `failed`, which unlinks: with O_EXCL, a failed open may mean the file
  // already exists and belongs to someone else.
  if (fd < 0) return fail(AgentError("write local function output").with_cause(io_text(errno)));
  for (std::size_t at = 0; at < bytes.size();) {
    // write may take fewer bytes than asked; the loop resumes from `at` until every byte is
    // written.
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    at += static_cast<std::size_t>(n);
  }
  // Syncs the data before the rename, so the target's name never points at unwritten content.
  if (::fsync(fd) != 0) return failed(errno);
  // After a failed close the descriptor is gone, so `failed`, which would close it again, is not
  // used.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(AgentError("write local function output").with_cause(io_text(err)));
  }
  // rename replaces any existing target in one step; on failure the temporary file is removed and
  // the target is left as it was.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(AgentError("write local function output").with_cause(io_text(err)));
  }
  return {};
}

Result<void, AgentError> check_blob(const std::string& bytes, const BlobReference& blob) {
  // The size is checked first: it catches a short or overlong download without hashing it.
  if (bytes.size() != blob.size_bytes)
    return fail(AgentError("downloaded blob size does not match durable reference"));
  if (digest::hex_lower(digest::Sha256::of(bytes)) != blob.sha256)
    return fail(AgentError("downloaded blob digest does not match durable reference"));
  return {};
}

// One past the size: enough to tell a longer blob from the right one.
std::uint64_t read_limit(const BlobReference& blob) {
  // At the maximum value, adding one would wrap to 0, so the limit stays at the size itself.
  return blob.size_bytes == std::numeric_limits<std::uint64_t>::max() ? blob.size_bytes : blob.size_bytes + 1;
}

}  // namespace

Result<std::string, AgentError> local_file_path(std::string_view text, std::string_view parse_context,
                                                std::string_view not_a_path) {
  auto url = whatwg_url::parse(text);
  if (!url.ok()) return fail(AgentError(std::string(parse_context)).with_cause(std::move(url).error()));
  // The host may be absent, empty or "localhost"; any other host is refused.
  const bool local_host = !url->host || url->host->empty() || *url->host == "localhost";
  if (url->scheme != "file" || !local_host || url->opaque_path || url->path.empty())
    return fail(AgentError(std::string(not_a_path)));
  auto plain_name = [](const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
  };
  // The parser resolves dot segments ("%2E%2E" among them) away, reads a
  // backslash as a separator and drops tabs, line breaks and trailing
  // blanks: the path it opens must be, name for name, the one the text
  // spells out between its slashes.
  std::string_view raw = text.substr(std::min(text.size(), std::string_view("file://").size()));
  raw = raw.substr(std::min(raw.size(), raw.find('/')));
  // The query and fragment are cut, since they are not part of the path.
  raw = raw.substr(0, raw.find_first_of("?#"));
  std::string path;
  // Starts just after the leading slash of raw.
  std::size_t at = 1;
  for (const std::string& segment : url->path) {
    // The parser produced more segments than the text has.
    if (at > raw.size()) return fail(AgentError(std::string(not_a_path)));
    const std::size_t end = std::min(raw.find('/', at), raw.size());
    std::string name = percent_decode(segment);
    if (!plain_name(name) || name != percent_decode(raw.substr(at, end - at)))
      return fail(AgentError(std::string(not_a_path)));
    at = end + 1;
    path += '/';
    path += name;
  }
  // Text left after the last parsed segment means the parser dropped part of the path.
  if (at <= raw.size()) return fail(AgentError(std::string(not_a_path)));
  return path;
}

asio::awaitable<Result<void, AgentError>> write_local_output(std::string path,
                                                             std::shared_ptr<const std::string> bytes) {
  try {
    // The job holds what it reads: a task aborted while it runs may be gone
    // before the job ends. Named before it is awaited (g++ 12 destroys an
    // owning closure in a co_await operand twice).
    auto job = [target = std::make_shared<const std::string>(std::move(path)), bytes = std::move(bytes)] {
      return std::optional<Result<void, AgentError>>(write_replacing(*target, *bytes));
    };
    auto writing = runtime::run_blocking(std::move(job));
    auto written = co_await std::move(writing);
    co_return std::move(*written);
  } catch (const boost::system::system_error& e) {
    // Cancellation is rethrown so the aborted task ends; any other failure in the blocking job
    // becomes an ordinary error.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return fail(AgentError("write local function output").with_cause("background task failed"));
  } catch (const std::exception&) {
    co_return fail(AgentError("write local function output").with_cause("background task failed"));
  }
}

namespace agent {

asio::awaitable<Result<std::string, AgentError>> download_function_input(const AgentHttpClient& client,
                                                                        const BlobReference& blob,
                                                                        const AgentReadPlan& plan) {
  // Only GET plans are followed; the method's name goes into the error.
  if (plan.method != "GET")
    co_return fail(AgentError("Function Service returned unsupported blob read method " + plan.method));
  const std::uint64_t limit = read_limit(blob);
  std::string bytes;
  if (plan.url.starts_with("file://")) {
    auto path = local_file_path(plan.url, "parse local function input URL", "local function input URL is not a file path");
    if (!path.ok()) co_return fail(std::move(path).error());
    // Starts as a failure, so an exception swallowed below still yields an error.
    Result<std::string, std::string> read = fail(std::string("background task failed"));
    try {
      // The job holds its path, as the output's write does.
      auto job = [source = std::make_shared<const std::string>(std::move(path).value()), limit] {
        return std::optional(read_file_upto(*source, limit));
      };
      auto reading = runtime::run_blocking(std::move(job));
      auto done = co_await std::move(reading);
      read = std::move(*done);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
    if (!read.ok()) co_return fail(AgentError("read local function input").with_cause(std::move(read).error()));
    bytes = std::move(read).value();
  } else {
    RequestBuilder builder(Method::Get, plan.url, std::nullopt);
    for (const auto& [name, value] : plan.headers) builder.header(name, value);
    auto request = builder.build();
    if (!request.ok())
      co_return fail(AgentError("download function input").with_cause(request.error().full_text()));
    auto sent = co_await client.send(std::move(request).value());
    if (!sent.ok()) co_return fail(AgentError("download function input").with_cause(sent.error().full_text()));
    Response response = std::move(sent).value();
    // Any status outside 200–299 is refused before the body is read.
    if (response.status() < 200 || response.status() > 299)
      co_return fail(AgentError("object store rejected function input download with " + status_text(response.status())));
    for (;;) {
      auto chunk = co_await response.next_chunk();
      if (!chunk.ok())
        co_return fail(AgentError("read function input response").with_cause(chunk.error().full_text()));
      // An empty chunk marks the end of the body.
      if (!*chunk) break;
      bytes += **chunk;
      // With a 100-byte blob the loop stops at 101 bytes or more, which check_blob then rejects on
      // size.
      if (bytes.size() >= limit) break;  // already too long: the rest is not wanted
    }
  }
  if (auto checked = check_blob(bytes, blob); !checked.ok()) co_return fail(std::move(checked).error());
  co_return bytes;
}

asio::awaitable<void> fetch_function_call_result(AgentFunctionCallResult result, AgentHttpClient client,
                                                 RuntimeMessageChannel::Sender messages) {
  // The ids are kept whatever the outcome; the empty string is only a starting value.
  FunctionCallResultFetched fetched{result.attempt_id, result.watcher_id, std::string()};
  auto* success = std::get_if<CallResultSuccess>(&result.payload);
  // Failures and inline successes are forwarded untouched.
  if (!success || !success->blob) {
    fetched.outcome = std::move(result);
  } else {
    // The read plan is taken out, so the forwarded result no longer carries it.
    std::optional<AgentReadPlan> plan = std::exchange(success->read, std::nullopt);
    Result<std::string, AgentError> bytes = fail(AgentError("blob function-call result has no read capability"));
    // Without a plan, `bytes` keeps the preset error.
    if (plan) bytes = co_await download_function_input(client, *success->blob, *plan);
    if (bytes.ok()) {
      success->output_base64 = base64::encode(*bytes);
      fetched.outcome = std::move(result);
    } else {
      // On failure the outcome becomes error text in place of the result.
      fetched.outcome = "download function-call result: " + bytes.error().full_text();
    }
  }
  RuntimeMessage message(std::move(fetched));
  // send's result is dropped: a closed queue means no one is left to tell.
  co_await messages.send(std::move(message));  // a closed queue: the agent has gone
}

}  // namespace agent

}  // namespace corvinthal::function_agent
