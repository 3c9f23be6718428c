// Patches assembled from the installed pack's unchanged pieces: on the
// ordinary volume (kernel copies, the result hashed) and on a loop-mounted XFS
// volume with reflink (clones, nothing unchanged read or written), against a
// loopback release server.

#include "update/patch/patch_assembly.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "base/json_write.h"
#include "base/unique_fd.h"
#include "net/http_client.h"
#include "platform/file_writers.h"
#include "support/reflink_volume.h"
#include "support/release_server.h"
#include "support/test_util.h"
#include "support/updater_fixture.h"
#include "update/digest/known_digest.h"
#include "update/installation/file_names.h"
#include "update/patch/block_index.h"
#include "update/patch/pack_hashes.h"
#include "update/transfer/download.h"

namespace dh {
namespace {

using test::Behavior;
using test::PatternedBytes;
using test::ReadFileOrEmpty;
using test::ReflinkVolume;
using test::ReleaseServer;
using test::Sha256Hex;
using test::TempDir;
using test::WriteFileOrDie;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kBlock = 16384;

// A fresh directory on the volume a test runs on.
class VolumeDir {
 public:
  explicit VolumeDir(const std::string& volume) {
    std::string tmpl = (volume.empty() ? tmp_.Path() : volume) + "/t-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~VolumeDir() {
    if (!path_.empty() && path_.rfind(tmp_.Path(), 0) != 0) {
      (void)std::system(("rm -rf " + path_).c_str());
    }
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  TempDir tmp_;
  std::string path_;
};

// Bytes of the file at path that share their blocks with another file.
int64_t sharedBytes(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  constexpr int kExtents = 256;
  std::unique_ptr<char[]> buf(new char[sizeof(fiemap) + kExtents * sizeof(fiemap_extent)]());
  auto* map = reinterpret_cast<fiemap*>(buf.get());
  map->fm_length = ~0ull;
  map->fm_extent_count = kExtents;
  if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_FIEMAP, map) != 0) return -1;
  int64_t shared = 0;
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
    if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) {
      shared += static_cast<int64_t>(map->fm_extents[i].fe_length);
    }
  }
  return shared;
}

// The installed release (6 MiB and a bit) and the next one: 100 bytes
// rewritten in piece 1, 10 in piece 4, and 20,000 bytes more at the end.
struct Releases {
  std::string oldPack = PatternedBytes(6 * kMiB + 1000, 11);
  std::string newPack;
  std::string oldHashes, newIndex, newHashes;
  Releases() {
    newPack = oldPack;
    newPack.replace(kMiB + 10, 100, std::string(100, 'x'));
    newPack.replace(4 * kMiB + 5000, 10, std::string(10, 'y'));
    newPack += PatternedBytes(20000, 12);
    TempDir tmp;
    PackHashes h;
    WriteFileOrDie(tmp / "old", oldPack);
    (void)BuildBlockIndex(tmp / "old", 0, &h);
    oldHashes = EncodePackHashes(h);
    WriteFileOrDie(tmp / "new", newPack);
    newIndex = EncodeBlockIndex(*BuildBlockIndex(tmp / "new", 0, &h));
    newHashes = EncodePackHashes(h);
  }
};

const Releases& releases() {
  static const Releases r;
  return r;
}

enum class Volume { kOrdinary, kReflink };

