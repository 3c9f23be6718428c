#include "update/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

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

Result<void> CheckSettingText(std::string_view value) {
  for (size_t i = 0; i < value.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUTF8(value, i, cp);
    if (n == 0) {
      ++i;  // a malformed byte is no control character
      continue;
    }
    if (IsControl(cp)) return Fail("contains a control character");
    i += n;
  }
  return Ok();
}

namespace {

constexpr size_t kMaxHostName = 253;
constexpr size_t kMaxHostLabel = 63;

bool isIPAddress(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A host name without its final dot.
bool isHostName(std::string_view name) {
  if (name.empty()) return false;
  std::string_view last;
  for (size_t start = 0; start <= name.size();) {
    size_t dot = std::min(name.find('.', start), name.size());
    std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > kMaxHostLabel || label.front() == '-' ||
        label.back() == '-' || !std::all_of(label.begin(), label.end(), isLabelChar)) {
      return false;
    }
    last = label;
    start = dot + 1;
  }
  // An all-digit last label would make a malformed IPv4 address ("10.0.0.300").
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<void> CheckServerHost(std::string_view host) {
  if (host.empty()) return Ok();
  if (auto r = CheckSettingText(host); !r) return r;
  if (isIPAddress(std::string(host))) return Ok();
  std::string_view name = host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
  if (name.size() > kMaxHostName) {
    return Fail("longer than " + std::to_string(kMaxHostName) + " characters");
  }
  if (!isHostName(name)) return Fail("not a host name or IP address");
  return Ok();
}

Result<void> CheckInstallDir(std::string_view dir) {
  if (auto r = CheckSettingText(dir); !r) return r;
  if (!dir.starts_with('/') && dir != DefaultInstallDir()) return Fail("not an absolute path");
  return Ok();
}

Result<void> CheckDownloadLimit(int64_t kibPerSecond) {
  if (kibPerSecond < 0 || kibPerSecond > kMaxDownloadLimitKiBs) {
    return Fail("not between 0 and " + std::to_string(kMaxDownloadLimitKiBs) + " KiB/s");
  }
  return Ok();
}

Result<void> ValidateConfig(const Config& c) {
  const std::pair<std::string_view, Result<void>> checks[] = {
      {"manifest_url", CheckSettingText(c.ManifestURL)},
      {"install_dir", CheckInstallDir(c.InstallDir)},
      {"locale", CheckSettingText(c.Locale)},
      {"server_host_override", CheckServerHost(c.ServerHostOverride)},
      {"engine_override_path", CheckSettingText(c.EngineOverridePath)},
      {"download_limit_kib_s", CheckDownloadLimit(c.DownloadLimitKiBs)},
  };
  for (const auto& [key, result] : checks) {
    if (!result) return Fail(Error::Wrap("invalid " + std::string(key), result.error()));
  }
  return Ok();
}

namespace {

// The members of launcher_config.json, in file order.
const JsonFields<Config, 7> kConfigFields = {{
    {"manifest_url", &Config::ManifestURL},
    {"install_dir", &Config::InstallDir},
    {"locale", &Config::Locale},
    {"server_host_override", &Config::ServerHostOverride, true},
    {"server_port_override", &Config::ServerPortOverride, true},
    {"engine_override_path", &Config::EngineOverridePath, true},
    {"download_limit_kib_s", &Config::DownloadLimitKiBs, true},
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
