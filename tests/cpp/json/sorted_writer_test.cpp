// The sorted writer (encode_sorted) against what it stands in for, writing
// the generic value: every record and union form, skipped and absent
// members, keys given twice, floats, secrets and held values, alone and
// inside the containers a list answer is made of.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fixtures.hpp"

namespace corvinthal::json::testing {
namespace {

// encode_sorted must write exactly what the generic value writes, for v alone, in a two-element
// vector, in an optional, and as map values inserted out of key order.
template <class T>
void expect_sorted_like_value(const T& v, std::string_view label) {
  EXPECT_EQ(encode_sorted(v), write(to_value(v))) << label;
  const std::vector<T> two{v, v};
  EXPECT_EQ(encode_sorted(two), write(to_value(two))) << label;
  const std::optional<T> some(v), none;
  EXPECT_EQ(encode_sorted(some), write(to_value(some))) << label;
  // An empty optional must write null.
  EXPECT_EQ(encode_sorted(none), "null") << label;
  const std::map<std::string, T> by_key{{"b", v}, {"a", v}};
  EXPECT_EQ(encode_sorted(by_key), write(to_value(by_key))) << label;
}

// Decodes each text leniently and runs every comparison on the result. A text that fails to decode
// stops the test and prints its error.
template <class T>
void expect_sorted_like_value_for(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    auto r = decode<T>(text, Mode::Lenient);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().error.text();
    expect_sorted_like_value(*r, text);
  }
}

// A hyphenated UUID for the records that need one.
constexpr std::string_view kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(JsonSortedWriter, RecordsMatchTheGenericValue) {
  // cpus -1 and an empty gpus list exercise skipped and empty members. The Info texts bring
  // escapes, generic values holding u64 max and 1.5e300, keys outside ASCII and the empty key, and
  // explicit nulls.
  expect_sorted_like_value_for<Resources>(
      {"{}", R"({"cpus":2,"memory_mb":512,"disk_mb":0,"gpus":[{"count":1,"model":"a100"}]})",
       R"({"cpus":-1,"gpus":[]})"});
  expect_sorted_like_value_for<Network>(
      {"{}", R"({"allow_internet_access":false,"allow_out":["a","b"],"deny_out":["c"]})"});
  expect_sorted_like_value_for<UpdateRequest>(
      {"{}", R"({"network":null})",
       R"({"name":"n","exposed_ports":[1,65535],"network":{"allow_out":["x"]}})"});
  expect_sorted_like_value_for<Info>(
      {R"({"id":"s","status":"ok","resources":{}})",
       R"({"sandbox_id":"s\"\\\u0001","status":"ok","resources":{"cpus":0.1,"disk_mb":7},)"
       R"("timeout_secs":-3,"error_details":{"z":[1,-2,18446744073709551615,1.5e300,{"b":null,)"
       R"("a":"\u00e9"}],"\u00e9":true,"Z":"","":0},"allow":true,"exposed_ports":[],)"
       R"("networks":[{"deny_out":["d"]},{}]})",
       R"({"sandbox_id":"s","status":"ok","resources":{},"error_details":null,"exposed_ports":null})"});
  // Flattened record beside a member of its own.
  expect_sorted_like_value_for<Archived>(
      {R"({"archived_at":null,"sandbox_id":"s","status":"x","resources":{}})",
       R"({"archived_at":{"at":[1,2]},"sandbox_id":"s","status":"x","resources":{"gpus":[]},)"
       R"("networks":[{}],"allow":true})"});
  expect_sorted_like_value_for<ReadPlan>(
      {R"({"url":"u","expires_at_ms":1})",
       R"({"url":"u","headers":{"b":"2","a":"1","\u00e9":"3","B":""},"expires_at_ms":1})"});
  expect_sorted_like_value_for<Grant>(
      {R"({"grant_id":")" + std::string(kUuid) + R"(","bearer_token":"t\"ok","expires_at_ms":-5})"});
}