class PatchAssembly : public ::testing::TestWithParam<Volume> {
 public:
  void SetUp() override {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) ::unsetenv(n);
    if (GetParam() == Volume::kReflink) {
      if (ReflinkVolume::Get().Path().empty()) {
        GTEST_SKIP() << "clone path not tested: " << ReflinkVolume::Get().Why();
      }
      dir = std::make_unique<VolumeDir>(ReflinkVolume::Get().Path());
    } else {
      dir = std::make_unique<VolumeDir>("");
    }
    srv.AddFile("/r/p.pck", rel.newPack);
    srv.AddFile("/r/p.pck.idx", rel.newIndex);
    srv.AddFile("/r/p.pck.hashes", rel.newHashes);
    pack.ETag = "\"v2\"";
    srv.SetBehavior("/r/p.pck", pack);
    ASSERT_EQ(::mkdir((*dir / "inst").c_str(), 0755), 0);
    installOld();
  }

  std::string packPath() const { return *dir / "inst/duskharbor.pck"; }
  std::string hashesPath() const { return *dir / ("inst/" + std::string(file_name::kPackHashes)); }
  std::string recordPath() const {
    return *dir / ("inst/" + std::string(file_name::kKnownDigests));
  }

  // The old pack as the launcher leaves it: its digest recorded, its
  // release's piece hashes kept.
  void installOld() {
    WriteFileOrDie(packPath(), rel.oldPack);
    WriteFileOrDie(hashesPath(), rel.oldHashes);
    auto watch = WriterWatch::Start(UniqueFd(::open(packPath().c_str(), O_RDONLY | O_CLOEXEC)));
    ASSERT_TRUE(watch);
    KnownDigests(recordPath()).Remember(packPath(), Sha256Hex(rel.oldPack), *watch, 1000);
    ASSERT_TRUE(KnownDigests(recordPath()).Holding(packPath()));
  }

  DownloadRequest request(const InstalledPack* installed) {
    return DownloadRequest{
        .URL = srv.URL("/r/p.pck"),
        .DestPath = packPath() + ".tmp",
        .ExpectedSHA256 = Sha256Hex(rel.newPack),
        .ExpectedSize = static_cast<int64_t>(rel.newPack.size()),
        .Component = "pck",
        .Index = PackIndexRef{srv.URL("/r/p.pck.idx"), Sha256Hex(rel.newIndex),
                              static_cast<int64_t>(rel.newIndex.size())},
        .LocalCopies = {packPath()},
        .Hashes = PackIndexRef{srv.URL("/r/p.pck.hashes"), Sha256Hex(rel.newHashes),
                               static_cast<int64_t>(rel.newHashes.size())},
        .Installed = installed,
        .HashesFile = &hashesFile,
        .Written = &written,
    };
  }

  DownloadOutcome run(const DownloadRequest& r) {
    reports.clear();
    return downloadAndVerifyWithStages(
        Context::Background(), *client, r, [this](Progress p) { reports.push_back(p); }, timings);
  }

  // Puts a changed byte into the old pack at `at` and its modification time
  // back to what it was.
  void tamperKeepingTimes(int64_t at) {
    struct stat st {};
    ASSERT_EQ(::stat(packPath().c_str(), &st), 0);
    std::string bytes = rel.oldPack;
    bytes[static_cast<size_t>(at)] ^= 0x20;
    UniqueFd fd(::open(packPath().c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(fd.get(), bytes.data() + at, 1, at), 1);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::futimens(fd.get(), times), 0);
  }

  const Releases& rel = releases();
  std::unique_ptr<VolumeDir> dir;
  ReleaseServer srv;
  Behavior pack;
  std::shared_ptr<HttpClient> client = NewHttpClient();
  DownloadTimings timings{.Retry = {.Pauses = {1ms, 1ms, 1ms}}};
  std::vector<Progress> reports;
  std::string hashesFile;
  std::optional<WrittenDigest> written;
};

INSTANTIATE_TEST_SUITE_P(Volumes, PatchAssembly,
                         ::testing::Values(Volume::kOrdinary, Volume::kReflink),
                         [](const auto& info) {
                           return info.param == Volume::kReflink ? "Reflink" : "Ordinary";
                         });

