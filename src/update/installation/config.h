#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  // "download_connections", omitted when 0: how many connections a download
  // that the server lets be fetched in ranges uses at once, 1 to
  // kMaxDownloadConnections; 0 stands for kDefaultDownloadConnections.
  int64_t DownloadConnections = 0;

  bool operator==(const Config&) const = default;
};

class JsonWriter;
struct JsonValue;

// HOME/Library/Application Support/DuskharborForge, or the relative path
// "duskharbor-forge" when HOME is unset or empty.
std::string DefaultInstallDir();

// A relative install directory taken against the current working directory
// (cleaned); an absolute one, or one for which the working directory is
// unknown, comes back as it is.
std::string AbsoluteInstallDir(std::string dir);

// The install directory and settings file the launcher starts with.
struct SettingsPaths {
  std::string InstallDir;
  std::string ConfigPath;
};
// Fills in the defaults: an empty install directory means DefaultInstallDir(),
// an empty configuration path <install dir>/launcher_config.json. The install
// directory is made absolute (AbsoluteInstallDir); a given configuration path
// is kept as it is.
SettingsPaths ResolveSettingsPaths(std::string configPath, std::string installDir);

// Trims every text, falls back to the built-in manifest URL, the given install
// directory (then DefaultInstallDir), locale "tr", and drops out-of-range
// ports. The install directory is made absolute (AbsoluteInstallDir), so that
// what is saved names the same folder wherever the launcher starts next.
Config normalizeConfig(Config c, const std::string& fallbackInstallDir);

// The rules a setting must meet to be saved, applied to values as
// normalizeConfig leaves them. Each error is the problem alone ("contains a
// control character"); ValidateConfig names the setting ("invalid
// install_dir: contains a control character").
//
// No text may hold a control character (NUL, line breaks, escapes) or an
// invisible one (a default-ignorable code point: zero-width spaces and
// joiners, direction marks, embeddings, overrides and isolates, the byte
// order mark), nor be longer than maxBytes.
Result<void> CheckSettingText(std::string_view value, size_t maxBytes);
// Empty (no override), an IP address (IPv6 without brackets) or a host name
// of at most 253 characters: dot-separated labels of 1 to 63 letters, digits,
// hyphens and underscores that neither begin nor end with a hyphen, the last
// not all digits; one final dot is allowed.
Result<void> CheckServerHost(std::string_view host);
// Empty (a build without a built-in URL) or an http or https URL with a host,
// of at most 8 KiB. Nothing else of its syntax is checked here: the fetch
// refuses what it cannot use.
Result<void> CheckManifestURL(std::string_view url);
// A path of at most 4 KiB that is not the root, a system folder ("/etc",
// "/usr", "/System", ...) or anything below the folders of the system's own
// state ("/proc/self", "/dev/fd", "/etc/x"), judged on the cleaned path and,
// when it exists, on the path its links lead to.
Result<void> CheckInstallDir(std::string_view dir);
// 0 (no limit) to kMaxDownloadLimitKiBs.
inline constexpr int64_t kMaxDownloadLimitKiBs = 10'000'000;
Result<void> CheckDownloadLimit(int64_t kibPerSecond);
// 0 (the default) or 1 to kMaxDownloadConnections.
inline constexpr int64_t kMaxDownloadConnections = 16;
inline constexpr int64_t kDefaultDownloadConnections = 4;
Result<void> CheckDownloadConnections(int64_t connections);
// The connections a download uses under these settings.
int EffectiveDownloadConnections(const Config& c);
// Every rule above, for every setting; the first problem, named.
Result<void> ValidateConfig(const Config& c);
// c without the settings that break their rules: each is left out as if the
// file had not named it (then normalised with fallbackInstallDir), and its
// problem, named like ValidateConfig's, is added to leftOut.
Config LeaveOutInvalidSettings(Config c, const std::string& fallbackInstallDir,
                               std::vector<std::string>& leftOut);
// True when a setting carries credentials (a manifest URL with userinfo), so
// that the file must be readable by its owner alone.
bool HoldsCredentials(const Config& c);

// Writes the Config object's members (keys in declared order, empty overrides left out).
void WriteConfigJson(JsonWriter& w, const Config& c);
// The file form: two-space indented, one final line feed.
std::string EncodeConfigFile(const Config& c);
// Lenient decoding: unknown keys ignored, missing keys left empty; a value of
// the wrong type is an error.
Result<Config> DecodeConfig(const JsonValue& v);
Result<Config> ParseConfigJson(std::string_view text);

}  // namespace dh
