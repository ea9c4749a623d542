// ApiClient against the fake platform: headers, bodies, statuses, redirects,
// transport failures and their classification.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "sdk/core/http/api_client.hpp"
#include "sdk/core/http/http_engine.hpp"
#include "sdk/core/http/sse.hpp"
#include "sdk/core/async/runtime.hpp"
#include "support/fake_platform.hpp"
#include "python/binding/error_arguments.hpp"

using corvinthal::py::map_error;
using corvinthal::py::ErrorFamily;
using corvinthal::py::ErrorKind;

using namespace corvinthal;
using namespace std::chrono_literals;
using corvinthal::runtime::block_on;

namespace {

cvt_test::FakePlatform& fake() { return cvt_test::FakePlatform::shared(); }

ApiClient client_for(std::string base, std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
                     bool follow = true) {
  ClientConfig cfg(std::move(base));
  cfg = std::move(cfg).with_api_key("key-1").with_scope("org-1", "proj-1");
  cfg.request_timeout = timeout;
  cfg.follow_redirects = follow;
  return ApiClient::create(std::move(cfg)).value();
}

Request get(const ApiClient& c, std::string_view path) { return c.request(Method::Get, path).build().value(); }

// A body-less answer's status error, read through send().
SdkResult<Response> send(const ApiClient& c, Request r) { return block_on(c.send(std::move(r))); }

std::string body_of(Response& r) { return block_on(r.bytes()).value(); }

class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override { fake().reset(); }
};

}  // namespace

TEST_F(ApiClientTest, SendsDefaultAndTraceHeaders) {
  fake().script(R"({"path": "/v1/x", "body": "ok"})");
  auto c = client_for(fake().url());
  auto sent = block_on(c.send_traced(get(c, "/v1/x")));
  ASSERT_TRUE(sent.ok()) << sent.error().full_text();
  EXPECT_EQ(sent->value.status(), 200);
  EXPECT_EQ(body_of(sent->value), "ok");

  EXPECT_EQ(fake().header("Authorization"), "Bearer key-1");
  EXPECT_EQ(fake().header(std::string(kOrganizationHeader)), "org-1");
  EXPECT_EQ(fake().header(std::string(kProjectHeader)), "proj-1");
  EXPECT_EQ(fake().header("User-Agent"), std::string(kDefaultUserAgent));
  EXPECT_EQ(fake().header(std::string(kRequestTimeoutHeader)), std::nullopt);
  EXPECT_EQ(fake().header("Expect"), std::nullopt);
  auto tp = fake().header("traceparent").value();
  EXPECT_EQ(tp.size(), 55u);
  EXPECT_TRUE(std::regex_match(tp, std::regex("00-[0-9a-f]{32}-[0-9a-f]{16}-01"))) << tp;
  EXPECT_EQ(tp.substr(3, 32), sent->trace_id);

  // A second request draws new ids.
  fake().script(R"({"path": "/v1/x"})");
  auto again = block_on(c.send_traced(get(c, "/v1/x")));
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->trace_id, sent->trace_id);
}

