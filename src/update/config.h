#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dh {

// The launcher's settings; also the file launcher_config.json.
struct Config {
  std::string ManifestURL;         // "manifest_url"
  std::string InstallDir;          // "install_dir"
  std::string Locale;              // "locale": "tr" or "en"
  std::string ServerHostOverride;  // "server_host_override", omitted when empty
  int64_t ServerPortOverride = 0;  // "server_port_override", omitted when 0
  std::string EngineOverridePath;  // "engine_override_path", omitted when empty

  bool operator==(const Config&) const = default;
};

class JsonWriter;
struct JsonValue;

// HOME/Library/Application Support/DuskharborForge, or the relative path
// "duskharbor-forge" when HOME is unset or empty.
std::string DefaultInstallDir();

// The install directory and settings file the launcher starts with.
struct SettingsPaths {
  std::string InstallDir;
  std::string ConfigPath;
};
// Fills in the defaults: an empty install directory means DefaultInstallDir(),
// an empty configuration path <install dir>/launcher_config.json. Given
// values are kept as they are.
SettingsPaths ResolveSettingsPaths(std::string configPath, std::string installDir);

// Trims every text, falls back to the built-in manifest URL, the given install
// directory (then DefaultInstallDir), locale "tr", and drops out-of-range ports.
Config normalizeConfig(Config c, const std::string& fallbackInstallDir);

// Writes the Config object's members (keys in declared order, empty overrides left out).
void WriteConfigJson(JsonWriter& w, const Config& c);
// The file form: two-space indented, one final line feed.
std::string EncodeConfigFile(const Config& c);
// Lenient decoding: unknown keys ignored, missing keys left empty; a value of
// the wrong type is an error.
Result<Config> DecodeConfig(const JsonValue& v);
Result<Config> ParseConfigJson(std::string_view text);

}  // namespace dh
