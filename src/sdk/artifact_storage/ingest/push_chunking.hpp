#pragma once
// The chunking stage of a push: every source planned (deletions and known
// objects without reading, the rest read and cut on the blocking pool), in
// source order, with Chunking events at most every 100 ms. The push waits
// for all of it before anything is planned or asked.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/artifact_storage/ingest/chunking.hpp"
#include "sdk/artifact_storage/ingest/ingest_records.hpp"
#include "sdk/artifact_storage/ingest/push_options.hpp"
#include "sdk/artifact_storage/ingest/push_source.hpp"
#include "sdk/core/error.hpp"

namespace corvinthal::artifact_storage::ingest {

namespace asio = boost::asio;

// Entry i belongs to source i. At most chunk_task_limit() blocking tasks
// read at once, each one source at a time; consecutive small files share a
// task, since one task per tiny file costs more to hand over than to read.
// The session gives the chunk sizes and the size below which a source is
// hashed whole.
asio::awaitable<SdkResult<std::vector<ChunkedSource>>> chunk_sources(std::vector<PushSource> sources,
                                                                     const IngestSessionWire& wire,
                                                                     const ProgressCallback& progress);

}  // namespace corvinthal::artifact_storage::ingest
