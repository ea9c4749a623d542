// Native file reads: the read-plan walk, the window of part downloads, and
// the file proxy road.

#include "sdk/artifact_storage/native_reads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/artifact_storage/native_paths.hpp"
#include "sdk/artifact_storage/storage_client.hpp"
#include "sdk/core/async/on_executor.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/core/encoding/base64.hpp"
#include "sdk/core/http/url.hpp"

namespace corvinthal::artifact_storage {

namespace {

// The largest uint64, used both as the overflow bound and as the clamp for a range end that
// overflows.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// True when a + b would pass kMaxU64. It is tested before each addition of offsets or lengths, so
// no sum wraps.
bool add_overflows(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b; }

}  // namespace

// The cursor is the file offset after which the service starts the page. Every page asks for
// kReadPlanPageParts parts, and url::encode_query escapes the values.
std::string read_plan_query(std::optional<std::string_view> snapshot, std::uint64_t cursor) {
  url::QueryPairs query;
  if (snapshot) query.emplace_back("snapshot", std::string(*snapshot));
  query.emplace_back("after_offset", std::to_string(cursor));
  query.emplace_back("limit", std::to_string(kReadPlanPageParts));
  return url::encode_query(query);
}

// -- the page walk -----------------------------------------------------------------------

SdkResult<bool> ReadPlanWalk::take_page(NativeReadPlanPage page) {
  // The first page fixes the identity. Each later page must repeat the content id, the length and
  // the algorithm exactly, and a missing field counts, since the optional members compare by
  // value.
  Identity identity{std::move(page.content_id), page.logical_len, std::move(page.hash_algorithm)};
  if (!identity_)
    identity_ = std::move(identity);
  else if (*identity_ != identity)
    return fail(read_response_error("read-plan identity changed between immutable pages"));

  if (page.inline_base64) {
    // Inline bytes are accepted only as the whole answer of a first and last page: no cursor
    // advance, no next page, no parts, and no inline bytes taken before.
    if (cursor_ != 0 || page.next_offset || !page.parts.empty() || inline_content_)
      return fail(read_response_error("inline read-plan mixed inline bytes with parts or pagination"));
    auto decoded = base64::decode(*page.inline_base64);
    if (!decoded)
      return fail(read_response_error(fmt::format("invalid inline filesystem content: {}", decoded.error())));
    // The decoded bytes must match the plan's length, id and algorithm before they are kept.
    CVT_TRY(check_read_plan_entry(*decoded, identity_->logical_len, identity_->content_id,
                                  identity_->hash_algorithm));
    inline_content_ = std::move(decoded).value();
  }

  std::uint64_t page_len = 0;
  // Sums the page's logical lengths. A part whose stored or logical length is zero is refused, and
  // the sum is checked for overflow at each step.
  for (const NativeReadPart& part : page.parts) {
    if (part.stored_len == 0 || part.logical_len == 0 || add_overflows(page_len, part.logical_len))
      return fail(read_response_error("read-plan contains an empty or overflowing part"));
    page_len += part.logical_len;
  }
  if (add_overflows(cursor_, page_len)) return fail(read_response_error("read-plan logical offset overflowed"));
  const std::uint64_t page_end = cursor_ + page_len;
  // The room left is part_limit_ minus the parts already held, floored at zero by the min so the
  // subtraction cannot wrap. With a limit of 10 and 8 parts held, a page may bring at most 2.
  if (page.parts.size() > part_limit_ - std::min(part_limit_, parts_.size()))
    return fail(read_response_error(fmt::format("read-plan exceeds the {} part SDK safety limit", part_limit_)));
  std::move(page.parts.begin(), page.parts.end(), std::back_inserter(parts_));

  // A page without next_offset is the last one.
  if (!page.next_offset) return false;
  // A page that describes no bytes cannot ask for another: the walk would
  // never end.
  if (*page.next_offset != page_end || *page.next_offset <= cursor_)
    return fail(read_response_error("read-plan pagination cursor did not match its described bytes"));
  // The next page is asked for after the end of the bytes this page described.
  cursor_ = *page.next_offset;
  return true;
}

// Consumes the walk. The gathered pages become either a finished outcome or the list of parts to
// download.
SdkResult<std::variant<ReadPlanOutcome, PartDownloads>> ReadPlanWalk::finish(
    std::optional<ReadRange> range) && {
  using Step = std::variant<ReadPlanOutcome, PartDownloads>;
  // A walk that took no page has no identity, and it reports the same error as a page that named
  // no content id.
  if (!identity_) return fail(read_response_error("content ID is missing"));
  if (!identity_->content_id) return fail(read_response_error("content ID is missing"));
  if (!identity_->hash_algorithm) return fail(read_response_error("hash algorithm is missing"));
  const std::uint64_t logical_len = identity_->logical_len;
  ReadIdentity identity{std::move(*identity_->content_id), std::move(*identity_->hash_algorithm), logical_len};

  std::uint64_t start = 0;
  std::uint64_t end = logical_len;
  if (range) {
    // A range that starts at or past the end becomes a Proxy outcome that carries only the
    // identity.
    if (range->offset >= logical_len) return Step(ReadPlanOutcome{std::move(identity)});
    start = range->offset;
    // The end is clamped to the file length, and an offset + length that overflows counts as
    // reaching the end. For a 100-byte file, offset 90 with length 20 gives [90, 100).
    end = std::min(logical_len, add_overflows(range->offset, range->length) ? kMaxU64
                                                                            : range->offset + range->length);
  }

  if (inline_content_) {
    // Inline content must be the whole file. The tail is erased first, so the end index still
    // counts from the file's start; the head is erased after that.
    if (!parts_.empty() || inline_content_->size() != logical_len)
      return fail(read_response_error("inline read-plan did not exactly cover the file"));
    inline_content_->erase(static_cast<std::size_t>(end));
    inline_content_->erase(0, static_cast<std::size_t>(start));
    return Step(ReadPlanOutcome{ReadPlanOutcome::Bytes{std::move(*inline_content_)}});
  }

  PartDownloads downloads{std::move(identity), start, end, {}};
  std::uint64_t part_start = 0;
  bool all_signed = true;
  // Keeps the parts that overlap [start, end). With parts of 4, 4 and 4 bytes and the window [5,
  // 9), the parts [4, 8) and [8, 12) are kept and [0, 4) is not. Every part still counts toward
  // part_start, so coverage of the whole file can be checked.
  for (NativeReadPart& part : parts_) {
    if (add_overflows(part_start, part.logical_len))
      return fail(read_response_error("read-plan logical length overflowed"));
    const std::uint64_t part_end = part_start + part.logical_len;
    if (part_start < end && part_end > start) {
      all_signed = all_signed && part.url.has_value();
      downloads.parts.push_back(PlannedPart{part_start, std::move(part)});
    }
    part_start = part_end;
  }
  if (part_start != logical_len) return fail(read_response_error("read-plan parts do not cover the complete file"));
  // One needed part without a URL sends the whole read to the proxy.
  if (!all_signed) return Step(ReadPlanOutcome{std::move(downloads.identity)});
  return Step(std::move(downloads));
}

// -- the part downloads ------------------------------------------------------------------

namespace {

// The whole file checked against its id on the blocking pool. The work owns
// the bytes and hands them back: a read dropped meanwhile leaves it running.
asio::awaitable<SdkResult<std::string>> verified_off_workers(std::string bytes, ReadIdentity identity) {
  // The lambda owns the bytes and the identity. On success it moves the checked bytes back out as
  // the result.
  auto verify = [b = std::move(bytes), id = std::move(identity)]() mutable -> SdkResult<std::string> {
    CVT_TRY(verify_logical_content(b, id.logical_len, id.content_id, id.hash_algorithm));
    return std::move(b);
  };
  co_return co_await runtime::run_blocking(std::move(verify));
}

// What the downloads of one read share with the task that takes their
// results. Everything here is touched on the read's strand only.
struct DownloadWindow {
  using Ready = asio::experimental::channel<void(boost::system::error_code, std::size_t)>;

