// The Python class CloudDocumentAIClient: the document parsing service's
// client. Blocking only; each call runs its attempts under the blocking
// retry driver with the interpreter lock released.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/binding/methods.hpp"
#include "python/binding/module_parts.hpp"
#include "sdk/core/http/retry.hpp"
#include "sdk/core/wipe.hpp"
#include "sdk/document_ai/client.hpp"

namespace corvinthal::py {

namespace {

using document_ai::DocumentAiClient;
using document_ai::ParseId;
using document_ai::RawRequest;
// One client and its connection pool, shared by every call.
using State = DocumentAiClient;

struct CloudDocumentAIClient {
  using State = DocumentAiClient;
  static constexpr std::string_view name = "CloudDocumentAIClient";
  static constexpr const ExceptionMapper& errors = to_document_ai_client_error;
  static constexpr std::string_view retry_label = retry::kDocumentAiLabel;
  static PyObject* type_object();
};

struct New {
  using Class = CloudDocumentAIClient;
  static constexpr std::string_view name = "__new__";
  static constexpr std::string_view signature = "api_url, api_key";
  using Args = std::tuple<Text, Text>;

  // Sends nothing; the URL is not parsed here, so a bad one fails each call.
  // The key is taken by reference so that the argument's own buffer is
  // wiped too.
  static SdkResult<State> make(std::string api_url, std::string&& api_key) {
    auto client = DocumentAiClient::create(std::move(api_url), std::move(api_key));
    wipe_string(api_key);
    return client;
  }
};

struct RequestJson {
  using Class = CloudDocumentAIClient;
  static constexpr std::string_view name = "request_json";
  static constexpr std::string_view signature = "method, path, body_json=None";
  using Args = std::tuple<Text, Text, OptText>;
  static constexpr RetrySettings retry = RetrySettings::gateway(5);

  static SdkResult<RawRequest> prepare(std::string method, std::string path,
                                                    std::optional<std::string> body_json) {
    return RawRequest::from(method, std::move(path), body_json);
  }
  static asio::awaitable<SdkResult<std::string>> run(State client, RawRequest request) {
    co_return co_await client.request_json(std::move(request));
  }
};

struct FileUpload {
  std::string file_name;
  std::string content;
};

struct UploadFileJson {
  using Class = CloudDocumentAIClient;
  static constexpr std::string_view name = "upload_file_json";
  static constexpr std::string_view signature = "file_name, content";
  using Args = std::tuple<Text, ByteSeq>;
  static constexpr RetrySettings retry = RetrySettings::gateway(5);

  static SdkResult<FileUpload> prepare(std::string file_name, std::vector<std::uint8_t> content) {
    return FileUpload{std::move(file_name), std::string(content.begin(), content.end())};
  }
  // Every attempt sends the whole form again, on a fresh boundary.
  static asio::awaitable<SdkResult<std::string>> run(State client, FileUpload upload) {
    co_return co_await client.upload_file_json(std::move(upload.file_name), std::move(upload.content));
  }
};

struct ParseEventsJson {
  using Class = CloudDocumentAIClient;
  static constexpr std::string_view name = "parse_events_json";
  static constexpr std::string_view signature = "parse_id";
  using Args = std::tuple<Text>;
  static constexpr RetrySettings retry = RetrySettings::gateway(10);

  static SdkResult<ParseId> prepare(std::string parse_id) { return ParseId::from(parse_id); }
  // A retry reads the stream again from its start: only the events of the
  // last attempt are returned.
  static asio::awaitable<SdkResult<std::vector<std::string>>> run(State client, ParseId id) {
    co_return co_await client.parse_events_json(std::move(id));
  }
};

PyObject* CloudDocumentAIClient::type_object() {
  static PyObject* type = nullptr;  // guarded by the interpreter lock, kept forever
  if (!type) {
    static std::vector<PyMethodDef> methods =
        method_table({local_method<NoopClose<CloudDocumentAIClient>>(), blocking_method<RequestJson>(), blocking_method<UploadFileJson>(),
                      blocking_method<ParseEventsJson>()},
                     {});
    type = build_type_object<New>(methods);
  }
  return type;
}

}  // namespace

PyObject* cloud_document_ai_client_type() { return CloudDocumentAIClient::type_object(); }

}  // namespace corvinthal::py
