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
  // "download_limit_kib_s", omitted when 0: KiB per second every transfer
  // keeps to together; 0: no limit.
  int64_t DownloadLimitKiBs = 0;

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

// The rules a setting must meet to be saved, applied to values as
// normalizeConfig leaves them. Each error is the problem alone ("not an
// absolute path"); ValidateConfig names the setting ("invalid install_dir:
// not an absolute path").
//
// No text may hold a control character (NUL, line breaks, escapes).
Result<void> CheckSettingText(std::string_view value);
// Empty (no override), an IP address (IPv6 without brackets) or a host name
// of at most 253 characters: dot-separated labels of 1 to 63 letters, digits,
// hyphens and underscores that neither begin nor end with a hyphen, the last
// not all digits; one final dot is allowed.
Result<void> CheckServerHost(std::string_view host);
// An absolute path, or the built-in default (relative when HOME is unknown).
Result<void> CheckInstallDir(std::string_view dir);
// 0 (no limit) to kMaxDownloadLimitKiBs.
inline constexpr int64_t kMaxDownloadLimitKiBs = 10'000'000;
Result<void> CheckDownloadLimit(int64_t kibPerSecond);
// Every rule above, for every setting.
Result<void> ValidateConfig(const Config& c);

// Writes the Config object's members (keys in declared order, empty overrides left out).
void WriteConfigJson(JsonWriter& w, const Config& c);
// The file form: two-space indented, one final line feed.
std::string EncodeConfigFile(const Config& c);
// Lenient decoding: unknown keys ignored, missing keys left empty; a value of
// the wrong type is an error.
Result<Config> DecodeConfig(const JsonValue& v);
Result<Config> ParseConfigJson(std::string_view text);

}  // namespace dh