TEST(RequestTimeout, HeaderCarriesTheClientLimitInWholeMilliseconds) {
  struct Case {
    std::optional<std::chrono::nanoseconds> limit;
    std::optional<std::string_view> header;
  } cases[] = {
      {30s, "30000"},
      {1500ms, "1500"},
      {std::chrono::microseconds(400), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Request r;
    apply_request_timeout(c.limit, r);
    EXPECT_EQ(r.headers.get(kRequestTimeoutHeader), c.header);
    EXPECT_EQ(r.timeout, c.limit);
  }
  // An operation's own limit stays; the header still tells the client's.
  Request own;
  own.timeout = 5s;
  apply_request_timeout(30s, own);
  EXPECT_EQ(own.timeout, std::chrono::nanoseconds(5s));
  EXPECT_EQ(own.headers.get(kRequestTimeoutHeader), "30000");
}

TEST_F(ApiClientTest, TimeLimitHeaderIsSent) {
  fake().script(R"({"path": "/t"})");
  auto client = client_for(fake().url(), 30s);
  ASSERT_TRUE(send(client, get(client, "/t")).ok());
  EXPECT_EQ(fake().header(std::string(kRequestTimeoutHeader)), "30000");
}

TEST_F(ApiClientTest, PathIsAppendedVerbatimAndQueryIsFormEncoded) {
  fake().script(R"({"repeat": 3})");
  auto plain = client_for(fake().url());
  ASSERT_TRUE(send(plain, plain.request(Method::Get, "/api/v1/files").query("path", "/tmp/a b.txt").build().value()).ok());
  EXPECT_EQ(fake().path(), "/api/v1/files");
  EXPECT_EQ(fake().query(), "path=%2Ftmp%2Fa+b.txt");

  auto slashed = plain.with_base_url(fake().url() + "/");
  ASSERT_TRUE(send(slashed, get(slashed, "/x")).ok());
  EXPECT_EQ(fake().path(), "//x");
  // The derived client sends the origin's headers.
  EXPECT_EQ(fake().header("Authorization"), "Bearer key-1");
  EXPECT_EQ(fake().header(std::string(kProjectHeader)), "proj-1");

  ASSERT_TRUE(send(plain, plain.request(Method::Get, "/q").query("e", "").build().value()).ok());
  EXPECT_EQ(fake().query(), "e=");
}

TEST_F(ApiClientTest, BodiesAndTheirHeaders) {
  fake().script(R"({"repeat": 6})");
  auto c = client_for(fake().url());

  ASSERT_TRUE(send(c, c.request(Method::Post, "/j").json_body(R"({"a":1})").build().value()).ok());
  EXPECT_EQ(fake().body(), R"({"a":1})");
  EXPECT_EQ(fake().header("Content-Type"), "application/json");
  EXPECT_EQ(fake().header("Content-Length"), "7");

  ASSERT_TRUE(send(c, c.request(Method::Put, "/raw").body(std::string("\0bytes", 6)).build().value()).ok());
  EXPECT_EQ(fake().method(), "PUT");
  EXPECT_EQ(fake().body(), std::string("\0bytes", 6));
  EXPECT_EQ(fake().header("Content-Type"), std::nullopt);

  ASSERT_TRUE(send(c, c.request(Method::Post, "/empty").header("Content-Length", "0").build().value()).ok());
  EXPECT_EQ(fake().method(), "POST");
  EXPECT_EQ(fake().header("Content-Length"), "0");
  EXPECT_EQ(fake().header("Content-Type"), std::nullopt);

  ASSERT_TRUE(send(c, c.request(Method::Delete, "/d").build().value()).ok());
  EXPECT_EQ(fake().method(), "DELETE");
  EXPECT_EQ(fake().header("Content-Length"), std::nullopt);

  // An empty header value is sent empty, not dropped.
  ASSERT_TRUE(send(c, c.request(Method::Get, "/h").header("X-Empty", "").header("Host", "sb-1.local").build().value()).ok());
  EXPECT_EQ(fake().header("X-Empty"), "");
  EXPECT_EQ(fake().header("Host"), "sb-1.local");

  // A streamed body of known length, in pieces.
  auto pieces = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"ab", "cde", "f"});
  BodyStream stream;
  stream.length = 6;
  stream.next_chunk = [pieces]() -> asio::awaitable<SdkResult<std::string>> {
    if (pieces->empty()) co_return std::string();
    std::string p = pieces->front();
    pieces->erase(pieces->begin());
    co_return p;
  };
  ASSERT_TRUE(send(c, c.request(Method::Put, "/up").stream_body(std::move(stream)).build().value()).ok());
  EXPECT_EQ(fake().body(), "abcdef");
  EXPECT_EQ(fake().header("Content-Length"), "6");
  EXPECT_EQ(fake().header("Transfer-Encoding"), std::nullopt);
}

TEST_F(ApiClientTest, FailedStreamedBodyFailsTheRequest) {
  fake().script(R"({"path": "/up"})");
  auto c = client_for(fake().url());
  BodyStream stream;
  stream.length = 10;
  stream.next_chunk = []() -> asio::awaitable<SdkResult<std::string>> {
    co_return fail(SdkError::io(IoError::from_errno(EIO, "reading the local file")));
  };
  auto r = send(c, c.request(Method::Put, "/up").stream_body(std::move(stream)).build().value());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().variant(), SdkError::Variant::Middleware);
  EXPECT_NE(r.error().full_text().find("reading the local file"), std::string::npos) << r.error().full_text();
}

