#include "update/installation/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/build_info.h"
#include "base/json_record.h"
#include "base/paths.h"
#include "base/text.h"
#include "net/url_redaction.h"
#include "update/installation/file_names.h"

namespace dh {

std::string DefaultInstallDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "duskharbor-forge";
  return JoinPath(home, "Library", "Application Support", "DuskharborForge");
}

std::string AbsoluteInstallDir(std::string dir) {
  if (dir.empty() || dir.starts_with('/')) return dir;
  auto abs = AbsPath(dir);
  return abs ? std::move(*abs) : dir;
}

SettingsPaths ResolveSettingsPaths(std::string configPath, std::string installDir) {
  if (installDir.empty()) installDir = DefaultInstallDir();
  installDir = AbsoluteInstallDir(std::move(installDir));
  if (configPath.empty()) configPath = JoinPath(installDir, file_name::kConfig);
  return {std::move(installDir), std::move(configPath)};
}

Config normalizeConfig(Config c, const std::string& fallbackInstallDir) {
  c.ManifestURL = TrimSpace(c.ManifestURL);
  if (c.ManifestURL.empty()) c.ManifestURL = TrimSpace(defaultManifestURL);
  c.InstallDir = TrimSpace(c.InstallDir);
  if (c.InstallDir.empty()) c.InstallDir = fallbackInstallDir;
  if (c.InstallDir.empty()) c.InstallDir = DefaultInstallDir();
  c.InstallDir = AbsoluteInstallDir(std::move(c.InstallDir));
  c.Locale = ToLower(TrimSpace(c.Locale));
  if (c.Locale != "tr" && c.Locale != "en") c.Locale = "tr";
  c.ServerHostOverride = TrimSpace(c.ServerHostOverride);
  if (c.ServerPortOverride < 0 || c.ServerPortOverride > 65535) c.ServerPortOverride = 0;
  c.EngineOverridePath = TrimSpace(c.EngineOverridePath);
  return c;
}

namespace {

constexpr size_t kMaxHostName = 253;
constexpr size_t kMaxHostLabel = 63;
constexpr size_t kMaxURL = 8 * 1024;
constexpr size_t kMaxPath = 4 * 1024;
constexpr size_t kMaxShortText = 64;

std::string codePointName(uint32_t cp) {
  std::string hex;
  for (; cp != 0 || hex.size() < 4; cp >>= 4) hex.insert(hex.begin(), kHexDigits[cp & 0xF]);
  return "U+" + ToUpperASCII(hex);
}

}  // namespace

Result<void> CheckSettingText(std::string_view value, size_t maxBytes) {
  if (value.size() > maxBytes) return Fail("longer than " + std::to_string(maxBytes) + " bytes");
  for (size_t i = 0; i < value.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUTF8(value, i, cp);
    if (n == 0) {
      ++i;  // a malformed byte is no control character
      continue;
    }
    if (IsControl(cp)) return Fail("contains a control character");
    // Shown as nothing, or reordering what is shown: the text a player reads
    // would not be the text used.
    if (IsDefaultIgnorable(cp)) {
      return Fail("contains the invisible character " + codePointName(cp));
    }
    i += n;
  }
  return Ok();
}

namespace {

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

// Folders no install directory may be: the root, the system's own and those
// that hold every user's or every program's folders. Compared without regard
// to ASCII letter case, as the usual macOS volume compares names.
constexpr std::string_view kSystemFolders[] = {
    "/",          "/Applications",  "/Library",     "/Network",     "/System",
    "/Users",     "/Volumes",       "/bin",         "/boot",        "/cores",
    "/dev",       "/etc",           "/home",        "/lib",         "/lib32",
    "/lib64",     "/libx32",        "/media",       "/mnt",         "/opt",
    "/private",   "/private/etc",   "/private/tmp", "/private/var", "/proc",
    "/root",      "/run",           "/sbin",        "/srv",         "/sys",
    "/tmp",       "/usr",           "/usr/bin",     "/usr/lib",     "/usr/libexec",
    "/usr/local", "/usr/local/bin", "/usr/sbin",    "/usr/share",   "/var",
    "/var/tmp",
};
// Of those, the ones whose every subfolder is the system's too: kernel views
// (/proc/self), devices, configuration and programs.
constexpr std::string_view kSystemTrees[] = {
    "/System", "/bin",     "/boot",    "/dev",         "/etc",         "/lib",
    "/lib32",  "/lib64",   "/libx32",  "/proc",        "/private/etc", "/sbin",
    "/sys",    "/usr/bin", "/usr/lib", "/usr/libexec", "/usr/sbin",
};

// The problem with a cleaned absolute path as an install directory, or empty.
std::string systemFolderProblem(std::string_view path) {
  for (std::string_view tree : kSystemTrees) {
    if (path.size() > tree.size() && path[tree.size()] == '/' && HasPrefixFoldASCII(path, tree)) {
      return "inside the system folder " + std::string(tree);
    }
  }
  for (std::string_view folder : kSystemFolders) {
    if (EqualFoldASCII(path, folder)) return "the system folder " + std::string(folder);
  }
  return {};
}

// A cleaned absolute path with the links of its longest existing part
// resolved (the folder need not exist yet); empty when not even the root
// resolves.
std::string resolveLinks(const std::string& path) {
  std::string head = path;
  std::string tail;
  for (;;) {
    if (char* real = ::realpath(head.c_str(), nullptr)) {
      std::string resolved = JoinPath(real, tail);
      std::free(real);
      return resolved;
    }
    if (head == "/") return {};
    tail = JoinPath(BaseName(head), tail);
    head = DirName(head);
  }
}

template <size_t MaxBytes>
Result<void> checkText(std::string_view value) {
  return CheckSettingText(value, MaxBytes);
}

}  // namespace

