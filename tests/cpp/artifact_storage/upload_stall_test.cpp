// The stall limit of part uploads where a connection's counts in the kernel
// are not the part's own: HTTP/2 streams beside each other, PINGs that keep
// a connection busy while a stream is silent, and kernels whose TCP counts
// stay 0 (a seam here, and gVisor's network stack where runsc can start a
// sandbox); and parts whose connection attempts to one TLS store must not
// wait for each other. Each store runs in a process of its own (tests/fakes).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <regex>
#include <thread>


#include "artifact_storage/storage_fixture.hpp"
#include "sdk/artifact_storage/upload_leases.hpp"
#include "sdk/core/async/within.hpp"
#include "sdk/core/encoding/base64.hpp"
#include "sdk/core/encoding/digest.hpp"
#include "sdk/core/http/tcp_info.hpp"
#include "support/processes.hpp"
#include "support/stores.hpp"

namespace corvinthal::artifact_storage::testing {
namespace {

using namespace std::chrono_literals;

std::string sha(std::string_view bytes) { return digest::hex_lower(digest::Sha256::of(bytes)); }

// A part of `data` sent to `origin`, its path starting with `shape` (the
// store's own words for how to serve it).
DirectPartUpload part(const std::string& origin, const std::string& shape, std::string data) {
  const std::string blob = sha(data);
  const std::uint64_t length = data.size();
  return {blob, origin + "/" + shape + "/object-sink/" + blob + "?X-Signature=s3cr3t",
          base64::encode(digest::decode_hex(blob).value()), length, SharedBytes::of(std::move(data))};
}

// While it lives, the kernel's TCP counts read 0 for every socket.
class CountsStayZero {
 public:
  explicit CountsStayZero(bool on = true) : on_(on) { http::tcp::testing::counts_stay_zero(on_); }
  ~CountsStayZero() { http::tcp::testing::counts_stay_zero(false); }

 private:
  bool on_;
};

std::vector<json::Value> entries(const json::Value& log, std::string_view shape) {
  std::string prefix(1, '/');
  prefix.append(shape).push_back('/');
  std::vector<json::Value> out;
  for (const json::Value& r : log.as_array())
    if (r.find("path")->as_string().starts_with(prefix)) out.push_back(r);
  return out;
}

bool flag(const json::Value& r, std::string_view key) { return json::write(*r.find(key)) == "true"; }

// The CPU time this process has used so far, all threads.
std::chrono::duration<double> process_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return std::chrono::duration<double>(seconds(u.ru_utime) + seconds(u.ru_stime));
}

class UploadStallTest : public ::testing::Test {
 protected:
  // A client with the given stall limit whose retry waits are recorded,
  // trusting `ca_file` where given.
  ArtifactStorageClient client(std::chrono::nanoseconds limit, const std::string& ca_file = {}) {
    std::optional<cvt_test::ScopedEnv> trust;
    if (!ca_file.empty()) trust.emplace("SSL_CERT_FILE", ca_file);
    return ArtifactStorageClient::create("http://unused", std::nullopt)
        .value()
        .with_retry_sleep([log = sleeps](std::chrono::milliseconds d) { return record_wait(log, d); })
        .with_part_stall_limit(limit);
  }
  // The uploads, given a minute to end: a stall not seen never ends.
  SdkResult<void> upload(const ArtifactStorageClient& c, std::vector<DirectPartUpload> uploads) {
    auto bounded = block_on(within(60s, c.upload_direct_parts(std::move(uploads))));
    if (!bounded) return fail(SdkError::client("the uploads had not ended after a minute"));
    return std::move(*bounded);
  }
  // The error is the stall of a part whose path starts with `shape`.
  static void expect_stall(const SdkResult<void>& r, std::string_view shape, std::string_view limit) {
    ASSERT_FALSE(r);
    const SdkError& e = r.error();
    ASSERT_NE(e.http_error(), nullptr) << e.full_text();
    EXPECT_TRUE(e.http_error()->timeout) << e.full_text();
    const std::regex stall("upload to https?://127\\.0\\.0\\.1:[0-9]+/" + std::string(shape) +
                           "/object-sink/[0-9a-f]{64} stalled: the store took no byte and sent none for " +
                           std::string(limit));
    EXPECT_TRUE(std::regex_match(e.display(), stall)) << e.full_text();
    EXPECT_EQ(e.full_text().find("s3cr3t"), std::string::npos) << e.full_text();
  }
  // One part stalled through its five attempts, the others went through on their first.
  void expect_one_part_retried() {
    EXPECT_EQ(sleeps->take(), (std::vector<long>{50, 100, 200, 400}));
  }

