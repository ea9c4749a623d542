// Publishing 1 GiB of new content to a native file system on loopback: the
// fake storage service hands out signed URLs on a local nginx that takes
// the PUTs. Printed beside the peers measured in the same run:
//   hashing (hash_parts_parallel over the 64 MiB parts) vs sha256sum run on
//     all cores over the same parts;
//   the whole publication vs hashing plus a raw libcurl upload of the same
//     parts (eight PUTs in flight, as the publication sends them);
//   peak memory of a publication from a 1 GiB local file, which should grow
//     with the parts in flight, not with the content.

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sdk/artifact_storage/publication.hpp"
#include "sdk/core/async/runtime.hpp"
#include "support/fake_platform.hpp"
#include "support/processes.hpp"

using namespace corvinthal;
using namespace corvinthal::artifact_storage;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kTotal = std::size_t{1} << 30;
constexpr std::size_t kPart = kNativePartSize;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Peak resident memory of this process so far, in bytes.
std::uint64_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

size_t discard(char*, size_t s, size_t n, void*) { return s * n; }

// The same parts PUT from memory with plain libcurl, eight at a time.
Clock::duration curl_upload(const std::string& base, const std::vector<std::string_view>& parts) {
  CURLM* m = curl_multi_init();
  curl_multi_setopt(m, CURLMOPT_MAX_TOTAL_CONNECTIONS, 8L);
  std::vector<CURL*> handles;
  std::vector<curl_slist*> lists;
  auto start = Clock::now();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    CURL* e = curl_easy_init();
    const std::string url = fmt::format("{}/object-sink/{}?X-Signature=x", base, i);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, parts[i].data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(parts[i].size()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_slist* h = curl_slist_append(nullptr, "Expect:");
    h = curl_slist_append(h, "x-amz-checksum-sha256: AAAA");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
    lists.push_back(h);
    curl_multi_add_handle(m, e);
    handles.push_back(e);
  }
  int running = 1;
  while (running) {
    curl_multi_perform(m, &running);
    if (running) curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  auto d = Clock::now() - start;
  for (CURL* e : handles) {
    curl_multi_remove_handle(m, e);
    curl_easy_cleanup(e);
  }
  for (curl_slist* h : lists) curl_slist_free_all(h);
  curl_multi_cleanup(m);
  return d;
}

}  // namespace