TEST_P(PatchAssembly, WritesWhatChangedAndKeepsTheRest) {
  const bool clone = GetParam() == Volume::kReflink;
  auto installed = InstalledPackOf(packPath(), hashesPath(), recordPath());
  ASSERT_TRUE(installed) << "the record and the kept hashes vouch for the installed pack";
  DownloadOutcome r = run(request(&*installed));
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(ReadFileOrEmpty(packPath() + ".tmp"), rel.newPack);
  EXPECT_EQ(ReadFileOrEmpty(packPath()), rel.oldPack) << "the installed pack is only read";
  EXPECT_FALSE(test::PathExists(packPath() + ".tmp.resume"));
  // Pieces 0, 2, 3 and 5 are unchanged; one block each travels for the two
  // rewrites, and the new tail with the old pack's last 1,000 bytes' block.
  const int64_t fetched = 2 * kBlock + (6 * kMiB + 21000 - 6 * kMiB);
  EXPECT_EQ(r.value, fetched);
  ASSERT_FALSE(reports.empty());
  const Progress& last = reports.back();
  EXPECT_EQ(last.Stage, "verifying");
  EXPECT_EQ(last.BytesDownloaded, fetched);
  EXPECT_EQ(last.Patch.Path, clone ? "in_place" : "copied");
  EXPECT_EQ(last.Patch.UnchangedBytes, 4 * kMiB);
  if (clone) {
    EXPECT_EQ(last.Patch.WrittenBytes, fetched);
    EXPECT_EQ(last.Message, "patched 0.1 MB in place; 6.0 MB unchanged");
    EXPECT_GE(sharedBytes(packPath() + ".tmp"), 4 * kMiB) << "the unchanged pieces are shared";
  } else {
    EXPECT_EQ(last.Patch.WrittenBytes, 2 * kMiB + 21000);
    EXPECT_EQ(last.Message, "patched 2.0 MB; 4.0 MB copied unchanged");
  }
  JsonWriter w(false);
  WriteProgressJson(w, last);
  EXPECT_NE(w.Finish().find(std::string("\"patch\":{\"path\":\"") +
                            (clone ? "in_place" : "copied") + "\",\"written_bytes\":"),
            std::string::npos);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->SHA256, Sha256Hex(rel.newPack));
  EXPECT_EQ(written->Size, static_cast<int64_t>(rel.newPack.size()));
  EXPECT_EQ(hashesFile, rel.newHashes);
}