  std::shared_ptr<SleepLog> sleeps = std::make_shared<SleepLog>();
};

// On HTTP/2 a stream is judged by what the store did for it: the bytes it
// sent for that stream, and acknowledgements only until its own bytes are
// acknowledged. A store that takes a part and never answers it is cut while
// another stream on the same connection moves at a steady pace, and while
// the store keeps the connection busy with PINGs; the paced part is never
// cut. The same holds where the kernel counts nothing.
class Http2StallTest : public UploadStallTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Http2StallTest, ASilentStreamIsCutWhileAnotherOnItsConnectionMoves) {
  CountsStayZero zero(GetParam());
  // Past its first window (64 KiB) the paced part comes at 8 KiB a second:
  // four seconds, four times the limit.
  cvt_test::H2Store store({});
  SdkResult<void> done = SdkResult<void>();
  {
    const ArtifactStorageClient c = client(1s, store.ca_file);
    // Parts started at once each try a connection of their own; once one
    // is up, they share it.
    SdkResult<void> first = upload(c, {part(store.url(), "plain", "a part that opens the connection")});
    ASSERT_TRUE(first) << first.error().full_text();
    done = upload(c, {part(store.url(), "pace-8192", std::string((64 << 10) + 4 * 8192, 'p')),
                      part(store.url(), "silent", "a part nobody answers")});
  }
  expect_stall(done, "silent", "1s");
  expect_one_part_retried();

  const json::Value log = store.requests_once_ended();
  const auto paced = entries(log, "pace-8192");
  const auto silent = entries(log, "silent");
  ASSERT_EQ(paced.size(), 1u) << json::write(log);
  ASSERT_EQ(silent.size(), 5u) << json::write(log);
  EXPECT_TRUE(flag(paced[0], "answered")) << json::write(paced[0]);
  EXPECT_EQ(json::write(*paced[0].find("read")), json::write(*paced[0].find("length")));
  for (const json::Value& s : silent) {
    EXPECT_TRUE(flag(s, "reset") && !flag(s, "answered")) << json::write(s);
    EXPECT_EQ(json::write(*s.find("read")), json::write(*s.find("length"))) << "the store took the body";
  }
  // Side by side on one connection, and the first silent attempt was cut
  // while the paced part was still going.
  EXPECT_EQ(json::write(*silent[0].find("connection")), json::write(*paced[0].find("connection")));
  EXPECT_LT(silent[0].find("ended")->as_f64(), paced[0].find("ended")->as_f64()) << json::write(log);
}

TEST_P(Http2StallTest, ASilentStreamIsCutThoughTheStorePings) {
  CountsStayZero zero(GetParam());
  cvt_test::H2Store store({.ping_ms = 150});
  SdkResult<void> done = SdkResult<void>();
  {
    const ArtifactStorageClient c = client(1s, store.ca_file);
    done = upload(c, {part(store.url(), "silent", "a part nobody answers")});
  }
  expect_stall(done, "silent", "1s");
  expect_one_part_retried();
  const auto silent = entries(store.requests_once_ended(), "silent");
  ASSERT_EQ(silent.size(), 5u);
  for (const json::Value& s : silent) EXPECT_TRUE(flag(s, "reset")) << json::write(s);
}

