// The in-sandbox operations against the fake sandbox proxy, which runs real
// processes and keeps real files under a temporary root per sandbox.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "sdk/core/json/json.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/sandboxes/blob_signing.hpp"
#include "sdk/sandboxes/proxy_client.hpp"
#include "sandboxes/proxy_fake.hpp"
#include "support/processes.hpp"

namespace corvinthal::sandboxes {
namespace {

using runtime::block_on;

// Every test in this file shares one fake, and SetUp resets it before each test.
cvt_test::FakePlatform& fake() { return proxy_test::proxy_fake(); }

// value() aborts if the text is not valid JSON, so only literal payloads known to parse belong
// here.
json::Value payload(std::string_view text) { return json::parse(text).value(); }

// A shell command as a start or run payload.
json::Value sh(std::string_view script) {
  // Builds {"command":"sh","args":["-c",script]}. RunsAShellCommandAsEvents compares this same
  // value with the recorded request body.
  return json::Value::object({{"command", "sh"}, {"args", json::Value::array({"-c", script})}});
}

// Each test gets its own sandbox, named after the test, so files and processes from other tests do
// not show up in counts such as running_processes or directory listings.
class ProxyOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resetting first clears the recorded requests, request count and canned answers left on the
    // shared fake by earlier tests.
    fake().reset();
    // The test name becomes the sandbox name, which then appears in the Host header as
    // "<name>.local".
    sandbox_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ClientConfig cfg(fake().url());
    cfg.api_key = "key";
    // A local proxy: the sandbox is named by the Host override.
    auto route = route_sandbox_proxy(fake().url(), sandbox_).value();
    // value() stops the setup if the client or the route cannot be built, so the tests can
    // dereference client_ without checking.
    client_.emplace(SandboxProxyClient::from_route(ApiClient::create(std::move(cfg)).value(), route,
                                                   std::nullopt)
                        .value());
  }

  const SandboxProxyClient& client() const { return *client_; }
  std::string sandbox_root() const {
    // Asks the fake, through an endpoint outside the proxy API, for the local directory holding
    // this sandbox's files, so tests can read what was written.
    return cvt_test::plain_request("GET", fake().url() + "/__fake__/sandboxes/" + sandbox_ + "/root").body;
  }

  // On failure it records a test failure but still returns a default ProcessInfo, so the calling
  // test carries on.
  ProcessInfo start(json::Value p) {
    auto started = block_on(client().start_process(std::move(p)));
    EXPECT_TRUE(started.ok()) << started.error().full_text();
    return started.ok() ? started->value : ProcessInfo{};
  }

  std::string sandbox_;
  std::optional<SandboxProxyClient> client_;
};

