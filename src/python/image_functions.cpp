// The module functions that work locally: the image context archive and the
// managed-process name check.

#include "python/binding/blocking.hpp"
#include "python/binding/functions.hpp"
#include "python/binding/module_parts.hpp"
#include "sdk/images/image_context_file.hpp"
#include "sdk/sandboxes/managed_name.hpp"

namespace corvinthal::py {

namespace {

Failure to_failure(const images::ImageContextFileError& e) {
  if (e.kind == images::ImageContextFileError::Kind::Io) return Failure::os_error(e.message);
  return Failure::value_error(e.message);
}

struct CreateImageContextFile {
  static constexpr std::string_view name = "create_image_context_file";
  static constexpr std::string_view signature = "base_image, sdk_version, operations_json, file_path";
  static constexpr std::string_view doc =
      "Create a Docker build context tar.gz for a Corvinthal image definition.\n"
      "\n"
      "Args:\n"
      "    base_image: The base Docker image (e.g. \"python:3.11-slim-bookworm\").\n"
      "    sdk_version: The corvinthal SDK version to install in the image.\n"
      "    operations_json: JSON array of build operations, each with keys\n"
      "        \"op\" (\"RUN\"|\"COPY\"|\"ADD\"|\"ENV\"), \"args\" (list of str), \"options\" (dict of str).\n"
      "    file_path: Destination path for the resulting tar.gz file.";
  using Args = std::tuple<Text, Text, Text, Text>;

  static Result<NoneResult, Failure> call(std::string base_image, std::string sdk_version,
                                          std::string operations_json, std::string file_path) {
    auto operations = images::parse_image_build_operations(operations_json);
    if (!operations.ok()) return fail(to_failure(operations.error()));
    // Reading sources and compressing may take a while; other threads run meanwhile.
    auto written = [&] {
      ReleasedLock unlocked;
      return images::create_image_context_file(base_image, sdk_version, *operations, file_path);
    }();
    if (!written.ok()) return fail(to_failure(written.error()));
    return NoneResult{};
  }
};

struct ValidateManagedName {
  static constexpr std::string_view name = "validate_managed_name";
  static constexpr std::string_view signature = "name";
  static constexpr std::string_view doc =
      "Validate a managed-process name client-side; raises ValueError on failure.\n"
      "Wraps the SDK's single source-of-truth rule so Python does not have to repeat it.";
  using Args = std::tuple<Text>;

  static Result<NoneResult, Failure> call(std::string name) {
    auto checked = sandboxes::validate_managed_name(name);
    if (!checked.ok()) return fail(Failure::value_error(checked.error().display()));
    return NoneResult{};
  }
};

}  // namespace

PyMethodDef* create_image_context_file_def() { return module_function<CreateImageContextFile>(); }
PyMethodDef* validate_managed_name_def() { return module_function<ValidateManagedName>(); }

}  // namespace corvinthal::py