// A stream whose window the store never gives back (its handler reads
// nothing) is judged by what it takes of its body while it still has some
// to send: neither the store's PINGs, nor our replies to them, nor another
// stream moving on its connection count for it.
TEST_P(Http2StallTest, AStreamNeverGivenWindowIsCutThoughPingsAndAnotherStreamMove) {
  CountsStayZero zero(GetParam());
  cvt_test::H2Store store({.ping_ms = 150});
  SdkResult<void> done = SdkResult<void>();
  {
    const ArtifactStorageClient c = client(1s, store.ca_file);
    SdkResult<void> first = upload(c, {part(store.url(), "plain", "a part that opens the connection")});
    ASSERT_TRUE(first) << first.error().full_text();
    done = upload(c, {part(store.url(), "pace-8192", std::string((64 << 10) + 4 * 8192, 'p')),
                      part(store.url(), "stuck", std::string((64 << 10) + 16384, 's'))});
  }
  expect_stall(done, "stuck", "1s");
  expect_one_part_retried();
  const json::Value log = store.requests_once_ended();
  const auto paced = entries(log, "pace-8192");
  const auto stuck = entries(log, "stuck");
  ASSERT_EQ(paced.size(), 1u) << json::write(log);
  ASSERT_EQ(stuck.size(), 5u) << json::write(log);
  EXPECT_TRUE(flag(paced[0], "answered")) << json::write(paced[0]);
  for (const json::Value& s : stuck) EXPECT_TRUE(flag(s, "reset") && !flag(s, "answered")) << json::write(s);
  EXPECT_EQ(json::write(*stuck[0].find("connection")), json::write(*paced[0].find("connection")));
  EXPECT_LT(stuck[0].find("ended")->as_f64(), paced[0].find("ended")->as_f64()) << json::write(log);
}

// A paced part cancelled at any stage (connecting, sending behind its
// window, waiting) leaves nothing of it in the driver: the next part on the
// same client and connection goes through.
TEST_P(Http2StallTest, CancelledAtAnyStageTheNextPartGoesThrough) {
  CountsStayZero zero(GetParam());
  cvt_test::H2Store store({});
  const ArtifactStorageClient c = client(1s, store.ca_file);
  for (auto after : {0ms, 5ms, 50ms, 300ms, 1500ms}) {
    auto cut = block_on(within(after, c.upload_direct_parts({part(store.url(), "pace-8192",
                                                                  std::string((64 << 10) + 16384, 'c'))})));
    EXPECT_FALSE(cut) << "ended before it was cancelled after " << after.count() << " ms";
    SdkResult<void> next = upload(c, {part(store.url(), "plain", "the next part " + std::to_string(after.count()))});
    EXPECT_TRUE(next) << next.error().full_text();
  }
  EXPECT_TRUE(sleeps->take().empty());
}

// Streams that wait for the store to give back their windows cost next to
// no CPU: libcurl 7.88 asks to write for as long as an upload is unfinished,
// window or none, and a driver that hands it the writable socket each time
// keeps a core busy. They end with their bytes, none cut by the limit.
TEST_P(Http2StallTest, StreamsWaitingForTheirWindowsCostNextToNoCpu) {
  CountsStayZero zero(GetParam());
  cvt_test::H2Store store({});
  std::vector<DirectPartUpload> parts;
  // Past its first window (64 KiB) each comes at 8 KiB a second: three
  // seconds.
  for (char c : {'a', 'b', 'c', 'd'}) parts.push_back(part(store.url(), "pace-8192", std::string((64 << 10) + 3 * 8192, c)));
  const ArtifactStorageClient client_ = client(1s, store.ca_file);
  const auto cpu_before = process_cpu();
  const auto wall_before = std::chrono::steady_clock::now();
  SdkResult<void> done = upload(client_, std::move(parts));
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_before;
  const auto cpu = process_cpu() - cpu_before;
  ASSERT_TRUE(done) << done.error().full_text();
  EXPECT_TRUE(sleeps->take().empty());
  // A busy loop would take about the whole time on a core.
  EXPECT_LT(cpu.count(), 0.25 * wall.count()) << "CPU " << cpu.count() << " s in " << wall.count() << " s";
  const auto paced = entries(store.requests_once_ended(), "pace-8192");
  ASSERT_EQ(paced.size(), 4u);
  for (const json::Value& p : paced) {
    EXPECT_TRUE(flag(p, "answered")) << json::write(p);
    EXPECT_EQ(json::write(*p.find("read")), json::write(*p.find("length"))) << json::write(p);
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Http2StallTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "CountsStayZero" : "Counting"; });

