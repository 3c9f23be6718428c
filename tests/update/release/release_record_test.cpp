#include "update/release/release_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/rfc3339.h"
#include "support/test_util.h"
#include "update/release/release_signature.h"
#include "update/release/release_trust.h"

namespace dh::test {
namespace {

using SysTime = std::chrono::system_clock::time_point;

Manifest published(std::string version, std::string publishedAt) {
  Manifest m;
  m.SchemaVersion = 1;
  m.Version = std::move(version);
  m.PublishedAt = std::move(publishedAt);
  return m;
}

SysTime at(std::string_view rfc3339) {
  auto i = ParseRFC3339(rfc3339);
  EXPECT_TRUE(i) << rfc3339;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(i->Seconds) +
                                                               std::chrono::nanoseconds(i->Nanos)));
}

// The machine's clock in these tests, later than every release they publish.
const SysTime kNow = at("2026-06-01T00:00:00Z");

Result<void> accept(const std::string& path, std::string version, std::string publishedAt,
                    SysTime now = kNow) {
  return AcceptSignedRelease(path, published(std::move(version), std::move(publishedAt)), now);
}

TEST(ReleaseRecord, KeepsTheNewestAcceptedRelease) {
  TempDir dir;
  const std::string path = dir / "install/release_record.json";

  // A fresh installation accepts any valid time and creates its directory.
  ASSERT_TRUE(accept(path, "1.1.0", "2026-04-01T12:00:00Z"));
  EXPECT_EQ(ReadFileOrEmpty(path),
            "{\n  \"published_at\": \"2026-04-01T12:00:00Z\",\n  \"version\": \"1.1.0\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  struct Case {
    const char* name;
    std::string version, publishedAt;
    bool accepted;
    std::string recordedAfter;  // published_at in the record afterwards
  } steps[] = {
      {"the same release again", "1.1.0", "2026-04-01T12:00:00Z", true, "2026-04-01T12:00:00Z"},
      {"the same moment in another offset", "1.1.0", "2026-04-01T14:00:00+02:00", true,
       "2026-04-01T12:00:00Z"},
      {"one second older", "1.0.9", "2026-04-01T11:59:59Z", false, "2026-04-01T12:00:00Z"},
      {"older by its offset", "1.0.9", "2026-04-01T12:30:00+01:00", false, "2026-04-01T12:00:00Z"},
      {"another build at the same moment", "1.0.9", "2026-04-01T12:00:00Z", false,
       "2026-04-01T12:00:00Z"},
      {"a nanosecond newer", "1.1.1", "2026-04-01T12:00:00.000000001Z", true,
       "2026-04-01T12:00:00.000000001Z"},
      {"newer, written with spaces", "1.2.0", " 2026-05-01T00:00:00Z\n", true,
       "2026-05-01T00:00:00Z"},
      {"the first release replayed", "1.1.0", "2026-04-01T12:00:00Z", false,
       "2026-05-01T00:00:00Z"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = accept(path, s.version, s.publishedAt);
    EXPECT_EQ(bool(r), s.accepted) << (r ? "" : r.error().Message());
    if (!r) {
      EXPECT_EQ(r.error().Message().rfind("rollback refused: manifest version ", 0), 0u);
    }
    auto rec = LoadReleaseRecord(path);
    ASSERT_TRUE(rec && *rec);
    EXPECT_EQ((*rec)->PublishedAt, s.recordedAfter);
  }

  auto r = accept(path, "1.0.0", "2026-01-01T00:00:00Z");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "rollback refused: manifest version \"1.0.0\" published at 2026-01-01T00:00:00Z is "
            "older than version \"1.2.0\" published at 2026-05-01T00:00:00Z, which this "
            "installation accepted");
  r = accept(path, "1.1.9", "2026-05-01T00:00:00Z");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "rollback refused: manifest version \"1.1.9\" published at 2026-05-01T00:00:00Z has "
            "the publication time of version \"1.2.0\", which this installation accepted");
}

