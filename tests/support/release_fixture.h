#pragma once

#include <string>

namespace dh::test {

// Builds manifest documents for tests: one platform entry (darwin_arm64
// unless told otherwise) with the given artifacts (relative or absolute URLs),
// digests computed by the caller.
struct ManifestParams {
  std::string Platform = "darwin_arm64";  // the key of the one platform entry
  std::string Version = "1.0.0";
  int Protocol = 3;
  std::string PublishedAt;  // empty: no "published_at"
  std::string Expires;      // empty: no "expires"
  std::string ServerHost = "127.0.0.1";
  int ServerPort = 24567;
  std::string PCKURL = "duskharbor.pck";
  std::string PCKSHA256;
  long long PCKSize = 0;
  std::string PCKIndexURL;  // empty: no "pck_index"
  std::string PCKIndexSHA256;
  long long PCKIndexSize = 0;
  std::string PCKHashesURL;  // empty: no "pck_hashes"
  std::string PCKHashesSHA256;
  long long PCKHashesSize = 0;
  std::string EngineURL;  // empty: no engine fields
  std::string EngineSHA256;
  long long EngineSize = 0;
  std::string Executable;
  std::string LauncherURL;  // empty: no launcher section
  std::string LauncherSHA256;
  long long LauncherSize = 0;
  std::string LauncherVersion = "0.2.0";
};

std::string ManifestJSON(const ManifestParams& published);

// The manifest of a release whose pack has a block index (and, when hashes
// is not empty, piece hashes), published under "<version>/" as
// duskharbor.pck, duskharbor.pck.idx and duskharbor.pck.hashes.
ManifestParams IndexedPackManifest(const std::string& version, const std::string& pack,
                                   const std::string& index, const std::string& hashes = "");

// Packs dir/<name> (a bundle folder) into a ZIP archive with Info-ZIP, keeping
// symbolic links as links. Returns the archive's bytes.
std::string ZipFolder(const std::string& dir, const std::string& name);

}  // namespace dh::test
