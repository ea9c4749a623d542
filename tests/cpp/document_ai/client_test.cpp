// The document parsing client against the fake document service
// (tests/fakes/services/document_ai.py): raw requests, multipart uploads
// read back by a standard MIME parser, parse event streams, and how their
// failures are classified for the retry decision and the exception mapping.

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "sdk/core/encoding/base64.hpp"
#include "sdk/core/json/json.hpp"
#include "sdk/core/http/retry.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/document_ai/client.hpp"
#include "sdk/core/http/multipart.hpp"
#include "support/fake_platform.hpp"
#include "python/binding/error_arguments.hpp"

using corvinthal::py::map_error;
using corvinthal::py::ErrorFamily;
using corvinthal::py::ErrorKind;
using corvinthal::py::ErrorArguments;
using corvinthal::py::usage_error;

using namespace corvinthal;
using namespace corvinthal::document_ai;
using corvinthal::runtime::block_on;

namespace {

// All tests share one fake platform, which is reset per test.
cvt_test::FakePlatform& fake() { return cvt_test::FakePlatform::shared(); }

// The client's base path. Sent paths are expected under it.
constexpr std::string_view kPrefix = "/document-ai/v1/";

DocumentAiClient client() {
  return DocumentAiClient::create(fake().url() + std::string(kPrefix), "doc-key").value();
}

// The tests pass only valid methods, paths and bodies here.
RawRequest raw(std::string_view method, std::string path, std::optional<std::string> body = std::nullopt) {
  return RawRequest::from(method, std::move(path), body).value();
}

json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Registers a job with the fake's control endpoint. The ASSERT inside this void helper ends only
// the helper, not the calling test.
void define_job(const std::string& job_json) {
  auto r = cvt_test::plain_request("POST", fake().url() + "/__fake__/document_ai/jobs", job_json);
  ASSERT_EQ(r.status, 200) << r.body;
}

class DocumentAiTest : public ::testing::Test {
 protected:
  void SetUp() override { fake().reset(); }
};

// Accepts one connection, keeps the request head and sends `answer` as it
// stands: a peer that shows the request line exactly as sent and can answer
// bytes the fake's HTTP stack refuses to write (the fake's parser also
// refuses or upper-cases methods it does not know).
class OneShotPeer {
 public:
  // The default answer is a 200 with body "ok" and Connection: close. The thread is started in the
  // constructor body, so head_, which is declared after thread_, is already built before the
  // thread writes to it.
  explicit OneShotPeer(std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
      : answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      int c = ::accept(listener_.fd(), nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // Reads until the blank line that ends the head; a read error or end of stream stops early.
      while (head_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head_.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::write(c, answer_.data(), answer_.size());
      ::close(c);
    });
  }
  ~OneShotPeer() {
    listener_.shut_down();
    thread_.join();
  }
  // The base carries "/svc/", so request paths are joined under it.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/svc/"; }
  // Valid once the exchange is over.
  std::string request_line() {
    // Joining first makes head_ complete and free of races. The trivial replacement thread gives
    // the destructor something it can join.
    thread_.join();
    thread_ = std::thread([] {});
    return head_.substr(0, head_.find("\r\n"));
  }

 private:
  std::string answer_;
  cvt_test::LoopbackListener listener_;
  std::thread thread_;
  std::string head_;
};

}  // namespace

