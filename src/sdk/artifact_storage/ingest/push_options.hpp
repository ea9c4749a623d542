#pragma once
// What a caller hands to a push besides its sources, and the progress events
// the push reports back.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sdk/artifact_storage/ingest/chunk.hpp"

namespace corvinthal::artifact_storage::ingest {

// Ends a push with a workspace checkpoint instead of a commit.
struct WorkspaceCheckpointOptions {
  std::string workspace_id;   // 40 lowercase hex digits
  std::string checkpoint_id;  // 1 to 128 bytes
  std::optional<std::string> base_ref;
  std::optional<std::string> publish_target;
  std::optional<std::string> mount_id;
  std::optional<std::string> mounted_on;
  std::uint64_t generation = 0;  // > 0
};

// One file about to be committed, as shown to the plan callback.
struct PlannedFile {
  std::string path;
  std::optional<std::string> blob_oid;  // absent for a deletion or an empty id
  std::optional<std::uint32_t> mode;
  bool delete_ = false;
};

// Progress events. Counts and byte totals are raw content bytes.
namespace progress {
struct Chunking {
  std::uint64_t sources_done = 0;
  std::uint64_t sources_total = 0;
  std::uint64_t bytes = 0;
};
struct Chunked {
  std::uint64_t files = 0;
  std::uint64_t chunks = 0;
  std::uint64_t bytes = 0;
};
struct MissingKnown {
  std::uint64_t missing = 0;
  std::uint64_t asked = 0;
};
struct Uploaded {
  std::uint64_t chunks = 0;
  std::uint64_t bytes = 0;
};
struct Committing {
  std::uint64_t entries = 0;
};
struct CommitQueued {
  std::string job_id;
};
struct CommitPolled {
  std::string phase;  // the job's state when it reports no phase
  std::optional<std::uint64_t> generation;
};
struct Committed {
  std::string commit;
  std::string tree;
};
}  // namespace progress

using IngestProgress =
    std::variant<progress::Chunking, progress::Chunked, progress::MissingKnown, progress::Uploaded,
                 progress::Committing, progress::CommitQueued, progress::CommitPolled,
                 progress::Committed>;

// Shared with the caller and called from whichever runtime thread runs the
// push: both must be safe to call from any thread.
using ProgressCallback = std::shared_ptr<const std::function<void(const IngestProgress&)>>;
using PlanCallback = std::shared_ptr<const std::function<void(const std::vector<PlannedFile>&)>>;

struct PushOptions {
  std::string branch;
  std::string message;
  std::optional<std::string> base;
  std::optional<std::string> expect_oid;
  std::optional<std::string> workspace_snapshot;  // workspace id
  std::optional<std::string> idempotency_key;     // generated when absent
  std::optional<std::string> path_prefix;
  std::uint64_t upload_body_limit = 0;
  ProgressCallback progress;
  PlanCallback plan_callback;
  bool collect_chunk_lists = false;
  std::optional<WorkspaceCheckpointOptions> workspace_checkpoint;
};

// Hands `event` to the callback when one is set.
void report_progress(const ProgressCallback& progress, const IngestProgress& event);

// The token naming one whole-file upload: "f{index}-{hex}", the owning
// file's position in the source list and the first 8 bytes of its first
// chunk hash in lowercase hexadecimal.
std::string file_token(std::size_t index, const ChunkHash& first_chunk_hash);

}  // namespace corvinthal::artifact_storage::ingest
