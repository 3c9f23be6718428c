#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dh {

class JsonWriter;
struct JsonValue;

// What is installed; also the file install_state.json.
struct InstallState {
  std::string Version;          // "version"
  int64_t ProtocolVersion = 0;  // "protocol_version"
  std::string Platform;         // "platform"
  std::string PCKSHA256;        // "pck_sha256"
  int64_t PCKSize = 0;          // "pck_size"
  std::string EngineSHA256;     // "engine_sha256", omitted when empty
  int64_t EngineSize = 0;       // "engine_size", omitted when 0
  std::string Executable;       // "executable", omitted when empty
  std::string InstalledAt;      // "installed_at", RFC 3339 UTC whole seconds

  bool operator==(const InstallState&) const = default;
};

void WriteInstallStateJson(JsonWriter& w, const InstallState& s);
std::string EncodeInstallStateFile(const InstallState& s);
Result<InstallState> DecodeInstallState(const JsonValue& v);
Result<InstallState> ParseInstallStateJson(std::string_view text);

}  // namespace dh