TEST_F(ApiClientTest, StatusMapping) {
  struct Case {
    int status;
    std::string body;
    SdkError::Variant variant;
    std::string message;
    std::string display;
  } cases[] = {
      {401, "", SdkError::Variant::AuthenticationFailed, "Unauthorized", "Authentication failed: Unauthorized"},
      {401, "bad key", SdkError::Variant::AuthenticationFailed, "bad key", "Authentication failed: bad key"},
      {403, "", SdkError::Variant::AuthorizationFailed, "Forbidden", "Authorization failed: Forbidden"},
      {404, "", SdkError::Variant::Status, "Request failed", "Server error: 404 Not Found - Request failed"},
      {404, "gone", SdkError::Variant::Status, "gone", "Server error: 404 Not Found - gone"},
      {304, "", SdkError::Variant::Status, "Request failed", "Server error: 304 Not Modified - Request failed"},
      {500, "", SdkError::Variant::Status, "Server error", "Server error: 500 Internal Server Error - Server error"},
      {599, "", SdkError::Variant::Status, "Server error", "Server error: 599 <unknown status code> - Server error"},
      {502, "caf\xc3\xa9 \xff", SdkError::Variant::Status, "caf\xc3\xa9 \xef\xbf\xbd", ""},
  };
  auto c = client_for(fake().url());
  for (const auto& k : cases) {
    std::string script = "{\"path\": \"/s\", \"status\": " + std::to_string(k.status) + ", \"body_b64\": \"";
    static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string& in = k.body;
    for (size_t i = 0; i < in.size(); i += 3) {
      unsigned v = static_cast<unsigned char>(in[i]) << 16;
      if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
      if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
      script += b64[(v >> 18) & 63];
      script += b64[(v >> 12) & 63];
      script += i + 1 < in.size() ? b64[(v >> 6) & 63] : '=';
      script += i + 2 < in.size() ? b64[v & 63] : '=';
    }
    script += "\"}";
    fake().script(script);
    auto r = send(c, get(c, "/s"));
    ASSERT_FALSE(r.ok()) << k.status;
    EXPECT_EQ(r.error().variant(), k.variant) << k.status;
    EXPECT_EQ(r.error().message(), k.message) << k.status;
    if (!k.display.empty()) {
      EXPECT_EQ(r.error().display(), k.display);
    }
  }
  fake().script(R"({"path": "/s", "status": 204})");
  auto ok = send(c, get(c, "/s"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status(), 204);

  // send_unchecked hands any status back.
  fake().script(R"({"path": "/s", "status": 418, "body": "teapot"})");
  auto raw = block_on(c.send_unchecked(get(c, "/s")));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->status(), 418);
  EXPECT_EQ(body_of(*raw), "teapot");
}

TEST_F(ApiClientTest, AcceptedStatusesAreDecodedLikeSuccess) {
  auto c = client_for(fake().url());
  auto as_text = [](std::string_view body) -> SdkResult<std::string> { return std::string(body); };
  fake().script(R"({"path": "/create", "status": 504, "body": "partial"})");
  auto r = block_on(c.send_and_decode<std::string>(get(c, "/create"), {504}, as_text));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value, "partial");
  EXPECT_EQ(r->trace_id.size(), 32u);

  fake().script(R"({"path": "/create", "status": 502})");
  auto bad = block_on(c.send_and_decode<std::string>(get(c, "/create"), {504}, as_text));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().http_status(), 502);

  fake().script(R"({"path": "/create", "body": "x"})");
  auto failing = [](std::string_view) -> SdkResult<int> {
    return fail(SdkError::decode({PathSegment::field("items"), PathSegment::element(2), PathSegment::field("status")},
                                 JsonError{"invalid type: string \"x\", expected u32", 1, 3, {}}));
  };
  auto dec = block_on(c.send_json<int>(get(c, "/create"), failing));
  ASSERT_FALSE(dec.ok());
  EXPECT_EQ(dec.error().variant(), SdkError::Variant::Decode);
  EXPECT_EQ(dec.error().full_text().rfind("items[2].status: ", 0), 0u);
}