// Standard method names map to the enum. Lower-case "get" and OPTIONS are kept as extensions,
// spelled as given.
TEST(DocumentAiArguments, MethodsBodiesAndParseIdsAreCheckedBeforeSending) {
  struct MethodCase {
    std::string_view text;
    std::optional<Method> standard;
    std::string_view extension;
  };
  for (const MethodCase& c : std::initializer_list<MethodCase>{
           {"GET", Method::Get, ""},
           {"DELETE", Method::Delete, ""},
           {"get", std::nullopt, "get"},
           {"OPTIONS", std::nullopt, "OPTIONS"},
           {"X-PURGE~1", std::nullopt, "X-PURGE~1"},
       }) {
    auto r = RawRequest::from(c.text, "p", std::nullopt);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->method.extension, c.extension) << c.text;
    if (c.standard) {
      EXPECT_EQ(r->method.method, *c.standard) << c.text;
    }
  }
  // An empty method, a space, a quote, a line break or a non-ASCII byte is each refused as a usage
  // error that quotes the method.
  for (std::string_view bad : {"", "GET X", "G\"T", "GET\n", "P\xC3\xBCT"}) {
    auto r = RawRequest::from(bad, "p", std::nullopt);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(map_error(r.error(), ErrorFamily::DocumentAiClient),
              usage_error(fmt::format("invalid HTTP method `{}`: invalid HTTP method", bad)));
  }

  struct BodyCase {
    std::string text;
    std::string message;  // empty: accepted
  };
  // The body must be one JSON value, with surrounding whitespace allowed and "null" accepted.
  // Parse errors keep the parser's line and column.
  for (const BodyCase& c : std::vector<BodyCase>{
           {"null", ""},
           {" \n{\"b\":1}\t", ""},
           {"", "invalid JSON payload: EOF while parsing a value at line 1 column 0"},
           {"{} []", "invalid JSON payload: trailing characters at line 1 column 4"},
           {"{\"a\":}", "invalid JSON payload: expected value at line 1 column 6"},
       }) {
    auto r = RawRequest::from("POST", "p", c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(map_error(r.error(), ErrorFamily::DocumentAiClient), usage_error(c.message)) << c.text;
    }
  }

  // The parse id is percent-encoded as a single path segment: the slash, space and "?" are all
  // escaped.
  EXPECT_EQ(ParseId::from("job/1 x?y").value().segment(), "job%2F1%20x%3Fy");
  // An empty id, "." or ".." is refused as a usage error.
  for (std::string_view refused : {"", ".", ".."}) {
    auto r = ParseId::from(refused);
    ASSERT_FALSE(r.ok()) << refused;
    EXPECT_EQ(r.error().variant(), SdkError::Variant::Usage);
  }
}

TEST_F(DocumentAiTest, RawRequestsSendTheirBodiesCompactAndSorted) {
  struct Case {
    std::string_view method;
    std::string path;
    std::optional<std::string> body_json;
    std::string sent_path;
    std::string sent_query;
    std::string sent_body;
  };
  const std::vector<Case> cases = {
      {"POST", "///v1/items?x=1&y=%2F", R"( {"b": 1, "a": [1.5, -2, 18446744073709551615, 1e2, -0.0, "\u00e9"], "b": 3} )",
       "/document-ai/v1/v1/items", "x=1&y=%2F", "{\"a\":[1.5,-2,18446744073709551615,100.0,-0.0,\"\xC3\xA9\"],\"b\":3}"},
      {"DELETE", "", "null", "/document-ai/v1/", "", "null"},
      {"PATCH", "/", R"({"z":{"y":1,"x":{}}})", "/document-ai/v1/", "", R"({"z":{"x":{},"y":1}})"},
      {"GET", "files", std::nullopt, "/document-ai/v1/files", "", ""},
  };
  auto c = client();
  // Every request carries the bearer key and a traceparent but no timeout header. Content-Type is
  // sent only when there is a body.
  for (const Case& k : cases) {
    fake().script(R"({"status": 201, "body": "made"})");
    auto r = block_on(c.request(raw(k.method, k.path, k.body_json)));
    ASSERT_TRUE(r.ok()) << k.path << ": " << r.error().full_text();
    EXPECT_EQ(r->status_code, 201);
    EXPECT_EQ(r->body, "made");
    EXPECT_EQ(fake().method(), k.method);
    EXPECT_EQ(fake().path(), k.sent_path);
    EXPECT_EQ(fake().query(), k.sent_query);
    EXPECT_EQ(fake().body(), k.sent_body);
    EXPECT_EQ(fake().header("Content-Type"),
              k.body_json ? std::optional<std::string>("application/json") : std::nullopt);
    EXPECT_EQ(fake().header("Authorization"), "Bearer doc-key");
    EXPECT_TRUE(fake().header("traceparent").has_value());
    EXPECT_EQ(fake().header("X-Corvinthal-Request-Timeout-Ms"), std::nullopt);
  }
}

