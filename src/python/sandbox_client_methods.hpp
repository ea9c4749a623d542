/*
 * Describes each remote method of the sandbox client as a struct that the binding layer reads at
 * compile time: a Python-facing name, a text signature, an argument tuple, a retry setting and two
 * static functions. prepare takes the converted Python arguments, checks path values and parses
 * JSON, and returns one input value or a failure. run then receives the client State and that
 * input and returns the awaitable of the matching SandboxClient operation. GatewayMethod, NoArgs
 * and OneId supply the class, retry setting, signature, argument tuple and prepare that many
 * methods share, so most structs add only a name and run. Methods with several arguments bundle
 * them into an input struct for run.
 */
#pragma once
// The remote methods of CloudSandboxClient, one definition each (the
// blocking form and its `_async` twin come from it, see binding/methods.hpp).
// Included only by cloud_sandbox_client.cpp, which enters them in the table.
//
// Every value that becomes a path segment (sandbox, pool and snapshot ids)
// is refused when it is empty, "." or "..", with the lock held and before
// anything is sent: such a value would address the collection or the
// namespace instead of one resource.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "python/binding/methods.hpp"
#include "python/cloud_sandbox_client.hpp"

namespace corvinthal::py::sandbox_methods {

namespace sb = sandboxes;
using State = sb::SandboxClient;

// -- local checks -----------------------------------------------------------

inline SdkResult<std::string> path_arg(std::string_view name, std::string value) {
  // The check's failure is returned in place of the value; on success the same string comes back,
  // so callers can assign it straight into an input field.
  CVT_TRY(sb::check_path_value(name, value));
  return value;
}

// "forward" or "backward", exactly.
inline SdkResult<sb::ArchiveDirection> parse_archive_direction(std::string_view text) {
  // Matching is exact and case-sensitive: "Forward" or " forward" is a usage error, and the
  // message repeats the text as given.
  if (text == "forward") return sb::ArchiveDirection::Forward;
  if (text == "backward") return sb::ArchiveDirection::Backward;
  return fail(SdkError::usage(fmt::format("invalid direction '{}': expected 'forward' or 'backward'", text)));
}

// "memory" or "filesystem", exactly; anything else is the interpreter's
// ValueError, not the client's exception.
inline Result<std::optional<sb::SnapshotType>, Failure> parse_snapshot_type(
    const std::optional<std::string>& text) {
  // A None snapshot_type is not an error: it yields an empty optional, which run passes on unset.
  if (!text) return std::optional<sb::SnapshotType>();
  if (auto type = sb::snapshot_type_from_name(*text)) return std::optional<sb::SnapshotType>(*type);
  return fail(Failure::value_error(
      fmt::format("invalid snapshot_type '{}': expected 'memory' or 'filesystem'", *text)));
}

// -- shared shapes ------------------------------------------------------------

// Methods that retry gateway failures five times (all but create, copy and
// claim).
struct GatewayMethod {
  using Class = CloudSandboxClient;
  static constexpr RetrySettings retry = RetrySettings::gateway(5);
};

// Methods without parameters.
struct NoArgs : GatewayMethod {
  // An empty signature string matches the empty Args tuple, so the Python method takes no
  // parameters.
  static constexpr std::string_view signature = "";
  using Args = std::tuple<>;
};

// Methods whose one parameter is the id that names the resource.
template <class Name>
struct OneId : GatewayMethod {
  // The parameter name doubles as the whole signature, so OneId<SandboxIdName> exposes
  // "sandbox_id", and prepare reports a refused value under that same name.
  static constexpr std::string_view signature = Name::value;
  using Args = std::tuple<Text>;
  // Returns the checked id itself as the input, which is why run in each OneId method takes a
  // const std::string&.
  static SdkResult<std::string> prepare(std::string id) {
    return path_arg(Name::value, std::move(id));
  }
};
// A std::string_view cannot itself be a template argument, so each parameter name is carried by a
// type with a static value.
struct SandboxIdName {
  static constexpr std::string_view value = "sandbox_id";
};
struct PoolIdName {
  static constexpr std::string_view value = "pool_id";
};
struct SnapshotIdName {
  static constexpr std::string_view value = "snapshot_id";
};
using SandboxIdMethod = OneId<SandboxIdName>;
using PoolIdMethod = OneId<PoolIdName>;
using SnapshotIdMethod = OneId<SnapshotIdName>;

// -- sandboxes ------------------------------------------------------------------

// Only transient failures are retried: a gateway failure may hide a creation
// that happened, and a second attempt would make a second sandbox.
struct CreateSandbox {
  using Class = CloudSandboxClient;
  static constexpr std::string_view name = "create_sandbox";
  static constexpr std::string_view signature = "request_json";
  using Args = std::tuple<Text>;
  static constexpr RetrySettings retry = RetrySettings::transient_only();
  static SdkResult<sb::CreateSandboxRequest> prepare(std::string request_json) {
    // prepare only parses request_json; a parse failure ends the call before create_sandbox is
    // reached.
    return sb::parse_create_sandbox_request(request_json);
  }
  static asio::awaitable<SdkResult<Traced<sb::CreateSandboxResponse>>> run(
      const State& s, const sb::CreateSandboxRequest& request) {
    return s.create_sandbox(request);
  }
};

// request stays empty when request_json is None, and that emptiness picks the plain claim in run.
struct ClaimInput {
  std::string pool_id;
  std::optional<sb::ClaimSandboxRequest> request;
};

// One attempt, blocking with the lock held. A request text, even "{}",
// selects the claim that requires the service's acknowledgement.
struct ClaimSandbox {
  using Class = CloudSandboxClient;
  static constexpr std::string_view name = "claim_sandbox";
  static constexpr std::string_view signature = "pool_id, request_json=None";
  using Args = std::tuple<Text, OptText>;
  // once() gives the claim a single attempt, so any failure goes back to the caller without
  // another request.
  static constexpr RetrySettings retry = RetrySettings::once();
  static SdkResult<ClaimInput> prepare(std::string pool_id,
                                                    std::optional<std::string> request_json) {
    ClaimInput in;
    // pool_id is checked before request_json is parsed, so a bad id is reported even when the JSON
    // is also invalid.
    CVT_TRY_ASSIGN(in.pool_id, path_arg("pool_id", std::move(pool_id)));
    if (request_json) {
      CVT_TRY_ASSIGN(in.request, sb::parse_claim_request(*request_json));
    }
    return in;
  }
  static asio::awaitable<SdkResult<Traced<sb::CreateSandboxResponse>>> run(const State& s,
                                                                           const ClaimInput& in) {
    // Example: claim_sandbox("p1") calls claim_sandbox("p1"), while claim_sandbox("p1", "{}") goes
    // through claim_sandbox_with_file_systems with the parsed empty request.
    if (in.request) return s.claim_sandbox_with_file_systems(in.pool_id, *in.request);
    return s.claim_sandbox(in.pool_id);
  }
};

// times arrives as a Count and prepare puts no bound on it, so zero reaches copy_sandbox
// unchanged.
struct CopyInput {
  std::string sandbox_id;
  std::uint64_t times;
};

// One attempt, blocking with the lock held: a retried copy could make the
// copies twice.
struct CopySandbox {
  using Class = CloudSandboxClient;
  static constexpr std::string_view name = "copy_sandbox";
  static constexpr std::string_view signature = "sandbox_id, times";
  using Args = std::tuple<Text, Count>;
  static constexpr RetrySettings retry = RetrySettings::once();
  static SdkResult<CopyInput> prepare(std::string sandbox_id, std::uint64_t times) {
    // times is stored first and the id field starts empty; it is filled only once the path check
    // succeeds, otherwise the failure returns early.
    CopyInput in{{}, times};
    CVT_TRY_ASSIGN(in.sandbox_id, path_arg("sandbox_id", std::move(sandbox_id)));
    return in;
  }
  static asio::awaitable<SdkResult<Traced<sb::CopySandboxResponse>>> run(const State& s,
                                                                         const CopyInput& in) {
    return s.copy_sandbox(in.sandbox_id, in.times);
  }
};

// Inherits signature, Args, prepare and the gateway retry from SandboxIdMethod, so only the name
// and run are its own.
struct GetSandboxJson : SandboxIdMethod {
  static constexpr std::string_view name = "get_sandbox_json";
  static asio::awaitable<SdkResult<Traced<sb::SandboxInfo>>> run(const State& s,
                                                                 const std::string& id) {
    return s.get_sandbox(id);
  }
};

// NoArgs gives run no input beyond State; the same shape serves the snapshot and pool lists.
struct ListSandboxesJson : NoArgs {
  static constexpr std::string_view name = "list_sandboxes_json";
  static asio::awaitable<SdkResult<Traced<sb::ListSandboxesResponse>>> run(const State& s) {
    return s.list_sandboxes();
  }
  // Asks for JsonText::SortedKeys; the other JSON-returning methods leave this member out.
  static constexpr JsonText json_text = JsonText::SortedKeys;
};

struct UpdateInput {
  std::string sandbox_id;
  sb::UpdateSandboxRequest request;
};

// Takes only Class and the retry setting from GatewayMethod; it supplies its own two-text
// signature and prepare.
struct UpdateSandbox : GatewayMethod {
  static constexpr std::string_view name = "update_sandbox";
  static constexpr std::string_view signature = "sandbox_id, request_json";
  using Args = std::tuple<Text, Text>;
  static SdkResult<UpdateInput> prepare(std::string sandbox_id, std::string request_json) {
    UpdateInput in;
    // As in claim, the id check runs first, so an empty or dot id fails before request_json is
    // parsed.
    CVT_TRY_ASSIGN(in.sandbox_id, path_arg("sandbox_id", std::move(sandbox_id)));
    CVT_TRY_ASSIGN(in.request, sb::parse_update_sandbox_request(request_json));
    return in;
  }
  static asio::awaitable<SdkResult<Traced<sb::SandboxInfo>>> run(const State& s, const UpdateInput& in) {
    return s.update_sandbox(in.sandbox_id, in.request);
  }
};

// The three state changes answer with the trace id alone.
struct DeleteSandbox : SandboxIdMethod {
  static constexpr std::string_view name = "delete_sandbox";
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const std::string& id) {
    return s.delete_sandbox(id);
  }
};
struct SuspendSandbox : SandboxIdMethod {
  static constexpr std::string_view name = "suspend_sandbox";
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const std::string& id) {
    return s.suspend_sandbox(id);
  }
};
struct ResumeSandbox : SandboxIdMethod {
  static constexpr std::string_view name = "resume_sandbox";
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const std::string& id) {
    return s.resume_sandbox(id);
  }
};