TEST_F(ApiClientTest, CallBuildsSendsAndDecodesTheRecord) {
  auto c = client_for(fake().url());
  fake().script(R"({"path": "/v1/n", "status": 504, "body": "[1, 2] trailing"})");
  auto r = block_on(c.call<std::vector<int>>(c.request(Method::Get, "/v1/n"), {504}));
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  EXPECT_EQ(r->value, (std::vector<int>{1, 2}));
  EXPECT_EQ(fake().header("traceparent").value().substr(3, 32), r->trace_id);

  fake().script(R"({"path": "/v1/n", "body": "[1, \"x\"]"})");
  auto dec = block_on(c.call<std::vector<int>>(c.request(Method::Get, "/v1/n")));
  ASSERT_FALSE(dec.ok());
  EXPECT_EQ(dec.error().variant(), SdkError::Variant::Decode);
  EXPECT_EQ(dec.error().full_text().rfind("[1]: ", 0), 0u) << dec.error().full_text();

  fake().script(R"({"path": "/v1/n", "status": 409, "body": "taken"})");
  auto traced = block_on(c.call_traced(c.request(Method::Delete, "/v1/n")));
  ASSERT_FALSE(traced.ok());
  EXPECT_EQ(traced.error().http_status(), 409);
  fake().script(R"({"path": "/v1/n", "status": 204})");
  traced = block_on(c.call_traced(c.request(Method::Delete, "/v1/n")));
  ASSERT_TRUE(traced.ok()) << traced.error().full_text();
  EXPECT_EQ(traced->size(), 32u);

  // A request that cannot be built fails inside the call, and nothing is sent.
  const int before = fake().request_count();
  auto builder = c.request(Method::Get, "/v1/n");
  builder.header("X-Bad", "a\nb");
  auto unbuilt = block_on(c.call<int>(std::move(builder)));
  ASSERT_FALSE(unbuilt.ok());
  auto unbuilt_traced = block_on(c.call_traced(c.request(Method::Get, "/v1/n").header("Bad Name", "v")));
  ASSERT_FALSE(unbuilt_traced.ok());
  EXPECT_EQ(fake().request_count(), before);
}

TEST_F(ApiClientTest, RedirectsAreFollowedUpToTen) {
  auto c = client_for(fake().url());
  auto ten = send(c, get(c, "/__fake__/redirect/10"));
  ASSERT_TRUE(ten.ok()) << ten.error().full_text();
  EXPECT_EQ(body_of(*ten), "done");
  EXPECT_EQ(ten->url(), fake().url() + "/__fake__/redirect/0");

  auto eleven = send(c, get(c, "/__fake__/redirect/11"));
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().variant(), SdkError::Variant::Middleware);
  EXPECT_NE(eleven.error().full_text().find("too many redirects"), std::string::npos);
  EXPECT_EQ(map_error(eleven.error(), ErrorFamily::SandboxClient).kind, ErrorKind::Internal);

  auto off = client_for(fake().url(), std::nullopt, /*follow=*/false);
  auto raw = block_on(off.send_unchecked(get(off, "/__fake__/redirect/1")));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->status(), 302);
  EXPECT_EQ(raw->header("Location"), "/__fake__/redirect/0");
  auto mapped = send(off, get(off, "/__fake__/redirect/1"));
  ASSERT_FALSE(mapped.ok());
  EXPECT_EQ(mapped.error().http_status(), 302);
}

TEST_F(ApiClientTest, RedirectsChangeMethodAsTheStatusSays) {
  auto c = client_for(fake().url());
  fake().script(R"({"answers": [
      {"path": "/a", "status": 303, "headers": {"Location": "/b"}},
      {"path": "/b", "body": "b"},
      {"path": "/c", "status": 307, "headers": {"Location": "/d"}},
      {"path": "/d", "body": "d"}]})");
  ASSERT_TRUE(send(c, c.request(Method::Post, "/a").json_body("{}").build().value()).ok());
  EXPECT_EQ(fake().method(), "GET");
  EXPECT_EQ(fake().body(), "");
  EXPECT_EQ(fake().header("Content-Type"), std::nullopt);
  ASSERT_TRUE(send(c, c.request(Method::Post, "/c").json_body("{\"k\":2}").build().value()).ok());
  EXPECT_EQ(fake().method(), "POST");
  EXPECT_EQ(fake().body(), "{\"k\":2}");
}