// Parts to one store try their connections at once, over TLS as over
// cleartext: three parts to a store that accepts connections and never
// finishes a handshake fail within their attempts, each round's three
// attempts side by side, each cut by its own connect limit. None waits for
// another's attempt, which nothing would judge.
TEST_F(UploadStallTest, PartsToAStoreThatNeverFinishesTlsTryTheirConnectionsAtOnce) {
  cvt_test::MuteStore store;
  SdkResult<void> done = SdkResult<void>();
  {
    const ArtifactStorageClient c = client(1s);
    done = upload(c, {part(store.url(), "mute", "the first part"), part(store.url(), "mute", "the second part"),
                      part(store.url(), "mute", "the third part")});
  }
  expect_stall(done, "mute", "1s");
  std::vector<long> waits = sleeps->take();
  std::sort(waits.begin(), waits.end());
  EXPECT_EQ(waits, (std::vector<long>{50, 50, 50, 100, 100, 100, 200, 200, 200, 400, 400, 400}));

  // In the order the store accepted them: five rounds of three.
  const json::Value log = store.connections_once_closed();
  const auto& seen = log.as_array();
  ASSERT_EQ(seen.size(), 15u) << json::write(log);
  for (const json::Value& c : seen) {
    ASSERT_FALSE(c.find("closed")->is_null()) << json::write(log);
    EXPECT_GT(c.find("read")->as_f64(), 0) << "no handshake began: " << json::write(c);
  }
  for (std::size_t round = 0; round < 5; ++round) {
    double last_accepted = 0, first_closed = std::numeric_limits<double>::max();
    for (std::size_t i = 3 * round; i < 3 * round + 3; ++i) {
      last_accepted = std::max(last_accepted, seen[i].find("accepted")->as_f64());
      first_closed = std::min(first_closed, seen[i].find("closed")->as_f64());
    }
    EXPECT_LT(last_accepted, first_closed) << "round " << round + 1 << " of attempts one after another: "
                                           << json::write(log);
  }
}

// Where the kernel's TCP counts stay 0, what is left still judges: the
// socket's readiness (a head dripped a byte at a time, slower than the
// limit, goes through), curl's count of the body it handed the kernel (a
// part larger than the socket buffers, read steadily for three times the
// limit, goes through), our own side's pauses (a streamed body whose next
// piece comes late), while a store that never reads is cut every attempt.
TEST_F(UploadStallTest, WhereTheKernelCountsNothingReadinessAndCurlsCountsJudge) {
  CountsStayZero zero;
  cvt_test::PacedStore store(4 << 10);
  cvt_test::LoopbackListener silent(64);
  const std::string silent_origin = "http://127.0.0.1:" + std::to_string(silent.port());
  const ArtifactStorageClient c = client(1s);
  SdkResult<void> done = upload(c, {part(store.url(), "head-160", "a part with a slow answer"),
                                    part(store.url(), "read-8388608", std::string(24 << 20, 'r')),
                                    part(silent_origin, "quiet", "a part nobody reads")});
  expect_stall(done, "quiet", "1s");
  expect_one_part_retried();

  auto sent = send_late_stream(c, store.url() + "/object-sink/streamed", 2s);
  ASSERT_TRUE(sent) << sent.error().full_text();
  EXPECT_EQ(sent->status(), 200);

  const json::Value log = store.requests();
  ASSERT_EQ(log.as_array().size(), 3u) << json::write(log);
  for (const json::Value& r : log.as_array()) {
    EXPECT_TRUE(flag(r, "answered")) << json::write(r);
    EXPECT_EQ(json::write(*r.find("read")), json::write(*r.find("length"))) << json::write(r);
  }
}