TEST_P(PatchAssembly, AMissingLinkOfTheChainMeansTheOrdinaryPatch) {
  struct Case {
    const char* name;
    std::function<void(PatchAssembly&)> breakIt;
  };
  const Case cases[] = {
      {"no kept hashes", [](PatchAssembly& t) { ::unlink(t.hashesPath().c_str()); }},
      {"kept hashes of another pack",
       [](PatchAssembly& t) { WriteFileOrDie(t.hashesPath(), t.rel.newHashes); }},
      {"kept hashes damaged",
       [](PatchAssembly& t) { WriteFileOrDie(t.hashesPath(), t.rel.oldHashes.substr(1)); }},
      {"no record", [](PatchAssembly& t) { ::unlink(t.recordPath().c_str()); }},
      {"a byte changed, its times put back",
       [](PatchAssembly& t) { t.tamperKeepingTimes(2 * kMiB + 7); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installOld();
    c.breakIt(*this);
    EXPECT_FALSE(InstalledPackOf(packPath(), hashesPath(), recordPath()));
  }
  // Without it the download reuses what its scan finds, and hashes it all.
  DownloadOutcome r = run(request(nullptr));
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(ReadFileOrEmpty(packPath() + ".tmp"), rel.newPack);
  EXPECT_EQ(reports.back().Patch.Path, "");
  EXPECT_EQ(reports.front().Message.rfind("reusing ", 0), 0u) << reports.front().Message;
}

// The record vouched for the installed pack when the patch began; a block of
// a piece that did not change in the release is then changed, its times put
// back. The clone (or copy) would carry it over: it is caught before the
// download reports success, and the pack is assembled the ordinary way.
TEST_P(PatchAssembly, ABlockChangedAfterTheRecordIsCaughtBeforeTheRename) {
  auto installed = InstalledPackOf(packPath(), hashesPath(), recordPath());
  ASSERT_TRUE(installed);
  tamperKeepingTimes(3 * kMiB + 123);

  auto index = ParseBlockIndex(rel.newIndex);
  auto hashes = ParsePackHashes(rel.newHashes);
  auto plan = PlanAssembly(*index, *hashes, *installed);
  ASSERT_TRUE(plan);
  auto direct = AssemblePack(
      Context::Background(),
      AssemblyRequest{.Index = *index,
                      .Hashes = *hashes,
                      .Installed = *installed,
                      .Plan = *plan,
                      .DestPath = *dir / "direct.tmp",
                      .Fetch = [](int64_t, int64_t, const auto&) { return Fail("no fetch"); }});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Message(), packPath() + " changed since its digest was recorded");

  DownloadOutcome r = run(request(&*installed));
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(ReadFileOrEmpty(packPath() + ".tmp"), rel.newPack);
  EXPECT_EQ(reports.back().Patch.Path, "");
}

// A server that sends a wrong byte inside a changed block: the piece check
// refuses it, and so does the ordinary patch's block check after it; the plain
// download that follows gives the release's pack.
TEST_P(PatchAssembly, BytesThatFailTheirPieceNeverLand) {
  pack.CorruptRangeByte = kMiB + 50;
  srv.SetBehavior("/r/p.pck", pack);
  auto installed = InstalledPackOf(packPath(), hashesPath(), recordPath());
  ASSERT_TRUE(installed);
  DownloadOutcome r = run(request(&*installed));
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(ReadFileOrEmpty(packPath() + ".tmp"), rel.newPack);
  EXPECT_EQ(reports.back().Patch.Path, "");
}

// Bytes inserted before the end move every later piece. The installed
// release's kept index says where the moved blocks lay: they are read from
// there (nothing of them fetched) and, where the shift keeps the volume's
// block alignment, shared with the installed pack by range clones instead of
// written. A shift that no index block matches leaves them to be fetched,
// with the unshifted prefix still cloned.
TEST_P(PatchAssembly, MovedDataComesFromTheInstalledPack) {
  const bool clone = GetParam() == Volume::kReflink;
  constexpr int64_t kAt = 2 * kMiB + 3 * kBlock;
  struct Case {
    const char* name;
    int64_t inserted;
    bool found;  // the moved blocks are found through the old index
  };
  const Case cases[] = {
      {"a whole block inserted", kBlock, true},
      {"100 bytes inserted", 100, false},
  };
  TempDir tmp;
  WriteFileOrDie(tmp / "old", rel.oldPack);
  const std::string oldIndex = EncodeBlockIndex(*BuildBlockIndex(tmp / "old"));
  const std::string indexPath = *dir / ("inst/" + std::string(file_name::kInstalledPackIndex));
  WriteFileOrDie(indexPath, oldIndex);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string next = rel.oldPack;
    next.insert(static_cast<size_t>(kAt), PatternedBytes(static_cast<size_t>(c.inserted), 77));
    WriteFileOrDie(tmp / "new", next);
    PackHashes hashes;
    auto index = BuildBlockIndex(tmp / "new", 0, &hashes);
    ASSERT_TRUE(index);
    auto installed = InstalledPackOf(packPath(), hashesPath(), recordPath(), indexPath);
    ASSERT_TRUE(installed && installed->Index) << "the kept index describes the installed pack";
    auto plan = PlanAssembly(*index, hashes, *installed);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->UnchangedBytes, 2 * kMiB);
    int64_t fetched = 0;
    const std::string dest = *dir / "moved.tmp";
    auto built =
        AssemblePack(Context::Background(),
                     AssemblyRequest{.Index = *index,
                                     .Hashes = hashes,
                                     .Installed = *installed,
                                     .Plan = *plan,
                                     .DestPath = dest,
                                     .Fetch = [&](int64_t at, int64_t len, const auto& consume) {
                                       fetched += len;
                                       return consume(next.data() + at, static_cast<size_t>(len));
                                     }});
    ASSERT_TRUE(built) << built.error().Message();
    EXPECT_EQ(ReadFileOrEmpty(dest), next);
    EXPECT_EQ(built->Cloned, clone);
    EXPECT_EQ(built->SHA256, Sha256Hex(next));
    // The old pack's last block is short: it is fetched with the new one's.
    const int64_t moved = 6 * kMiB - kAt;
    const int64_t rest = static_cast<int64_t>(next.size()) - kAt - moved;
    if (c.found) {
      EXPECT_EQ(built->MovedBytes, moved);
      EXPECT_EQ(fetched, rest);
      EXPECT_EQ(built->FetchedBytes, rest);
      if (clone) {
        EXPECT_EQ(built->MovedClonedBytes, moved);
        EXPECT_EQ(built->WrittenBytes, rest) << "the moved blocks are cloned, not written";
        EXPECT_GE(sharedBytes(dest), 2 * kMiB + moved);
      }
    } else {
      EXPECT_EQ(built->MovedBytes, 0);
      EXPECT_EQ(fetched, static_cast<int64_t>(next.size()) - (kAt / kBlock) * kBlock);
    }
    EXPECT_EQ(ReadFileOrEmpty(packPath()), rel.oldPack) << "the installed pack is only read";
  }
}

