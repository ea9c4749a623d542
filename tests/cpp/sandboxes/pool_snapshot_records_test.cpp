/*
 * Checks the pool and snapshot records. Requests are parsed from JSON and written as bodies.
 * Answers are read with read_answer and written back either in declared field order by encode or
 * with sorted keys by encode_sorted. failure and usage give the message of a failed read, and
 * request messages carry the payload prefix and a position. The cases pin the defaults for absent
 * fields, the three states of a pool update's network, and the text of each refusal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandboxes/record_test_support.hpp"
#include "sdk/core/json/writer.hpp"
#include "sdk/sandboxes/pool_records.hpp"
#include "sdk/sandboxes/snapshot_records.hpp"

namespace corvinthal::sandboxes {
namespace {

using test::failure;
using test::read_answer;
using test::usage;

TEST(PoolRequestRecord, BodiesAndTheThreeNetworkStates) {
  // An unknown key such as name is dropped, and timeout_secs defaults to 0 in the body.
  auto only_resources = parse_create_pool_request(R"({"resources":{},"name":"ignored"})");
  ASSERT_TRUE(only_resources);
  EXPECT_EQ(write_pool_body(*only_resources), R"({"resources":{},"timeout_secs":0})");

  auto full = parse_create_pool_request(
      R"({"network":{"deny_out":["x"]},"warm_containers":1,"max_containers":-1,"entrypoint":["a"],)"
      R"("timeout_secs":30,"resources":{"cpus":1.5},"image":"py"})");
  ASSERT_TRUE(full);
  // The body follows a fixed field order whatever the input order, and -1 is taken for
  // max_containers. A present network is filled out with allow_internet_access true and an empty
  // allow_out.
  EXPECT_EQ(write_pool_body(*full),
            R"({"image":"py","resources":{"cpus":1.5},"timeout_secs":30,"entrypoint":["a"],)"
            R"("max_containers":-1,"warm_containers":1,)"
            R"("network":{"allow_internet_access":true,"allow_out":[],"deny_out":["x"]}})");

  // Creation: null and absence are the same. Update: three values.
  auto created = parse_create_pool_request(R"({"resources":{},"network":null})");
  // A null network on creation is left out of the body.
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->network.absent());
  EXPECT_EQ(write_pool_body(*created), R"({"resources":{},"timeout_secs":0})");

  auto absent = parse_update_pool_request(R"({"resources":{}})");
  auto null = parse_update_pool_request(R"({"resources":{},"network":null})");
  auto object = parse_update_pool_request(R"({"resources":{},"network":{}})");
  ASSERT_TRUE(absent && null && object);
  EXPECT_TRUE(absent->network.absent());
  EXPECT_TRUE(null->network.is_null());
  EXPECT_TRUE(object->network.present());
  // An explicit null is written into the update body as null, while an absent network writes
  // nothing.
  EXPECT_EQ(write_pool_body(*null), R"({"resources":{},"timeout_secs":0,"network":null})");

  // Both parsers share these refusals. resources is required, timeout_secs may not be null, and
  // max_containers must be an integer within i64. The array form needs all seven fields of Wire.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"{}", "invalid JSON payload: missing field `resources` at line 1 column 2"},
      {R"({"resources":{},"timeout_secs":null})",
       "invalid JSON payload: invalid type: null, expected i64 at line 1 column 35"},
      {R"({"resources":{},"max_containers":2.5})",
       "invalid JSON payload: invalid type: floating point `2.5`, expected i64 at line 1 column 36"},
      {R"({"resources":{},"max_containers":9223372036854775808})",
       "invalid JSON payload: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 52"},
      {R"([null,{}])", "invalid JSON payload: invalid length 3, expected struct Wire with 7 elements at line 1 column 9"},
  };
  for (const auto& [request, message] : refusals) {
    EXPECT_EQ(usage(parse_create_pool_request(request)), message) << request;
    EXPECT_EQ(usage(parse_update_pool_request(request)), message) << request;
  }
}

TEST(PoolInfoRecord, DeclaredOrderForOneSortedForLists) {
  // The answer uses id for pool_id and gives created_at with its keys out of order. encode writes
  // pool_id first in declared order, integer cpus as 1.0, missing options as null, and created_at
  // with sorted keys.
  auto pool = read_answer<SandboxPoolInfo>(
      R"({"id":"p1","namespace":"default","image":"py","resources":{"cpus":1,"memory_mb":2,"disk_mb":3},)"
      R"("created_at":{"b":1,"a":0},"containers":[{"id":"c","state":"warm","executor_id":"e"}]})");
  ASSERT_TRUE(pool) << pool.error().display();
  EXPECT_EQ(json::encode(*pool),
            R"({"pool_id":"p1","namespace":"default","image":"py","resources":{"cpus":1.0,"memory_mb":2,"disk_mb":3},)"
            R"("timeout_secs":0,"entrypoint":null,"max_containers":null,"warm_containers":null,)"
            R"("network_policy":null,"containers":[{"id":"c","state":"warm","sandbox_id":null,"executor_id":"e"}],)"
            R"("created_at":{"a":0,"b":1},"updated_at":null})");
  // encode_sorted sorts keys at every level, the containers included.
  EXPECT_EQ(json::encode_sorted(ListSandboxPoolsResponse{{*pool}}),
            R"({"pools":[{"containers":[{"executor_id":"e","id":"c","sandbox_id":null,"state":"warm"}],)"
            R"("created_at":{"a":0,"b":1},"entrypoint":null,"image":"py","max_containers":null,)"
            R"("namespace":"default","network_policy":null,"pool_id":"p1",)"
            R"("resources":{"cpus":1.0,"disk_mb":3,"memory_mb":2},"timeout_secs":0,"updated_at":null,)"
            R"("warm_containers":null}]})");

  // A positional array of the four required fields is read, with containers absent and written as
  // null.
  auto bare = read_answer<SandboxPoolInfo>(R"(["p","n","i",{"cpus":1,"memory_mb":2,"disk_mb":3}])");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->containers.has_value());
  EXPECT_NE(json::encode(*bare).find(R"("containers":null)"), std::string::npos);

  const std::string head = R"({"pool_id":"p","namespace":"n","image":"i","resources":{"cpus":1,"memory_mb":2,"disk_mb":3})";
  // id and pool_id fill the same field, so giving both is a duplicate.
  EXPECT_EQ(failure(read_answer<SandboxPoolInfo>(head + R"(,"id":"q"})")), "duplicate field `pool_id`");
  EXPECT_EQ(failure(read_answer<SandboxPoolInfo>(head + R"(,"timeout_secs":null})")),
            "timeout_secs: invalid type: null, expected i64");
  EXPECT_EQ(failure(read_answer<SandboxPoolInfo>(head + R"(,"containers":[{"id":"c","state":"s"}]})")),
            "containers[0]: missing field `executor_id`");
  EXPECT_EQ(failure(read_answer<ListSandboxPoolsResponse>("{}")), "missing field `pools`");
  // CreateSandboxPoolResponse takes only pool_id and does not accept id in its place.
  EXPECT_EQ(failure(read_answer<CreateSandboxPoolResponse>(R"({"id":"p","namespace":"n"})")), "missing field `pool_id`");
  auto created = read_answer<CreateSandboxPoolResponse>(R"({"namespace":"n","pool_id":"p"})");
  ASSERT_TRUE(created);
  EXPECT_EQ(json::encode(*created), R"({"pool_id":"p","namespace":"n"})");
}

TEST(SnapshotRecords, ReadAndWrite) {
  auto snap = read_answer<SnapshotInfo>(R"({"snapshot_id":"s","namespace":"n","sandbox_id":"sb","status":"ready"})");
  ASSERT_TRUE(snap) << snap.error().display();
  // Absent optional fields are written as null in declared order.
  EXPECT_EQ(json::encode(*snap),
            R"({"snapshot_id":"s","namespace":"n","sandbox_id":"sb","base_image":null,"status":"ready",)"
            R"("error":null,"snapshot_uri":null,"snapshot_format_version":null,"size_bytes":null,)"
            R"("rootfs_disk_bytes":null,"snapshot_type":null,"created_at":null})");

  // size_bytes is signed and takes -1, while rootfs_disk_bytes is unsigned. created_at is kept as
  // free JSON and sorted on output.
  snap = read_answer<SnapshotInfo>(
      R"({"snapshot_id":"s","namespace":"n","sandbox_id":"sb","status":"ready","size_bytes":-1,)"
      R"("rootfs_disk_bytes":18446744073709551615,"snapshot_type":"filesystem","created_at":{"t":1.5,"a":null}})");
  ASSERT_TRUE(snap) << snap.error().display();
  EXPECT_EQ(json::encode_sorted(ListSnapshotsResponse{{*snap}}),
            R"({"snapshots":[{"base_image":null,"created_at":{"a":null,"t":1.5},"error":null,"namespace":"n",)"
            R"("rootfs_disk_bytes":18446744073709551615,"sandbox_id":"sb","size_bytes":-1,)"
            R"("snapshot_format_version":null,"snapshot_id":"s","snapshot_type":"filesystem",)"
            R"("snapshot_uri":null,"status":"ready"}]})");

  const std::string head = R"({"snapshot_id":"s","namespace":"n","sandbox_id":"sb","status":"ready")";
  // snapshot_type names match in lowercase only.
  EXPECT_EQ(failure(read_answer<SnapshotInfo>(head + R"(,"snapshot_type":"Memory"})")),
            "snapshot_type: unknown variant `Memory`, expected `memory` or `filesystem`");
  EXPECT_EQ(failure(read_answer<SnapshotInfo>(head + R"(,"rootfs_disk_bytes":-1})")),
            "rootfs_disk_bytes: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(failure(read_answer<SnapshotInfo>(R"({"snapshot_id":"s","namespace":"n","sandbox_id":"sb"})")),
            "missing field `status`");
  EXPECT_EQ(failure(read_answer<ListSnapshotsResponse>("{}")), "missing field `snapshots`");
  // The error names the failing element by index; 1.0 is a float and is not accepted for an i64.
  EXPECT_EQ(failure(read_answer<ListSnapshotsResponse>(R"({"snapshots":[)" + head + "}," + head + R"(,"size_bytes":1.0}]})")),
            "snapshots[1].size_bytes: invalid type: floating point `1.0`, expected i64");
  // Text after the first complete value is ignored when an answer is read.
  auto list = read_answer<ListSnapshotsResponse>(R"({"snapshots":[]} and more)");
  ASSERT_TRUE(list);
  EXPECT_EQ(json::encode_sorted(*list), R"({"snapshots":[]})");

  auto created = read_answer<CreateSnapshotResponse>(R"({"status":"pending","snapshot_id":"s"})");
  ASSERT_TRUE(created);
  EXPECT_EQ(json::encode(*created), R"({"snapshot_id":"s","status":"pending"})");
  // The create body names the type in lowercase, and snapshot_type_from_name accepts only those
  // lowercase names.
  EXPECT_EQ(write_create_snapshot_body(SnapshotType::Filesystem), R"({"snapshot_type":"filesystem"})");
  EXPECT_EQ(write_create_snapshot_body(SnapshotType::Memory), R"({"snapshot_type":"memory"})");
  EXPECT_EQ(snapshot_type_from_name("filesystem"), SnapshotType::Filesystem);
  EXPECT_FALSE(snapshot_type_from_name("Memory"));
}

}  // namespace
}  // namespace corvinthal::sandboxes
