/*
 * Builds and sends the commit that ends a push. build_commit_entries turns each chunked source and
 * its optional upload token into a CommitFileEntry, and the records here encode those entries into
 * the body. send_commit posts the body under the ingest retries with one idempotency key. When the
 * service answers 202, it hands the accepted job to wait_commit_job, which polls it at the pace
 * CommitJobWait sets until it is committed or failed. finish_commit_job then turns the final
 * status into a CommitOutcome.
 */
#include "sdk/artifact_storage/ingest/commit_request.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "sdk/artifact_storage/ingest/commit_job.hpp"
#include "sdk/artifact_storage/json_body.hpp"
#include "sdk/core/encoding/digest.hpp"
#include "sdk/core/http/request.hpp"

namespace corvinthal::artifact_storage::ingest {

const json::RecordInfo& CommitChunk::json_record() {
  static const json::RecordInfo& info = json::record<CommitChunk>("struct CommitChunk")
                                           .field<&CommitChunk::hash>("hash")
                                           .field<&CommitChunk::size>("size")
                                           .build();
  return info;
}

const json::RecordInfo& CommitFileEntry::json_record() {
  // The skip rules keep each entry to the keys that name its content: an empty chunk list, an
  // absent content, token, oid or mode, and a false delete are all left out.
  static const json::RecordInfo& info = json::record<CommitFileEntry>("struct CommitFileEntry")
                                           .field<&CommitFileEntry::path>("path")
                                           .field<&CommitFileEntry::chunks>("chunks").skip_if_empty().defaulted()
                                           .field<&CommitFileEntry::content>("content").skip_if_none()
                                           .field<&CommitFileEntry::file_token>("file_token").skip_if_none()
                                           .field<&CommitFileEntry::oid>("oid").skip_if_none()
                                           .field<&CommitFileEntry::delete_>("delete").skip_if_default().defaulted()
                                           .field<&CommitFileEntry::mode>("mode").skip_if_none()
                                           .build();
  return info;
}

const json::RecordInfo& CommitBody::json_record() {
  // branch, base and expect_oid are left out when absent, so a workspace snapshot body carries no
  // branch key at all.
  static const json::RecordInfo& info = json::record<CommitBody>("struct CommitBody")
                                           .field<&CommitBody::branch>("branch").skip_if_none()
                                           .field<&CommitBody::message>("message")
                                           .field<&CommitBody::session_id>("session_id")
                                           .field<&CommitBody::files>("files")
                                           .field<&CommitBody::base>("base").skip_if_none()
                                           .field<&CommitBody::expect_oid>("expect_oid").skip_if_none()
                                           .build();
  return info;
}

void write_commit_file_entry(std::string& out, const CommitFileEntry& entry) { json::encode_to(out, entry); }

std::vector<CommitFileEntry> build_commit_entries(const std::vector<ChunkedSource>& files,
                                                  const std::vector<std::optional<std::string>>& tokens,
                                                  CommitEntryRules rules) {
  std::vector<CommitFileEntry> out;
  out.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ChunkedSource& f = files[i];
    // tokens may be shorter than files; any file past its end is treated as having no token.
    const std::optional<std::string>& token = i < tokens.size() ? tokens[i] : std::nullopt;
    CommitFileEntry e;
    e.path = f.path;
    // The mode is written as octal digits: the value 0100644 becomes "100644".
    if (f.mode) e.mode = fmt::format("{:o}", *f.mode);
    std::uint64_t size = 0;
    // The size is the sum of the chunk lengths, so a file with no chunks counts as 0 bytes.
    for (const Chunk& c : f.chunks) size += c.length;
    // Deleted and known-oid sources carry no content of their own, so neither can take the token
    // shortcut or the empty-content form.
    const bool has_content = !f.deleted && !f.known_oid;
    // A small file the service already assembled under its token is named
    // by that token and its blob id alone: its chunk list would only repeat
    // what the service holds.
    if (rules.token_commits && token && rules.small_file_max_bytes != 0 && !f.chunks.empty() && has_content &&
        size < rules.small_file_max_bytes) {
      // For example, with small_file_max_bytes at 65536, a 1000-byte file with one chunk and a
      // token becomes just path, file_token, oid and mode. A 65536-byte file is not below the
      // limit and keeps its chunk list, and a limit of 0 turns the shortcut off.
      e.file_token = token;
      e.oid = f.blob_oid;
      out.push_back(std::move(e));
      continue;
    }
    e.chunks.reserve(f.chunks.size());
    // Each chunk goes out as its SHA-256 in lowercase hex together with its length.
    for (const Chunk& c : f.chunks) e.chunks.push_back(CommitChunk{digest::hex_lower(c.hash), c.length});
    // A file that has content but no chunks is empty, and it is sent as an empty content string so
    // that the entry still names where its content comes from.
    if (has_content && f.chunks.empty()) e.content.emplace();
    // A file that did not take the shortcut still carries its token next to its chunks; this is
    // the one case where the header allows two sources.
    e.file_token = token;
    // Only a known-oid source names its blob id on this path; a chunked file's oid is left out.
    if (f.known_oid) e.oid = f.blob_oid;
    e.delete_ = f.deleted;
    out.push_back(std::move(e));
  }
  return out;
}