int main() {
  const auto nginx = cvt_test::find_program("nginx");
  if (!nginx) {
    std::puts("nginx not found: install nginx-light (scripts/lib/setup.sh) to run this benchmark");
    return 0;
  }
  auto dir = std::filesystem::temp_directory_path() / fmt::format("cvt-publication-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const int port = cvt_test::free_port();
  {
    std::ofstream conf(dir / "nginx.conf");
    conf << "daemon off; master_process off; worker_processes 2;\n"
         << (::geteuid() == 0 ? "user root;\n" : "") << "pid " << (dir / "nginx.pid").string() << ";\n"
         << "error_log " << (dir / "error.log").string() << ";\n"
         << "events { worker_connections 1024; }\n"
         << "http { access_log off; client_max_body_size 0;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf << t << "_temp_path " << (dir / t).string() << ";\n";
    // A sink: the body is read and dropped, the answer is 200.
    conf << "server { listen 127.0.0.1:" << port << "; location / { return 200; } } }\n";
  }
  cvt_test::Child sink = cvt_test::Child::spawn({*nginx, "-p", dir.string(), "-c", (dir / "nginx.conf").string()});
  cvt_test::wait_for_port(port);
  const std::string sink_url = fmt::format("http://127.0.0.1:{}", port);

  auto& fake = cvt_test::FakePlatform::shared();
  fake.reset();
  cvt_test::plain_request("POST", fake.url() + "/__fake__/storage/repos",
                          R"({"project":"bench","name":"fs","kind":"filesystem"})");
  cvt_test::plain_request("POST", fake.url() + "/__fake__/storage/config",
                          R"({"static_tokens":[{"token":"bench-token","project":"bench"}]})");
  cvt_test::plain_request("POST", fake.url() + "/__fake__/storage/publication", R"({"sink":")" + sink_url + R"("})");
  ::setenv("CORVINTHAL_GIT_TOKEN", "bench-token", 1);
  auto client = ArtifactStorageClient::create(fake.url(), std::nullopt).value();
  auto credential = runtime::block_on(client.repo_credential("bench", "fs")).value();
  auto publish = [&](NativePublicationSources sources, std::string op) {
    auto t0 = Clock::now();
    auto r = runtime::block_on(client.publish_filesystem_changes(
        NativePublication{"bench", "fs", credential, std::move(sources), "bench", std::move(op)}));
    if (!r) fmt::print("publication failed: {}\n", r.error().display());
    return Clock::now() - t0;
  };
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // Memory first, while nothing large is held: a 1 GiB file published
  // through a bounded number of 1 MiB reads.
  const std::string file = (dir / "content.bin").string();
  {
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < kTotal / kPart; ++i) {
      const std::string part = random_bytes(kPart, 1000 + i);
      out.write(part.data(), static_cast<std::streamsize>(part.size()));
    }
  }
  (void)publish([] { NativePublicationSources s; s.writes.push_back({"warm", SharedBytes::of("warm-up")}); return s; }(),
                "warm");
  const std::uint64_t rss_before = peak_rss();
  NativePublicationSources from_file;
  from_file.file_writes.push_back({"from-file.bin", file});
  const auto file_time = publish(std::move(from_file), "from-file");
  const std::uint64_t rss_growth = peak_rss() - rss_before;

  const SharedBytes content = SharedBytes::of(random_bytes(kTotal, 7));
  std::vector<SharedBytes> slices;
  std::vector<std::string_view> views;
  for (std::size_t at = 0; at < kTotal; at += kPart) {
    slices.push_back(content.slice(at, kPart));
    views.push_back(slices.back().view());
  }

  // sha256sum on all cores, one process per part file (files in the page
  // cache: the reads cost what our in-memory slices do not).
  for (std::size_t i = 0; i < slices.size(); ++i) {
    std::ofstream out(dir / fmt::format("part-{:02}", i), std::ios::binary);
    out.write(slices[i].data(), static_cast<std::streamsize>(slices[i].size()));
  }
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  const std::string peer_cmd = fmt::format("cd {} && ls part-* | xargs -P {} -n 1 sha256sum > /dev/null", dir.string(), cores);
  cvt_test::run_shell(peer_cmd);  // warm the page cache
  auto t0 = Clock::now();
  cvt_test::run_shell(peer_cmd);
  const auto peer_hash = Clock::now() - t0;
  t0 = Clock::now();
  auto hashed = hash_parts_parallel(slices);
  const auto our_hash = Clock::now() - t0;

  (void)curl_upload(sink_url, views);  // warm connections on both sides
  const auto raw_upload = curl_upload(sink_url, views);

  NativePublicationSources in_memory;
  in_memory.writes.push_back({"content.bin", content});
  const auto whole = publish(std::move(in_memory), "in-memory");

  const double gib = double(kTotal) / double(1 << 30);
  fmt::print("hashing 1 GiB (16 parts): hash_parts_parallel {:.3f} s ({:.2f} GiB/s), sha256sum on {} cores {:.3f} s; "
             "speed ratio {:.2f} (goal >= 0.8)\n",
             secs(our_hash), gib / secs(our_hash), cores, secs(peer_hash), secs(peer_hash) / secs(our_hash));
  fmt::print("publishing 1 GiB from memory: {:.3f} s; hashing + raw libcurl upload {:.3f} + {:.3f} = {:.3f} s; "
             "ratio {:.2f} (goal <= 1.5)\n",
             secs(whole), secs(our_hash), secs(raw_upload), secs(our_hash) + secs(raw_upload),
             secs(whole) / (secs(our_hash) + secs(raw_upload)));
  fmt::print("publishing 1 GiB from a local file: {:.3f} s, peak memory growth {:.1f} MiB "
             "(bounded by 8 uploads in flight of 1 MiB reads and the 4 MiB hashing buffer)\n",
             secs(file_time), double(rss_growth) / (1 << 20));
  (void)hashed;

  sink.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