TEST_F(ApiClientTest, CredentialsStayWithTheirOrigin) {
  static cvt_test::FakePlatform* other = new cvt_test::FakePlatform();
  other->reset();
  other->script(R"({"path": "/landing", "body": "there"})");
  auto c = client_for(fake().url());
  auto r = send(c, c.request(Method::Get, "/__fake__/redirect/1")
                       .query("to", other->url() + "/landing")
                       .header("Cookie", "session=1")
                       .build()
                       .value());
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  EXPECT_EQ(body_of(*r), "there");
  EXPECT_EQ(other->path(), "/landing");
  for (const char* h : {"Authorization", "Cookie", "X-Forwarded-Organization-Id", "X-Forwarded-Project-Id"})
    EXPECT_EQ(other->header(h), std::nullopt) << h;
  EXPECT_TRUE(other->header("traceparent").has_value());
  // Same origin: they stay.
  auto same = send(c, get(c, "/__fake__/redirect/2"));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(fake().request_count(), 0);  // control routes are not recorded
}

TEST_F(ApiClientTest, TransportFailuresAreClassified) {
  // Refused: nothing listens on the port.
  int refused_port = cvt_test::free_port();
  auto refused = client_for("http://user:hunter2@127.0.0.1:" + std::to_string(refused_port));
  auto r = send(refused, refused.request(Method::Get, "/x").query("sig", "s3cr3t").build().value());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().variant(), SdkError::Variant::Middleware);
  ASSERT_NE(r.error().http_error(), nullptr);
  EXPECT_TRUE(r.error().http_error()->no_connection);
  EXPECT_FALSE(r.error().http_error()->timeout);
  const std::string text = r.error().full_text();
  EXPECT_NE(text.find("Connection refused"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_EQ(text.find("key-1"), std::string::npos) << text;
  auto args = map_error(r.error(), ErrorFamily::SandboxClient);
  EXPECT_EQ(args.kind, ErrorKind::Connection);
  EXPECT_EQ(args.status, 503);
  // The same failure is the same variant whichever sender met it.
  auto stream = block_on(refused.open_event_stream("/events"));
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().variant(), SdkError::Variant::Middleware);
  EXPECT_EQ(map_error(stream.error(), ErrorFamily::SandboxClient).status, 503);

  // Silent: a listener that never accepts, so connections complete in its
  // backlog and then hear nothing; the time limit expires, also one below a
  // millisecond.
  cvt_test::LoopbackListener silent;
  for (auto limit : {std::chrono::nanoseconds(300ms), std::chrono::nanoseconds(std::chrono::microseconds(400))}) {
    auto c = client_for("http://127.0.0.1:" + std::to_string(silent.port()), limit);
    auto t = send(c, get(c, "/x"));
    ASSERT_FALSE(t.ok());
    ASSERT_NE(t.error().http_error(), nullptr);
    EXPECT_TRUE(t.error().http_error()->timeout) << t.error().full_text();
    auto targs = map_error(t.error(), ErrorFamily::SandboxClient);
    EXPECT_EQ(targs.kind, ErrorKind::Connection);
    EXPECT_EQ(targs.status, 504);
  }

  // A dropped connection is neither.
  fake().script(R"({"path": "/drop", "drop": true, "repeat": 3})");
  auto c = client_for(fake().url());
  auto d = send(c, get(c, "/drop"));
  ASSERT_FALSE(d.ok());
  ASSERT_NE(d.error().http_error(), nullptr);
  EXPECT_FALSE(d.error().http_error()->timeout);
  EXPECT_FALSE(d.error().http_error()->no_connection);
  EXPECT_EQ(map_error(d.error(), ErrorFamily::SandboxClient).kind, ErrorKind::Internal);
}

