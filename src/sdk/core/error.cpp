/*
 * Builds and renders SdkError values. Each factory sets the variant through the private
 * constructor and fills that variant's payload. own_display renders the payload, cause_chain
 * collects the deeper reasons of the wrapped error, and in_context wraps a text in every context
 * frame. full_text appends the causes before the frames are applied, so the frames enclose the
 * whole chain, while display leaves the causes out. The helpers for reason phrases, JSON
 * positions, errno text and field paths feed these renderings.
 */
#include "sdk/core/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace corvinthal {

namespace {

// One row of the reason table. reason_phrase scans the rows in order, so if a status were listed
// twice, the first row would win.
struct Phrase {
  std::uint16_t status;
  std::string_view text;
};

// The registered reason phrases (RFC 9110 and its companions).
constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Appends each cause unless it is empty or already ends the text.
void append_causes(std::string& out, const std::vector<std::string>& causes) {
  for (const auto& c : causes) {
    if (c.empty()) continue;
    // Compares against the tail so a cause a lower layer already folded into the text is not
    // repeated. For example, "open: No such file" with the cause "No such file" stays as it is.
    if (out.size() >= c.size() && out.compare(out.size() - c.size(), c.size(), c) == 0) continue;
    out += ": ";
    out += c;
  }
}

}  // namespace

std::optional<std::string_view> reason_phrase(std::uint16_t status) {
  // Linear scan of the table; a status not listed, such as 299, gives nullopt.
  for (const auto& p : kPhrases)
    if (p.status == status) return p.text;
  return std::nullopt;
}

std::string status_text(std::uint16_t status) {
  auto p = reason_phrase(status);
  // The number always comes first, so the text is never empty, even for an unlisted code.
  return fmt::format("{} {}", status, p ? *p : std::string_view("<unknown status code>"));
}

std::string JsonError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

IoError IoError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  // The number stays in `code` and the result has no causes. On glibc, err 2 gives "No such file
  // or directory (os error 2)".
  return IoError{fmt::format("{} (os error {})", s, err), {}, err};
}

IoError IoError::from_errno(int err, std::string_view context) {
  IoError e = from_errno(err);
  // The OS text becomes the first cause and the context becomes the text, so full_text reads
  // "context: OS text (os error n)".
  e.causes.insert(e.causes.begin(), e.text);
  e.text = std::string(context);
  return e;
}

std::string format_field_path(const std::vector<PathSegment>& path) {
  // An empty path, or one made only of Unknown segments, formats as empty; Decode then shows the
  // bare JSON text.
  bool known = false;
  for (const auto& s : path)
    if (s.kind != PathSegment::Kind::Unknown) known = true;
  if (!known) return {};
  std::string out;
  bool first = true;
  for (const auto& s : path) {
    switch (s.kind) {
      case PathSegment::Kind::Index:
        // An index takes no dot, so the field "items" followed by index 2 gives "items[2]".
        out += fmt::format("[{}]", s.index);
        break;
      case PathSegment::Kind::Field:
        // A dot goes only between segments, so a leading field has none; a path that starts with
        // an index gives "[0].name".
        if (!first) out += '.';
        out += s.name;
        break;
      case PathSegment::Kind::Unknown:
        if (!first) out += '.';
        out += '?';
        break;
    }
    first = false;
  }
  return out;
}

// --- construction -----------------------------------------------------------

SdkError SdkError::with_message(Variant v, std::string message) {
  // This is shared by every variant whose payload is only a message.
  SdkError e(v);
  e.message_ = std::move(message);
  return e;
}