TEST(JsonSortedWriter, UnionsMatchTheGenericValue) {
  // Covers unions keyed by a "source" or "type" member with optional fields, a success result
  // carrying its own "type", outcome fields merged into CallResult's object, a version_policy
  // given as a string or an object, and values read from a bare string or a list.
  expect_sorted_like_value_for<Argument>(
      {R"({"source":"function_run_output","function_call_id":"f"})",
       R"({"source":"data","data":"AAEC"})",
       R"({"source":"data","data":"","metadata":"AQ==","content_type":"text/plain"})"});
  expect_sorted_like_value_for<Output>(
      {R"({"type":"initialized"})", R"({"type":"progress","attempt_id":"a","message":"m"})",
       R"({"type":"watch","attempt_id":"a","function_call_id":"f"})",
       R"({"type":"watch","attempt_id":"a","function_call_id":"f","timeout_ms":9})",
       R"({"type":"success","attempt_id":"a","result":{"type":"value","output_base64":"o",)"
       R"("metadata_base64":"","content_type":"c"}})",
       R"({"type":"success","attempt_id":"a","result":{"type":"call_graph","output_function_call_id":"x"}})",
       R"({"type":"failure","attempt_id":"a","reason":"cancelled","message":"m"})",
       R"({"type":"failure","attempt_id":"a","reason":"function_error"})"});
  // A tag-inside union merged into a record.
  expect_sorted_like_value_for<CallResult>(
      {R"({"watcher_id":"w","fence_token":3,"outcome":"success","output_base64":"x",)"
       R"("read":{"url":"u","headers":{"k":"v"},"expires_at_ms":1}})",
       R"({"watcher_id":"w","fence_token":3,"outcome":"success"})",
       R"({"watcher_id":"w","fence_token":0,"outcome":"failure","reason":"internal_error"})",
       R"({"watcher_id":"w","fence_token":1,"outcome":"timed_out"})"});
  expect_sorted_like_value_for<SecretRef>(
      {R"({"secret_id":"s"})", R"({"secret_id":"s","version_policy":"active"})",
       R"({"secret_id":"s","version_policy":{"pinned":{"version_id":")" + std::string(kUuid) +
           R"("}}})"});
  expect_sorted_like_value_for<TextOrList>({R"("x")", R"(["a","b"])", "[]"});
  expect_sorted_like_value_for<Reason>({R"("cancelled")"});
}

// Names out of order, outside ASCII and needing escapes; a name given twice.
struct Odd {
  // The names are declared in an order unlike byte order, so only sorting puts them right, and "a"
  // is a prefix of "a\"q".
  int e_acute = 1, b = 2, upper_b = 3, quote = 4, a = 5;
  // Named by the empty string, which sorts before every other key.
  std::optional<int> empty;
  // Both members write "x", and x2 is declared later.
  std::optional<int> x1, x2;
  static const RecordInfo& json_record() {
    static const RecordInfo& info = record<Odd>("struct Odd")
                                       .field<&Odd::e_acute>("\xc3\xa9")
                                       .field<&Odd::b>("b")
                                       .field<&Odd::upper_b>("B")
                                       .field<&Odd::quote>("a\"q")
                                       .field<&Odd::a>("a")
                                       .field<&Odd::empty>("").skip_if_none()
                                       .field<&Odd::x1>("x").skip_if_none()
                                       .field<&Odd::x2>("x").skip_if_none()
                                       .build();
    return info;
  }
};

// Keys shared with a flattened record, declared before it and after it.
struct OwnThenFlat {
  // The record's own cpus shares the key "cpus" with the flattened Resources, and OwnThenFlat and
  // FlatThenOwn differ only in which of the two is declared first.
  std::optional<std::string> cpus;
  Resources resources;
  static const RecordInfo& json_record() {
    static const RecordInfo& info = record<OwnThenFlat>("struct OwnThenFlat")
                                       .field<&OwnThenFlat::cpus>("cpus").skip_if_none()
                                       .flatten<&OwnThenFlat::resources>()
                                       .build();
    return info;
  }
};
struct FlatThenOwn {
  Resources resources;
  std::optional<std::string> cpus;
  static const RecordInfo& json_record() {
    static const RecordInfo& info = record<FlatThenOwn>("struct FlatThenOwn")
                                       .flatten<&FlatThenOwn::resources>()
                                       .field<&FlatThenOwn::cpus>("cpus").skip_if_none()
                                       .build();
    return info;
  }
};

// A variant member named like the union's tag.
struct Kinded {
  // The member "kind" shares its name with the union's tag key.
  std::optional<std::string> kind;
  std::string a;
  static const RecordInfo& json_record() {
    static const RecordInfo& info = record<Kinded>("struct Kinded")
                                       .field<&Kinded::kind>("kind").skip_if_none()
                                       .field<&Kinded::a>("a")
                                       .build();
    return info;
  }
};
struct KindUnion : std::variant<Kinded> {
  using variant::variant;
  static const UnionInfo& json_union() {
    // The tag is written under "kind" with the value "k", so a Kinded whose kind holds a value
    // puts that key in twice.
    static const UnionInfo& info = tagged_union<KindUnion>("KindUnion", "kind").variant<Kinded>("k").build();
    return info;
  }
};