// -- archived sandboxes and logs ----------------------------------------------------

struct ListArchivedSandboxesJson : GatewayMethod {
  static constexpr std::string_view name = "list_archived_sandboxes_json";
  static constexpr std::string_view signature = "limit=None, cursor=None, direction=None";
  using Args = std::tuple<OptCount, OptText, OptText>;
  static SdkResult<sb::ListArchivedSandboxesQuery> prepare(
      std::optional<std::uint64_t> limit, std::optional<std::string> cursor,
      std::optional<std::string> direction) {
    // limit and cursor are taken as given, and direction starts as nullopt, so a None direction
    // leaves the query's direction unset.
    sb::ListArchivedSandboxesQuery query{limit, std::move(cursor), std::nullopt};
    if (direction) {
      // A direction other than exactly "forward" or "backward" makes prepare fail with
      // parse_archive_direction's usage error.
      CVT_TRY_ASSIGN(query.direction, parse_archive_direction(*direction));
    }
    return query;
  }
  static asio::awaitable<SdkResult<Traced<sb::ListArchivedSandboxesResponse>>> run(
      const State& s, const sb::ListArchivedSandboxesQuery& query) {
    return s.list_archived_sandboxes(query);
  }
};

// Uses the sandbox_id parameter name for an archived sandbox, so a refused id is reported as
// sandbox_id.
struct GetArchivedSandboxJson : SandboxIdMethod {
  static constexpr std::string_view name = "get_archived_sandbox_json";
  static asio::awaitable<SdkResult<Traced<sb::ArchivedSandboxInfo>>> run(const State& s,
                                                                         const std::string& id) {
    return s.get_archived_sandbox(id);
  }
};