SdkError SdkError::authentication_failed(std::string m) {
  return with_message(Variant::AuthenticationFailed, std::move(m));
}
SdkError SdkError::authorization_failed(std::string m) {
  return with_message(Variant::AuthorizationFailed, std::move(m));
}
SdkError SdkError::http(HttpError h) {
  // A usage-flagged error becomes a plain Usage error with its text. Its causes and its timeout
  // and no_connection flags are dropped.
  if (h.usage) return usage(std::move(h.text));
  SdkError e(Variant::Http);
  e.http_ = std::move(h);
  return e;
}
SdkError SdkError::middleware(HttpError h) {
  if (h.usage) return usage(std::move(h.text));
  SdkError e(Variant::Middleware);
  e.http_ = std::move(h);
  return e;
}
SdkError SdkError::middleware_other(std::string text, std::vector<std::string> causes) {
  // No http_ is set, so own_display falls back to message_ and cause_chain falls back to
  // other_causes_.
  SdkError e = with_message(Variant::Middleware, std::move(text));
  e.other_causes_ = std::move(causes);
  return e;
}
SdkError SdkError::invalid_header_value(std::string m) {
  return with_message(Variant::InvalidHeaderValue, std::move(m));
}
SdkError SdkError::client(std::string m) { return with_message(Variant::Client, std::move(m)); }
SdkError SdkError::io(IoError i) {
  SdkError e(Variant::Io);
  e.io_ = std::move(i);
  return e;
}
SdkError SdkError::json(JsonError j) {
  SdkError e(Variant::Json);
  e.json_ = std::move(j);
  return e;
}
SdkError SdkError::decode(std::vector<PathSegment> path, JsonError j) {
  SdkError e(Variant::Decode);
  e.path_ = std::move(path);
  e.json_ = std::move(j);
  return e;
}
SdkError SdkError::status(std::uint16_t s, std::string m) {
  SdkError e = with_message(Variant::Status, std::move(m));
  // status_ is read only for Status, which is the only variant for which http_status returns it.
  e.status_ = s;
  return e;
}
SdkError SdkError::event_source(std::string m) { return with_message(Variant::EventSource, std::move(m)); }
SdkError SdkError::usage(std::string m) { return with_message(Variant::Usage, std::move(m)); }
SdkError SdkError::invalid_build_request(std::string m) {
  return with_message(Variant::InvalidBuildRequest, std::move(m));
}
SdkError SdkError::failed(std::string m) { return with_message(Variant::Failed, std::move(m)); }

SdkError SdkError::with_context(ErrorContext frame) && {
  // Frames are appended, so context_ runs innermost first, and in_context wraps each new frame
  // around the result of the earlier ones.
  context_.push_back(std::move(frame));
  return std::move(*this);
}

// --- inspection -------------------------------------------------------------

const HttpError* SdkError::http_error() const noexcept {
  // A Middleware error made by middleware_other has no http_, hence the check.
  if ((variant_ == Variant::Http || variant_ == Variant::Middleware) && http_) return &*http_;
  return nullptr;
}
// Non-null for both Json and Decode, since both factories set json_.
const JsonError* SdkError::json_error() const noexcept { return json_ ? &*json_ : nullptr; }
const IoError* SdkError::io_error() const noexcept { return io_ ? &*io_ : nullptr; }

// The Http, Io, Json and Decode branches dereference their optional directly. They rely on their
// factories having filled that payload, and no other code sets variant_.
std::string SdkError::own_display() const {
  switch (variant_) {
    case Variant::AuthenticationFailed:
      return "Authentication failed: " + message_;
    case Variant::AuthorizationFailed:
      return "Authorization failed: " + message_;
    case Variant::Http:
      return http_->text;
    case Variant::Middleware:
      return http_ ? http_->text : message_;
    case Variant::InvalidHeaderValue:
      return "Invalid header value: " + message_;
    case Variant::Client:
      return "Client error: " + message_;
    case Variant::Io:
      return io_->text;
    case Variant::Json:
      return json_->text();
    case Variant::Decode: {
      std::string p = format_field_path(path_);
      if (p.empty()) return json_->text();
      return p + ": " + json_->text();
    }
    case Variant::Status:
      // For example: "Server error: 404 Not Found - msg".
      return fmt::format("Server error: {} - {}", status_text(status_), message_);
    case Variant::EventSource:
      return "EventSource error: " + message_;
    case Variant::Usage:
      return message_;
    case Variant::InvalidBuildRequest:
      return "Invalid build request: " + message_;
    case Variant::Failed:
      return message_;
  }
  // Reached only for a Variant value that is none of the enumerators.
  return "internal error";
}

std::string SdkError::in_context(std::string text) const {
  // Frames {"reading x: ", ""} then {"", " (retry later)"} turn "boom" into "reading x: boom
  // (retry later)"; each later frame encloses the earlier ones.
  for (const auto& frame : context_) text = frame.prefix + text + frame.suffix;
  return text;
}

std::string SdkError::display() const { return in_context(own_display()); }

std::vector<std::string> SdkError::cause_chain() const {
  std::vector<std::string> chain;
  auto add = [&](const std::vector<std::string>& v) { chain.insert(chain.end(), v.begin(), v.end()); };
  switch (variant_) {
    case Variant::Http:
      add(http_->causes);
      break;
    case Variant::Middleware:
      add(http_ ? http_->causes : other_causes_);
      break;
    case Variant::Io:
      add(io_->causes);
      break;
    case Variant::Json:
    case Variant::Decode:
      add(json_->causes);
      break;
    // Variants that hold only a message have no causes.
    default:
      break;
  }
  return chain;
}

std::string SdkError::full_text() const {
  // The causes join the payload text before the frames apply, giving "prefix text: cause1: cause2
  // suffix".
  std::string out = own_display();
  append_causes(out, cause_chain());
  return in_context(std::move(out));
}

}  // namespace corvinthal