Result<void> CheckServerHost(std::string_view host) {
  if (host.empty()) return Ok();
  std::string_view name = host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
  if (name.size() > kMaxHostName) {
    return Fail("longer than " + std::to_string(kMaxHostName) + " characters");
  }
  if (auto r = CheckSettingText(host, host.size()); !r) return r;
  if (isIPAddress(std::string(host))) return Ok();
  if (!isHostName(name)) return Fail("not a host name or IP address");
  return Ok();
}

Result<void> CheckManifestURL(std::string_view url) {
  if (auto r = CheckSettingText(url, kMaxURL); !r) return r;
  if (url.empty()) return Ok();
  const size_t colon = url.find(':');
  const std::string_view scheme = url.substr(0, colon);
  const bool web = colon != std::string_view::npos &&
                   (EqualFoldASCII(scheme, "http") || EqualFoldASCII(scheme, "https"));
  if (!web || url.substr(colon + 1, 2) != "//") return Fail("not an http or https URL");
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty() || authority.front() == ':')
    return Fail("an http or https URL without a host");
  return Ok();
}

Result<void> CheckInstallDir(std::string_view dir) {
  if (auto r = CheckSettingText(dir, kMaxPath); !r) return r;
  // A relative directory is one normalizeConfig could not make absolute; it
  // is taken against the working directory as it stands.
  if (!dir.starts_with('/')) return Ok();
  const std::string cleaned = CleanPath(dir);
  if (std::string p = systemFolderProblem(cleaned); !p.empty()) return Fail(p);
  // A link to a system folder is that folder.
  if (std::string p = systemFolderProblem(resolveLinks(cleaned)); !p.empty()) return Fail(p);
  return Ok();
}

Result<void> CheckDownloadLimit(int64_t kibPerSecond) {
  if (kibPerSecond < 0 || kibPerSecond > kMaxDownloadLimitKiBs) {
    return Fail("not between 0 and " + std::to_string(kMaxDownloadLimitKiBs) + " KiB/s");
  }
  return Ok();
}

Result<void> CheckDownloadConnections(int64_t connections) {
  if (connections < 0 || connections > kMaxDownloadConnections) {
    return Fail("not between 1 and " + std::to_string(kMaxDownloadConnections) +
                " (0: the default of " + std::to_string(kDefaultDownloadConnections) + ")");
  }
  return Ok();
}

int EffectiveDownloadConnections(const Config& c) {
  if (c.DownloadConnections <= 0 || c.DownloadConnections > kMaxDownloadConnections) {
    return static_cast<int>(kDefaultDownloadConnections);
  }
  return static_cast<int>(c.DownloadConnections);
}

namespace {

// One setting's rule: its key, the check of its value in a normalised Config,
// and how it is left out (set as if the file had not named it).
struct SettingRule {
  std::string_view key;
  Result<void> (*check)(const Config&);
  void (*leaveOut)(Config&);
};

template <auto Field, auto Check>
constexpr SettingRule rule(std::string_view key) {
  return {key, [](const Config& c) -> Result<void> { return Check(c.*Field); },
          [](Config& c) { c.*Field = {}; }};
}

// Every setting with a rule, in file order. The port has none: normalizeConfig
// drops what is out of range.
constexpr SettingRule kSettingRules[] = {
    rule<&Config::ManifestURL, CheckManifestURL>("manifest_url"),
    rule<&Config::InstallDir, CheckInstallDir>("install_dir"),
    rule<&Config::Locale, checkText<kMaxShortText>>("locale"),
    rule<&Config::ServerHostOverride, CheckServerHost>("server_host_override"),
    rule<&Config::EngineOverridePath, checkText<kMaxPath>>("engine_override_path"),
    rule<&Config::DownloadLimitKiBs, CheckDownloadLimit>("download_limit_kib_s"),
    rule<&Config::DownloadConnections, CheckDownloadConnections>("download_connections"),
};

Error namedProblem(const SettingRule& r, const Error& problem) {
  return Error::Wrap("invalid " + std::string(r.key), problem);
}

}  // namespace

Result<void> ValidateConfig(const Config& c) {
  for (const SettingRule& r : kSettingRules) {
    if (auto checked = r.check(c); !checked) return Fail(namedProblem(r, checked.error()));
  }
  return Ok();
}

Config LeaveOutInvalidSettings(Config c, const std::string& fallbackInstallDir,
                               std::vector<std::string>& leftOut) {
  bool changed = false;
  for (const SettingRule& r : kSettingRules) {
    if (auto checked = r.check(c); !checked) {
      leftOut.push_back(namedProblem(r, checked.error()).Message());
      r.leaveOut(c);
      changed = true;
    }
  }
  return changed ? normalizeConfig(std::move(c), fallbackInstallDir) : c;
}

bool HoldsCredentials(const Config& c) { return RedactURL(c.ManifestURL) != c.ManifestURL; }

namespace {

// The members of launcher_config.json, in file order.
const JsonFields<Config, 8> kConfigFields = {{
    {"manifest_url", &Config::ManifestURL},
    {"install_dir", &Config::InstallDir},
    {"locale", &Config::Locale},
    {"server_host_override", &Config::ServerHostOverride, true},
    {"server_port_override", &Config::ServerPortOverride, true},
    {"engine_override_path", &Config::EngineOverridePath, true},
    {"download_limit_kib_s", &Config::DownloadLimitKiBs, true},
    {"download_connections", &Config::DownloadConnections, true},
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
