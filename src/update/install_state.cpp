#include "update/install_state.h"

#include "base/json_read.h"
#include "base/json_write.h"

namespace dh {

void WriteInstallStateJson(JsonWriter& w, const InstallState& s) {
  w.BeginObject();
  w.Field("version", s.Version);
  w.Field("protocol_version", s.ProtocolVersion);
  w.Field("platform", s.Platform);
  w.Field("pck_sha256", s.PCKSHA256);
  w.Field("pck_size", s.PCKSize);
  if (!s.EngineSHA256.empty()) w.Field("engine_sha256", s.EngineSHA256);
  if (s.EngineSize != 0) w.Field("engine_size", s.EngineSize);
  if (!s.Executable.empty()) w.Field("executable", s.Executable);
  w.Field("installed_at", s.InstalledAt);
  w.EndObject();
}

std::string EncodeInstallStateFile(const InstallState& s) {
  JsonWriter w(true);
  WriteInstallStateJson(w, s);
  return w.Finish();
}

Result<InstallState> DecodeInstallState(const JsonValue& v) {
  InstallState s;
  auto r = DecodeObject(v, "InstallState",
                        {"version", "protocol_version", "platform", "pck_sha256", "pck_size",
                         "engine_sha256", "engine_size", "executable", "installed_at"},
                        [&](size_t field, const JsonValue& val) -> Result<void> {
                          switch (field) {
                            case 0:
                              return ReadString(val, "version", s.Version);
                            case 1:
                              return ReadInt64(val, "protocol_version", s.ProtocolVersion);
                            case 2:
                              return ReadString(val, "platform", s.Platform);
                            case 3:
                              return ReadString(val, "pck_sha256", s.PCKSHA256);
                            case 4:
                              return ReadInt64(val, "pck_size", s.PCKSize);
                            case 5:
                              return ReadString(val, "engine_sha256", s.EngineSHA256);
                            case 6:
                              return ReadInt64(val, "engine_size", s.EngineSize);
                            case 7:
                              return ReadString(val, "executable", s.Executable);
                            default:
                              return ReadString(val, "installed_at", s.InstalledAt);
                          }
                        });
  if (!r) return Fail(r.error());
  return s;
}

Result<InstallState> ParseInstallStateJson(std::string_view text) {
  auto v = ParseJson(text);
  if (!v) return Fail(v.error());
  return DecodeInstallState(*v);
}

}  // namespace dh
