#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandboxes/record_test_support.hpp"
#include "sdk/core/json/json.hpp"
#include "sdk/sandboxes/request_records.hpp"

namespace corvinthal::sandboxes {
namespace {

using test::usage;

struct BodyCase {
  std::string request;
  std::string body;
};

TEST(CreateSandboxRequestRecord, BodiesWriteOnlyWhatWasGiven) {
  const std::vector<BodyCase> cases = {
      {"{}", "{}"},
      {R"( {"resources":{},"file_systems":[]} )", "{}"},
      {R"({"resources":{"cpus":-1,"memory_mb":512}})", R"({"resources":{"memory_mb":512}})"},
      {R"({"resources":{"cpus":2}})", R"({"resources":{"cpus":2.0}})"},
      {R"({"resources":{"disk_mb":null,"gpus":[]}})", R"({"resources":{"gpus":[]}})"},
      {R"({"resources":[2.0,4096,null,null]})", R"({"resources":{"cpus":2.0,"memory_mb":4096}})"},
      {R"({"timeout_secs":null,"imgae":"typo","name":"n"})", R"({"name":"n"})"},
      {R"({"name":"","timeout_secs":0,"entrypoint":[],"network":{}})",
       R"({"timeout_secs":0,"entrypoint":[],"network":{"allow_internet_access":true,"allow_out":[],"deny_out":[]},"name":""})"},
      {R"({"file_systems":[{"mount_path":"/d","file_system_id":"fs","snapshot_id":"s","owner":null}],"snapshot_id":"x","image":"py"})",
       R"({"image":"py","snapshot_id":"x","file_systems":[{"file_system_id":"fs","mount_path":"/d","snapshot_id":"s"}]})"},
      {R"({"resources":{"gpus":[{"model":"h100","count":4294967295}]},"network":null})",
       R"({"resources":{"gpus":[{"count":4294967295,"model":"h100"}]}})"},
  };
  for (const auto& c : cases) {
    auto request = parse_create_sandbox_request(c.request);
    ASSERT_TRUE(request) << c.request << ": " << request.error().message();
    EXPECT_EQ(write_create_sandbox_body(*request), c.body) << c.request;
  }
}

struct ErrorCase {
  std::string request;
  std::string message;
};

TEST(CreateSandboxRequestRecord, RefusalsNameTheFaultAndItsPlace) {
  const std::vector<ErrorCase> cases = {
      {"", "invalid JSON payload: EOF while parsing a value at line 1 column 0"},
      {"  \n ", "invalid JSON payload: EOF while parsing a value at line 2 column 1"},
      {R"({"resources":null})",
       "invalid JSON payload: invalid type: null, expected struct CreateSandboxResources at line 1 column 17"},
      {R"({"file_systems":null})",
       "invalid JSON payload: invalid type: null, expected a sequence at line 1 column 20"},
      {R"({"timeout_secs":-1})",
       "invalid JSON payload: invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {R"({} x)", "invalid JSON payload: trailing characters at line 1 column 4"},
      {R"({}{})", "invalid JSON payload: trailing characters at line 1 column 3"},
      {R"(["img"])",
       "invalid JSON payload: invalid length 2, expected struct CreateSandboxRequest with 8 elements at line 1 column 7"},
      {R"(5)", "invalid JSON payload: invalid type: integer `5`, expected struct CreateSandboxRequest at line 1 column 1"},
      {R"({"name":"a","name":"b"})", "invalid JSON payload: duplicate field `name` at line 1 column 18"},
      {R"({"resources":{"memory_mb":1024.5}})",
       "invalid JSON payload: invalid type: floating point `1024.5`, expected i64 at line 1 column 32"},
      {R"({"resources":{"memory_mb":null}})",
       "invalid JSON payload: invalid type: null, expected i64 at line 1 column 30"},
      {R"({"resources":{"cpus":null}})",
       "invalid JSON payload: invalid type: null, expected f64 at line 1 column 25"},
      {R"({"resources":{"gpus":[{"count":1}]}})",
       "invalid JSON payload: missing field `model` at line 1 column 33"},
      {R"({"resources":{"gpus":[{"count":-1,"model":"a"}]}})",
       "invalid JSON payload: invalid value: integer `-1`, expected u32 at line 1 column 33"},
      {R"({"resources":{"gpus":[{"count":4294967296,"model":"a"}]}})",
       "invalid JSON payload: invalid value: integer `4294967296`, expected u32 at line 1 column 41"},
      {R"({"resources":[2.0,4096]})",
       "invalid JSON payload: invalid length 2, expected struct CreateSandboxResources with 4 elements at line 1 column 23"},
      {R"({"resources":{"cpus":1,"cpus":2}})",
       "invalid JSON payload: duplicate field `cpus` at line 1 column 29"},
      {R"({"network":{"allow_out":null}})",
       "invalid JSON payload: invalid type: null, expected a sequence at line 1 column 28"},
  };
  for (const auto& c : cases) EXPECT_EQ(usage(parse_create_sandbox_request(c.request)), c.message) << c.request;
  // A pinned writable mount is read: only the checks before sending refuse it.
  EXPECT_TRUE(parse_create_sandbox_request(R"({"file_systems":[["fs","/d",false,false,"snap"]]})"));
}

TEST(UpdateSandboxRequestRecord, NetworkKeepsThreeStates) {
  const std::vector<BodyCase> cases = {
      {"{}", "{}"},
      {R"({"network":null})", R"({"network":null})"},
      {R"({"network":{"allow_internet_access":false},"exposed_ports":[],"name":"n"})",
       R"({"name":"n","exposed_ports":[],"network":{"allow_internet_access":false,"allow_out":[],"deny_out":[]}})"},
      {R"({"allow_unauthenticated_access":false,"exposed_ports":[0,65535,80,80]})",
       R"({"allow_unauthenticated_access":false,"exposed_ports":[0,65535,80,80]})"},
      {R"(["n",true,[8080]])", R"({"name":"n","allow_unauthenticated_access":true,"exposed_ports":[8080]})"},
      {R"(["n",true,[8080],null])", R"({"name":"n","allow_unauthenticated_access":true,"exposed_ports":[8080],"network":null})"},
  };
  for (const auto& c : cases) {
    auto request = parse_update_sandbox_request(c.request);
    ASSERT_TRUE(request) << c.request << ": " << request.error().message();
    EXPECT_EQ(write_update_sandbox_body(*request), c.body) << c.request;
  }
  EXPECT_EQ(usage(parse_update_sandbox_request(R"({"exposed_ports":[70000]})")),
            "invalid JSON payload: invalid value: integer `70000`, expected u16 at line 1 column 23");
  EXPECT_EQ(usage(parse_update_sandbox_request(R"(["n",true])")),
            "invalid JSON payload: invalid length 2, expected struct UpdateSandboxRequest with 4 elements at line 1 column 10");
}

TEST(ClaimRequestRecord, EmptyRequestsStillCarryABody) {
  auto request = parse_claim_request("{}");
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->file_systems.empty());
  EXPECT_EQ(write_claim_body(*request), "{}");
  request = parse_claim_request("[]");
  ASSERT_TRUE(request);
  EXPECT_EQ(write_claim_body(*request), "{}");
  request = parse_claim_request(R"({"file_systems":[{"file_system_id":"fs","mount_path":"/m","prefetch":true}]})");
  ASSERT_TRUE(request);
  EXPECT_EQ(write_claim_body(*request),
            R"({"file_systems":[{"file_system_id":"fs","mount_path":"/m","prefetch":true}]})");
  EXPECT_EQ(usage(parse_claim_request(R"({"file_systems":null})")),
            "invalid JSON payload: invalid type: null, expected a sequence at line 1 column 20");
}

TEST(ResourceRecords, ReportedResourcesAndNetworkDefaults) {
  auto net = json::decode<NetworkConfig>("[]");
  ASSERT_TRUE(net);
  EXPECT_EQ(json::encode(*net), R"({"allow_internet_access":true,"allow_out":[],"deny_out":[]})");
  auto reported = json::decode<ContainerResourcesInfo>(R"({"cpus":2,"memory_mb":-4,"disk_mb":-8,"x":0})");
  ASSERT_TRUE(reported);
  EXPECT_EQ(json::encode(*reported), R"({"cpus":2.0,"memory_mb":-4,"disk_mb":-8})");
  // A cpus value that is not finite is written as null.
  ContainerResourcesInfo odd{std::numeric_limits<double>::infinity(), 1, 1};
  EXPECT_EQ(json::encode(odd), R"({"cpus":null,"memory_mb":1,"disk_mb":1})");
  EXPECT_EQ(json::write(json::to_value(odd)), R"({"cpus":null,"disk_mb":1,"memory_mb":1})");
  EXPECT_FALSE(json::decode<ContainerResourcesInfo>(R"([1,2])"));
}

}  // namespace
}  // namespace corvinthal::sandboxes
