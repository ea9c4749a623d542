// Decode and re-encode a list answer of sandbox descriptions through the
// SDK's own record tables, and print the throughput.
//
//   json_codec_bench [FILE] [--rounds N]
//
// FILE holds {"sandboxes":[...]}; without it a list of 10,000 items is
// generated. bench/json_bench.py runs this on the bytes it also gives to
// Python's json module and prints the ratio.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "sdk/core/json/json.hpp"
#include "sdk/sandboxes/sandbox_records.hpp"

namespace bench {

// Each item is formatted into buf and varies with i; for i = 4: status "running" (4 % 3 = 1), cpus
// 4.5, memory_mb 516, allow_internet_access false.
std::string generate(std::size_t n) {
  std::string out = "{\"sandboxes\":[";
  char buf[2048];
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    // snprintf cuts off anything past sizeof buf.
    std::snprintf(
        buf, sizeof buf,
        "{\"sandbox_id\":\"sb-%06zu-4f1c9a\",\"namespace\":\"default\",\"status\":\"%s\","
        "\"image\":\"python:3.12-slim\",\"resources\":{\"cpus\":%.1f,\"memory_mb\":%zu,"
        "\"disk_mb\":10240},\"timeout_secs\":3600,\"entrypoint\":[\"python\",\"-m\",\"app\"],"
        "\"network_policy\":{\"allow_internet_access\":%s,\"allow_out\":[\"10.0.0.0/8\"],"
        "\"deny_out\":[]},\"pool_id\":null,\"outcome\":null,\"termination_reason\":null,"
        "\"error_details\":null,\"created_at\":\"2024-05-0%zuT12:34:56.789Z\","
        "\"terminated_at\":null,\"name\":\"worker-%zu\",\"routing_hint\":\"r%zu\","
        "\"allow_unauthenticated_access\":false,\"exposed_ports\":[8080,%zu],"
        "\"ingress_endpoint\":\"sb-%06zu.sandboxes.example\",\"sandbox_url\":null,"
        "\"file_systems\":[{\"file_system_id\":\"fs-%zu\",\"mount_path\":\"/data\","
        "\"read_only\":true}]}",
        i, i % 3 ? "running" : "terminated", 0.5 + static_cast<double>(i % 8), 512 + i % 4096,
        i % 2 ? "true" : "false", i % 9 + 1, i, i % 17, 9000 + i % 1000, i, i);
    out += buf;
  }
  out += "]}";
  return out;
}

}  // namespace bench

int main(int argc, char** argv) {
  using namespace corvinthal;
  std::string input;
  int rounds = 20;
  // "--rounds N" sets the round count; any other argument is read as the input file, and a later
  // file replaces an earlier one.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      // Clamped to at least 1, so a non-numeric N (atoi gives 0) still runs one round and best
      // gets a real value.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::ifstream f(a, std::ios::binary);
      if (!f) {
        std::fprintf(stderr, "cannot read %s\n", a.c_str());
        return 2;
      }
      input.assign(std::istreambuf_iterator<char>(f), {});
    }
  }
  // An empty input file also falls back to the generated list.
  if (input.empty()) input = bench::generate(10000);

  using clock = std::chrono::steady_clock;
  // Starts far above any real time, so the first round replaces it.
  double best = 1e300;
  std::size_t out_bytes = 0, items = 0;
  for (int r = 0; r < rounds; ++r) {
    // Only decoding and encoding are timed; reading the file happens before the loop.
    auto t0 = clock::now();
    auto decoded = json::decode<sandboxes::ListSandboxesResponse>(input, json::Mode::Lenient);
    if (!decoded.ok()) {
      std::fprintf(stderr, "decode failed: %s\n", decoded.error().error.text().c_str());
      return 1;
    }
    std::string out = json::encode(*decoded);
    auto t1 = clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    // Taken from the last round; each round processes the same input.
    out_bytes = out.size();
    items = decoded->sandboxes.size();
  }
  double mb = static_cast<double>(input.size()) / 1e6;
  std::printf("items: %zu\n", items);
  std::printf("input_bytes: %zu\n", input.size());
  std::printf("output_bytes: %zu\n", out_bytes);
  std::printf("seconds: %.6f\n", best);
  // Throughput is measured on input bytes in units of 10^6; for example, 5 MB in 0.01 s prints
  // 500.0.
  std::printf("native_mb_per_s: %.1f\n", mb / best);
  return 0;
}
