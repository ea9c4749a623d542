// The list answers handed to Python are written straight from the list
// records, keys sorted; their text must stay that of the records' generic
// values.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/json/json.hpp"
#include "sdk/sandboxes/pool_records.hpp"
#include "sdk/sandboxes/process_records.hpp"
#include "sdk/sandboxes/proxy_records.hpp"
#include "sandboxes/record_test_support.hpp"
#include "sdk/sandboxes/sandbox_records.hpp"
#include "sdk/sandboxes/snapshot_records.hpp"

namespace corvinthal::sandboxes {
namespace {

using test::read_answer;

// Decodes each text leniently as a T, in the order given. A text that fails is reported as a
// non-fatal failure naming the text and the decoder's message, and is left out of the result, so
// the remaining texts are still checked.
template <class T>
std::vector<T> read_all(std::initializer_list<std::string_view> texts) {
  std::vector<T> out;
  for (std::string_view text : texts) {
    auto r = json::decode<T>(text, json::Mode::Lenient);
    // The error is read only when decoding failed; a successful result prints an empty message.
    EXPECT_TRUE(r.ok()) << text << ": " << (r ? "" : r.error().error.text());
    if (r) out.push_back(std::move(r).value());
  }
  return out;
}

// Checks one list answer against the generic path in three ways: each item's sorted text equals
// its written generic value, a List built from the items is the object whose single member `key`
// holds the generic array, and an empty List gives that member an empty array. For key "pools" the
// empty case must be exactly {"pools":[]}.
template <class List, class T>
void expect_list_like_value(std::string_view key, const std::vector<T>& items) {
  // Stops here when every text failed to decode, since an empty vector would make the comparisons
  // below prove nothing.
  ASSERT_FALSE(items.empty());
  for (const T& item : items) EXPECT_EQ(json::encode_sorted(item), json::write(json::to_value(item)));
  const std::string wrapped = "{\"" + std::string(key) + "\":";
  EXPECT_EQ(json::encode_sorted(List{items}), wrapped + json::write(json::to_value(items)) + "}");
  EXPECT_EQ(json::encode_sorted(List{}), wrapped + "[]}");
}

// Each list mixes a record with only a few members and one with many optional ones, carrying
// negative and fractional numbers, escaped non-ASCII text, nested objects with unsorted keys, and
// timestamps given as strings, numbers, objects, arrays or null.
TEST(SortedListWriters, SameTextAsTheGenericValue) {
  expect_list_like_value<ListSandboxesResponse>(
      "sandboxes",
      read_all<SandboxInfo>(
          {R"({"sandbox_id":"sb-1","namespace":"default","status":"running",)"
           R"("resources":{"cpus":2,"memory_mb":512,"disk_mb":1024}})",
           R"({"id":"sb-2","namespace":"ns","status":"terminated","image":"py:3",)"
           R"("resources":{"cpus":0.5,"memory_mb":-1,"disk_mb":-2},"timeout_secs":-5,)"
           R"("entrypoint":[],"network_policy":{"allow_out":["a.com"]},"pool_id":"p",)"
           R"("outcome":"ok","termination_reason":"d\u00f6ne\n","error_details":{"z":1,"a":[1.5,2.0,-3,{"y":null,"x":{}}]},)"
           R"("created_at":"2024-01-01T00:00:00Z","terminated_at":1700000000,"name":"n",)"
           R"("routing_hint":"h","allow_unauthenticated_access":true,"exposed_ports":[1,65535],)"
           R"("ingress_endpoint":"i","sandbox_url":"u","file_systems":[)"
           R"({"owner":"1:1","mount_path":"/d","file_system_id":"fs","read_only":true,"prefetch":true,"snapshot_id":"s"},)"
           R"({"mount_path":"/e","file_system_id":"fs2"}]})"}));
  // rootfs_disk_bytes holds the largest 64-bit unsigned value and size_bytes a negative one, the
  // two ends of the integer range.
  expect_list_like_value<ListSnapshotsResponse>(
      "snapshots",
      read_all<SnapshotInfo>(
          {R"({"snapshot_id":"s","namespace":"n","sandbox_id":"sb","status":"ready"})",
           R"({"snapshot_id":"s","namespace":"n","sandbox_id":"sb","base_image":"b","status":"failed",)"
           R"("error":"e","snapshot_uri":"u","snapshot_format_version":"v1","size_bytes":-1,)"
           R"("rootfs_disk_bytes":18446744073709551615,"snapshot_type":"memory","created_at":{"t":[1]}})"}));
  expect_list_like_value<ListSandboxPoolsResponse>(
      "pools",
      read_all<SandboxPoolInfo>(
          {R"({"pool_id":"p","namespace":"n","image":"i","resources":{"cpus":1,"memory_mb":2,"disk_mb":3}})",
           R"({"id":"p","namespace":"n","image":"i","resources":{"cpus":1e-7,"memory_mb":2,"disk_mb":3},)"
           R"("timeout_secs":60,"entrypoint":["a"],"max_containers":4,"warm_containers":0,)"
           R"("network_policy":{"allow_internet_access":false},"containers":[{"id":"c","state":"warm",)"
           R"("sandbox_id":null,"executor_id":"e"},{"id":"d","state":"busy","sandbox_id":"sb","executor_id":"e"}],)"
           R"("created_at":1,"updated_at":"2024"})"}));
  expect_list_like_value<ListProcessesResponse>(
      "processes",
      read_all<ProcessInfo>(
          {R"({"pid":1,"status":"running","command":"sh","started_at":null})",
           R"({"handle":7,"pid":-4,"status":"exited","command":"c","args":["a","b"],)"
           R"("started_at":{"t":1,"a":2.5},"ended_at":"later","exit_code":3,"signal":9,"oom_killed":true,)"
           R"("managed":{"id":"m","name":"web","status":"backing_off","restart_count":2,)"
           R"("restart":{"policy":"always","max_restarts":5},"health_status":"healthy",)"
           R"("consecutive_health_failures":0,"health_check":{"type":"http","port":8080,"path":"/h"},)"
           R"("last_exit":{"exit_code":1,"ended_at":7},"last_error":"x","next_restart_at":[1]}})"}));
}

// Create and claim answers are single objects, not lists; each is checked with a minimal text and
// a fuller one, and the fuller create text lists error_details with "b" before "a", so the sorted
// writer has to reorder them.
TEST(SortedListWriters, AnswersWithSkippedAndFlattenedMembers) {
  for (std::string_view text :
       {R"({"sandbox_id":"s","status":"ok"})",
        R"({"sandbox_id":"s","status":"ok","reason":"r","routing_hint":"h","ingress_endpoint":"i",)"
        R"("sandbox_url":"u","name":"n","termination_reason":"t","error_details":{"b":1,"a":2}})"}) {
    // ASSERT_TRUE ends the whole test at the first text that does not read, naming it.
    auto created = read_answer<CreateSandboxResponse>(text);
    ASSERT_TRUE(created) << text;
    EXPECT_EQ(json::encode_sorted(*created), json::write(json::to_value(*created))) << text;
  }
  for (std::string_view text : {R"({"sandbox_id":"s","status":"ok"})",
                                R"({"claim_configuration_applied":true,"sandbox_id":"s","status":"ok","name":"n"})"}) {
    auto claimed = read_answer<ClaimSandboxResponse>(text);
    ASSERT_TRUE(claimed) << text;
    EXPECT_EQ(json::encode_sorted(*claimed), json::write(json::to_value(*claimed))) << text;
  }
}

}  // namespace
}  // namespace corvinthal::sandboxes
