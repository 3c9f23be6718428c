#include "update/release/manifest.h"

#include <boost/url.hpp>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/json_read.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/text.h"
#include "net/url_redaction.h"
#include "net/url_resolution.h"

namespace dh {
namespace {

constexpr int64_t kSchemaVersion = 1;

// The members of each record, in document order. Decoding follows the
// document's member order, and every member replaces its field as a whole: a
// field named twice takes its later value, a record or table named twice
// ("server", "platforms", "launcher", "pck_index", "pck_hashes") is the later one alone,
// and null leaves the field empty.

const JsonFields<ServerEndpoint, 2> kServerFields = {{
    {"host", &ServerEndpoint::Host},
    {"port", &ServerEndpoint::Port},
}};

const JsonFields<PackIndexRef, 3> kPackIndexFields = {{
    {"url", &PackIndexRef::URL},
    {"sha256", &PackIndexRef::SHA256},
    {"size", &PackIndexRef::Size},
}};

const JsonFields<PlatformArtifact, 9> kPlatformArtifactFields = {{
    {"pck_url", &PlatformArtifact::PCKURL},
    {"pck_sha256", &PlatformArtifact::PCKSHA256},
    {"pck_size", &PlatformArtifact::PCKSize},
    {"engine_url", &PlatformArtifact::EngineURL},
    {"engine_sha256", &PlatformArtifact::EngineSHA256},
    {"engine_size", &PlatformArtifact::EngineSize},
    {"executable", &PlatformArtifact::Executable},
    // Without a URL there is no index, and nothing of it is written.
    {"pck_index",
     JsonRecordMember(&PlatformArtifact::PCKIndex, "PackIndexRef", kPackIndexFields,
                      [](const PackIndexRef& index) { return index.URL.empty(); }),
     true},
    {"pck_hashes",
     JsonRecordMember(&PlatformArtifact::PCKHashes, "PackIndexRef", kPackIndexFields,
                      [](const PackIndexRef& hashes) { return hashes.URL.empty(); }),
     true},
}};

const JsonFields<LauncherArtifact, 3> kLauncherArtifactFields = {{
    {"url", &LauncherArtifact::URL},
    {"sha256", &LauncherArtifact::SHA256},
    {"size", &LauncherArtifact::Size},
}};

const JsonFields<LauncherManifest, 2> kLauncherFields = {{
    {"version", &LauncherManifest::Version},
    {"platforms", JsonRecordTable(&LauncherManifest::Platforms, "map of LauncherArtifact",
                                  "LauncherArtifact", kLauncherArtifactFields)},
}};

// A list of texts; null or absent: none.
JsonCodec<Manifest> mirrorList() {
  return JsonCodec<Manifest>{
      .Read = [](const JsonValue& v, Manifest& m) -> Result<void> {
        std::vector<std::string> list;
        if (!v.IsNull()) {
          if (v.Type != JsonValue::Type::kArray) {
            return Fail("cannot decode " + std::string(v.TypeName()) + " into list of mirrors");
          }
          for (const JsonValue& item : v.Items) {
            std::string text;
            if (auto r = ReadString(item, "mirrors", text); !r) return r;
            list.push_back(std::move(text));
          }
        }
        m.Mirrors = std::move(list);
        return Ok();
      },
      .Write =
          [](JsonWriter& w, const Manifest& m) {
            w.BeginArray();
            for (const std::string& mirror : m.Mirrors) w.String(mirror);
            w.EndArray();
          },
      .Empty = [](const Manifest& m) { return m.Mirrors.empty(); },
  };
}

const JsonFields<Manifest, 10> kManifestFields = {{
    {"schema_version", &Manifest::SchemaVersion},
    {"version", &Manifest::Version},
    {"protocol_version", &Manifest::ProtocolVersion},
    {"published_at", &Manifest::PublishedAt},
    {"expires", &Manifest::Expires, true},
    {"server", JsonRecordMember(&Manifest::Server, "ServerEndpoint", kServerFields)},
    {"notes", &Manifest::Notes},
    {"platforms", JsonRecordTable(&Manifest::Platforms, "map of PlatformArtifact",
                                  "PlatformArtifact", kPlatformArtifactFields)},
    {"launcher", JsonOptionalRecord(&Manifest::Launcher, "LauncherManifest", kLauncherFields),
     true},
    {"mirrors", mirrorList(), true},
}};

std::string describeByte(unsigned char c) {
  char buf[48];
  if (c >= 0x20 && c < 0x7f) {
    std::snprintf(buf, sizeof buf, "invalid hex digit '%c' (0x%02x)", c, c);
  } else {
    std::snprintf(buf, sizeof buf, "invalid hex digit 0x%02x", c);
  }
  return buf;
}

bool isHexDigit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Error urlError(std::string_view text, const boost::system::error_code& ec) {
  return Error("invalid URL " + Quote(RedactURL(text)) + ": " + ec.message());
}

}  // namespace

Result<std::string> CheckMirrorURL(std::string_view text) try {
  std::string mirror = TrimSpace(text);
  if (mirror.empty()) return Fail("empty URL");
  auto parsed = boost::urls::parse_uri(mirror);
  if (!parsed) return Fail(urlError(mirror, parsed.error()));
  const std::string scheme = ToLowerASCII(parsed->scheme());
  if (scheme != "http" && scheme != "https") {
    return Fail("scheme " + Quote(scheme) + " is not http or https");
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return Fail("no host");
  if (parsed->has_query() || parsed->has_fragment()) return Fail("a query or fragment");
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  std::string out(u.buffer());
  if (!out.ends_with('/')) out += '/';
  return out;
} catch (const std::exception& e) {
  return Fail(std::string("parse URL: ") + e.what());
}

namespace {

// A reference that names a place relative to the manifest's folder: no
// scheme and no authority of its own.
bool relativeToManifest(std::string_view reference) {
  auto parsed = boost::urls::parse_uri_reference(TrimSpace(reference));
  return parsed && !parsed->has_scheme() && !parsed->has_authority();
}

}  // namespace

Result<void> validateSHA256Hex(std::string_view text) {
  if (text.size() != 64) {
    return Fail("expected 64 hex chars, got " + std::to_string(text.size()));
  }
  for (unsigned char c : text) {
    if (!isHexDigit(c)) return Fail(Error::Wrap("non-hex characters", Error(describeByte(c))));
  }
  return Ok();
}

std::vector<std::string> Manifest::MirrorsOf(const std::string& url) const {
  auto it = MirroredURLs.find(url);
  return it == MirroredURLs.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> Manifest::SourcesOf(const std::string& url) const {
  std::vector<std::string> sources{url};
  for (std::string& mirror : MirrorsOf(url)) sources.push_back(std::move(mirror));
  return sources;
}

Result<PlatformArtifact> Manifest::Platform(std::string_view key) const {
  auto it = Platforms.find(std::string(key));
  if (it == Platforms.end() || TrimSpace(it->second.PCKURL).empty()) {
    return Fail("platform " + Quote(key) + " not available in manifest");
  }
  return it->second;
}

Result<LauncherLookup> LauncherManifest::Platform(std::string_view key) const {
  auto it = Platforms.find(std::string(key));
  if (it == Platforms.end() || TrimSpace(it->second.URL).empty()) {
    return Fail("launcher platform " + Quote(key) + " not available in manifest");
  }
  return LauncherLookup{it->second.URL, it->second.SHA256, it->second.Size};
}

Result<std::shared_ptr<const Manifest>> ParseManifest(std::string_view body,
                                                      std::string_view manifestURL) {
  if (body.empty()) return Fail("manifest is empty");

  // The document as decoded, before validation.
  Manifest raw;
  {
    auto doc = ParseJson(body);
    if (!doc) return Fail(Error::Wrap("parse manifest JSON", doc.error()));
    auto decoded = ReadJsonRecord(*doc, "Manifest", kManifestFields);
    if (!decoded) return Fail(Error::Wrap("parse manifest JSON", decoded.error()));
    raw = std::move(*decoded);
  }

  if (raw.SchemaVersion != kSchemaVersion) {
    return Fail("unsupported manifest schema_version " + std::to_string(raw.SchemaVersion) +
                " (expected " + std::to_string(kSchemaVersion) + ")");
  }

  auto m = std::make_shared<Manifest>();
  m->SchemaVersion = raw.SchemaVersion;
  m->Version = TrimSpace(raw.Version);
  if (m->Version.empty()) return Fail("manifest missing required field: version");

  if (raw.ProtocolVersion < 0) {
    return Fail("invalid protocol_version: " + std::to_string(raw.ProtocolVersion));
  }
  m->ProtocolVersion = raw.ProtocolVersion;

  if (raw.Server.Port < 0 || raw.Server.Port > 65535) {
    return Fail("invalid server port: " + std::to_string(raw.Server.Port));
  }
  m->Server.Port = raw.Server.Port;
  m->Server.Host = TrimSpace(raw.Server.Host);
  m->PublishedAt = std::move(raw.PublishedAt);
  m->Expires = std::move(raw.Expires);
  m->Notes = std::move(raw.Notes);

  if (raw.Platforms.empty()) {
    return Fail("manifest contains no platform entries");
  }

  for (size_t i = 0; i < raw.Mirrors.size(); ++i) {
    auto mirror = CheckMirrorURL(raw.Mirrors[i]);
    if (!mirror) {
      return Fail(Error::Wrap("invalid mirror " + std::to_string(i + 1), mirror.error()));
    }
    m->Mirrors.push_back(std::move(*mirror));
  }
  // Resolves one artifact reference against the manifest and, when it is
  // relative to it, against every mirror.
  auto resolve = [&](const std::string& reference) -> Result<std::string> {
    auto url = ResolveURLReference(manifestURL, reference);
    if (!url || m->Mirrors.empty() || !relativeToManifest(reference)) return url;
    std::vector<std::string> copies;
    for (const std::string& mirror : m->Mirrors) {
      auto copy = ResolveURLReference(mirror, reference);
      if (!copy) return Fail(copy.error());
      copies.push_back(std::move(*copy));
    }
    m->MirroredURLs[*url] = std::move(copies);
    return url;
  };

  for (auto& [rawKey, entry] : raw.Platforms) {
    std::string key = TrimSpace(rawKey);
    if (key.empty()) return Fail("manifest contains empty platform key");
    const std::string q = Quote(key);

    PlatformArtifact a = std::move(entry);
    a.PCKURL = TrimSpace(a.PCKURL);
    a.EngineURL = TrimSpace(a.EngineURL);
    a.Executable = TrimSpace(a.Executable);
    a.PCKSHA256 = ToLower(TrimSpace(a.PCKSHA256));
    a.EngineSHA256 = ToLower(TrimSpace(a.EngineSHA256));

    if (a.PCKURL.empty()) continue;

    if (auto r = validateSHA256Hex(a.PCKSHA256); !r) {
      return Fail(Error::Wrap("platform " + q + " invalid pck_sha256", r.error()));
    }
    if (a.PCKSize < 0) {
      return Fail("platform " + q + " invalid pck_size: " + std::to_string(a.PCKSize));
    }
    auto pck = resolve(a.PCKURL);
    if (!pck) return Fail(Error::Wrap("platform " + q + " resolve pck_url", pck.error()));
    a.PCKURL = std::move(*pck);

    // The index and the piece hashes are optional: without a URL nothing of
    // them is kept or checked.
    for (auto [ref, key] :
         {std::pair{&a.PCKIndex, "pck_index"}, std::pair{&a.PCKHashes, "pck_hashes"}}) {
      const std::string name = key;
      ref->URL = TrimSpace(ref->URL);
      if (ref->URL.empty()) {
        *ref = PackIndexRef{};
        continue;
      }
      ref->SHA256 = ToLower(TrimSpace(ref->SHA256));
      if (auto r = validateSHA256Hex(ref->SHA256); !r) {
        return Fail(Error::Wrap("platform " + q + " invalid " + name + " sha256", r.error()));
      }
      if (ref->Size < 0) {
        return Fail("platform " + q + " invalid " + name + " size: " + std::to_string(ref->Size));
      }
      auto url = resolve(ref->URL);
      if (!url)
        return Fail(Error::Wrap("platform " + q + " resolve " + name + " url", url.error()));
      ref->URL = std::move(*url);
    }

    if (a.EngineURL.empty()) {
      if (!a.EngineSHA256.empty()) {
        return Fail("platform " + q + " has engine_sha256 without engine_url");
      }
    } else {
      if (auto r = validateSHA256Hex(a.EngineSHA256); !r) {
        return Fail(Error::Wrap("platform " + q + " invalid engine_sha256", r.error()));
      }
      if (a.EngineSize < 0) {
        return Fail("platform " + q + " invalid engine_size: " + std::to_string(a.EngineSize));
      }
      auto engine = resolve(a.EngineURL);
      if (!engine) {
        return Fail(Error::Wrap("platform " + q + " resolve engine_url", engine.error()));
      }
      a.EngineURL = std::move(*engine);
    }
    m->Platforms[key] = std::move(a);
  }
  if (m->Platforms.empty()) return Fail("manifest contains no populated platform entries");

  if (raw.Launcher) {
    LauncherManifest launcher;
    launcher.Version = TrimSpace(raw.Launcher->Version);
    for (auto& [rawKey, entry] : raw.Launcher->Platforms) {
      std::string key = TrimSpace(rawKey);
      if (key.empty()) return Fail("launcher manifest contains empty platform key");
      const std::string q = Quote(key);

      LauncherArtifact a = std::move(entry);
      a.URL = TrimSpace(a.URL);
      a.SHA256 = ToLower(TrimSpace(a.SHA256));
      if (a.URL.empty()) continue;

      if (auto r = validateSHA256Hex(a.SHA256); !r) {
        return Fail(Error::Wrap("launcher platform " + q + " invalid sha256", r.error()));
      }
      if (a.Size < 0) {
        return Fail("launcher platform " + q + " invalid size: " + std::to_string(a.Size));
      }
      auto url = resolve(a.URL);
      if (!url) return Fail(Error::Wrap("launcher platform " + q + " resolve url", url.error()));
      a.URL = std::move(*url);
      launcher.Platforms[key] = std::move(a);
    }
    m->Launcher = std::move(launcher);
  }

  return std::shared_ptr<const Manifest>(std::move(m));
}

void WritePlatformArtifactJson(JsonWriter& w, const PlatformArtifact& a) {
  WriteJsonRecord(w, a, kPlatformArtifactFields);
}

void WriteManifestJson(JsonWriter& w, const Manifest& m) { WriteJsonRecord(w, m, kManifestFields); }

}  // namespace dh
