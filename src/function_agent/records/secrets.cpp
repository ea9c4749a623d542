/*
 * Builds the JSON tables that read and write the secret records declared in the header. Each
 * json_record or json_union keeps its table in a function-local static, so the first call builds
 * it and every later call returns the same reference. ResolveResponse::deserialize reads a whole
 * text as one ResolveResponse, with its values read through ResolvedValue's record.
 */
#include "function_agent/records/secrets.hpp"

namespace corvinthal::function_agent {

// This record does not call deny_unknown_fields; every other record in this file does, and only
// those refuse keys they do not define.
const json::RecordInfo& VersionPinned::json_record() {
  static const json::RecordInfo& info =
      json::record<VersionPinned>("struct variant SecretVersionPolicy::Pinned")
          .field<&VersionPinned::version_id>("version_id")
          .build();
  return info;
}

const json::UnionInfo& SecretVersionPolicy::json_union() {
  // Unit alternatives carry no fields, so VersionActive needs no json_record of its own. Renaming
  // "active" or "pinned" changes the JSON that is accepted and written.
  static const json::UnionInfo& info = json::keyed_union<SecretVersionPolicy>("SecretVersionPolicy")
                                          .unit<VersionActive>("active")
                                          .variant<VersionPinned>("pinned")
                                          .build();
  return info;
}

const json::RecordInfo& FunctionSecretReference::json_record() {
  static const json::RecordInfo& info =
      json::record<FunctionSecretReference>("struct FunctionSecretReference")
          .field<&FunctionSecretReference::secret_id>("secret_id")
          .field<&FunctionSecretReference::target>("target")
          .field<&FunctionSecretReference::version_policy>("version_policy").defaulted()
          .deny_unknown_fields()
          .build();
  return info;
}

const json::RecordInfo& ResolvedEnvironmentVariable::json_record() {
  static const json::RecordInfo& info =
      json::record<ResolvedEnvironmentVariable>("struct ResolvedEnvironmentVariable")
          .field<&ResolvedEnvironmentVariable::target>("target")
          .field<&ResolvedEnvironmentVariable::value>("value")
          .deny_unknown_fields()
          .build();
  return info;
}

const json::RecordInfo& ResolvedValue::json_record() {
  static const json::RecordInfo& info = json::record<ResolvedValue>("struct ResolvedValue")
                                           .field<&ResolvedValue::secret_id>("secret_id")
                                           .field<&ResolvedValue::version_id>("version_id")
                                           .field<&ResolvedValue::purpose>("purpose")
                                           .field<&ResolvedValue::target>("target")
                                           .field<&ResolvedValue::value>("value")
                                           .deny_unknown_fields()
                                           .build();
  return info;
}

const json::RecordInfo& ResolveResponse::json_record() {
  static const json::RecordInfo& info = json::record<ResolveResponse>("struct ResolveResponse")
                                           .field<&ResolveResponse::grant_id>("grant_id")
                                           .field<&ResolveResponse::values>("values")
                                           .deny_unknown_fields()
                                           .build();
  return info;
}

// An unknown key at the top level, or inside any value, fails the read. Nothing here checks that
// values matches the references in count or order.
Result<ResolveResponse, JsonError> ResolveResponse::deserialize(std::string_view text) {
  return from_json<ResolveResponse>(text);
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)VersionPinned::json_record();
  (void)FunctionSecretReference::json_record();
  (void)ResolvedEnvironmentVariable::json_record();
  (void)ResolvedValue::json_record();
  (void)ResolveResponse::json_record();
});

}  // namespace corvinthal::function_agent