  // The channel holds as many wake-ups as the window has slots.
  DownloadWindow(asio::any_io_executor ex, ArtifactStorageClient c)
      : strand(ex), client(std::move(c)), ready(std::move(ex), kPartDownloadWindow) {}

  asio::any_io_executor strand;
  ArtifactStorageClient client;
  // The result of download k waits in slot k % window until it is taken.
  std::array<std::optional<SdkResult<FetchedPart>>, kPartDownloadWindow> results;
  // One cancellation signal per slot. A download is bound to its slot's signal when it is spawned.
  std::array<asio::cancellation_signal, kPartDownloadWindow> cancel;
  // True from spawn until the download stores its result. Only slots still marked running are
  // cancelled on exit.
  std::array<bool, kPartDownloadWindow> running{};
  // Wakes the taker. A full channel drops the wake-up: the taker is then
  // not waiting (it only waits on an empty channel) and looks at the slots
  // before it waits again.
  Ready ready;
};

asio::awaitable<void> download_into(std::shared_ptr<DownloadWindow> window, std::size_t slot,
                                    PlannedPart planned) {
  // A placeholder that is overwritten either by the fetch's result or by the message of the caught
  // exception.
  SdkResult<FetchedPart> result = fail(read_response_error("part download ended without a result"));
  try {
    result = co_await fetch_read_part(window->client, std::move(planned));
  } catch (const std::exception& e) {
    result = fail(read_response_error(fmt::format("part download failed: {}", e.what())));
  }
  // The slot is marked done and filled before the wake-up is sent, so the taker finds the result
  // when it looks.
  window->running[slot] = false;
  window->results[slot] = std::move(result);
  // try_send never waits. When the channel is full the wake-up is dropped.
  window->ready.try_send(boost::system::error_code(), slot);
}

// Stops every download still running when the taker leaves, however it
// leaves (done, failed, fell back, cancelled). The signals are emitted from
// a job of the strand: emitting runs the downloads' cancellation handlers
// inline, which must not happen inside a destructor that may run during
// unwinding.
struct CancelOnExit {
  std::shared_ptr<DownloadWindow> window;
  ~CancelOnExit() {
    // The job holds its own copy of the shared pointer, so the window stays alive until the
    // signals have been emitted.
    asio::post(window->strand, [w = window] {
      for (std::size_t i = 0; i < kPartDownloadWindow; ++i)
        if (w->running[i]) w->cancel[i].emit(asio::cancellation_type::terminal);
    });
  }
};

// Runs on a strand of its own: the downloads are started on it, and their
// cancellation is emitted on it.
asio::awaitable<SdkResult<ReadPlanOutcome>> download_window(ArtifactStorageClient client,
                                                            PartDownloads plan) {
  auto ex = co_await asio::this_coro::executor;
  std::string buffer;
  try {
    // Reserving the whole window up front turns a size that cannot be allocated into an error
    // here, before any download starts.
    buffer.reserve(static_cast<std::size_t>(plan.end - plan.start));
  } catch (const std::exception&) {
    co_return fail(read_response_error("filesystem read is too large to materialize"));
  }

  auto window = std::make_shared<DownloadWindow>(ex, std::move(client));
  // From here on, every exit from this coroutine cancels the downloads still running.
  CancelOnExit stop_all{window};
  const std::size_t count = plan.parts.size();
  std::size_t started = 0;
  // Parts are taken strictly in file order. Before each take, downloads are started until at most
  // kPartDownloadWindow are ahead of the taker. With 20 parts, taking part 0 starts parts 0 to 7,
  // and taking part 1 starts part 8 in slot 0.
  for (std::size_t taken = 0; taken < count; ++taken) {
    for (; started < count && started < taken + kPartDownloadWindow; ++started) {
      const std::size_t slot = started % kPartDownloadWindow;
      window->running[slot] = true;
      asio::co_spawn(ex, download_into(window, slot, std::move(plan.parts[started])),
                     asio::bind_cancellation_slot(window->cancel[slot].slot(), asio::detached));
    }
    auto& waiting = window->results[taken % kPartDownloadWindow];
    while (!waiting) co_await window->ready.async_receive(asio::use_awaitable);
    SdkResult<FetchedPart> result = std::move(*waiting);
    waiting.reset();
    // An error from any part ends the read. A part that could not be had sends the whole read to
    // the proxy with the plan's identity.
    if (!result) co_return fail(std::move(result).error());
    if (!result->bytes) co_return ReadPlanOutcome{std::move(plan.identity)};
    // The part's bytes were checked against its length, so the piece inside
    // the window is within them.
    const std::string& bytes = *result->bytes;
    const std::uint64_t part_start = result->logical_start;
    // Cuts the part to the window. For a 4-byte part starting at 8 and the window [5, 10), from =
    // 0 and to = min(10, 12) - 8 = 2, so file bytes 8 and 9 are appended.
    const std::uint64_t from = plan.start > part_start ? plan.start - part_start : 0;
    const std::uint64_t to = std::min<std::uint64_t>(plan.end, part_start + bytes.size()) - part_start;
    buffer.append(bytes, static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
  }

  // The appended pieces must add up to exactly the window's length.
  const std::uint64_t expected = plan.end - plan.start;
  if (buffer.size() != expected)
    co_return fail(read_response_error(
        fmt::format("direct filesystem read returned {} bytes, expected {}", buffer.size(), expected)));
  // Only a read of the whole file is hashed again as a whole. A ranged read relies on each part's
  // own checks.
  if (plan.start == 0 && plan.end == plan.identity.logical_len) {
    // Each part passed its own id; the whole file is hashed once more against
    // the file's id unless that is the service's recipe root.
    CVT_CO_TRY_ASSIGN(buffer, co_await verified_off_workers(std::move(buffer), std::move(plan.identity)));
  }
  co_return ReadPlanOutcome{ReadPlanOutcome::Bytes{std::move(buffer)}};
}

// The total size of a Content-Range ("bytes 0-9/12" gives 12).
std::optional<std::uint64_t> content_range_total(std::string_view value) {
  // Returns nothing when the header is not visible text or has no slash. Otherwise the total is
  // whatever parse_plus_decimal reads after the slash.
  const auto slash = value.find('/');
  if (!visible_header_text(value) || slash == std::string_view::npos) return std::nullopt;
  return parse_plus_decimal(value.substr(slash + 1));
}

}  // namespace

// -- the reads -----------------------------------------------------------------------------

asio::awaitable<SdkResult<std::string>> ArtifactStorageClient::read_file(std::string project, std::string name,
                                                                         std::string path, std::string version,
                                                                         std::optional<ReadRange> range) const {
  // A zero length is refused. The last byte, offset + length - 1, must fit in 64 bits: offset
  // 2^64-1 with length 1 passes, and with length 2 it fails.
  if (range) {
    if (range->length == 0) co_return fail(SdkError::client("filesystem read range length must be positive"));
    if (add_overflows(range->offset, range->length - 1))
      co_return fail(SdkError::client("filesystem read range overflow"));
  }
  // The version and the path are checked before any request. The credential is fetched once and
  // serves both the plan and the proxy requests.
  CVT_CO_TRY_ASSIGN(std::optional<std::string_view> snapshot, parse_native_version(version));
  CVT_CO_TRY(validate_native_path(path));
  const std::string encoded_path = encode_native_path(path);
  CVT_CO_TRY_ASSIGN(GitCredential credential, co_await repo_credential(project, name));
  CVT_CO_TRY_ASSIGN(ReadPlanOutcome outcome,
                    co_await read_via_read_plan(project, name, encoded_path, credential, snapshot, range));
  // Bytes from the plan are returned as they are. Otherwise the outcome holds the identity that
  // the proxy's answer must match.
  if (auto* bytes = std::get_if<ReadPlanOutcome::Bytes>(&outcome.value)) co_return std::move(bytes->data);
  co_return co_await read_via_proxy(project, name, encoded_path, credential, snapshot, range,
                                    std::get<ReadPlanOutcome::Proxy>(outcome.value));
}

asio::awaitable<SdkResult<ReadPlanOutcome>> ArtifactStorageClient::read_via_read_plan(
    const std::string& project, const std::string& name, const std::string& encoded_path,
    const GitCredential& credential, std::optional<std::string_view> snapshot,
    std::optional<ReadRange> range) const {
  ReadPlanWalk walk;
  // Fetches pages until take_page reports that none follows. Each page is asked for after the
  // walk's current cursor.
  for (bool more = true; more;) {
    CVT_CO_TRY_ASSIGN(Response answer,
                      co_await native_get(project, name, credential,
                                          "fs/read-plan/" + encoded_path + "?" +
                                              read_plan_query(snapshot, walk.cursor())));
    CVT_CO_TRY_ASSIGN(NativeReadPlanPage page, co_await decode_storage_json<NativeReadPlanPage>(std::move(answer)));
    CVT_CO_TRY_ASSIGN(more, walk.take_page(std::move(page)));
  }
  CVT_CO_TRY_ASSIGN(auto step, std::move(walk).finish(range));
  if (auto* outcome = std::get_if<ReadPlanOutcome>(&step)) co_return std::move(*outcome);
  // The download window runs on a fresh strand of the current executor, which DownloadWindow needs
  // because its state has no lock.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await on_executor(strand, download_window(*this, std::move(std::get<PartDownloads>(step))));
}

asio::awaitable<SdkResult<std::string>> ArtifactStorageClient::read_via_proxy(
    const std::string& project, const std::string& name, const std::string& encoded_path,
    const GitCredential& credential, std::optional<std::string_view> snapshot, std::optional<ReadRange> range,
    const ReadIdentity& identity) const {
  std::string suffix = "fs/files/" + encoded_path;
  // The snapshot id is still escaped as a path segment before it goes into the query.
  if (snapshot) suffix += "?snapshot=" + url::encode_path_segment(*snapshot);
  std::optional<std::string> byte_range;
  // HTTP byte ranges are inclusive, so the last byte is offset + length - 1, which read_file has
  // already checked against overflow.
  if (range) byte_range = fmt::format("bytes={}-{}", range->offset, range->offset + (range->length - 1));
  CVT_CO_TRY_ASSIGN(Response sent, co_await native_get(project, name, credential, suffix, std::move(byte_range)));
  CVT_CO_TRY_ASSIGN(Response answer, co_await check_storage_response(std::move(sent)));

  auto content_id = answer.header("x-corvinthal-content-id");
  // The proxy must name the same content id and hash algorithm as the read plan, or the read
  // fails.
  if (!content_id || content_id->empty() || !visible_header_text(*content_id))
    co_return fail(read_response_error("filesystem proxy omitted content identity"));
  if (*content_id != identity.content_id)
    co_return fail(read_response_error("filesystem proxy changed the read-plan content identity"));
  auto algorithm = answer.header("x-corvinthal-content-hash-algorithm");
  if (!algorithm || !visible_header_text(*algorithm))
    co_return fail(read_response_error("filesystem proxy omitted its content hash algorithm"));
  if (*algorithm != identity.hash_algorithm)
    co_return fail(read_response_error("filesystem proxy changed the read-plan hash algorithm"));

  std::optional<std::uint64_t> total;
  // A ranged answer gives its total in Content-Range; otherwise the body's declared length is
  // used. Either way it must equal the plan's logical length.
  if (auto content_range = answer.header("Content-Range"))
    total = content_range_total(*content_range);
  else
    total = declared_body_length(answer);
  if (!total) co_return fail(read_response_error("filesystem proxy omitted total size"));
  if (*total != identity.logical_len)
    co_return fail(read_response_error("filesystem proxy changed the read-plan logical length"));

  std::uint64_t expected = *total;
  // The expected body is the range clipped to the file. A total of 100 with offset 90 and length
  // 20 gives 10, and an offset at or past the end gives 0.
  if (range) expected = std::min(range->length, *total > range->offset ? *total - range->offset : 0);
  auto body = co_await read_body_bytes(std::move(answer), expected);
  if (!body) co_return fail(read_response_error("filesystem proxy body did not match the requested logical length"));
  // Only a whole-file body is hashed against the content id. A ranged body is checked only for its
  // length.
  if (!range) co_return co_await verified_off_workers(std::move(*body), identity);
  co_return std::move(*body);
}

}  // namespace corvinthal::artifact_storage
