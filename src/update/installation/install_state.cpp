/*
 * One field table drives both the writing and the reading of the install state, so a member added
 * to it is handled in both directions.
 */
#include "update/installation/install_state.h"

#include "base/json_record.h"

namespace dh {

namespace {

// The members of install_state.json, in file order.
const JsonFields<InstallState, 9> kInstallStateFields = {{
    {"version", &InstallState::Version},
    {"protocol_version", &InstallState::ProtocolVersion},
    {"platform", &InstallState::Platform},
    {"pck_sha256", &InstallState::PCKSHA256},
    {"pck_size", &InstallState::PCKSize},
    {"engine_sha256", &InstallState::EngineSHA256, true},
    {"engine_size", &InstallState::EngineSize, true},
    {"executable", &InstallState::Executable, true},
    {"installed_at", &InstallState::InstalledAt},
}};

}  // namespace

// Writes into the caller's writer and leaves finishing it to the caller, as EncodeInstallStateFile
// does for a whole file.
void WriteInstallStateJson(JsonWriter& w, const InstallState& s) {
  WriteJsonRecord(w, s, kInstallStateFields);
}

std::string EncodeInstallStateFile(const InstallState& s) {
  JsonWriter w(true);
  WriteInstallStateJson(w, s);
  return w.Finish();
}

Result<InstallState> DecodeInstallState(const JsonValue& v) {
  return ReadJsonRecord(v, "InstallState", kInstallStateFields);
}

Result<InstallState> ParseInstallStateJson(std::string_view text) {
  auto v = ParseJson(text);
  // Text that is not JSON ends here with the parser's own error; LoadInstallState puts the file
  // name in front of it.
  if (!v) return Fail(v.error());
  return DecodeInstallState(*v);
}

}  // namespace dh