std::string new_idempotency_key() { return random_hex(16); }

SdkResult<std::string> commit_suffix(const std::optional<std::string>& workspace_snapshot) {
  // A plain commit goes to "commits", and a snapshot id "ws1" gives "workspaces/ws1/snapshots". An
  // id that path_segment refuses fails here, before any request is sent.
  if (!workspace_snapshot) return std::string("commits");
  CVT_TRY_ASSIGN(std::string id, url::path_segment("workspace id", *workspace_snapshot));
  return fmt::format("workspaces/{}/snapshots", id);
}

std::chrono::milliseconds CommitJobWait::after_poll(std::optional<std::uint64_t> generation) {
  using std::chrono::milliseconds;
  // A generation counts as progress when it is present and either is the first one seen or is
  // above the last one. An absent generation never counts.
  const bool advanced = generation && (!last_ || *generation > *last_);
  if (advanced) {
    last_ = generation;
    interval_ = milliseconds(500);
    return milliseconds(1000);
  }
  // Trace starting from last 5: polls that answer 5 sleep 500, 1000, 2000 and then 2000 ms. A poll
  // that answers 6 sleeps 1000 ms, stores 6, and the next run starts again at 500 ms.
  const milliseconds sleep = interval_;
  interval_ = std::min(interval_ * 2, milliseconds(2000));
  return sleep;
}

SdkResult<CommitOutcome> finish_commit_job(const CommitJobStatus& job) {
  if (job.failed()) {
    // A failed job with no error object is reported with an empty kind and message, as "commit job
    // failed (): ".
    const CommitJobError none;
    const CommitJobError& e = job.error ? *job.error : none;
    return fail(SdkError::client(fmt::format("commit job failed ({}): {}{}", e.kind, e.message,
                                             e.retryable ? " (safe to retry: uploaded chunks are deduplicated)" : "")));
  }
  // Any status that is not failed is taken as committed here and must carry its commit, tree and
  // ref name; created defaults to false when it is absent.
  if (!job.commit) return fail(SdkError::client("committed job missing commit oid"));
  if (!job.tree) return fail(SdkError::client("committed job missing tree"));
  if (!job.ref_name) return fail(SdkError::client("committed job missing ref name"));
  return CommitOutcome{*job.commit, *job.tree, *job.ref_name, job.created.value_or(false)};
}