// A release dated ahead of the clock would outrank every real one to come:
// up to 24 hours of drift pass, anything later is refused and never stored.
TEST(ReleaseRecord, RefusesReleasesFromTheFuture) {
  TempDir dir;
  const std::string path = dir / "release_record.json";
  const std::string recorded =
      "{\n  \"published_at\": \"2026-05-01T00:00:00Z\",\n  \"version\": \"1.0.0\"\n}\n";
  struct Case {
    const char* name;
    std::string publishedAt;
    bool accepted;
  } cases[] = {
      {"24 hours ahead", "2026-06-02T00:00:00Z", true},
      {"24 hours and a nanosecond ahead", "2026-06-02T00:00:00.000000001Z", false},
      {"24 hours ahead in another offset", "2026-06-02T01:00:00+01:00", true},
      {"a year ahead", "2027-06-01T00:00:00Z", false},
      {"2062", "2062-01-01T00:00:00Z", false},
      {"the last moment of 9999", "9999-12-31T23:59:59Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileOrDie(path, recorded);
    auto r = accept(path, "2.0.0", c.publishedAt);
    EXPECT_EQ(bool(r), c.accepted) << (r ? "" : r.error().Message());
    if (c.accepted) continue;
    EXPECT_EQ(r.error().Message(), "published_at " + c.publishedAt +
                                       " is in the future: more than 24 hours after this "
                                       "machine's clock (2026-06-01T00:00:00Z)");
    EXPECT_EQ(ReadFileOrEmpty(path), recorded);
    EXPECT_FALSE(PathExists(path + ".tmp"));
  }
  // A fresh installation stores nothing either.
  ::unlink(path.c_str());
  EXPECT_FALSE(accept(path, "2.0.0", "9999-01-01T00:00:00Z"));
  EXPECT_FALSE(PathExists(path));
  // The same release is accepted once the clock has caught up.
  EXPECT_TRUE(accept(path, "2.0.0", "2026-06-10T00:00:00Z", at("2026-06-09T12:00:00Z")));
}

// A record that cannot be used fails every release, and says which file to
// remove and why.
TEST(ReleaseRecord, RefusesWhatItCannotCompare) {
  TempDir dir;
  const std::string path = dir / "release_record.json";
  const std::string kRemoveIt =
      " cannot be read (remove it to accept releases again; it only keeps the newest signed "
      "release accepted, so that older ones are refused)";
  struct Case {
    const char* name;
    std::string record;  // empty: no file
    std::string publishedAt;
    std::string want;  // message prefix
  } cases[] = {
      {"no published_at", "", "", "signed manifest has no valid published_at: published_at is "},
      {"free text", "", "April 2026", "signed manifest has no valid published_at: \"April 2026\""},
      {"a date only", "", "2026-04-01", "signed manifest has no valid published_at: "},
      {"an unparsable record", "{\"published_at\":", "2026-04-01T12:00:00Z",
       "release record: " + path + kRemoveIt + ": parse " + path + ": "},
      {"a record that is not an object", "[]", "2026-04-01T12:00:00Z",
       "release record: " + path + kRemoveIt + ": parse " + path + ": expected a JSON object"},
      {"a record with a bad time", "{\"published_at\":\"soon\"}", "2026-04-01T12:00:00Z",
       "release record: " + path + kRemoveIt + ": parse " + path + ": \"soon\" is not an RFC 3339"},
      {"a record from the future (an earlier build accepted it)",
       "{\"published_at\":\"9999-01-01T00:00:00Z\",\"version\":\"9\"}", "2026-04-01T12:00:00Z",
       "release record: " + path +
           " holds a release from the future (remove it to accept releases again, unless this "
           "machine's clock is wrong; it only keeps the newest signed release accepted, so that "
           "older ones are refused): published_at 9999-01-01T00:00:00Z is more than 24 hours "
           "after this machine's clock (2026-06-01T00:00:00Z)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    if (!c.record.empty()) WriteFileOrDie(path, c.record);
    auto r = accept(path, "1.0.0", c.publishedAt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
    // Nothing is written over a record it could not read, nor for a refused manifest.
    EXPECT_EQ(ReadFileOrEmpty(path), c.record);
  }
}

TEST(ReleaseRecord, AWriteFailureRefusesTheRelease) {
  TempDir dir;
  WriteFileOrDie(dir / "install", "a file where the directory should be");
  auto r = accept(dir / "install/release_record.json", "1.0.0", "2026-04-01T12:00:00Z");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("release record: ", 0), 0u) << r.error().Message();
}

// Launchers in several processes accepting releases into one record at once:
// none fails on the shared temporary file, the record never moves back, and
// it ends with the newest release any of them accepted.
TEST(ReleaseRecord, LaunchersInSeveralProcessesShareTheRecord) {
  TempDir dir;
  const std::string path = dir / "install/release_record.json";
  constexpr int kProcesses = 3;
  constexpr int kReleases = 60;
  auto timeOf = [](int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "2026-04-01T12:%02d:%02dZ", i / 60, i % 60);
    return std::string(buf);
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Exit status: 0 when every failure was an expected refusal.
      int status = 0;
      for (int i = 0; i < kReleases; ++i) {
        auto r = accept(path, "1." + std::to_string(i), timeOf(i));
        if (r) continue;
        const std::string& msg = r.error().Message();
        if (msg.rfind("rollback refused: ", 0) == 0) continue;
        if (msg.rfind("release record: another launcher is updating ", 0) == 0) continue;
        std::fprintf(stderr, "process %d, release %d: %s\n", p, i, msg.c_str());
        status = 1;
      }
      _exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto rec = LoadReleaseRecord(path);
  ASSERT_TRUE(rec && *rec) << (rec ? "no record" : rec.error().Message());
  EXPECT_EQ((*rec)->PublishedAt, timeOf(kReleases - 1));
  EXPECT_EQ(test::ListDir(dir / "install"), std::vector<std::string>{"release_record.json"});
}

// What a launcher learnt of its keys only ever moves forward, and the
// release rule keeps it when it records a release.
TEST(ReleaseRecord, TrustNeverGoesBackAndSurvivesReleases) {
  TempDir dir;
  const std::string path = dir / "install/release_record.json";
  const std::string builtin = ReleasePublicKey(ReadFileOrEmpty(DH_TEST_RELEASE_KEY_FILE)).value();
  auto pem2 = GenerateReleaseKey();
  auto pem3 = GenerateReleaseKey();
  ASSERT_TRUE(pem2 && pem3);
  const std::string root2 = ReleasePublicKey(pem2->PrivateKeyPEM).value();
  const std::string root3 = ReleasePublicKey(pem3->PrivateKeyPEM).value();
  auto list = [&](const std::string& pem, uint64_t number) {
    return IssueRevocationList(pem, number, {number}).value();
  };
  const std::string builtinPEM = ReadFileOrEmpty(DH_TEST_RELEASE_KEY_FILE);

  auto none = LoadReleaseTrust(path, builtin);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->RootNumber, 1u);
  EXPECT_EQ(none->Root, builtin);
  EXPECT_FALSE(none->Revoked);

  struct Step {
    const char* name;
    ReleaseTrust learnt;
    uint32_t wantRoot;
    uint64_t wantList;  // number of the list held afterwards; 0: none
  } steps[] = {
      {"a list of the built-in root", {1, builtin, list(builtinPEM, 4)}, 1, 4},
      {"an older list", {1, builtin, list(builtinPEM, 3)}, 1, 4},
      {"a newer list", {1, builtin, list(builtinPEM, 6)}, 1, 6},
      {"root 3 with its first list", {3, root3, list(pem3->PrivateKeyPEM, 1)}, 3, 1},
      {"root 2 after root 3, with its list", {2, root2, list(pem2->PrivateKeyPEM, 9)}, 3, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(RecordReleaseTrust(path, step.learnt));
    auto held = LoadReleaseTrust(path, builtin);
    ASSERT_TRUE(held) << held.error().Message();
    EXPECT_EQ(held->RootNumber, step.wantRoot);
    ASSERT_TRUE(held->Revoked);
    EXPECT_EQ(held->Revoked->Number, step.wantList);
  }
  ASSERT_TRUE(accept(path, "1.0.0", "2026-04-01T12:00:00Z"));
  auto held = LoadReleaseTrust(path, builtin);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->RootNumber, 3u);
  EXPECT_EQ(held->Root, root3);
  EXPECT_EQ(LoadReleaseRecord(path).value()->Version, "1.0.0");

  // A record whose root cannot be read blocks every release, naming itself.
  WriteFileOrDie(path, "{\"root_number\": 2, \"root\": \"abc\"}");
  auto broken = LoadReleaseTrust(path, builtin);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().rfind("release record: " + path + " cannot be read", 0), 0u)
      << broken.error().Message();
}

}  // namespace
}  // namespace dh::test