struct GetSandboxLogsJson : GatewayMethod {
  static constexpr std::string_view name = "get_sandbox_logs_json";
  static constexpr std::string_view signature = "request_json";
  using Args = std::tuple<Text>;
  static SdkResult<sb::GetSandboxLogsRequest> prepare(std::string request_json) {
    // The sandbox id lives inside the JSON, so the path check can only run after parsing; a
    // malformed body fails before the id is looked at.
    CVT_TRY_ASSIGN(sb::GetSandboxLogsRequest request, sb::parse_logs_request(request_json));
    CVT_TRY(sb::check_path_value("sandbox_id", request.sandbox_id));
    return request;
  }
  static asio::awaitable<SdkResult<Traced<sb::SandboxLogsResponse>>> run(
      const State& s, const sb::GetSandboxLogsRequest& request) {
    return s.get_logs(request);
  }
};

struct ListSandboxLogProcessesJson : SandboxIdMethod {
  static constexpr std::string_view name = "list_sandbox_log_processes_json";
  static asio::awaitable<SdkResult<Traced<sb::SandboxProcessLogFiltersResponse>>> run(
      const State& s, const std::string& id) {
    return s.list_log_processes(id);
  }
};

// -- file-system mounts -------------------------------------------------------------
// The mount rules (snapshot-pinned mounts read-only, the owner syntax) are
// the operation's own and fail inside it, before it sends anything.