// Uses the raw peer because the fake's parser would refuse or upper-case these methods. The
// request line shows each method sent byte for byte.
TEST_F(DocumentAiTest, ExtensionMethodsGoOutUnchanged) {
  for (std::string_view method : {"get", "PURGE", "OPTIONS"}) {
    OneShotPeer peer;
    auto c = DocumentAiClient::create(peer.url(), "k").value();
    auto r = block_on(c.request(raw(method, "/a/b")));
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(peer.request_line(), fmt::format("{} /svc/a/b HTTP/1.1", method));
  }
}

// A 404 comes back as an answer, not an error. The header block mixes duplicates, a tab, UTF-8,
// DEL and control bytes.
TEST_F(DocumentAiTest, AnswersOfAnyStatusComeBackWithFilteredHeadersAndLossyBody) {
  const std::string body = "ok \xFF\xFE end";
  OneShotPeer peer(
      "HTTP/1.1 404 Not Found\r\nX-Dup: one\r\nx-dup: two\r\nX-Tab: a\tb\r\n"
      "X-Utf8: caf\xC3\xA9\r\nX-Del: a\x7F" "b\r\nX-Ctl: a\x01" "b\r\nX-Dup: \xE9\r\n"
      "Content-Type: text/plain; charset=latin-1\r\nConnection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  auto c = DocumentAiClient::create(peer.url(), "k").value();
  auto r = block_on(c.request_json(raw("GET", "missing")));
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  json::Value v = parse(*r);
  EXPECT_EQ(v.find("status_code")->as_u64(), 404u);
  // No charset is honoured: the body is read as UTF-8.
  EXPECT_EQ(v.find("body")->as_string(), "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
  // The last acceptable value of x-dup; the entries with other bytes are
  // gone whole.
  EXPECT_EQ(v.find("headers")->as_object(),
            (json::Object{{"connection", "close"},
                          {"content-length", std::to_string(body.size())},
                          {"content-type", "text/plain; charset=latin-1"},
                          {"x-dup", "two"},
                          {"x-tab", "a\tb"}}));
  // Keys in the record's order.
  EXPECT_EQ(r->find("\"status_code\""), 1u);
  EXPECT_LT(r->find("\"headers\""), r->find("\"body\""));
}

TEST_F(DocumentAiTest, UploadsAreOneFormPartThatAStandardParserReadsBack) {
  auto c = client();
  // The filename holds a quote, CR LF and a backslash. The content holds a NUL, CR LF and "--", so
  // it looks like a boundary line.
  const std::string name = "re\"port\r\nX-Injected: 1\\.pdf";
  // The explicit length of 9 keeps the embedded NUL, which a C string would cut off.
  const std::string content = std::string("%PDF\0\r\n--", 9) + std::string(70000, 'x') + "\r\n";
  std::string first_boundary;
  // The loop runs once with the tricky content and once with an empty body, and each upload must
  // get a fresh boundary.
  for (const std::string& body : {content, std::string()}) {
    auto r = block_on(c.upload_file_json(name, body));
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    json::Value v = parse(*r);
    ASSERT_EQ(v.find("status_code")->as_u64(), 200u) << *r;
    json::Value form = parse(v.find("body")->as_string());
    // The fake's standard MIME parser lists any defects it finds, and there must be none.
    EXPECT_EQ(form.find("defects")->as_array().size(), 0u) << v.find("body")->as_string();

    const std::string content_type = form.find("content_type")->as_string();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(content_type, m,
                                 std::regex("multipart/form-data; boundary=((?:[0-9a-f]{16}-){3}[0-9a-f]{16})")))
        << content_type;
    const std::string boundary = m[1];
    EXPECT_NE(boundary, first_boundary);
    first_boundary = boundary;

    // The quote and line break are percent-encoded in the filename, while the backslash is left as
    // it is.
    const std::string expected = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; "
                                 "filename=\"re%22port%0D%0AX-Injected: 1\\.pdf\"\r\n\r\n" +
                                 body + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(fake().body(), expected);
    EXPECT_EQ(form.find("content_length")->as_string(), std::to_string(expected.size()));
    EXPECT_EQ(fake().method(), "PUT");
    EXPECT_EQ(fake().path(), "/document-ai/v1/files");

    const auto& parts = form.find("parts")->as_array();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].find("name")->as_string(), "file");
    // The MIME parser undoes the quoted-pair "\." as RFC 5322 says; the
    // escaped quote and line break stay in the name.
    EXPECT_EQ(parts[0].find("filename")->as_string(), "re%22port%0D%0AX-Injected: 1.pdf");
    EXPECT_EQ(parts[0].find("headers")->as_array().size(), 1u);
    // The part's bytes, decoded from base64, must equal the body exactly, including the NUL.
    EXPECT_EQ(base64::decode(parts[0].find("content_b64")->as_string()).value(), body);
  }
}