TEST_F(ProxyOperations, RunsAShellCommandAsEvents) {
  auto run = block_on(client().run_process(sh("echo out; echo err >&2; exit 3")));
  ASSERT_TRUE(run.ok()) << run.error().full_text();
  // A successful response carries a 32-character trace id.
  EXPECT_EQ(run->trace_id.size(), 32u);
  const auto& events = run->value;
  // The four events are one started event, two output lines and one exited event.
  ASSERT_EQ(events.size(), 4u);
  const auto& started = std::get<RunProcessStarted>(events.front());
  EXPECT_GT(started.pid, 0);
  EXPECT_TRUE(started.started_at.is_string());
  // Two pipes: their lines may come in either order.
  std::set<std::pair<std::string, std::string>> lines;
  for (std::size_t i = 1; i < 3; ++i) {
    const auto& out = std::get<OutputEvent>(events[i]);
    // A missing stream name maps to "?", which fails the comparison below.
    lines.emplace(out.line, out.stream.value_or("?"));
  }
  EXPECT_EQ(lines, (std::set<std::pair<std::string, std::string>>{{"out", "stdout"}, {"err", "stderr"}}));
  const auto& exited = std::get<RunProcessExited>(events.back());
  EXPECT_EQ(exited.exit_code, 3);
  // A normal exit reports its code and no signal.
  EXPECT_EQ(exited.signal, std::nullopt);

  EXPECT_EQ(fake().method(), "POST");
  EXPECT_EQ(fake().path(), "/api/v1/processes/run");
  EXPECT_EQ(fake().header("Accept"), "text/event-stream");
  EXPECT_EQ(fake().header("Content-Type"), "application/json");
  // The sandbox route from SetUp shows up as the Host override.
  EXPECT_EQ(fake().header("Host"), sandbox_ + ".local");
  EXPECT_EQ(json::parse(fake().body()).value(), sh("echo out; echo err >&2; exit 3"));

  // The callback form hands the same events over one by one.
  std::vector<std::string> written;
  // run_process_stream passes each decoded event to the callback instead of collecting them.
  // Encoding each one here shows its shape on the wire.
  auto streamed = block_on(client().run_process_stream(
      sh("echo one"), [&](RunProcessEvent e) { written.push_back(json::encode(e)); }));
  ASSERT_TRUE(streamed.ok());
  ASSERT_EQ(written.size(), 3u);
  EXPECT_TRUE(written[1].starts_with(R"({"line":"one","timestamp":")")) << written[1];
  // The exited event writes all three keys, with null for the absent signal.
  EXPECT_EQ(written[2], R"({"exit_code":0,"signal":null,"oom_killed":false})");
}

TEST_F(ProxyOperations, FollowsALongRunningProcessAndKillsIt) {
  // The loop prints "tick 0", "tick 1" and so on every 0.05 s, so the first three followed lines
  // are known.
  auto info = start(sh("i=0; while :; do echo tick $i; i=$((i+1)); sleep 0.05; done"));
  const std::string pid = std::to_string(info.pid);
  EXPECT_EQ(info.status, "running");

  // next() returns an empty optional at the end of the stream and otherwise a result holding one
  // output line.
  auto stream = block_on(client().output_events("/api/v1/processes/" + pid + "/output/follow"));
  ASSERT_TRUE(stream.ok()) << stream.error().full_text();
  for (int i = 0; i < 3; ++i) {
    auto item = block_on(stream->next());
    ASSERT_TRUE(item && item->ok());
    EXPECT_EQ((*item)->line, "tick " + std::to_string(i));
    EXPECT_EQ((*item)->stream, "stdout");
  }
  auto killed = block_on(client().kill_process(pid));
  ASSERT_TRUE(killed.ok()) << killed.error().full_text();
  EXPECT_EQ(fake().method(), "DELETE");
  EXPECT_EQ(fake().path(), "/api/v1/processes/" + pid);
  // The DELETE carries no body, so no Content-Length header is sent.
  EXPECT_EQ(fake().header("Content-Length"), std::nullopt);

  // The daemon ends the stream once the process is gone.
  int more = 0;
  // Counts the lines that arrive after the third read, so the replay below can be checked for its
  // exact length.
  while (auto item = block_on(stream->next())) {
    ASSERT_TRUE(item->ok()) << item->error().full_text();
    ++more;
  }
  auto after = block_on(client().get_process(pid));
  ASSERT_TRUE(after.ok());
  // The kill reports signal 9 (SIGKILL) and no exit code.
  EXPECT_EQ(after->value.signal, 9);
  EXPECT_EQ(after->value.exit_code, std::nullopt);

  // Following a finished process replays its output and ends.
  auto all = block_on(client().follow_stdout(pid));
  ASSERT_TRUE(all.ok());
  // The replay holds the three lines read before the kill plus the ones counted after it.
  EXPECT_EQ(all->value.size(), 3u + more);
  auto buffered = block_on(client().get_output(pid));
  ASSERT_TRUE(buffered.ok());
  EXPECT_EQ(buffered->value.lines.size(), all->value.size());
  EXPECT_EQ(buffered->value.line_count, static_cast<std::int64_t>(all->value.size()));
}

TEST_F(ProxyOperations, StandardInputAndSignalsReachTheProcess) {
  // The script echoes the first line it reads from stdin, and on SIGTERM it echoes "term" and
  // exits with 7. This makes both stdin delivery and the signal visible in the output.
  auto info = start(sh("trap 'echo term; exit 7' TERM; read x; echo got $x; "
                       "while :; do sleep 0.05; done"));
  const std::string pid = std::to_string(info.pid);
  ASSERT_TRUE(block_on(client().write_stdin(pid, "hello\n")).ok());
  // Bytes for stdin are sent raw, with a length but no content type.
  EXPECT_EQ(fake().body(), "hello\n");
  EXPECT_EQ(fake().header("Content-Length"), "6");
  EXPECT_EQ(fake().header("Content-Type"), std::nullopt);

  auto stream = block_on(client().output_events("/api/v1/processes/" + pid + "/stdout/follow")).value();
  auto got = block_on(stream.next());
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ((*got)->line, "got hello");

  // Signal 15 is SIGTERM, which fires the trap.
  auto signalled = block_on(client().send_signal(pid, 15));
  ASSERT_TRUE(signalled.ok()) << signalled.error().full_text();
  EXPECT_TRUE(signalled->value.success);
  EXPECT_EQ(fake().body(), R"({"signal":15})");
  EXPECT_EQ(json::encode(signalled->value), R"({"success":true})");
  auto term = block_on(stream.next());
  ASSERT_TRUE(term && term->ok());
  EXPECT_EQ((*term)->line, "term");
  // Once the trap exits, the stream ends and next() returns an empty optional.
  EXPECT_FALSE(block_on(stream.next()));
  EXPECT_EQ(block_on(client().get_process(pid))->value.exit_code, 7);

  // A negative signal goes out as it is; the daemon answers for it.
  auto negative = block_on(client().send_signal(pid, -9));
  ASSERT_TRUE(negative.ok());
  EXPECT_EQ(fake().body(), R"({"signal":-9})");
  EXPECT_FALSE(negative->value.success);

  // Closing standard input ends a reader of it.
  auto cat = start(payload(R"({"command":"cat"})"));
  const std::string cat_pid = std::to_string(cat.pid);
  ASSERT_TRUE(block_on(client().write_stdin(cat_pid, std::string("a\nb\n"))).ok());
  // An empty write is still sent, with Content-Length 0.
  ASSERT_TRUE(block_on(client().write_stdin(cat_pid, "")).ok());
  EXPECT_EQ(fake().header("Content-Length"), "0");
  // Closing stdin gives cat end of input so it exits, which lets follow_output below return.
  ASSERT_TRUE(block_on(client().close_stdin(cat_pid)).ok());
  EXPECT_EQ(fake().path(), "/api/v1/processes/" + cat_pid + "/stdin/close");
  EXPECT_EQ(fake().header("Content-Length"), "0");
  EXPECT_EQ(fake().body(), "");
  auto lines = block_on(client().follow_output(cat_pid));
  ASSERT_TRUE(lines.ok());
  ASSERT_EQ(lines->value.size(), 2u);
  // Each followed line is written with line, timestamp and stream keys, in that order.
  const std::string b = json::encode(lines->value[1]);
  EXPECT_TRUE(b.starts_with(R"({"line":"b","timestamp":")") && b.ends_with(R"(","stream":"stdout"})")) << b;
  auto out = block_on(client().get_stdout(cat_pid)).value().value;
  // get_stdout returns the buffered lines together with their count.
  EXPECT_EQ(json::encode(out), R"({"pid":)" + cat_pid + R"(,"lines":["a","b"],"line_count":2})");
  EXPECT_TRUE(block_on(client().get_stderr(cat_pid))->value.lines.empty());
}

TEST_F(ProxyOperations, ManagedProcessesByName) {
  const int before = fake().request_count();
  // An all-digit name would clash with PID addressing, so the client refuses it before sending.
  // The unchanged request_count confirms this.
  auto numeric = block_on(client().start_process(payload(R"({"command":"true","name":"123"})")));
  ASSERT_FALSE(numeric.ok());
  EXPECT_EQ(numeric.error().display(),
            "Client error: managed process name must not be all digits; numeric strings are "
            "reserved for PID addressing");
  EXPECT_EQ(fake().request_count(), before);  // nothing was sent

  auto web = start(payload(R"({"command":"sh","args":["-c","echo up; sleep 30"],"name":"web 1?",)"
                           R"("restart":{"policy":"never"}})"));
  ASSERT_TRUE(web.managed.has_value());
  EXPECT_EQ(web.managed->name, "web 1?");
  EXPECT_EQ(web.managed->restart.policy, RestartPolicy::Never);
  // max_backoff_ms was not in the payload; 30000 is the default the record fills in.
  EXPECT_EQ(web.managed->restart.max_backoff_ms, 30000u);
  EXPECT_EQ(web.managed->health_status, HealthStatus::Disabled);

  auto by_name = block_on(client().get_process("web 1?"));
  ASSERT_TRUE(by_name.ok()) << by_name.error().full_text();
  EXPECT_EQ(by_name->value.pid, web.pid);
  // The name is percent-encoded as a path segment: the space becomes %20 and '?' becomes %3F.
  EXPECT_EQ(fake().path(), "/api/v1/processes/web%201%3F");

  auto restarted = block_on(client().restart_process("web 1?"));
  ASSERT_TRUE(restarted.ok()) << restarted.error().full_text();
  // Restarting starts a new process, so the PID changes and restart_count rises to 1.
  EXPECT_NE(restarted->value.pid, web.pid);
  EXPECT_EQ(restarted->value.managed->restart_count, 1u);
  EXPECT_EQ(fake().header("Content-Length"), "0");
  EXPECT_EQ(fake().body(), "");

  auto listed = block_on(client().list_processes());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->value.processes.size(), 2u);

  // A name that is a number in the payload is no name: sent unchanged.
  auto odd = block_on(client().start_process(payload(R"({"command":"true","name":123})")));
  EXPECT_EQ(json::parse(fake().body()).value(), payload(R"({"command":"true","name":123})"));
  ASSERT_FALSE(odd.ok());  // the daemon's own check
  EXPECT_EQ(odd.error().http_status(), 400);

  // References that would address another resource are refused unsent.
  const int count = fake().request_count();
  // Empty, "." and ".." fail as Usage errors without a request, because the server would resolve
  // them against neighbouring path segments.
  for (const char* ref : {"", ".", ".."}) {
    auto refused = block_on(client().get_output(ref));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().variant(), SdkError::Variant::Usage);
  }
  EXPECT_EQ(fake().request_count(), count);

  auto missing = block_on(client().get_process("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().http_status(), 404);
}

TEST_F(ProxyOperations, FilesAreReallyWritten) {
  // The content holds a NUL and a 0xff byte to show that file bodies are binary. The explicit
  // length of 5 is needed because of the NUL.
  const std::string content("a\0b\xff\n", 5);
  auto written = block_on(client().write_file("/dir/a b&c=d.txt", content));
  ASSERT_TRUE(written.ok()) << written.error().full_text();
  EXPECT_EQ(fake().method(), "PUT");
  EXPECT_EQ(fake().path(), "/api/v1/files");
  // The file path travels in the query with form encoding: '/' becomes %2F, the space becomes '+',
  // '&' becomes %26 and '=' becomes %3D.
  EXPECT_EQ(fake().query(), "path=%2Fdir%2Fa+b%26c%3Dd.txt");
  // Raw file bodies are sent without a Content-Type.
  EXPECT_EQ(fake().header("Content-Type"), std::nullopt);
  EXPECT_EQ(cvt_test::read_file(sandbox_root() + "/dir/a b&c=d.txt"), content);

  auto read = block_on(client().read_file("/dir/a b&c=d.txt"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->value, content);
  EXPECT_EQ(read->trace_id.size(), 32u);

  ASSERT_TRUE(block_on(client().write_file("dir/empty", "")).ok());
  EXPECT_EQ(block_on(client().read_file("dir/empty"))->value, "");
  // A relative path with a non-ASCII name; writing it creates the directory "dir/sub" seen in the
  // listing below.
  ASSERT_TRUE(block_on(client().write_file("dir/sub/\xc3\xa9", "x")).ok());
  EXPECT_EQ(fake().query(), "path=dir%2Fsub%2F%C3%A9");

  auto listing = block_on(client().list_directory("/dir"));
  ASSERT_TRUE(listing.ok()) << listing.error().full_text();
  EXPECT_EQ(fake().path(), "/api/v1/files/list");
  // The three entries are "a b&c=d.txt", "empty" and "sub", in that order.
  ASSERT_EQ(listing->value.entries.size(), 3u);
  EXPECT_EQ(listing->value.path, "/dir");
  EXPECT_EQ(listing->value.entries[0].name, "a b&c=d.txt");
  EXPECT_EQ(listing->value.entries[0].size, 5);
  EXPECT_EQ(listing->value.entries[2].name, "sub");
  EXPECT_TRUE(listing->value.entries[2].is_dir);
  const std::string listed = json::encode(listing->value);
  EXPECT_TRUE(listed.starts_with(R"({"path":"/dir","entries":[{"name":"a b&c=d.txt","is_dir":false,"size":5,"modified_at":")"))
      << listed;

  // Processes see the same files.
  auto cat = block_on(client().run_process(sh("cat 'dir/a b&c=d.txt' | od -An -c | tr -s ' '")));
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(std::get<OutputEvent>(cat->value[1]).line, " a \\0 b 377 \\n");

  ASSERT_TRUE(block_on(client().delete_file("/dir/a b&c=d.txt")).ok());
  EXPECT_EQ(fake().method(), "DELETE");
  auto gone = block_on(client().read_file("/dir/a b&c=d.txt"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().http_status(), 404);
  // The display text joins the error kind, the status line and the body as received.
  EXPECT_EQ(gone.error().display(), R"(Server error: 404 Not Found - {"error": "file not found"})");
}

// Drains the channel until the sender is gone.
std::vector<std::uint64_t> totals(ProgressReceiver& rx) {
  // Each value received is a running byte total. receive() returns empty once the sender has been
  // dropped, which ends the loop.
  std::vector<std::uint64_t> out;
  while (auto v = block_on(rx.receive())) out.push_back(*v);
  return out;
}

TEST_F(ProxyOperations, UploadsLocalFilesWithProgress) {
  cvt_test::TempDir local;
  std::string data(10000, '\0');
  // Fills 10000 bytes with a repeating a..z pattern, so a lost or reordered piece changes the
  // file.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  cvt_test::write_file(local.file("big"), data);

  // The sender is moved into the upload and dropped when the upload ends, which lets totals()
  // finish.
  auto [tx, rx] = ProgressChannel::make();
  auto sent = block_on(client().upload_file_with_progress("up/big", local.file("big"), std::move(tx)));
  ASSERT_TRUE(sent.ok()) << sent.error().full_text();
  EXPECT_EQ(fake().header("Content-Length"), "10000");
  EXPECT_EQ(cvt_test::read_file(sandbox_root() + "/up/big"), data);
  auto seen = totals(rx);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 10000u);
  std::uint64_t previous = 0;
  // Totals rise strictly, by at most 4096 bytes at a time, so 10000 bytes needs at least three
  // reports.
  for (auto t : seen) {
    EXPECT_GT(t, previous);
    EXPECT_LE(t - previous, 4096u);
    previous = t;
  }

  // An empty file: no body, no progress.
  cvt_test::write_file(local.file("empty"), "");
  auto [tx2, rx2] = ProgressChannel::make();
  ASSERT_TRUE(block_on(client().upload_file_with_progress("up/empty", local.file("empty"), std::move(tx2))).ok());
  EXPECT_EQ(fake().header("Content-Length"), "0");
  EXPECT_EQ(fake().body(), "");
  // Sending no bytes means no progress reports at all.
  EXPECT_TRUE(totals(rx2).empty());

  // A missing file: the I/O error, nothing sent, the channel closed.
  const int count = fake().request_count();
  auto [tx3, rx3] = ProgressChannel::make();
  auto missing = block_on(client().upload_file_with_progress("up/x", local.file("nope"), std::move(tx3)));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().variant(), SdkError::Variant::Io);
  // The local open fails before any request is made, and the channel is still closed, so totals()
  // returns at once.
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
  EXPECT_TRUE(totals(rx3).empty());
  EXPECT_EQ(fake().request_count(), count);

  // Without progress, and to a receiver that went away.
  ASSERT_TRUE(block_on(client().upload_file("up/big2", local.file("big"))).ok());
  EXPECT_EQ(cvt_test::read_file(sandbox_root() + "/up/big2"), data);
  auto [tx4, rx4] = ProgressChannel::make();
  { auto dropped = std::move(rx4); }
  ASSERT_TRUE(block_on(client().upload_file_with_progress("up/big3", local.file("big"), std::move(tx4))).ok());
  EXPECT_EQ(cvt_test::read_file(sandbox_root() + "/up/big3"), data);
}

// Files are read ahead in blocks of 1 MiB and sent in pieces of 4096 bytes:
// sizes on either side of both boundaries arrive whole, in the fewest pieces.
TEST_F(ProxyOperations, UploadsArriveWholeInPiecesAroundTheReadBoundaries) {
  // kBlock is 1 MiB, or 1048576 bytes.
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  cvt_test::TempDir local;
  // The sizes sit on either side of the 4096-byte piece and the 1 MiB block. For example, kBlock +
  // 1 = 1048577 needs 257 pieces.
  for (std::size_t size : {std::size_t{1}, std::size_t{4095}, std::size_t{4097}, kBlock - 1, kBlock,
                           kBlock + 1, kBlock + 4096, 2 * kBlock + 5}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    // Mixes the position with the piece index modulo 251, so a piece that is shifted or repeated
    // changes the content.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4096) % 251);
    cvt_test::write_file(local.file("f"), data);

    auto [tx, rx] = ProgressChannel::make();
    auto sent = block_on(client().upload_file_with_progress("up/f", local.file("f"), std::move(tx)));
    ASSERT_TRUE(sent.ok()) << sent.error().full_text();
    EXPECT_EQ(fake().header("Content-Length"), std::to_string(size));
    // A plain == keeps a failure from printing both multi-megabyte strings.
    EXPECT_TRUE(cvt_test::read_file(sandbox_root() + "/up/f") == data);
    auto seen = totals(rx);
    // The count is the size rounded up to whole 4096-byte pieces: 4097 gives 2, and 2 * kBlock + 5
    // = 2097157 gives 513.
    EXPECT_EQ(seen.size(), (size + 4095) / 4096);
    std::uint64_t previous = 0;
    for (auto t : seen) {
      EXPECT_GT(t, previous);
      EXPECT_LE(t - previous, 4096u);
      previous = t;
    }
    EXPECT_EQ(previous, size);
  }
}

TEST_F(ProxyOperations, HealthInformationPtyAndSigning) {
  auto health = block_on(client().health());
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(json::encode(health->value), R"({"healthy":true})");

  start(sh("sleep 30"));
  auto info = block_on(client().info());
  ASSERT_TRUE(info.ok());
  // The sleep is the only process, and this test's sandbox has started no other.
  EXPECT_EQ(info->value.running_processes, 1);
  EXPECT_EQ(info->value.total_processes, 1);
  EXPECT_TRUE(json::encode(info->value).starts_with(R"({"version":"fake-sandbox-daemon)"));

  // script() gives the fake a canned answer for that path. A 503 surfaces as an error carrying
  // that status.
  fake().script(R"({"path": "/api/v1/health", "status": 503, "body": "starting"})");
  auto unhealthy = block_on(client().health());
  ASSERT_FALSE(unhealthy.ok());
  EXPECT_EQ(unhealthy.error().http_status(), 503);
  // Text after the JSON object is accepted in this response, and healthy false is read from it.
  fake().script(R"({"path": "/api/v1/health", "body": "{\"healthy\": false} trailing"})");
  auto no = block_on(client().health());
  ASSERT_TRUE(no.ok());
  EXPECT_FALSE(no->value.healthy);
  fake().script(R"({"path": "/api/v1/info", "body": "{\"version\": \"v\", \"uptime_secs\": 1.5}"})");
  auto undecodable = block_on(client().info());
  ASSERT_FALSE(undecodable.ok());
  EXPECT_EQ(undecodable.error().variant(), SdkError::Variant::Decode);
  // uptime_secs must be an integer. 1.5 fails as a Decode error that names the field and the
  // position.
  EXPECT_EQ(undecodable.error().display(),
            "uptime_secs: invalid type: floating point `1.5`, expected i64 at line 1 column 35");

  auto pty = block_on(client().create_pty_session(payload(R"({"command":"sh","args":["-c","tty"]})")));
  ASSERT_TRUE(pty.ok()) << pty.error().full_text();
  EXPECT_EQ(fake().path(), "/api/v1/pty");
  // The pty answer is kept as raw JSON, so the pid is read out by key.
  ASSERT_NE(pty->value.find("pid"), nullptr);
  const std::string tty_pid = std::to_string(pty->value.find("pid")->as_u64());
  auto tty = block_on(client().follow_output(tty_pid));
  ASSERT_TRUE(tty.ok());
  ASSERT_FALSE(tty->value.empty());
  // tty prints a /dev/pts/ device path, which shows that a terminal is attached.
  EXPECT_EQ(tty->value[0].line.substr(0, 9), "/dev/pts/");

  auto signed_url = block_on(client().sign_blob_url(
      BlobSignRequest{ArtifactTarget{"out/x"}, PutArtifact{MultipartHint{2, 1024}}}));
  ASSERT_TRUE(signed_url.ok()) << signed_url.error().full_text();
  EXPECT_EQ(fake().path(), "/api/v1/blob/sign");
  EXPECT_EQ(fake().body(), R"({"target":{"kind":"artifact","rel_path":"out/x"},"op":{"kind":"put_artifact",)"
                           R"("multipart_hint":{"max_parts":2,"part_size_bytes":1024}}})");
  EXPECT_EQ(signed_url->value.find("parts")->as_array().size(), 2u);
  fake().script(R"({"path": "/api/v1/blob/sign", "body": "null"})");
  auto null_answer = block_on(client().sign_blob_url(BlobSignRequest{BlobTarget{"b://x"}, GetBlob{}}));
  ASSERT_TRUE(null_answer.ok());
  // A null answer comes back as a JSON null, not as an error.
  EXPECT_TRUE(null_answer->value.is_null());
}

}  // namespace
}  // namespace corvinthal::sandboxes
