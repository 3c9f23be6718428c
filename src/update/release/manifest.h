#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dh {

class JsonWriter;

struct ServerEndpoint {
  std::string Host;  // "host", trimmed; may be empty
  int64_t Port = 0;  // "port", 0..65535; 0 = not given
};

// The block index published beside a pack ("pck_index"). Launchers that do
// not know it ignore it; the pack's own digest stays the authority.
struct PackIndexRef {
  std::string URL;     // "url"; resolved like pck_url; empty: no index
  std::string SHA256;  // "sha256" of the index file; stored lower-case
  int64_t Size = 0;    // "size" of the index file; 0 means unknown

  bool operator==(const PackIndexRef&) const = default;
};

struct PlatformArtifact {
  std::string PCKURL;        // "pck_url"
  std::string PCKSHA256;     // "pck_sha256"
  int64_t PCKSize = 0;       // "pck_size"
  std::string EngineURL;     // "engine_url"
  std::string EngineSHA256;  // "engine_sha256"
  int64_t EngineSize = 0;    // "engine_size"
  std::string Executable;    // "executable"
  PackIndexRef PCKIndex;     // "pck_index", omitted on output when its URL is empty
  // "pck_hashes": the pack's piece hashes (pack_hashes.h), omitted likewise.
  PackIndexRef PCKHashes;

  bool operator==(const PlatformArtifact&) const = default;
};

struct LauncherArtifact {
  std::string URL;     // "url"
  std::string SHA256;  // "sha256"
  int64_t Size = 0;    // "size"

  bool operator==(const LauncherArtifact&) const = default;
};

struct LauncherLookup {
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
};

struct LauncherManifest {
  std::string Version;                                // "version"
  std::map<std::string, LauncherArtifact> Platforms;  // "platforms"

  // The build for a platform key (looked up exactly), or
  // "launcher platform %q not available in manifest".
  Result<LauncherLookup> Platform(std::string_view key) const;
};

// A validated release manifest. Immutable once ParseManifest returned it.
struct Manifest {
  int64_t SchemaVersion = 0;    // "schema_version"
  std::string Version;          // "version"
  int64_t ProtocolVersion = 0;  // "protocol_version"
  std::string PublishedAt;      // "published_at"
  // "expires", omitted when empty: when a launcher with a release key stops
  // accepting this manifest (RFC 3339, read like published_at); kept as given
  std::string Expires;
  ServerEndpoint Server;                              // "server"
  std::string Notes;                                  // "notes"
  std::map<std::string, PlatformArtifact> Platforms;  // "platforms"
  std::optional<LauncherManifest> Launcher;           // "launcher", omitted when absent
  // "mirrors", omitted when empty: other places of the manifest's folder,
  // absolute http or https URLs, each ending in "/" once validated.
  std::vector<std::string> Mirrors;
  // Not part of the document: for each artifact URL that was written relative
  // to the manifest (keyed by the URL it resolved to), the same reference
  // resolved against each mirror, in the order of Mirrors.
  std::map<std::string, std::vector<std::string>> MirroredURLs;

  // Where the bytes of one of this manifest's artifact URLs can be fetched,
  // in the order they are tried: the URL itself, then its place on each
  // mirror (none for a URL the document wrote absolute).
  std::vector<std::string> SourcesOf(const std::string& url) const;
  // SourcesOf without the URL itself.
  std::vector<std::string> MirrorsOf(const std::string& url) const;

  // A copy of the entry for a platform key (looked up exactly), or
  // "platform %q not available in manifest".
  Result<PlatformArtifact> Platform(std::string_view key) const;
};

// Decodes and validates a manifest document; relative artifact URLs are
// resolved against manifestURL. No manifest is returned on failure.
Result<std::shared_ptr<const Manifest>> ParseManifest(std::string_view body,
                                                      std::string_view manifestURL);

// A mirror as the manifest keeps it: an absolute http or https URL with a
// host and neither query nor fragment, taken as a folder (a final "/" added
// when missing). Errors name the problem alone ("empty URL", "no host").
Result<std::string> CheckMirrorURL(std::string_view text);

// None when text is exactly 64 hexadecimal digits (either case).
Result<void> validateSHA256Hex(std::string_view text);

// JSON form of a validated manifest: fields in declared order, tables in
// ascending key order, "launcher" left out when absent.
void WriteManifestJson(JsonWriter& w, const Manifest& m);
void WritePlatformArtifactJson(JsonWriter& w, const PlatformArtifact& a);

}  // namespace dh