struct AttachInput {
  // Mirrors the Python arguments one for one; read_only and prefetch default to False in the
  // signature, and None leaves snapshot_id and owner empty.
  std::string sandbox_id;
  std::string file_system_id;
  std::string mount_path;
  bool read_only;
  bool prefetch;
  std::optional<std::string> snapshot_id;
  std::optional<std::string> owner;
};

struct AttachFileSystem : GatewayMethod {
  static constexpr std::string_view name = "attach_file_system";
  static constexpr std::string_view signature =
      "sandbox_id, file_system_id, mount_path, read_only=False, prefetch=False, snapshot_id=None, "
      "owner=None";
  using Args = std::tuple<Text, Text, Text, Flag, Flag, OptText, OptText>;
  static SdkResult<AttachInput> prepare(std::string sandbox_id, std::string file_system_id,
                                                     std::string mount_path, bool read_only,
                                                     bool prefetch, std::optional<std::string> snapshot_id,
                                                     std::optional<std::string> owner) {
    // sandbox_id is checked here; the remaining values reach attach_file_system as given, and that
    // operation applies the mount rules.
    CVT_TRY(sb::check_path_value("sandbox_id", sandbox_id));
    return AttachInput{std::move(sandbox_id), std::move(file_system_id), std::move(mount_path), read_only,
                       prefetch, std::move(snapshot_id), std::move(owner)};
  }
  static asio::awaitable<SdkResult<Traced<sb::SandboxInfo>>> run(const State& s, const AttachInput& in) {
    return s.attach_file_system(in.sandbox_id, in.file_system_id, in.mount_path, in.read_only,
                                in.prefetch, in.snapshot_id, in.owner);
  }
};

struct DetachInput {
  std::string sandbox_id;
  std::string mount_path;
};

struct DetachFileSystem : GatewayMethod {
  static constexpr std::string_view name = "detach_file_system";
  static constexpr std::string_view signature = "sandbox_id, mount_path";
  using Args = std::tuple<Text, Text>;
  static SdkResult<DetachInput> prepare(std::string sandbox_id, std::string mount_path) {
    // Same split as attach: the sandbox id is checked here, and mount_path is left to
    // detach_file_system.
    CVT_TRY(sb::check_path_value("sandbox_id", sandbox_id));
    return DetachInput{std::move(sandbox_id), std::move(mount_path)};
  }
  static asio::awaitable<SdkResult<Traced<sb::SandboxInfo>>> run(const State& s, const DetachInput& in) {
    return s.detach_file_system(in.sandbox_id, in.mount_path);
  }
};

// -- snapshots ----------------------------------------------------------------------

struct SnapshotInput {
  std::string sandbox_id;
  std::optional<sb::SnapshotType> snapshot_type;
};

