#pragma once
// An open ingest session and its single requests: opening it, asking which
// chunks the service lacks, sending one chunk body, asking for a staging
// slot. Every request runs under the ingest retry rule and is built afresh
// for each attempt (new trace id, same credential).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/artifact_storage/credentials.hpp"
#include "sdk/artifact_storage/ingest/chunk.hpp"
#include "sdk/artifact_storage/ingest/ingest_records.hpp"
#include "sdk/artifact_storage/ingest/ingest_retry.hpp"
#include "sdk/artifact_storage/storage_client.hpp"

namespace corvinthal::artifact_storage::ingest {

// Where a chunk body sits in one file uploaded whole under its token.
struct FilePosition {
  std::string token;        // "f{index}-{16 hex digits}"
  std::uint64_t total = 0;  // the file's size
  std::uint64_t offset = 0; // of the body's first byte in the file
};

// What every upload of a push needs to address its session. A value: cheap
// to copy (the client's state is shared), and copied into each upload that
// runs on its own.
struct IngestSession {
  ArtifactStorageClient client;
  std::string project;
  std::string repo;
  GitCredential credential;
  std::string session_id;
  IngestRetryWaits waits;

  // "ingest/sessions/{id}/{tail}", the id as one path segment ("", "." and
  // ".." refused).
  SdkResult<std::string> session_suffix(std::string_view tail) const;
  // A request on the repository with the session's credential.
  SdkResult<PreparedRequest> request(Method method, std::string_view suffix) const;

  // PUT of one chunk body ("chunks", with "?file=&file_total=&file_offset="
  // for a file position), retried; the body is shared by every attempt.
  asio::awaitable<SdkResult<void>> upload_chunk(std::string body, std::optional<FilePosition> position) const;
  // One attempt of it.
  asio::awaitable<SdkResult<void>> send_chunk(const std::string& suffix,
                                              std::shared_ptr<const std::string> body) const;
  // POST "staging": a slot for one staged pack. 404 and 405 come back as
  // their status errors: the caller reads them as "no staging here".
  asio::awaitable<SdkResult<IngestStagingWire>> open_staging() const;
  // One batch of the missing-chunk query: the hashes the service lacks.
  asio::awaitable<SdkResult<std::vector<ChunkHash>>> query_missing(std::span<const ChunkHash> hashes) const;
  // Every hash asked in runs of `max_per_query` (one at a time), the
  // answers gathered into one set.
  asio::awaitable<SdkResult<ChunkHashSet>> find_missing(std::span<const ChunkHash> hashes,
                                                        std::uint64_t max_per_query) const;
};

// POST "ingest/sessions" with no body, retried.
asio::awaitable<SdkResult<IngestSessionWire>> open_ingest_session(const ArtifactStorageClient& client,
                                                                  std::string project, std::string repo,
                                                                  GitCredential credential,
                                                                  IngestRetryWaits waits = {});

// 2xx passes (its body drained so the connection is kept); any other status
// is its status error with the body's text.
asio::awaitable<SdkResult<void>> check_ingest_response(Response response);

// "ingest/sessions/{}/chunks[?file={}&file_total={}&file_offset={}]"
std::string chunk_upload_suffix(std::string_view session_segment, const std::optional<FilePosition>& position);

}  // namespace corvinthal::artifact_storage::ingest