// curl sends a request again on a new connection when a reused one ends
// before any answer: only a request that may be repeated goes twice; the
// others fail as a dropped connection does, after one send.
TEST_F(ApiClientTest, OnlyRepeatableRequestsAreSentAgainAfterAKeptConnectionDrops) {
  struct Case {
    const char* method;
    bool with_body;
    bool sent_again;
  } cases[] = {
      {"POST", true, false}, {"POST", false, false}, {"PUT", true, false},
      {"PATCH", true, false}, {"DELETE", false, false}, {"PURGE", false, false},
      {"GET", false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method);
    fake().reset();
    fake().script(R"({"answers": [{"path": "/warm"}, {"path": "/once", "drop": true},
                                   {"path": "/once", "body": "again"}]})");
    auto c = client_for(fake().url());
    ASSERT_TRUE(send(c, get(c, "/warm")).ok());
    auto b = c.request(Method::Get, "/once");
    b.method(parse_request_method(k.method).value());
    if (k.with_body) b.json_body("{}");
    auto r = send(c, b.build().value());
    EXPECT_EQ(fake().request_count(), k.sent_again ? 3 : 2);
    if (k.sent_again) {
      ASSERT_TRUE(r.ok()) << r.error().full_text();
      EXPECT_EQ(body_of(*r), "again");
      continue;
    }
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().http_error(), nullptr);
    EXPECT_FALSE(r.error().http_error()->no_connection) << r.error().full_text();
    EXPECT_FALSE(r.error().http_error()->timeout);
  }
}

TEST_F(ApiClientTest, UrlsHoldingNulCannotBeBuilt) {
  const std::string nul(1, '\0');
  auto c = client_for(fake().url());
  auto cut_base = c.with_base_url(fake().url() + "/svc" + nul + "/x");
  const std::pair<const ApiClient*, std::string> cases[] = {
      {&cut_base, "/v1/apps/app"},
      {&c, "/svc" + nul + "/builds/b1/cancel"},
  };
  for (const auto& [client, path] : cases) {
    auto r = client->request(Method::Post, path).build();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().variant(), SdkError::Variant::Http);
    EXPECT_EQ(r.error().full_text(), "builder error: invalid URL");
  }
  EXPECT_EQ(fake().request_count(), 0);
}

TEST_F(ApiClientTest, BodyReadFailuresAreHttpErrors) {
  fake().script(R"({"path": "/cut", "chunks": [{"data": "part"}], "abort": true})");
  auto c = client_for(fake().url());
  auto r = send(c, get(c, "/cut"));
  ASSERT_TRUE(r.ok());
  auto body = block_on(r->bytes());
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().variant(), SdkError::Variant::Http);

  // The time limit also covers the body.
  fake().script(R"({"path": "/slow", "chunks": [{"data": "a"}, {"data": "b", "delay_ms": 3000}]})");
  auto limited = client_for(fake().url(), 500ms);
  auto s = send(limited, get(limited, "/slow"));
  ASSERT_TRUE(s.ok());
  auto slow = block_on(s->bytes());
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().http_error()->timeout);
}

// The calling threads share their idle connections; the runtime's drivers
// keep theirs apart, where the client's connection budget counts them.
TEST_F(ApiClientTest, BlockingCallsServeTheirOwnExchangeAndKeepTheirConnections) {
  fake().script(R"({"path": "/k", "body": "k", "repeat": -1})");
  auto c = client_for(fake().url());
  auto whole = [](std::string_view b) { return SdkResult<std::string>(std::string(b)); };
  auto record = [&](std::thread::id* resumed) -> asio::awaitable<SdkResult<Traced<std::string>>> {
    auto r = co_await c.send_json<std::string>(get(c, "/k"), whole);
    *resumed = std::this_thread::get_id();
    co_return r;
  };
  auto on_runtime = [&] {
    std::promise<bool> done;
    std::thread::id ignored;
    auto task = [&]() -> asio::awaitable<void> {
      auto r = co_await record(&ignored);
      done.set_value(r.ok());
    };
    asio::co_spawn(runtime::Runtime::get().executor(), task(), asio::detached);
    return done.get_future().get();
  };
  std::thread::id resumed;
  for (int i = 0; i < 3; ++i) {
    auto r = block_on(record(&resumed));
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    EXPECT_EQ(r->value, "k");
    EXPECT_EQ(resumed, std::this_thread::get_id());
    ASSERT_TRUE(on_runtime());
  }
  std::thread([&] { EXPECT_TRUE(block_on(record(&resumed)).ok()); }).join();
  EXPECT_EQ(c.connections_opened(), 2u);

  // An answer handed out unread is served by the runtime: another thread
  // reads it once the blocking call that got it has ended.
  auto sent = send(c, get(c, "/k"));
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(std::async(std::launch::async, [&] { return body_of(*sent); }).get(), "k");
  EXPECT_EQ(c.connections_opened(), 2u);
}