TEST(PackHashes, RefusesMalformedFiles) {
  const std::string good = releases().newHashes;
  ASSERT_TRUE(ParsePackHashes(good));
  auto with = [&](size_t at, std::string bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* why;
  };
  const Case cases[] = {
      {"short", good.substr(0, 63), "too short for a header"},
      {"magic", with(0, "DHBLKIDX"), "not a hashes file"},
      {"version", with(8, std::string("\2\0\0\0", 4)), "unsupported format version 2"},
      {"piece size", with(12, std::string("\0\x80\0\0", 4)), "invalid piece size 32768"},
      {"not a power of two", with(12, std::string("\0\0\x11\0", 4)), "invalid piece size"},
      {"count", with(56, std::string("\1\0\0\0\0\0\0\0", 8)), "piece count 1 does not match"},
      {"length", good + std::string(32, '\0'), "does not hold 7 pieces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParsePackHashes(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.why), std::string::npos) << r.error().Message();
  }
}

// Publishes a release with its index and piece hashes on the fixture's server.
void publishRelease(test::UpdaterWithRelease& f, const std::string& pack, const std::string& index,
                    const std::string& hashes) {
  f.Release.AddFile("/releases/duskharbor.pck", pack);
  f.Release.AddFile("/releases/duskharbor.pck.idx", index);
  f.Release.AddFile("/releases/duskharbor.pck.hashes", hashes);
  test::ManifestParams published;
  published.PCKSHA256 = Sha256Hex(pack);
  published.PCKSize = static_cast<long long>(pack.size());
  published.PCKIndexURL = "duskharbor.pck.idx";
  published.PCKIndexSHA256 = Sha256Hex(index);
  published.PCKIndexSize = static_cast<long long>(index.size());
  published.PCKHashesURL = "duskharbor.pck.hashes";
  published.PCKHashesSHA256 = Sha256Hex(hashes);
  published.PCKHashesSize = static_cast<long long>(hashes.size());
  f.Publish(published);
}

std::string publishedOldIndex() {
  TempDir tmp;
  WriteFileOrDie(tmp / "old", releases().oldPack);
  return EncodeBlockIndex(*BuildBlockIndex(tmp / "old"));
}

// The room asked for before the first byte is written: on a volume that
// shares blocks, what the clone will really take (the changed pieces, not the
// whole pack); elsewhere the whole new pack. The installed release is there;
// the volume then has 5 MiB free: room for the 2.0 MB of changed pieces and
// the records, not for the 6.0 MB pack.
TEST(ApplyPatch, AsksForTheRoomOfWhatItWillWrite) {
  const Releases& rel = releases();
  constexpr int64_t kFree = 5 * kMiB;
  struct Case {
    const char* name;
    bool clone;
    const char* refusal;  // empty: the patch goes through
  };
  const Case cases[] = {
      {"clone", true, ""},
      {"copy", false, "not enough disk space in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.clone && ReflinkVolume::Get().Path().empty()) {
      std::cout << "[  SKIPPED ] clone case: " << ReflinkVolume::Get().Why() << "\n";
      continue;
    }
    VolumeDir dir(c.clone ? ReflinkVolume::Get().Path() : "");
    UpdaterOptions options;
    options.InstallDir = dir / "install";
    test::UpdaterWithRelease f(options);
    publishRelease(f, rel.oldPack, publishedOldIndex(), rel.oldHashes);
    ASSERT_TRUE(f.TheUpdater->ApplyUpdate(Context::Background(), f.Recorder()));
    // The reflink volume's free room is real, filled up to kFree; the ordinary
    // volume's is told.
    if (c.clone) {
      struct statvfs vfs {};
      ASSERT_EQ(::statvfs(options.InstallDir.c_str(), &vfs), 0);
      const int64_t free = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
      ASSERT_GT(free, kFree);
      UniqueFd filler(::open((dir / "filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      ASSERT_EQ(::posix_fallocate(filler.get(), 0, free - kFree), 0);
    } else {
      f.Rebuild([](UpdaterOptions& o) {
        o.FreeSpace = [](const std::string&) -> Result<int64_t> { return kFree; };
      });
    }
    publishRelease(f, rel.newPack, rel.newIndex, rel.newHashes);
    auto state = f.TheUpdater->ApplyUpdate(Context::Background(), f.Recorder());
    if (*c.refusal == '\0') {
      ASSERT_TRUE(state) << state.error().Message();
      EXPECT_EQ(ReadFileOrEmpty(f.InstallDir + "/duskharbor.pck"), rel.newPack);
      auto verifying = f.ReportsOf("verifying", "pck");
      ASSERT_EQ(verifying.size(), 1u);
      EXPECT_EQ(verifying[0].Patch.Path, "in_place");
    } else {
      ASSERT_FALSE(state);
      EXPECT_NE(state.error().Message().find(c.refusal), std::string::npos)
          << state.error().Message();
      EXPECT_NE(state.error().Message().find("7.0 MB needed"), std::string::npos)
          << state.error().Message();
      EXPECT_EQ(ReadFileOrEmpty(f.InstallDir + "/duskharbor.pck"), rel.oldPack);
    }
  }
}

// Through the update: the first install keeps its release's piece hashes;
// the next release is then patched from the installed pack, and the state
// and the record name the new pack without a second reading.
TEST(ApplyPatch, KeepsThePieceHashesAndPatchesFromThemNextTime) {
  test::UpdaterWithRelease f;
  const Releases& rel = releases();
  auto publish = [&](const std::string& pack, const std::string& index, const std::string& hashes) {
    publishRelease(f, pack, index, hashes);
  };
  const std::string oldIndex = publishedOldIndex();
  publish(rel.oldPack, oldIndex, rel.oldHashes);
  ASSERT_TRUE(f.TheUpdater->ApplyUpdate(Context::Background(), f.Recorder()));
  const std::string kept = f.InstallDir + "/" + std::string(file_name::kPackHashes);
  EXPECT_EQ(ReadFileOrEmpty(kept), rel.oldHashes);

  publish(rel.newPack, rel.newIndex, rel.newHashes);
  auto state = f.TheUpdater->ApplyUpdate(Context::Background(), f.Recorder());
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(ReadFileOrEmpty(f.InstallDir + "/duskharbor.pck"), rel.newPack);
  EXPECT_EQ(state->PCKSHA256, Sha256Hex(rel.newPack));
  EXPECT_EQ(ReadFileOrEmpty(kept), rel.newHashes);
  auto verifying = f.ReportsOf("verifying", "pck");
  ASSERT_EQ(verifying.size(), 1u);
  EXPECT_FALSE(verifying[0].Patch.Path.empty());
  EXPECT_EQ(verifying[0].Patch.UnchangedBytes, 4 * kMiB);
  EXPECT_EQ(f.ReportsOf("ready", "").back().BytesDownloaded, verifying[0].BytesDownloaded);
  EXPECT_TRUE(f.TheUpdater->VerifyLocalFiles(Context::Background()).value.Valid);

  // A release without piece hashes leaves none behind that would describe
  // a pack no longer there.
  publish(rel.oldPack, oldIndex, rel.oldHashes);
  test::ManifestParams plain;
  plain.PCKSHA256 = Sha256Hex(rel.oldPack);
  plain.PCKSize = static_cast<long long>(rel.oldPack.size());
  f.Publish(plain);
  ASSERT_TRUE(f.TheUpdater->ApplyUpdate(Context::Background(), f.Recorder()));
  EXPECT_FALSE(test::PathExists(kept));
}

}  // namespace
}  // namespace dh
