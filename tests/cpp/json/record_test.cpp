// Records read and written through their field tables: defaults and -1
// markers, array form, three-state members, aliases, duplicates, missing
// fields, unknown keys, flattened records, integer ranges, field paths.

#include <gtest/gtest.h>

#include "json/decode_helpers.hpp"
#include "json/fixtures.hpp"

namespace corvinthal::json::testing {
namespace {

// outcome yields "ok: " plus the re-encoded value, or the error text prefixed by the field path
// and a colon when the path is not empty.
TEST(JsonRecord, DefaultsMarkersAndArrayForm) {
  // A cpus of -1 and a null disk_mb are both dropped on writing, and an integer cpus comes back as
  // 2.0. memory_mb refuses both a fraction and null. Errors at the top level carry no path prefix.
  const Row rows[] = {
      {"{}", "ok: {}"},
      {R"({"cpus": -1, "memory_mb": 512})", R"(ok: {"memory_mb":512})"},
      {R"({"cpus": 2})", R"(ok: {"cpus":2.0})"},
      {R"({"disk_mb": null, "gpus": []})", R"(ok: {"gpus":[]})"},
      {R"({"memory_mb": 1024.5})",
       "memory_mb: invalid type: floating point `1024.5`, expected i64 at line 1 column 20"},
      {R"({"memory_mb": null})", "memory_mb: invalid type: null, expected i64 at line 1 column 18"},
      {R"({"gpus": [{"count": 1}]})", "gpus[0]: missing field `model` at line 1 column 22"},
      {R"({"gpus": [{"count": -1, "model": "a"}]})",
       "gpus[0].count: invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"gpus":[{"count":4294967296,"model":"a"}]})",
       "gpus[0].count: invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"cpus": 1, "cpus": 2})", "duplicate field `cpus` at line 1 column 18"},
      {R"("x")", R"(invalid type: string "x", expected struct CreateSandboxResources at line 1 column 3)"},
      {"null", "invalid type: null, expected struct CreateSandboxResources at line 1 column 4"},
      {R"({"unknown": {"deep": [1, {"x": null}]}, "cpus": 1.5})", R"(ok: {"cpus":1.5})"},
      // Array form: defaulted members may be left off the end, optional ones
      // without a default may not.
      {"[2.0, 4096]",
       "invalid length 2, expected struct CreateSandboxResources with 4 elements at line 1 column 11"},
      {"[2.0, 4096, null, null]", R"(ok: {"cpus":2.0,"memory_mb":4096})"},
      {"[2.0, 4096, null, null, 1]", "trailing characters at line 1 column 25"},
      {"[2.0, 4096, null, null,]", "trailing comma at line 1 column 24"},
  };
  // The input is streamed after a failed comparison so the failing row can be told apart.
  for (const auto& row : rows) EXPECT_EQ(outcome<Resources>(row.input), row.expected) << row.input;

  // Every Network member has a default, so even an empty array fills them all, and the defaults
  // are written out.
  EXPECT_EQ(outcome<Network>("[]"),
            R"(ok: {"allow_internet_access":true,"allow_out":[],"deny_out":[]})");
  // A defaulted list still refuses an explicit null.
  EXPECT_EQ(outcome<Network>(R"({"allow_out": null})"),
            "allow_out: invalid type: null, expected a sequence at line 1 column 18");
}

TEST(JsonRecord, ThreeStateMember) {
  // network has three states: absent is left out, null is kept and written as null, and an object
  // is read with its defaults filled in. In array form one element is refused, two leave network
  // absent, and a third null gives network: null.
  const Row rows[] = {
      {R"({"network": null})", R"(ok: {"network":null})"},
      {"{}", "ok: {}"},
      {R"({"network": {}, "name": "n"})",
       R"(ok: {"name":"n","network":{"allow_internet_access":true,"allow_out":[],"deny_out":[]}})"},
      {R"({"exposed_ports": [70000]})",
       "exposed_ports[0]: invalid value: integer `70000`, expected u16 at line 1 column 24"},
      {R"(["n"])", "invalid length 1, expected struct UpdateSandboxRequest with 3 elements at line 1 column 5"},
      {R"(["n", null])", R"(ok: {"name":"n"})"},
      {R"(["n", null, null])", R"(ok: {"name":"n","network":null})"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(outcome<UpdateRequest>(row.input), row.expected) << row.input;
}

TEST(JsonRecord, AliasesRequiredFieldsAndGenericValues) {
  // The smallest accepted Info: its three required members, with all others defaulted. The output
  // writes every member, with null for the absent optionals.
  const std::string minimal = R"({"id":"s","status":"ok","resources":{}})";
  // "id" is read as another name for sandbox_id, so giving both is a duplicate. A missing required
  // field is reported at the closing brace, after the whole object is read. timeout_secs refuses
  // even the integral float 3600.0. The array form names 8 members yet accepts 3.
  const Row rows[] = {
      {minimal,
       R"(ok: {"sandbox_id":"s","status":"ok","resources":{},"timeout_secs":null,"error_details":null,"allow":false,"exposed_ports":null,"networks":[]})"},
      {R"({"id":"a","sandbox_id":"b"})", "duplicate field `sandbox_id` at line 1 column 22"},
      {R"({"sandbox_id":"a"})", "missing field `status` at line 1 column 18"},
      {R"({"resources":{},"status":"x"})", "missing field `sandbox_id` at line 1 column 29"},
      {R"({"sandbox_id":"s","status":"ok","resources":{"cpus":"x"}})",
       R"(resources.cpus: invalid type: string "x", expected f64 at line 1 column 55)"},
      {R"({"id":"s","status":"ok","resources":{},"timeout_secs":3600.0})",
       "timeout_secs: invalid type: floating point `3600.0`, expected i64 at line 1 column 60"},
      {R"(["s","ok"])", "invalid length 2, expected struct SandboxInfo with 8 elements at line 1 column 10"},
      {R"(["s","ok",{}])",
       R"(ok: {"sandbox_id":"s","status":"ok","resources":{},"timeout_secs":null,"error_details":null,"allow":false,"exposed_ports":null,"networks":[]})"},
      {R"({"id":"s","status":"ok","resources":{},"allow":null})",
       "allow: invalid type: null, expected a boolean at line 1 column 51"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome<Info>(row.input), row.expected) << row.input;

  // Generic members keep numbers exact and come back with sorted keys.
  auto info = decode<Info>(
      R"({"id":"s","status":"ok","resources":{},"timeout_secs":-5,"exposed_ports":[],)"
      R"("error_details":{"b":18446744073709551615,"a":[1.5,2,-3,"x"]}})");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(*info->timeout_secs, -5);
  EXPECT_EQ(write(*info->error_details), R"({"a":[1.5,2,-3,"x"],"b":18446744073709551615})");
  // An empty exposed_ports list is written as [], unlike the null written when it is absent.
  EXPECT_NE(encode(*info).find(R"("exposed_ports":[])"), std::string::npos);
}

TEST(JsonRecord, PathsThroughListsAndMaps) {
  // An index and a key join as [1].status, and a map entry appears as headers.a.
  EXPECT_EQ(outcome<std::vector<Info>>(
                R"([{"id":"a","status":"ok","resources":{}},{"id":"b","status":5,"resources":{}}])"),
            "[1].status: invalid type: integer `5`, expected a string at line 1 column 61");
  EXPECT_EQ(outcome<ReadPlan>(R"({"url":"u","headers":{"a":5},"expires_at_ms":1})"),
            "headers.a: invalid type: integer `5`, expected a string at line 1 column 27");
  EXPECT_EQ(outcome<ReadPlan>(R"({"url":"u","headers":null})"),
            "headers: invalid type: null, expected a map at line 1 column 25");
  // A syntax error inside a member names the member; inside an unknown key
  // it names that key.
  EXPECT_EQ(outcome<Resources>(R"({"gpus": [{"count": 1,}]})"),
            "gpus[0].?: trailing comma at line 1 column 23");
  EXPECT_EQ(outcome<Resources>(R"({"other": [1 2]})"),
            "other: expected `,` or `]` at line 1 column 14");

  // decode_sdk reports a decode failure as an SdkError of the Decode variant, keeping the same
  // path and a display text identical to outcome's.
  auto sdk = decode_sdk<Resources>(R"({"gpus": [{"count": 1}]})");
  ASSERT_FALSE(sdk.ok());
  EXPECT_EQ(sdk.error().variant(), SdkError::Variant::Decode);
  EXPECT_EQ(format_field_path(sdk.error().decode_path()), "gpus[0]");
  EXPECT_EQ(sdk.error().display(), "gpus[0]: missing field `model` at line 1 column 22");

  // From a generic value: as from a set-aside value, no place and no path.
  auto from_value = decode_value<Gpu>(*parse(R"({"count":"x","model":"m"})"));
  ASSERT_FALSE(from_value.ok());
  EXPECT_EQ(from_value.error().text(), R"(invalid type: string "x", expected u32)");
  // A generic array decodes in array form too, with count 3 followed by model.
  EXPECT_EQ(decode_value<Gpu>(Value::array({3, "m"}))->count, 3u);
}

TEST(JsonRecord, MapsSortKeysAndKeepTheLastValue) {
  // A key given twice in a map keeps its last value, and the map is written in key order.
  EXPECT_EQ(outcome<ReadPlan>(R"({"url":"u","headers":{"b":"2","a":"1","b":"3"},"expires_at_ms":1})"),
            R"(ok: {"url":"u","headers":{"a":"1","b":"3"},"expires_at_ms":1})");
  // u64 max fits, but one more is read as a double and refused as a u64, with the message quoting
  // the double.
  EXPECT_EQ(outcome<ReadPlan>(R"({"url":"u","expires_at_ms":18446744073709551615})"),
            R"(ok: {"url":"u","expires_at_ms":18446744073709551615})");
  EXPECT_EQ(outcome<ReadPlan>(R"({"url":"u","expires_at_ms":18446744073709551616})"),
            "expires_at_ms: invalid type: floating point `1.8446744073709552e19`, expected u64 at "
            "line 1 column 47");
}

TEST(JsonRecord, UnknownKeysRefusedUuidsAndSecrets) {
  // Grant refuses unknown keys, which Resources lets through. grant_id accepts the 32-digit form
  // in upper case and is written hyphenated in lower case. UUID errors name the first bad
  // character or the wrong length. The bearer_token message does not quote the integer.
  const Row rows[] = {
      {R"({"grant_id":"67E5504410B1426F9247BB680E5FE0C8","bearer_token":"tok","expires_at_ms":-1})",
       R"(ok: {"grant_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","bearer_token":"tok","expires_at_ms":-1})"},
      {R"({"grant_id":"x","bearer_token":"t","expires_at_ms":1})",
       "grant_id: UUID parsing failed: invalid character: expected an optional prefix of "
       "`urn:uuid:` followed by [0-9a-fA-F-], found `x` at 1 at line 1 column 15"},
      {R"({"grant_id":"abc"})",
       "grant_id: UUID parsing failed: invalid length: expected length 32 for simple format, found 3 "
       "at line 1 column 17"},
      {R"({"grant_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","extra":1})",
       "extra: unknown field `extra`, expected one of `grant_id`, `bearer_token`, `expires_at_ms` at "
       "line 1 column 58"},
      {R"({"bearer_token": 12345})",
       "bearer_token: invalid type: integer, expected a string at line 1 column 22"},
      {R"({"expires_at_ms":9223372036854775808})",
       "expires_at_ms: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 36"},
      {R"({"grant_id":5})",
       "grant_id: invalid type: integer `5`, expected a formatted UUID string at line 1 column 13"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome<Grant>(row.input), row.expected) << row.input;
}

TEST(JsonRecord, FlattenedRecord) {
  // Archived keeps its own archived_at and reads the rest into a flattened record, letting unknown
  // keys through and refusing arrays. Errors inside the flattened members carry no path and point
  // at the closing brace (column 55 for status 7). A syntax error under an unknown key still names
  // that key.
  const Row rows[] = {
      {R"({"archived_at":"t","id":"s","status":"ok","resources":{},"other":[1]})",
       R"(ok: {"archived_at":"t","sandbox_id":"s","status":"ok","resources":{},"timeout_secs":null,"error_details":null,"allow":false,"exposed_ports":null,"networks":[]})"},
      {"[1]", "invalid type: sequence, expected struct ArchivedSandbox at line 1 column 1"},
      {"[]", "invalid type: sequence, expected struct ArchivedSandbox at line 1 column 2"},
      {R"({"archived_at":"t","status":"ok","resources":{}})",
       "missing field `sandbox_id` at line 1 column 48"},
      {R"({"archived_at":null,"id":"s","status":7,"resources":{}})",
       "invalid type: integer `7`, expected a string at line 1 column 55"},
      {R"({"archived_at":null,"id":"s","sandbox_id":"t","status":"ok","resources":{}})",
       "duplicate field `sandbox_id` at line 1 column 75"},
      {R"({"archived_at":null,"id":"s","status":"ok","resources":{},"x":[1 2]})",
       "x: expected `,` or `]` at line 1 column 66"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome<Archived>(row.input), row.expected) << row.input;
  // to_value merges the flattened members into one object, so write sorts them together with
  // archived_at.
  EXPECT_EQ(write(to_value(*decode<Archived>(rows[0].input))),
            R"({"allow":false,"archived_at":"t","error_details":null,"exposed_ports":null,"networks":[],"resources":{},"sandbox_id":"s","status":"ok","timeout_secs":null})");
}

TEST(JsonRecord, ToValueSortsKeysAndWritesNonFiniteAsNull) {
  Resources r;
  r.cpus = std::numeric_limits<double>::infinity();
  r.memory_mb = 7;
  r.gpus = std::vector<Gpu>{{2, "a100"}};
  // encode keeps declaration order (cpus, memory_mb, gpus) while write(to_value) sorts keys. Both
  // write infinity as null.
  EXPECT_EQ(encode(r), R"({"cpus":null,"memory_mb":7,"gpus":[{"count":2,"model":"a100"}]})");
  EXPECT_EQ(write(to_value(r)), R"({"cpus":null,"gpus":[{"count":2,"model":"a100"}],"memory_mb":7})");
}

TEST(JsonRecord, StrictAndLenientEndings) {
  // Lenient mode stops after the first object, while strict mode refuses the second at column 4.
  // White space around a single value is accepted, and empty input fails.
  EXPECT_EQ(outcome<Network>("{} {}", Mode::Lenient),
            R"(ok: {"allow_internet_access":true,"allow_out":[],"deny_out":[]})");
  EXPECT_EQ(outcome<Network>("{} {}"), "trailing characters at line 1 column 4");
  EXPECT_EQ(outcome<Network>("  {}  \n "),
            R"(ok: {"allow_internet_access":true,"allow_out":[],"deny_out":[]})");
  EXPECT_EQ(outcome<Network>(""), "EOF while parsing a value at line 1 column 0");
}

TEST(JsonRecord, DepthLimitCountsRecordsButNotSkippedMembers) {
  // The 200-deep array under an unknown key is skipped without the depth limit. A kept generic
  // member counts: the Info record is one level, so 126 nested arrays reach 127 and pass, while
  // 127 reach 128 and fail.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(outcome<Resources>(R"({"skipped":)" + deep + R"(,"cpus":1})"), R"(ok: {"cpus":1.0})");
  std::string nested = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(decode<Info>(R"({"id":"s","status":"ok","resources":{},"error_details":)" +
                           std::string(126, '[') + std::string(126, ']') + "}")
                  .ok());
  auto too_deep = decode<Info>(R"({"id":"s","status":"ok","resources":{},"error_details":)" +
                               nested + "}");
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().error.message, "recursion limit exceeded");
  // The path leads to the array whose opening tripped the limit: error_details followed by 126 [0]
  // steps, one written here and 125 from the loop.
  EXPECT_EQ(format_field_path(too_deep.error().path),
            "error_details" + std::string("[0]") + [] {
              std::string s;
              for (int i = 0; i < 125; ++i) s += "[0]";
              return s;
            }());
}

}  // namespace
}  // namespace corvinthal::json::testing