TEST_F(ApiClientTest, ThreadsBlockingAtOnceKeepTheirConnections) {
  // Each thread's calls return their connection to the client's pool; none
  // may push out the idle connections of the others.
  fake().script(R"({"path": "/k", "body": "k", "delay_ms": 20, "repeat": -1})");
  auto c = client_for(fake().url());
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 8; ++j)
        if (!block_on(c.call_traced(c.request(Method::Get, "/k"))).ok()) ++failed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(c.connections_opened(), static_cast<std::uint64_t>(kThreads));
}

TEST_F(ApiClientTest, ConnectionsAreReusedAndRequestsRunConcurrently) {
  fake().script(R"({"path": "/k", "body": "k", "repeat": -1})");
  auto c = client_for(fake().url());
  for (int i = 0; i < 20; ++i) {
    auto r = send(c, get(c, "/k"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(body_of(*r), "k");
  }
  EXPECT_EQ(c.connections_opened(), 1u);
  auto derived = c.with_base_url(fake().url());
  ASSERT_TRUE(send(derived, get(derived, "/k")).ok());
  EXPECT_EQ(c.connections_opened(), 1u);

  // Many at once on one client.
  auto many = [&]() -> asio::awaitable<int> {
    std::vector<asio::awaitable<SdkResult<Response>>> ops;
    int ok = 0;
    auto one = [&]() -> asio::awaitable<bool> {
      auto r = co_await c.send(get(c, "/k"));
      if (!r) co_return false;
      auto b = co_await r->bytes();
      co_return b.ok() && *b == "k";
    };
    using namespace asio::experimental::awaitable_operators;
    for (int i = 0; i < 10; ++i) {
      auto [a, b, d, e] = co_await (one() && one() && one() && one());
      ok += a + b + d + e;
    }
    co_return ok;
  };
  EXPECT_EQ(block_on(many()), 40);
  fake().reset();
}

// The first of two requests to answer wins and cancels the other, whose
// answer is often arriving on the engine's strand at that very moment: the
// loser's completion must leave alone the cancellation slot its task is
// emitting (ThreadSanitizer reports the race, a plain build may crash).
TEST_F(ApiClientTest, FirstOfTwoRequestsCancelsTheOther) {
  fake().script(R"({"path": "/k", "body": "k", "repeat": -1})");
  auto c = client_for(fake().url());
  auto one = [&]() -> asio::awaitable<std::string> {
    auto r = co_await c.send(get(c, "/k"));
    if (!r) co_return "error: " + r.error().full_text();
    auto b = co_await r->bytes();
    co_return b.ok() ? *b : "error: " + b.error().full_text();
  };
  auto race = [&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (one() || one());
    co_return first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
  };
  for (int round = 0; round < 50; ++round) ASSERT_EQ(block_on(race()), "k") << "round " << round;
  auto after = send(c, get(c, "/k"));
  ASSERT_TRUE(after.ok()) << after.error().full_text();
  EXPECT_EQ(body_of(*after), "k");
  fake().reset();
}

TEST_F(ApiClientTest, LargeBodiesArriveWhole) {
  // 6 MiB in pieces: more than the engine buffers for a slow reader.
  std::string piece(64 * 1024, 'x');
  std::string chunks;
  for (int i = 0; i < 96; ++i) chunks += std::string(i ? "," : "") + "{\"data\": \"" + piece + "\"}";
  fake().script("{\"path\": \"/big\", \"chunks\": [" + chunks + "]}");
  auto c = client_for(fake().url());
  auto r = send(c, get(c, "/big"));
  ASSERT_TRUE(r.ok());
  std::this_thread::sleep_for(200ms);  // let the engine pause on a full buffer
  auto body = block_on(r->bytes());
  ASSERT_TRUE(body.ok()) << body.error().full_text();
  EXPECT_EQ(body->size(), 96u * 64 * 1024);
}

TEST_F(ApiClientTest, CancellingTheTaskAbandonsTheTransfer) {
  fake().script(R"({"path": "/wait", "delay_ms": 30000})");
  auto c = client_for(fake().url());
  asio::cancellation_signal signal;
  std::promise<bool> done;
  auto task = [&]() -> asio::awaitable<bool> {
    auto r = co_await c.send(get(c, "/wait"));
    co_return !r.ok();
  };
  asio::co_spawn(runtime::Runtime::get().executor(), task(),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool failed) {
                   done.set_value(e != nullptr || failed);
                 }));
  std::this_thread::sleep_for(100ms);
  asio::post(runtime::Runtime::get().executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

// A thread keeps the last URL it found valid: each verdict must stay the
// same whatever came before it.
TEST(CheckUrl, VerdictsDoNotDependOnTheUrlsBefore) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://h/x", std::nullopt},
      {"http://h/x", std::nullopt},
      {"ftp://h/x", "URL scheme is not allowed"},
      {"http://h/x", std::nullopt},
      {"http://h/x y", "invalid URL"},
      {"https://u:p@h/x?sig=1", std::nullopt},
      {"https://u:p@h/x?sig=1", std::nullopt},
      {"file:///etc/passwd", "URL scheme is not allowed"},
      {"http://h/x", std::nullopt},
      // curl reads a C string: the URL would end at the NUL.
      {std::string("http://h/x\0/y", 13), "invalid URL"},
      {std::string("http://h\0.example/x", 19), "invalid URL"},
  };
  for (int round = 0; round < 2; ++round)
    for (const auto& [url, why] : cases) EXPECT_EQ(http::check_url(url), why) << url;
}

