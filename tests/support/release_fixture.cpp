#include "support/release_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json_write.h"
#include "support/test_util.h"

namespace dh::test {

namespace {
std::string quoted(const std::string& s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}
}  // namespace

std::string ManifestJSON(const ManifestParams& s) {
  std::string platform = "{\"pck_url\":" + quoted(s.PCKURL) +
                         ",\"pck_sha256\":" + quoted(s.PCKSHA256) +
                         ",\"pck_size\":" + std::to_string(s.PCKSize);
  if (!s.PCKIndexURL.empty()) {
    platform += ",\"pck_index\":{\"url\":" + quoted(s.PCKIndexURL) +
                ",\"sha256\":" + quoted(s.PCKIndexSHA256) +
                ",\"size\":" + std::to_string(s.PCKIndexSize) + "}";
  }
  if (!s.PCKHashesURL.empty()) {
    platform += ",\"pck_hashes\":{\"url\":" + quoted(s.PCKHashesURL) +
                ",\"sha256\":" + quoted(s.PCKHashesSHA256) +
                ",\"size\":" + std::to_string(s.PCKHashesSize) + "}";
  }
  if (!s.EngineURL.empty()) {
    platform += ",\"engine_url\":" + quoted(s.EngineURL) +
                ",\"engine_sha256\":" + quoted(s.EngineSHA256) +
                ",\"engine_size\":" + std::to_string(s.EngineSize);
  }
  if (!s.Executable.empty()) platform += ",\"executable\":" + quoted(s.Executable);
  platform += "}";
  std::string doc = "{\"schema_version\":1,\"version\":" + quoted(s.Version) +
                    ",\"protocol_version\":" + std::to_string(s.Protocol) +
                    (s.PublishedAt.empty() ? "" : ",\"published_at\":" + quoted(s.PublishedAt)) +
                    (s.Expires.empty() ? "" : ",\"expires\":" + quoted(s.Expires)) +
                    ",\"server\":{\"host\":" + quoted(s.ServerHost) +
                    ",\"port\":" + std::to_string(s.ServerPort) + "},\"platforms\":{" +
                    quoted(s.Platform) + ":" + platform + "}";
  if (!s.LauncherURL.empty()) {
    doc += ",\"launcher\":{\"version\":" + quoted(s.LauncherVersion) + ",\"platforms\":{" +
           quoted(s.Platform) + ":{\"url\":" + quoted(s.LauncherURL) +
           ",\"sha256\":" + quoted(s.LauncherSHA256) +
           ",\"size\":" + std::to_string(s.LauncherSize) + "}}}";
  }
  return doc + "}";
}

std::string ZipFolder(const std::string& dir, const std::string& name) {
  const std::string archive = dir + "/.fixture.zip";
  auto r = RunProcess({"/usr/bin/zip", "-qry", archive, name}, {}, dir);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  std::string bytes = ReadFileOrEmpty(archive);
  ::unlink(archive.c_str());
  return bytes;
}

ManifestParams IndexedPackManifest(const std::string& version, const std::string& pack,
                                   const std::string& index, const std::string& hashes) {
  ManifestParams m;
  m.Version = version;
  m.PCKURL = version + "/duskharbor.pck";
  m.PCKSHA256 = Sha256Hex(pack);
  m.PCKSize = static_cast<long long>(pack.size());
  m.PCKIndexURL = version + "/duskharbor.pck.idx";
  m.PCKIndexSHA256 = Sha256Hex(index);
  m.PCKIndexSize = static_cast<long long>(index.size());
  if (!hashes.empty()) {
    m.PCKHashesURL = version + "/duskharbor.pck.hashes";
    m.PCKHashesSHA256 = Sha256Hex(hashes);
    m.PCKHashesSize = static_cast<long long>(hashes.size());
  }
  return m;
}

}  // namespace dh::test