TEST(DocumentAiMultipart, BoundariesAndNames) {
  // A boundary is four groups of 16 lower-case hex digits joined by dashes.
  EXPECT_TRUE(std::regex_match(multipart_boundary(), std::regex("(?:[0-9a-f]{16}-){3}[0-9a-f]{16}")));
  // Only the quote, CR and LF are escaped. Backslash, tab and UTF-8 pass through unchanged.
  EXPECT_EQ(escape_form_file_name("a\"b\rc\nd\\e\tf\xC3\xA9"), "a%22b%0Dc%0Ad\\e\tf\xC3\xA9");
  // With empty content, the blank line after the headers is followed directly by the CRLF before
  // the closing delimiter.
  MultipartForm f = encode_file_form("B", "file", "n", "");
  EXPECT_EQ(f.content_type, "multipart/form-data; boundary=B");
  EXPECT_EQ(f.body, "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"n\"\r\n\r\n\r\n--B--\r\n");
}

TEST_F(DocumentAiTest, ParseEventsAreReadToTheEndOfTheStream) {
  // The event id field does not appear in the output. An event with no type becomes "message",
  // multi-line data is joined with "\n", and empty data is kept.
  define_job(R"({"id": "job/1 x", "events": [
      {"event": "progress", "id": "7", "data": "{\"page\": 1}"},
      {"data": "line one\nline two"},
      {"event": "done", "data": ""}]})");
  auto c = client();
  auto r = block_on(c.parse_events_json(ParseId::from("job/1 x").value()));
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  EXPECT_EQ(*r, (std::vector<std::string>{R"({"event":"progress","data":"{\"page\": 1}"})",
                                          R"({"event":"message","data":"line one\nline two"})",
                                          R"({"event":"done","data":""})"}));
  EXPECT_EQ(fake().path(), "/document-ai/v1/parse/job%2F1%20x");
  EXPECT_EQ(fake().header("Accept"), "text/event-stream");
  EXPECT_EQ(fake().header("Authorization"), "Bearer doc-key");

  // An empty stream yields zero events rather than an error.
  fake().script(R"({"path": "/document-ai/v1/parse/empty", "body": ""})");
  auto empty = block_on(c.parse_events(ParseId::from("empty").value()));
  ASSERT_TRUE(empty.ok()) << empty.error().full_text();
  EXPECT_TRUE(empty->empty());
}