struct CreateSnapshot : GatewayMethod {
  static constexpr std::string_view name = "create_snapshot";
  static constexpr std::string_view signature = "sandbox_id, snapshot_type=None";
  using Args = std::tuple<Text, OptText>;
  // Returns Failure rather than SdkResult because a bad snapshot_type text fails as the
  // interpreter's ValueError; the id check's SdkError is therefore mapped into a Failure through
  // CloudSandboxClient::errors.
  static Result<SnapshotInput, Failure> prepare(std::string sandbox_id,
                                                std::optional<std::string> snapshot_type) {
    if (auto checked = sb::check_path_value("sandbox_id", sandbox_id); !checked.ok())
      return fail(Failure::mapped(CloudSandboxClient::errors, checked.error()));
    // The type is parsed only after the id passes, so a bad id and a bad type given together
    // report the id.
    CVT_TRY_ASSIGN(auto type, parse_snapshot_type(snapshot_type));
    return SnapshotInput{std::move(sandbox_id), type};
  }
  static asio::awaitable<SdkResult<Traced<sb::CreateSnapshotResponse>>> run(const State& s,
                                                                            const SnapshotInput& in) {
    return s.create_snapshot(in.sandbox_id, in.snapshot_type);
  }
};

struct GetSnapshotJson : SnapshotIdMethod {
  static constexpr std::string_view name = "get_snapshot_json";
  static asio::awaitable<SdkResult<Traced<sb::SnapshotInfo>>> run(const State& s,
                                                                  const std::string& id) {
    return s.get_snapshot(id);
  }
};

struct ListSnapshotsJson : NoArgs {
  static constexpr std::string_view name = "list_snapshots_json";
  static asio::awaitable<SdkResult<Traced<sb::ListSnapshotsResponse>>> run(const State& s) {
    return s.list_snapshots();
  }
  static constexpr JsonText json_text = JsonText::SortedKeys;
};

struct DeleteSnapshot : SnapshotIdMethod {
  static constexpr std::string_view name = "delete_snapshot";
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const std::string& id) {
    return s.delete_snapshot(id);
  }
};

// -- pools --------------------------------------------------------------------------

struct CreatePool : GatewayMethod {
  static constexpr std::string_view name = "create_pool";
  static constexpr std::string_view signature = "request_json";
  using Args = std::tuple<Text>;
  // The pool request stays a generic sb::Wire value after parsing, unlike the typed sandbox
  // requests.
  static SdkResult<sb::Wire> prepare(std::string request_json) {
    return sb::parse_create_pool_request(request_json);
  }
  static asio::awaitable<SdkResult<Traced<sb::CreateSandboxPoolResponse>>> run(const State& s,
                                                                               const sb::Wire& request) {
    return s.create_pool(request);
  }
};

struct GetPoolJson : PoolIdMethod {
  static constexpr std::string_view name = "get_pool_json";
  static asio::awaitable<SdkResult<Traced<sb::SandboxPoolInfo>>> run(const State& s,
                                                                     const std::string& id) {
    return s.get_pool(id);
  }
};

struct ListPoolsJson : NoArgs {
  static constexpr std::string_view name = "list_pools_json";
  static asio::awaitable<SdkResult<Traced<sb::ListSandboxPoolsResponse>>> run(const State& s) {
    return s.list_pools();
  }
  static constexpr JsonText json_text = JsonText::SortedKeys;
};

struct UpdatePoolInput {
  std::string pool_id;
  sb::Wire request;
};

struct UpdatePool : GatewayMethod {
  static constexpr std::string_view name = "update_pool";
  static constexpr std::string_view signature = "pool_id, request_json";
  using Args = std::tuple<Text, Text>;
  static SdkResult<UpdatePoolInput> prepare(std::string pool_id, std::string request_json) {
    UpdatePoolInput in;
    // pool_id is checked before the body is parsed, as in update_sandbox.
    CVT_TRY_ASSIGN(in.pool_id, path_arg("pool_id", std::move(pool_id)));
    CVT_TRY_ASSIGN(in.request, sb::parse_update_pool_request(request_json));
    return in;
  }
  static asio::awaitable<SdkResult<Traced<sb::SandboxPoolInfo>>> run(const State& s,
                                                                     const UpdatePoolInput& in) {
    return s.update_pool(in.pool_id, in.request);
  }
};

struct DeletePool : PoolIdMethod {
  static constexpr std::string_view name = "delete_pool";
  // Like the other deletes, answers with a std::string rather than a Traced response.
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const std::string& id) {
    return s.delete_pool(id);
  }
};

}  // namespace corvinthal::py::sandbox_methods