// Inside gVisor, store and client both in a sandbox of runsc's with a
// loopback interface only, where TCP_INFO answers in full with byte counts
// that stay 0: a part that takes three times the limit at a steady pace, a
// part read slowly enough that the megabyte gVisor's send buffer starts
// with would take twice the limit to drain once curl has handed over the
// last byte, and a head dripped over three times the limit, go through on
// their first attempt; a store that never reads fails its part through
// every attempt.
// The case runs this test binary inside the sandbox, which runs the part
// below the check of CORVINTHAL_IN_GVISOR.
TEST_F(UploadStallTest, InsideGvisorSteadyStoresGoThroughAndASilentOneFails) {
  if (!std::getenv("CORVINTHAL_IN_GVISOR")) {
    auto runsc = cvt_test::find_program("runsc");
    if (!runsc) GTEST_SKIP() << "runsc is not installed (scripts/lib/setup.sh installs it)";
    if (::geteuid() != 0) GTEST_SKIP() << "runsc starts a sandbox only for root";
    cvt_test::ProcessOutput probe = cvt_test::run_process({*runsc, "--network=none", "do", "true"});
    if (probe.exit_code != 0)
      GTEST_SKIP() << "runsc cannot start a sandbox here (exit " << probe.exit_code << "): " << probe.err;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    cvt_test::ProcessOutput inside = cvt_test::run_process(
        {*runsc, "--network=none", "do", "env", "CORVINTHAL_IN_GVISOR=1", self,
         "--gtest_filter=UploadStallTest.InsideGvisorSteadyStoresGoThroughAndASilentOneFails"});
    EXPECT_EQ(inside.exit_code, 0) << inside.out << inside.err;
    EXPECT_NE(inside.out.find("[  PASSED  ] 1 test"), std::string::npos) << inside.out << inside.err;
    return;
  }
  // The kernel here must be one that counts nothing, or this shows nothing.
  {
    cvt_test::LoopbackListener l(1);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(l.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const int peer = ::accept(l.fd(), nullptr, nullptr);
    char b[4096] = {};
    ASSERT_EQ(::send(peer, b, sizeof b, 0), static_cast<ssize_t>(sizeof b));
    ASSERT_GT(::recv(fd, b, sizeof b, MSG_WAITALL), 0);
    const auto counts = http::tcp::peer_counts(fd);
    ::close(peer);
    ::close(fd);
    ASSERT_TRUE(counts);
    ASSERT_EQ(counts->received + counts->acked, 0u) << "this kernel counts: not the sandbox this case is for";
  }
  cvt_test::PacedStore store(64 << 10);
  cvt_test::LoopbackListener silent(64);
  const ArtifactStorageClient c = client(2s);
  SdkResult<void> done =
      upload(c, {part(store.url(), "read-4194304", std::string(24 << 20, 'r')),
                 part(store.url(), "read-262144", std::string(2 << 20, 's')),
                 part(store.url(), "head-100", "a part with a slow answer"),
                 part("http://127.0.0.1:" + std::to_string(silent.port()), "quiet", "a part nobody reads")});
  expect_stall(done, "quiet", "2s");
  expect_one_part_retried();
  const json::Value log = store.requests();
  ASSERT_EQ(log.as_array().size(), 3u) << json::write(log);
  for (const json::Value& r : log.as_array()) {
    EXPECT_TRUE(flag(r, "answered")) << json::write(r);
    EXPECT_EQ(json::write(*r.find("read")), json::write(*r.find("length"))) << json::write(r);
  }
}

}  // namespace
}  // namespace corvinthal::artifact_storage::testing
