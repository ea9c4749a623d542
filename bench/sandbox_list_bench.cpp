// Reads a 10,000-item sandbox list answer and writes it back as the sorted
// list text handed to Python, against Python's json.loads followed by
// json.dumps(sort_keys=True) on the same bytes in the same run.
//
//   sandbox_list_bench [ITEMS]
//
// Prints the best time of each side and the ratio python / native.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <string>

#include "sdk/core/http/api_client.hpp"
#include "sdk/core/json/json.hpp"
#include "sdk/sandboxes/sandbox_records.hpp"

namespace sandboxes = corvinthal::sandboxes;
namespace json = corvinthal::json;
using corvinthal::ApiClient;

namespace {

std::string list_body(int items) {
  std::string body = "{\"sandboxes\":[";
  for (int i = 0; i < items; ++i) {
    if (i) body += ',';
    body += "{\"sandbox_id\":\"sb-" + std::to_string(i) +
            "\",\"namespace\":\"default\",\"status\":\"running\",\"image\":\"python:3.12-slim\","
            "\"resources\":{\"cpus\":2.0,\"memory_mb\":4096,\"disk_mb\":10240},\"timeout_secs\":3600,"
            "\"entrypoint\":[\"/bin/sh\",\"-c\",\"sleep infinity\"],"
            "\"network_policy\":{\"allow_internet_access\":false,\"allow_out\":[\"pypi.org\"],\"deny_out\":[]},"
            "\"pool_id\":null,\"outcome\":null,\"termination_reason\":null,"
            "\"error_details\":null,\"created_at\":\"2024-05-01T12:00:00.123456Z\",\"terminated_at\":null,"
            "\"name\":\"worker-" + std::to_string(i) + "\",\"routing_hint\":\"r" + std::to_string(i % 7) +
            "\",\"allow_unauthenticated_access\":false,\"exposed_ports\":[8080,8443],"
            "\"ingress_endpoint\":null,\"sandbox_url\":\"https://sb-" + std::to_string(i) +
            ".sandboxes.example\",\"file_systems\":[{\"file_system_id\":\"fs-1\",\"mount_path\":\"/data\","
            "\"read_only\":true,\"owner\":\"1000:1000\"}]}";
  }
  body += "]}";
  return body;
}

struct NativeTimes {
  double total = 1e9;  // best of read + write in one round
  double read = 1e9;   // best of each half alone
  double write = 1e9;
};

NativeTimes native_seconds(const std::string& body, int rounds, std::size_t& out_size) {
  using Clock = std::chrono::steady_clock;
  auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
  NativeTimes best;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto list = ApiClient::lenient_record<sandboxes::ListSandboxesResponse>(body);
    if (!list) {
      std::fprintf(stderr, "decode failed: %s\n", list.error().display().c_str());
      std::exit(1);
    }
    const double read = since(t0);
    auto t1 = Clock::now();
    std::string text = json::encode_sorted(*list);
    const double write = since(t1);
    best.total = std::min(best.total, since(t0));
    best.read = std::min(best.read, read);
    best.write = std::min(best.write, write);
    out_size = text.size();
  }
  return best;
}

double python_seconds(const std::string& body, int rounds) {
  char path[] = "/tmp/cvt-sandbox-list-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  close(fd);
  std::ofstream(path, std::ios::binary) << body;
  std::string cmd =
      "python3 -c 'import json,sys,time\n"
      "data=open(sys.argv[1],\"rb\").read()\n"
      "best=1e9\n"
      "for _ in range(int(sys.argv[2])):\n"
      "    t=time.perf_counter()\n"
      "    v=json.loads(data)\n"
      "    s=json.dumps(v,sort_keys=True,separators=(\",\",\":\"))\n"
      "    best=min(best,time.perf_counter()-t)\n"
      "print(best)' " +
      std::string(path) + " " + std::to_string(rounds);
  FILE* p = popen(cmd.c_str(), "r");
  double seconds = -1;
  if (p) {
    if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
    pclose(p);
  }
  std::remove(path);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = 7;
  const std::string body = list_body(items);
  std::size_t out_size = 0;
  const NativeTimes times = native_seconds(body, rounds, out_size);
  const double native = times.total;
  const double python = python_seconds(body, rounds);
  std::printf("sandbox list of %d items: %zu bytes in, %zu bytes out\n", items, body.size(), out_size);
  std::printf("native read + sorted write: %.2f ms (read %.2f ms, write %.2f ms)\n", native * 1e3,
              times.read * 1e3, times.write * 1e3);
  if (python < 0) {
    std::printf("python3 json.loads + json.dumps(sort_keys=True): unavailable\n");
    return 0;
  }
  std::printf("python3 json.loads + json.dumps(sort_keys=True): %.2f ms\n", python * 1e3);
  std::printf("ratio python / native: %.2fx\n", python / native);
  return 0;
}