asio::awaitable<SdkResult<CommitJobStatus>> wait_commit_job(const IngestSession& session,
                                                            const CommitJobStatus& accepted,
                                                            const ProgressCallback& progress) {
  // The wait starts from the accepted answer's generation, so the very first poll already asks for
  // a change past it.
  CommitJobWait wait(accepted.generation);
  for (;;) {
    // This is read again on each turn, so every poll long-polls on the last generation that
    // advanced.
    const std::optional<std::uint64_t> generation = wait.wait_generation();
    // The job was accepted and goes on without us: a status answer that
    // comes empty or cut off tells nothing about it, and the poll is a GET,
    // so it is a failed poll, asked again like any other.
    const auto failed_poll = [](const SdkError& e) { return is_ingest_retryable(e) || is_bad_response_body(e); };
    auto polled = co_await with_ingest_retries(
        session.waits,
        [&]() {
          return get_commit_job(session.client, session.credential, session.project, session.repo,
                                accepted.job_id, generation);
        },
        failed_poll);
    // Once the retries are spent, a status that still cannot be decoded must not look like a
    // failed commit, because the job may still finish; the error says so and names the job id. Any
    // other error passes on unchanged.
    if (!polled && is_bad_response_body(polled.error()))
      co_return fail(SdkError::client(fmt::format(
          "commit job {} was accepted, but its status could not be read ({}); the commit may still be applied",
          accepted.job_id, polled.error().message())));
    CVT_CO_TRY_ASSIGN(CommitJobStatus job, std::move(polled));
    // Only a committed or failed job ends the loop; send_commit's call to finish_commit_job tells
    // the two apart.
    if (job.finished()) co_return job;
    // Progress shows the server's phase when one is given, and otherwise the raw state.
    report_progress(progress, progress::CommitPolled{job.phase.value_or(job.state), job.generation});
    co_await session.waits.wait(wait.after_poll(job.generation));
  }
}

asio::awaitable<SdkResult<CommitOutcome>> send_commit(const IngestSession& session, std::string suffix,
                                                      std::string key, std::string body,
                                                      const ProgressCallback& progress) {
  struct Answer {
    bool accepted = false;  // 202: a job to wait for
    CommitJobStatus job;
  };
  // Every attempt sends these very bytes and this key: an attempt whose
  // answer was lost is recognised by the service and not committed again.
  auto shared = std::make_shared<const std::string>(std::move(body));
  // The attempt borrows suffix, key and shared by reference. This is sound because every attempt
  // runs inside this coroutine's frame, before send_commit goes on.
  auto sent = co_await with_ingest_retries(session.waits, [&]() -> asio::awaitable<SdkResult<Answer>> {
    CVT_CO_TRY_ASSIGN(PreparedRequest prepared, session.request(Method::Post, suffix));
    prepared.builder.header("x-commit-async", "1")
        .header("idempotency-key", key)
        .header("Content-Type", "application/json")
        .shared_body(shared)
        .timeout(kCommitRequestTimeout);
    CVT_CO_TRY_ASSIGN(Response response, co_await session.client.send_once(std::move(prepared.builder)));
    // The status is read before decoding because decode_json_body takes the response. A non-202
    // answer that gets this far is used directly as the final job status.
    const bool accepted = response.status() == 202;
    CVT_CO_TRY_ASSIGN(CommitJobStatus job, co_await decode_json_body<CommitJobStatus>(std::move(response)));
    co_return Answer{accepted, std::move(job)};
  });
  CVT_CO_TRY_ASSIGN(Answer answer, std::move(sent));
  CommitJobStatus final_status;
  if (answer.accepted) {
    report_progress(progress, progress::CommitQueued{answer.job.job_id});
    // CommitQueued goes out before the wait begins, so a caller sees the job id even if the wait
    // later fails.
    CVT_CO_TRY_ASSIGN(final_status, co_await wait_commit_job(session, answer.job, progress));
  } else {
    final_status = std::move(answer.job);
  }
  CVT_CO_TRY_ASSIGN(CommitOutcome outcome, finish_commit_job(final_status));
  // Committed is reported only once finish_commit_job accepts the status, so a failed or
  // incomplete job sends no Committed event.
  report_progress(progress, progress::Committed{outcome.commit, outcome.tree});
  co_return outcome;
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)CommitChunk::json_record();
  (void)CommitFileEntry::json_record();
  (void)CommitBody::json_record();
});

}  // namespace corvinthal::artifact_storage::ingest
