#include "update/config.h"

#include <cstdlib>

#include "base/build_info.h"
#include "base/json_record.h"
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
  c.Locale = ToLower(TrimSpace(c.Locale));
  if (c.Locale != "tr" && c.Locale != "en") c.Locale = "tr";
  c.ServerHostOverride = TrimSpace(c.ServerHostOverride);
  if (c.ServerPortOverride < 0 || c.ServerPortOverride > 65535) c.ServerPortOverride = 0;
  c.EngineOverridePath = TrimSpace(c.EngineOverridePath);
  return c;
}

namespace {

// The members of launcher_config.json, in file order.
const JsonFields<Config, 6> kConfigFields = {{
    {"manifest_url", &Config::ManifestURL},
    {"install_dir", &Config::InstallDir},
    {"locale", &Config::Locale},
    {"server_host_override", &Config::ServerHostOverride, true},
    {"server_port_override", &Config::ServerPortOverride, true},
    {"engine_override_path", &Config::EngineOverridePath, true},
}};

}  // namespace

void WriteConfigJson(JsonWriter& w, const Config& c) { WriteJsonRecord(w, c, kConfigFields); }

std::string EncodeConfigFile(const Config& c) {
  JsonWriter w(true);
  WriteConfigJson(w, c);
  return w.Finish();
}

Result<Config> DecodeConfig(const JsonValue& v) {
  return ReadJsonRecord(v, "Config", kConfigFields);
}

Result<Config> ParseConfigJson(std::string_view text) {
  auto v = ParseJson(text);
  if (!v) return Fail(v.error());
  return DecodeConfig(*v);
}

}  // namespace dh