TEST(JsonSortedWriter, KeysGivenTwiceKeepTheLastWrittenAsTheValueDoes) {
  Odd odd;
  expect_sorted_like_value(odd, "odd, no x");
  // Byte order puts "B" (0x42) before the lowercase keys, "a" before "a\"q" as its prefix, and the
  // two bytes of é last.
  EXPECT_EQ(encode_sorted(odd), R"({"B":3,"a":5,"a\"q":4,"b":2,"é":1})");
  odd.empty = 0;
  odd.x1 = 1;
  expect_sorted_like_value(odd, "odd, first x");
  odd.x2 = 2;
  expect_sorted_like_value(odd, "odd, both x");
  // With both x members set, the later-declared x2 gives the value 2, and the empty key comes
  // first.
  EXPECT_EQ(encode_sorted(odd), R"({"":0,"B":3,"a":5,"a\"q":4,"b":2,"x":2,"é":1})");
  odd.x1.reset();
  expect_sorted_like_value(odd, "odd, second x");

  // For each struct there are four cases: own cpus absent or set, and Resources' cpus at -1
  // (skipped) or 2.0 (written). The shared key is therefore written by neither member, by one, or
  // by both.
  for (std::optional<std::string> own : {std::optional<std::string>(), std::optional<std::string>("own")}) {
    for (double cpus : {-1.0, 2.0}) {
      OwnThenFlat a;
      a.cpus = own;
      a.resources.cpus = cpus;
      expect_sorted_like_value(a, "own then flat");
      FlatThenOwn b;
      b.cpus = own;
      b.resources.cpus = cpus;
      expect_sorted_like_value(b, "flat then own");
    }
  }

  // With kind empty only the tag writes "kind". The reassignment below makes the member write it
  // too.
  KindUnion u{Kinded{std::nullopt, "x"}};
  expect_sorted_like_value(u, "tag alone");
  u = Kinded{"member", "x"};
  expect_sorted_like_value(u, "member named like the tag");
}

TEST(JsonSortedWriter, ScalarsAsTheValueHoldsThem) {
  // NaN and both infinities, -0.0, the smallest subnormal and 1e16 go through cpus, while
  // memory_mb and disk_mb sit at the ends of the i64 and u64 ranges.
  for (double cpus : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity(), -0.0, 5e-324, 1e16, 0.1}) {
    Resources r;
    r.cpus = cpus;
    r.memory_mb = std::numeric_limits<std::int64_t>::min();
    r.disk_mb = std::numeric_limits<std::uint64_t>::max();
    expect_sorted_like_value(r, std::to_string(cpus));
  }
  // NaN in a plain vector is written as null too, and 2.0 keeps its fraction.
  EXPECT_EQ(encode_sorted(std::vector<double>{std::nan(""), 2.0}), "[null,2.0]");

  // The generic value holds secret text as it is, masked writing or not.
  auto grant = decode<Grant>(R"({"grant_id":")" + std::string(kUuid) +
                             R"(","bearer_token":"s3cr\u0001t","expires_at_ms":1})");
  ASSERT_TRUE(grant.ok());
  {
    // mask exists only inside this block.
    MaskSecrets mask;
    expect_sorted_like_value(*grant, "masked");
  }
  EXPECT_NE(encode_sorted(*grant).find("s3cr\\u0001t"), std::string::npos);

  // A map kept in another order is written in byte order all the same.
  const std::map<std::string, int, std::greater<>> reversed{{"a", 1}, {"b", 2}, {"\xc3\xa9", 3}};
  EXPECT_EQ(encode_sorted(reversed), write(to_value(reversed)));
  EXPECT_EQ(encode_sorted(reversed), R"({"a":1,"b":2,"é":3})");

  // A parsed generic value checks nested key sorting, a -0.0 and an escaped newline.
  const Value held = *parse(R"({"z":{"b":[{"d":1,"c":2}],"a":null},"\u00e9":-0.0,"A":"\n"})");
  expect_sorted_like_value(held, "held value");
}

}  // namespace
}  // namespace corvinthal::json::testing
