#pragma once
// Reading one file of a native file system. The service describes the file
// as a read plan, page by page: the whole file inline, or stored parts, each
// a byte range of a blob behind a signed URL. The client downloads the parts
// itself (a few at once), decompresses them, checks every byte against the
// plan's content ids, and falls back to the service's file proxy when a part
// cannot be had directly. The read methods live on ArtifactStorageClient
// (storage_client.hpp); the plan walk and the part download are here so that
// they can be driven alone.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/artifact_storage/native_records.hpp"
#include "sdk/core/error.hpp"

namespace corvinthal::artifact_storage {

class ArtifactStorageClient;

// `length` bytes from `offset`. A read without one reads the whole file.
struct ReadRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Parts per page asked of the service, and the most a plan may hold: past
// that a plan is more likely hostile than a file.
inline constexpr std::uint32_t kReadPlanPageParts = 4096;
inline constexpr std::size_t kReadPlanPartLimit = 1'000'000;
// Part downloads in flight or waiting to be taken, per read.
inline constexpr std::size_t kPartDownloadWindow = 8;

// What a read must match whatever road delivers it.
struct ReadIdentity {
  std::string content_id;
  std::string hash_algorithm;
  std::uint64_t logical_len = 0;
};

struct ReadPlanOutcome {
  // The file, or the requested range of it, fully checked.
  struct Bytes {
    std::string data;
  };
  // To be read through the file proxy, whose answer must carry this
  // identity.
  using Proxy = ReadIdentity;

  std::variant<Bytes, Proxy> value;
};

// A part chosen for a read, with the file offset of its first byte.
struct PlannedPart {
  std::uint64_t logical_start = 0;
  NativeReadPart part;
};

// The parts a read must download: the window [start, end) of the file and
// every part that overlaps it, in file order, each with a URL.
struct PartDownloads {
  ReadIdentity identity;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::vector<PlannedPart> parts;
};

// The read-plan query of the page at `cursor`: "snapshot" (when reading a
// snapshot), "after_offset", "limit".
std::string read_plan_query(std::optional<std::string_view> snapshot, std::uint64_t cursor);

// The page walk of a read plan, without I/O: pages go in as they arrive and
// are held to the first page's identity, to a gapless cursor, and to the
// part limit (`part_limit` is a parameter so that the limit's edge can be
// tried without a million parts).
class ReadPlanWalk {
 public:
  explicit ReadPlanWalk(std::size_t part_limit = kReadPlanPartLimit) : part_limit_(part_limit) {}

  // The "after_offset" of the next page.
  std::uint64_t cursor() const noexcept { return cursor_; }
  // True when another page follows at cursor().
  SdkResult<bool> take_page(NativeReadPlanPage page);
  // After the last page: the outcome when no part needs downloading (inline
  // bytes, a range past the end, a needed part without URL), else the parts
  // to download.
  SdkResult<std::variant<ReadPlanOutcome, PartDownloads>> finish(std::optional<ReadRange> range) &&;

 private:
  struct Identity {
    std::optional<std::string> content_id;
    std::uint64_t logical_len = 0;
    std::optional<std::string> hash_algorithm;
    bool operator==(const Identity&) const = default;
  };

  std::size_t part_limit_;
  std::uint64_t cursor_ = 0;
  std::optional<Identity> identity_;
  std::vector<NativeReadPart> parts_;
  std::optional<std::string> inline_content_;
};

// One part's file bytes, or nothing when the part could not be downloaded
// (the read then takes the proxy road).
struct FetchedPart {
  std::uint64_t logical_start = 0;
  std::optional<std::string> bytes;
};

// Downloads one part from its signed URL (a ranged GET, three attempts),
// checks its stored checksum, decompresses it and checks its content id.
// Unavailable covers what the object store may get wrong in passing
// (transport, statuses, lengths); an error is what the service handed out
// wrongly (URL, range, bytes that fail a check) and ends the read.
boost::asio::awaitable<SdkResult<FetchedPart>> fetch_read_part(const ArtifactStorageClient& client,
                                                               PlannedPart planned);

// The zstd frames of `stored`, which must expand to exactly `expected_len`
// bytes; decoding stops one byte past that, whatever the frames claim.
// Blocking: run it on the blocking pool.
SdkResult<std::string> decode_filesystem_content(std::string stored, std::uint64_t expected_len);

}  // namespace corvinthal::artifact_storage
