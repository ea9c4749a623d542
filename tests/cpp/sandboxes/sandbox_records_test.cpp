/*
 * Checks that sandbox response records decode from server JSON through read_answer and encode back
 * in two forms. json::encode writes members in declared order. encode_sorted, and to_value
 * followed by write, sort keys at every level. A decoded record re-read from its own encoding
 * compares equal. Refusals are compared to the exact reader message through failure, with a path
 * prefix such as "exposed_ports[0]:" locating the bad member. Records also accept a positional
 * array form.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandboxes/record_test_support.hpp"
#include "sdk/core/json/writer.hpp"
#include "sdk/sandboxes/sandbox_records.hpp"

namespace corvinthal::sandboxes {
namespace {

using test::failure;
using test::read_answer;

// Only the members SandboxInfo requires.
constexpr std::string_view kMinimal =
    R"({"sandbox_id":"sb-1","namespace":"default","status":"running",)"
    R"("resources":{"cpus":2,"memory_mb":512,"disk_mb":1024}})";

// encode writes every member, unset options as null, allow_unauthenticated_access as false and
// file_systems as an empty list. The integer cpus 2 comes back as 2.0.
TEST(SandboxInfoRecord, MinimalRoundTripsInDeclaredAndSortedOrder) {
  auto info = read_answer<SandboxInfo>(kMinimal);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(json::encode(*info),
            R"({"sandbox_id":"sb-1","namespace":"default","status":"running","image":null,)"
            R"("resources":{"cpus":2.0,"memory_mb":512,"disk_mb":1024},"timeout_secs":null,)"
            R"("entrypoint":null,"network_policy":null,"pool_id":null,"outcome":null,)"
            R"("termination_reason":null,"error_details":null,"created_at":null,)"
            R"("terminated_at":null,"name":null,"routing_hint":null,)"
            R"("allow_unauthenticated_access":false,"exposed_ports":null,)"
            R"("ingress_endpoint":null,"sandbox_url":null,"file_systems":[]})");
  EXPECT_EQ(json::encode_sorted(ListSandboxesResponse{{*info}}),
            R"({"sandboxes":[{"allow_unauthenticated_access":false,"created_at":null,)"
            R"("entrypoint":null,"error_details":null,"exposed_ports":null,"file_systems":[],)"
            R"("image":null,"ingress_endpoint":null,"name":null,"namespace":"default",)"
            R"("network_policy":null,"outcome":null,"pool_id":null,)"
            R"("resources":{"cpus":2.0,"disk_mb":1024,"memory_mb":512},"routing_hint":null,)"
            R"("sandbox_id":"sb-1","sandbox_url":null,"status":"running","terminated_at":null,)"
            R"("termination_reason":null,"timeout_secs":null}]})");
  // An empty listing still writes its "sandboxes" key.
  EXPECT_EQ(json::encode_sorted(ListSandboxesResponse{}), R"({"sandboxes":[]})");
}

TEST(SandboxInfoRecord, FullRoundTrip) {
  // "id" names the sandbox, unknown members are dropped, held JSON values
  // come back with sorted keys, and empty lists stay apart from none.
  auto info = read_answer<SandboxInfo>(
      R"({"id":"sb-2","namespace":"ns","status":"terminated","image":"py:3","extra":{"x":[1]},)"
      R"("resources":{"cpus":0.5,"memory_mb":-1,"disk_mb":-2},"timeout_secs":-5,)"
      R"("entrypoint":[],"network_policy":{"allow_out":["a.com"]},"pool_id":"p",)"
      R"("outcome":"ok","termination_reason":"done","error_details":{"z":1,"a":[1.5,2.0,-3]},)"
      R"("created_at":"2024-01-01T00:00:00Z","terminated_at":1700000000,"name":"n",)"
      R"("routing_hint":"h","allow_unauthenticated_access":true,"exposed_ports":[],)"
      R"("ingress_endpoint":"i","sandbox_url":"u","file_systems":[)"
      R"({"owner":"1:1","mount_path":"/d","file_system_id":"fs","read_only":true,"prefetch":false,"snapshot_id":null}]} trailing)");
  ASSERT_TRUE(info) << info.error().display();
  // Negative resources and timeout are kept as given. The network policy gains its defaults. The
  // mount drops prefetch false and the null snapshot_id, and it writes owner after read_only.
  // created_at as a string and terminated_at as a number are both held as given.
  const std::string expected =
      R"({"sandbox_id":"sb-2","namespace":"ns","status":"terminated","image":"py:3",)"
      R"("resources":{"cpus":0.5,"memory_mb":-1,"disk_mb":-2},"timeout_secs":-5,)"
      R"("entrypoint":[],"network_policy":{"allow_internet_access":true,"allow_out":["a.com"],"deny_out":[]},)"
      R"("pool_id":"p","outcome":"ok","termination_reason":"done","error_details":{"a":[1.5,2.0,-3],"z":1},)"
      R"("created_at":"2024-01-01T00:00:00Z","terminated_at":1700000000,"name":"n",)"
      R"("routing_hint":"h","allow_unauthenticated_access":true,"exposed_ports":[],)"
      R"("ingress_endpoint":"i","sandbox_url":"u",)"
      R"("file_systems":[{"file_system_id":"fs","mount_path":"/d","read_only":true,"owner":"1:1"}]})";
  EXPECT_EQ(json::encode(*info), expected);
  // Decoding the encoded form gives an equal record, so encoding loses nothing that decoding
  // reads.
  auto again = read_answer<SandboxInfo>(expected);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *info);
  // to_value with write sorts keys inside nested records too, such as the mount and the network
  // policy.
  EXPECT_EQ(json::write(json::to_value(std::vector<SandboxInfo>{*info})),
            R"([{"allow_unauthenticated_access":true,"created_at":"2024-01-01T00:00:00Z",)"
            R"("entrypoint":[],"error_details":{"a":[1.5,2.0,-3],"z":1},"exposed_ports":[],)"
            R"("file_systems":[{"file_system_id":"fs","mount_path":"/d","owner":"1:1","read_only":true}],)"
            R"("image":"py:3","ingress_endpoint":"i","name":"n","namespace":"ns",)"
            R"("network_policy":{"allow_internet_access":true,"allow_out":["a.com"],"deny_out":[]},)"
            R"("outcome":"ok","pool_id":"p","resources":{"cpus":0.5,"disk_mb":-2,"memory_mb":-1},)"
            R"("routing_hint":"h","sandbox_id":"sb-2","sandbox_url":"u","status":"terminated",)"
            R"("terminated_at":1700000000,"termination_reason":"done","timeout_secs":-5}])");
}

struct DecodeCase {
  std::string body;
  std::string error;
};

// "id" and "sandbox_id" fill the same member, so giving both is a duplicate. Ports must be
// integers from 0 to 65535. timeout_secs must be an integral i64, and 9223372036854775808 is one
// past the largest. Members that are lists or booleans refuse null, although option members accept
// it.
TEST(SandboxInfoRecord, Refusals) {
  // Valid required members, left open so that each case appends one bad member.
  const std::string head = R"({"sandbox_id":"a","namespace":"n","status":"s","resources":{"cpus":1,"memory_mb":1,"disk_mb":1})";
  const std::vector<DecodeCase> cases = {
      {R"({"id":"a","sandbox_id":"b","namespace":"n"})", "duplicate field `sandbox_id`"},
      {R"({"sandbox_id":"a","namespace":"n","status":"s"})", "missing field `resources`"},
      {R"({"sandbox_id":"a","resources":{"cpus":1,"memory_mb":1,"disk_mb":1}})", "missing field `namespace`"},
      {head + R"(,"exposed_ports":[70000]})", "exposed_ports[0]: invalid value: integer `70000`, expected u16"},
      {head + R"(,"exposed_ports":[-1]})", "exposed_ports[0]: invalid value: integer `-1`, expected u16"},
      {head + R"(,"exposed_ports":[8080.5]})", "exposed_ports[0]: invalid type: floating point `8080.5`, expected u16"},
      {head + R"(,"timeout_secs":3600.0})", "timeout_secs: invalid type: floating point `3600.0`, expected i64"},
      {head + R"(,"timeout_secs":9223372036854775808})", "timeout_secs: invalid value: integer `9223372036854775808`, expected i64"},
      {head + R"(,"file_systems":null})", "file_systems: invalid type: null, expected a sequence"},
      {head + R"(,"allow_unauthenticated_access":null})", "allow_unauthenticated_access: invalid type: null, expected a boolean"},
      {head + R"(,"file_systems":[{"file_system_id":"f"}]})", "file_systems[0]: missing field `mount_path`"},
      {head + R"(,"file_systems":[{"mount_path":"/a","mount_path":"/b"}]})", "file_systems[0]: duplicate field `mount_path`"},
      {head + R"(,"file_systems":[["f"]]})", "file_systems[0]: invalid length 1, expected struct FileSystemMount with 6 elements"},
      {head + R"(,"file_systems":[{"file_system_id":"f","mount_path":"/m","read_only":null}]})", "file_systems[0].read_only: invalid type: null, expected a boolean"},
      {R"({"sandbox_id":"a","namespace":"n","status":"s","resources":{"cpus":2,"memory_mb":2048}})", "resources: missing field `disk_mb`"},
      // The count is the place of the first needed value: resources, after
      // the image that may be left off.
      {R"(["a","n","s"])", "invalid length 4, expected struct SandboxInfo with 21 elements"},
      {R"("sb")", "invalid type: string \"sb\", expected struct SandboxInfo"},
      {"", "EOF while parsing a value"},
  };
  // failure yields the message without the line and column that display adds.
  for (const auto& c : cases) EXPECT_EQ(failure(read_answer<SandboxInfo>(c.body)), c.error) << c.body;

  // The display text puts the path before the reader's text and position.
  auto r = read_answer<SandboxInfo>(head + R"(,"exposed_ports":[70000]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "exposed_ports[0]: invalid value: integer `70000`, expected u16 at line 1 column 118");
}

TEST(SandboxInfoRecord, ArrayFormAndNullOptions) {
  // Positions run sandbox_id, namespace, status, image, resources. Members past the end take their
  // defaults: no file systems and no unauthenticated access.
  auto info = read_answer<SandboxInfo>(R"(["a","n","s",null,{"cpus":1,"memory_mb":2,"disk_mb":3}])");
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->resources.disk_mb, 3);
  EXPECT_TRUE(info->file_systems.empty());
  EXPECT_FALSE(info->allow_unauthenticated_access);

  const std::string head = R"({"sandbox_id":"a","namespace":"n","status":"s","resources":{"cpus":1,"memory_mb":1,"disk_mb":1})";
  // null leaves an option empty, and created_at holds whatever JSON it is given, here the integer
  // 5.
  info = read_answer<SandboxInfo>(head + R"(,"error_details":null,"exposed_ports":null,"created_at":5})");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->error_details.has_value());
  EXPECT_FALSE(info->exposed_ports.has_value());
  EXPECT_EQ(info->created_at, json::Value(5));
}

// Only present members are written, so the null reason disappears, and held values have their keys
// sorted. Unlike SandboxInfo, "id" does not name the sandbox here. The array form needs at least
// the id and the status.
TEST(CreateSandboxResponseRecord, WritesPresentMembersOnly) {
  auto answer = read_answer<CreateSandboxResponse>(
      R"({"status":"pending","sandbox_id":"sb-1","reason":null,"error_details":{"b":1,"a":2}})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::encode(*answer),
            R"({"sandbox_id":"sb-1","status":"pending","error_details":{"a":2,"b":1}})");
  EXPECT_EQ(failure(read_answer<CreateSandboxResponse>(R"({"id":"sb-1","status":"x"})")),
            "missing field `sandbox_id`");
  EXPECT_EQ(failure(read_answer<CreateSandboxResponse>(R"(["sb-1"])")),
            "invalid length 1, expected struct CreateSandboxResponse with 9 elements");
  answer = read_answer<CreateSandboxResponse>(R"(["sb-1","ok"])");
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::encode(*answer), R"({"sandbox_id":"sb-1","status":"ok"})");
}

TEST(CopyAndClaimRecords, ReadAndWrite) {
  // Copy items decode from either objects or arrays but are always written as objects.
  auto copy = read_answer<CopySandboxResponse>(
      R"({"sandboxes":[{"sandbox_id":"c1","status":"ok","name":"x"},["c2","ok"]],"source_sandbox_id":"sb"})");
  ASSERT_TRUE(copy) << copy.error().display();
  EXPECT_EQ(json::encode(*copy),
            R"({"source_sandbox_id":"sb","sandboxes":[{"sandbox_id":"c1","status":"ok","name":"x"},{"sandbox_id":"c2","status":"ok"}]})");
  EXPECT_EQ(json::encode(CopySandboxResponse{"sb", {}}),
            R"({"source_sandbox_id":"sb","sandboxes":[]})");
  EXPECT_EQ(failure(read_answer<CopySandboxResponse>(R"({"source_sandbox_id":"sb"})")), "missing field `sandboxes`");
  EXPECT_EQ(failure(read_answer<CopySandboxResponse>(R"({"error":"busy"})")), "missing field `source_sandbox_id`");
  EXPECT_EQ(failure(read_answer<CopySandboxResponse>(R"({"source_sandbox_id":"sb","sandboxes":[{"status":"x"}]})")),
            "sandboxes[0]: missing field `sandbox_id`");

  // Unknown members are ignored. A null claim_configuration_applied decodes as an empty option,
  // which the client treats as unacknowledged.
  auto claim = read_answer<ClaimSandboxResponse>(
      R"({"sandbox_id":"sb","claim_configuration_applied":true,"status":"ok","other":1})");
  ASSERT_TRUE(claim) << claim.error().display();
  EXPECT_EQ(claim->claim_configuration_applied, true);
  EXPECT_EQ(claim->sandbox.sandbox_id, "sb");
  claim = read_answer<ClaimSandboxResponse>(R"({"sandbox_id":"sb","status":"ok","claim_configuration_applied":null})");
  ASSERT_TRUE(claim);
  EXPECT_FALSE(claim->claim_configuration_applied.has_value());
  EXPECT_EQ(failure(read_answer<ClaimSandboxResponse>(R"({"status":"ok"})")), "missing field `sandbox_id`");
  EXPECT_EQ(failure(read_answer<ClaimSandboxResponse>(
                R"({"sandbox_id":"sb","status":"ok","claim_configuration_applied":true,"claim_configuration_applied":true})")),
            "duplicate field `claim_configuration_applied`");
  // Unlike the other records, the claim answer has no array form.
  EXPECT_EQ(failure(read_answer<ClaimSandboxResponse>(R"(["sb","ok"])")),
            "invalid type: sequence, expected struct ClaimSandboxResponse");
}

TEST(ListSandboxesRecord, NeedsItsList) {
  EXPECT_EQ(failure(read_answer<ListSandboxesResponse>("{}")), "missing field `sandboxes`");
  auto list = read_answer<ListSandboxesResponse>(R"({"sandboxes":[]})");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->sandboxes.empty());
  // One bad item fails the whole listing, under its index.
  std::string body = R"({"sandboxes":[)" + std::string(kMinimal) + R"(,{"sandbox_id":"x"}]})";
  // One bad item fails the whole listing, and the error names the item's index.
  EXPECT_EQ(failure(read_answer<ListSandboxesResponse>(body)), "sandboxes[1]: missing field `namespace`");
}

}  // namespace
}  // namespace corvinthal::sandboxes
