#include "update/config.h"

#include <cstdlib>

#include "base/build_info.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/paths.h"
#include "base/text.h"
#include "update/file_names.h"

namespace dh {

std::string DefaultInstallDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "duskharbor-forge";
  return JoinPath(home, "Library", "Application Support", "DuskharborForge");
}

SettingsPaths ResolveSettingsPaths(std::string configPath, std::string installDir) {
  if (installDir.empty()) installDir = DefaultInstallDir();
  if (configPath.empty()) configPath = JoinPath(installDir, file_name::kConfig);
  return {std::move(installDir), std::move(configPath)};
}

Config normalizeConfig(Config c, const std::string& fallbackInstallDir) {
  c.ManifestURL = TrimSpace(c.ManifestURL);
  if (c.ManifestURL.empty()) c.ManifestURL = TrimSpace(defaultManifestURL);
  c.InstallDir = TrimSpace(c.InstallDir);
  if (c.InstallDir.empty()) c.InstallDir = fallbackInstallDir;
  if (c.InstallDir.empty()) c.InstallDir = DefaultInstallDir();
  c.Locale = ToLowerASCII(TrimSpace(c.Locale));
  if (c.Locale != "tr" && c.Locale != "en") c.Locale = "tr";
  c.ServerHostOverride = TrimSpace(c.ServerHostOverride);
  if (c.ServerPortOverride < 0 || c.ServerPortOverride > 65535) c.ServerPortOverride = 0;
  c.EngineOverridePath = TrimSpace(c.EngineOverridePath);
  return c;
}

void WriteConfigJson(JsonWriter& w, const Config& c) {
  w.BeginObject();
  w.Field("manifest_url", c.ManifestURL);
  w.Field("install_dir", c.InstallDir);
  w.Field("locale", c.Locale);
  if (!c.ServerHostOverride.empty()) w.Field("server_host_override", c.ServerHostOverride);
  if (c.ServerPortOverride != 0) w.Field("server_port_override", c.ServerPortOverride);
  if (!c.EngineOverridePath.empty()) w.Field("engine_override_path", c.EngineOverridePath);
  w.EndObject();
}

std::string EncodeConfigFile(const Config& c) {
  JsonWriter w(true);
  WriteConfigJson(w, c);
  return w.Finish();
}

Result<Config> DecodeConfig(const JsonValue& v) {
  Config c;
  auto r = DecodeObject(v, "Config",
                        {"manifest_url", "install_dir", "locale", "server_host_override",
                         "server_port_override", "engine_override_path"},
                        [&](size_t field, const JsonValue& val) -> Result<void> {
                          switch (field) {
                            case 0:
                              return ReadString(val, "manifest_url", c.ManifestURL);
                            case 1:
                              return ReadString(val, "install_dir", c.InstallDir);
                            case 2:
                              return ReadString(val, "locale", c.Locale);
                            case 3:
                              return ReadString(val, "server_host_override", c.ServerHostOverride);
                            case 4:
                              return ReadInt64(val, "server_port_override", c.ServerPortOverride);
                            default:
                              return ReadString(val, "engine_override_path", c.EngineOverridePath);
                          }
                        });
  if (!r) return Fail(r.error());
  return c;
}

Result<Config> ParseConfigJson(std::string_view text) {
  auto v = ParseJson(text);
  if (!v) return Fail(v.error());
  return DecodeConfig(*v);
}

}  // namespace dh