// A request beyond the client's connections waits for one, and the wait is
// part of its time limit and ends with its cancellation: while every
// connection is held by slow answers, one request runs out of time and
// another is cancelled, both before any connection frees, and neither is
// ever sent.
TEST_F(ApiClientTest, RequestsWaitingForAConnectionKeepTheirLimitAndCancellation) {
  fake().script(R"({"path": "/hold", "body": "h", "delay_ms": 2000, "repeat": -1})");
  fake().script(R"({"path": "/late", "body": "l", "repeat": -1})");
  auto c = client_for(fake().url());
  // Twice the client's bound: each of its drivers has all it may hold.
  constexpr int kHolders = 200;
  std::atomic<int> held{0};
  std::atomic<int> holders_done{0};
  for (int i = 0; i < kHolders; ++i)
    asio::co_spawn(runtime::Runtime::get().executor(),
                   [&]() -> asio::awaitable<void> {
                     auto r = co_await c.send(get(c, "/hold"));
                     if (r.ok() && (co_await r->bytes()).ok()) held.fetch_add(1);
                     holders_done.fetch_add(1);
                   },
                   asio::detached);
  for (int i = 0; i < 500 && fake().request_count() < 100; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(fake().request_count(), 100);

  auto limited = c.request(Method::Get, "/late").timeout(300ms).build().value();
  auto late = send(c, std::move(limited));
  EXPECT_EQ(holders_done.load(), 0);
  ASSERT_FALSE(late.ok());
  ASSERT_NE(late.error().http_error(), nullptr);
  EXPECT_TRUE(late.error().http_error()->timeout) << late.error().full_text();

  asio::cancellation_signal signal;
  std::promise<std::string> cancelled;
  asio::co_spawn(runtime::Runtime::get().executor(),
                 [&]() -> asio::awaitable<std::string> {
                   auto r = co_await c.send(get(c, "/late"));
                   co_return r.ok() ? std::string("answered") : r.error().full_text();
                 },
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, std::string text) {
                   cancelled.set_value(std::move(text));
                 }));
  std::this_thread::sleep_for(100ms);
  asio::post(runtime::Runtime::get().executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
  auto outcome = cancelled.get_future();
  ASSERT_EQ(outcome.wait_for(3s), std::future_status::ready);
  EXPECT_NE(outcome.get().find("operation cancelled"), std::string::npos);
  EXPECT_EQ(holders_done.load(), 0);

  // The held connections serve the rest once they free.
  for (int i = 0; i < 1000 && holders_done.load() < kHolders; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(held.load(), kHolders);
  auto after = send(c, get(c, "/late"));
  ASSERT_TRUE(after.ok()) << after.error().full_text();
  int sent_late = 0;
  for (int i = 0, n = fake().request_count(); i < n; ++i) sent_late += fake().path(i) == "/late";
  EXPECT_EQ(sent_late, 1);
}