TEST_F(DocumentAiTest, ParseEventFailuresAreStatusOrStreamErrors) {
  struct Case {
    std::string script;
    SdkError::Variant variant;
    ErrorArguments mapped;
    // A 503 counts as a gateway error, while a 500 with the SANDBOX_NOT_READY code counts as
    // transient. A status body is returned verbatim, even when it looks like events.
    bool gateway;    // retried up to the method's gateway budget
    bool transient;  // retried within the transient window
  };
  const std::vector<Case> cases = {
      {R"({"status": 401, "body": "bad key"})", SdkError::Variant::Status, {ErrorKind::RemoteApi, 401, "bad key"}, false, false},
      {R"({"status": 404, "body": ""})", SdkError::Variant::Status, {ErrorKind::RemoteApi, 404, ""}, false, false},
      {R"({"status": 503, "body": "data: not an event\n\n"})", SdkError::Variant::Status,
       {ErrorKind::RemoteApi, 503, "data: not an event\n\n"}, true, false},
      {R"({"status": 500, "body": "{\"code\": \"SANDBOX_NOT_READY\"}"})", SdkError::Variant::Status,
       {ErrorKind::RemoteApi, 500, "{\"code\": \"SANDBOX_NOT_READY\"}"}, false, true},
      // Events before the fault are dropped with it.
      {R"({"chunks": [{"data": "data: a\n\n"}, {"data_b64": "ZGF0YTog/woK"}]})", SdkError::Variant::EventSource,
       {ErrorKind::Internal, std::nullopt, "EventSource error: UTF8 error: invalid utf-8 sequence of 1 bytes from index 15"},
       true, false},
      {R"({"chunks": [{"data": "data: a\n\n"}, {"data": "data: b\n"}], "abort": true})", SdkError::Variant::EventSource,
       {}, true, false},
  };
  auto c = client();
  for (const Case& k : cases) {
    fake().reset();
    std::string script = k.script;
    // Inserting at position 1, just after the opening brace, adds a path field so the script
    // applies only to this parse request.
    script.insert(1, R"("path": "/document-ai/v1/parse/j1", )");
    fake().script(script);
    auto r = block_on(c.parse_events_json(ParseId::from("j1").value()));
    ASSERT_FALSE(r.ok()) << k.script;
    EXPECT_EQ(r.error().variant(), k.variant) << k.script << ": " << r.error().full_text();
    ErrorArguments mapped = map_error(r.error(), ErrorFamily::DocumentAiClient);
    // The full mapped arguments are compared only when a message is expected or the error is a
    // status error.
    if (!k.mapped.message.empty() || k.variant == SdkError::Variant::Status)
      EXPECT_EQ(mapped, k.mapped) << k.script;
    else
      EXPECT_EQ(mapped.kind, ErrorKind::Internal) << mapped.message;
    EXPECT_EQ(retry::is_gateway_error(r.error()), k.gateway) << k.script;
    EXPECT_EQ(retry::is_retryable_error(r.error()), k.transient) << k.script;
  }
}

// For raw requests and uploads, 503 and 500 come back as answers. A request count of 2 shows
// neither call was retried.
TEST_F(DocumentAiTest, ErrorStatusesOfRawRequestsAndUploadsAreAnswers) {
  fake().script(R"({"answers": [{"status": 503, "body": "busy"}, {"status": 500, "body": "boom"}]})");
  auto c = client();
  auto first = block_on(c.request(raw("POST", "parse", "{}")));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->status_code, 503);
  EXPECT_EQ(first->body, "busy");
  auto second = block_on(c.upload_file("a.pdf", "x"));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->status_code, 500);
  EXPECT_EQ(fake().request_count(), 2);
}

TEST_F(DocumentAiTest, TransportFailuresAreClassified) {
  // Nothing listens: a connection failure, transient, and 503 once mapped.
  auto refused = DocumentAiClient::create("http://127.0.0.1:" + std::to_string(cvt_test::free_port()) + "/", "k").value();
  for (auto r : {block_on(refused.request(raw("GET", "x"))), block_on(refused.upload_file("a", "b"))}) {
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(retry::is_retryable_error(r.error()));
    ErrorArguments mapped = map_error(r.error(), ErrorFamily::DocumentAiClient);
    EXPECT_EQ(mapped.kind, ErrorKind::Connection);
    EXPECT_EQ(mapped.status, 503);
  }
  auto events = block_on(refused.parse_events(ParseId::from("j").value()));
  ASSERT_FALSE(events.ok());
  EXPECT_EQ(map_error(events.error(), ErrorFamily::DocumentAiClient).status, 503);

  // Not a URL: the constructor takes it, every call fails at once without
  // being retryable.
  auto broken = DocumentAiClient::create("not a url", "k").value();
  auto r = block_on(broken.request(raw("GET", "x")));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(retry::is_retryable_error(r.error()));
  EXPECT_FALSE(retry::is_gateway_error(r.error()));
  EXPECT_EQ(map_error(r.error(), ErrorFamily::DocumentAiClient).kind, ErrorKind::Internal);

  // A key that cannot be a header value.
  auto bad_key = DocumentAiClient::create("http://127.0.0.1/", "k\ney");
  ASSERT_FALSE(bad_key.ok());
  EXPECT_EQ(bad_key.error().variant(), SdkError::Variant::InvalidHeaderValue);
}
