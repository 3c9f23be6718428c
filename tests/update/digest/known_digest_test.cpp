/*
 * Tests when a recorded SHA-256 of a file may stand in for hashing the file again. One test feeds
 * made-up identities and times to KnownDigestHolds; the others work on real files in a temporary
 * directory. Those plant a false digest, `claimed`, so that an answer of `claimed` shows the
 * record was used, while the content's own hash shows the file was read. The usual order is to let
 * the pack's times fall behind the file system's clock, record it, disturb the pack or the record,
 * and ask again through a new KnownDigests.
 */
#include "update/digest/known_digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/text.h"
#include "platform/file_identity.h"
#include "platform/file_writers.h"
#include "platform/files.h"
#include "support/test_util.h"
#include "update/installation/file_names.h"

namespace dh {
namespace {

using test::PatternedBytes;
using test::ReadFileOrEmpty;
using test::Sha256Hex;
using test::TempDir;
using test::WriteFileOrDie;

// The base case holds because the identities match, both file times (1000 and 2000) lie below the
// stamp (3000), the record is on the file's device (7) and now (5000) is not before the stamp. The
// cases break one of these at a time or sit on a limit.
TEST(KnownDigestHolds, OnlyAnUnchangedFileOlderThanTheStampOnTheRecordsFileSystem) {
  const KnownDigest base{
      .Path = "/i/duskharbor.pck",
      .Identity = {.Device = 7, .Inode = 11, .Size = 100, .ModifiedNs = 1000, .ChangedNs = 2000},
      .StampNs = 3000,
      .SHA256 = Sha256Hex("x")};
  struct Case {
    const char* name;
    // Changing `now` alone models a file that changed after it was recorded. Changing both alike
    // keeps the identities equal, so that the comparison with the stamp alone decides.
    std::function<void(KnownDigest& recorded, FileIdentity& now)> change;
    uint64_t recordDevice;
    int64_t nowNs;
    bool holds;
  };
  const Case cases[] = {
      {"unchanged", [](KnownDigest&, FileIdentity&) {}, 7, 5000, true},
      {"another device", [](KnownDigest&, FileIdentity& f) { f.Device = 8; }, 7, 5000, false},
      {"another inode", [](KnownDigest&, FileIdentity& f) { f.Inode = 12; }, 7, 5000, false},
      {"another size", [](KnownDigest&, FileIdentity& f) { f.Size = 101; }, 7, 5000, false},
      {"modified", [](KnownDigest&, FileIdentity& f) { f.ModifiedNs = 1001; }, 7, 5000, false},
      {"modification time set back", [](KnownDigest&, FileIdentity& f) { f.ModifiedNs = 999; }, 7,
       5000, false},
      {"status changed", [](KnownDigest&, FileIdentity& f) { f.ChangedNs = 2001; }, 7, 5000, false},
      {"file on another file system than the record", [](KnownDigest&, FileIdentity&) {}, 8, 5000,
       false},
      {"modified in the stamp's tick",
       [](KnownDigest& r, FileIdentity& f) { r.Identity.ModifiedNs = f.ModifiedNs = 3000; }, 7,
       5000, false},
      {"status changed in the stamp's tick",
       [](KnownDigest& r, FileIdentity& f) { r.Identity.ChangedNs = f.ChangedNs = 3000; }, 7, 5000,
       false},
      {"status changed after the stamp",
       [](KnownDigest& r, FileIdentity& f) { r.Identity.ChangedNs = f.ChangedNs = 4000; }, 7, 5000,
       false},
      {"changed just before the stamp",
       [](KnownDigest& r, FileIdentity& f) {
         // 2999 is one below the stamp of 3000 and holds, while 3000 itself fails in the cases
         // above: a file time must be strictly older than the stamp. The clock differs, as a now
         // equal to the stamp still holds.
         r.Identity.ModifiedNs = f.ModifiedNs = 2999;
         r.Identity.ChangedNs = f.ChangedNs = 2999;
       },
       7, 5000, true},
      {"the clock went back behind the stamp", [](KnownDigest&, FileIdentity&) {}, 7, 2999, false},
      {"the stamp is now", [](KnownDigest&, FileIdentity&) {}, 7, 3000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KnownDigest recorded = base;
    FileIdentity now = base.Identity;
    c.change(recorded, now);
    EXPECT_EQ(KnownDigestHolds(recorded, now, c.recordDevice, c.nowNs), c.holds);
  }
}

// Gives each test its own directory, but the cases looped over inside one test share it, so they
// clear the record themselves. `dir` must stay declared before `record` and `pack`, whose
// initializers use it.
class KnownDigestsOnDisk : public ::testing::Test {
 protected:
  // A file whose times are behind the file system's clock, as a pack is that
  // was installed a moment ago.
  void makeSettled(const std::string& path, const std::string& content) {
    WriteFileOrDie(path, content);
    auto id = FileIdentityAt(path);
    ASSERT_TRUE(id);
    // The later of the two times counts, since a digest is recorded only when both are behind the
    // stamp.
    waitPast(std::max(id->ModifiedNs, id->ChangedNs));
  }

  // Waits until a file made in the directory gets a later time than ns.
  void waitPast(int64_t ns) {
    // The probe's own status-change time serves as the clock, because file times come from the
    // file system and can advance in coarser steps than the system clock. The probe lies in the
    // same directory as the pack, so the two times are comparable.
    const std::string probe = dir / "clock";
    for (int i = 0; i < 2000; ++i) {
      WriteFileOrDie(probe, "");
      auto id = FileIdentityAt(probe);
      ASSERT_TRUE(id);
      // An equal time is still the same tick, so the wait goes on until the probe is strictly
      // later. With a sleep of 1 ms after each of 2000 tries, it gives up after two seconds or
      // more.
      if (id->ChangedNs > ns) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "the file system's clock did not move";
  }

  // Records path, then makes the record claim `claimed` for it: a digest
  // taken from the record shows as `claimed`, a hashed one as the content's.
  void recordClaiming(const std::string& path, const std::string& claimed) {
    KnownDigests digests(record);
    auto d = digests.Digest(path);
    ASSERT_TRUE(d) << d.error().Message();
    // Needs a settled file: one whose times are not yet behind the clock gets its digest but no
    // entry, and there would be nothing to edit.
    ASSERT_EQ(digests.Entries().size(), 1u) << "not recorded";
    std::string text = ReadFileOrEmpty(record);
    const size_t at = text.find(d->SHA256);
    ASSERT_NE(at, std::string::npos);
    // Overwrites the digest in place. `claimed` must be as long as the real digest, as two hex
    // SHA-256 texts are, or the entry around it would be damaged.
    text.replace(at, claimed.size(), claimed);
    WriteFileOrDie(record, text);
  }

  std::string digestNow(const std::string& path) {
    // A new KnownDigests for each call makes the answer depend on the record on disk, not on what
    // an earlier object held. EXPECT is used because ASSERT cannot return from a function with a
    // result.
    auto d = KnownDigests(record).Digest(path);
    EXPECT_TRUE(d) << d.error().Message();
    return d ? d->SHA256 : "";
  }

  TempDir dir;
  const std::string record = dir / std::string(file_name::kKnownDigests);
  const std::string pack = dir / "duskharbor.pck";
  const std::string content = PatternedBytes(300 * 1024 + 7, 1);
  // The hash of some other text, so it cannot be mistaken for the digest of the pack's content.
  const std::string claimed = Sha256Hex("what the record claims");
};

TEST_F(KnownDigestsOnDisk, EveryChangeAProcessCanMakeToTheBytesIsSeen) {
  std::string flipped = content;
  // One bit differs and the length stays the same, so the size cannot give the change away.
  flipped[5000] = static_cast<char>(flipped[5000] ^ 1);
  // Puts back the access and modification times a change moved.
  auto putTimesBack = [](const std::string& path, const struct stat& was) {
    // The slots are access time, then modification time. The status-change time cannot be set this
    // way, and the call itself moves it, which is what still betrays the change.
    struct timespec times[2] = {was.st_atim, was.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  struct Case {
    const char* name;
    // Changes the recorded pack; returns its content afterwards, or an empty
    // text when the content stays and the record's claim must stand.
    std::function<std::string(const std::string& path)> change;
  };
  const Case cases[] = {
      {"left alone", [](const std::string&) { return std::string(); }},
      {"read",
       [](const std::string& path) {
         // Reading may move the access time, but that is no part of a FileIdentity, so the claim
         // must stand.
         EXPECT_FALSE(ReadFileOrEmpty(path).empty());
         return std::string();
       }},
      {"its access time set",
       [&](const std::string& path) {
         // Setting any time moves the status-change time: hashed again, the
         // same content.
         struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
         // UTIME_OMIT leaves the modification time alone, so the status-change time is the one
         // part of the identity that moves.
         EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         return content;
       }},
      {"a byte flipped in place, the old times put back",
       [&](const std::string& path) {
         struct stat was;
         EXPECT_EQ(::stat(path.c_str(), &was), 0);
         UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
         EXPECT_EQ(::pwrite(fd.get(), flipped.data() + 5000, 1, 5000), 1);
         fd.reset();
         putTimesBack(path, was);
         auto now = FileIdentityAt(path);
         // Proves that the modification time really is back to the nanosecond; otherwise the case
         // could pass merely because that time had moved.
         EXPECT_TRUE(now &&
                     now->ModifiedNs == static_cast<int64_t>(was.st_mtim.tv_sec) * 1000000000 +
                                            was.st_mtim.tv_nsec);
         return flipped;
       }},
      {"the same bytes written again",
       [&](const std::string& path) {
         WriteFileOrDie(path, content);
         return content;
       }},
      {"a same-size file renamed over it, with the old times",
       [&](const std::string& path) {
         struct stat was;
         EXPECT_EQ(::stat(path.c_str(), &was), 0);
         // Both files exist at once here, so the new one has an inode other than the pack's,
         // although size and modification time agree.
         WriteFileOrDie(path + ".new", flipped);
         putTimesBack(path + ".new", was);
         EXPECT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
         return flipped;
       }},
      {"grown by a byte",
       [&](const std::string& path) {
         UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
         EXPECT_EQ(::write(fd.get(), "!", 1), 1);
         return content + "!";
       }},
      {"its mode changed",
       [&](const std::string& path) {
         EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
         return content;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts without a record, so the single entry recordClaiming expects comes from this case's
    // pack.
    std::remove(record.c_str());
    makeSettled(pack, content);
    recordClaiming(pack, claimed);
    const std::string after = c.change(pack);
    EXPECT_EQ(digestNow(pack), after.empty() ? claimed : Sha256Hex(after));
  }
}

// Digest must still succeed for such files; it just leaves no entry behind. Where the obstacle can
// be removed, the second half of the loop shows that recording then works.
TEST_F(KnownDigestsOnDisk, FilesChangedWithinTheClocksTickOrOpenForWritingAreNotRecorded) {
  struct Case {
    const char* name;
    // Sets the file up; returns what undoes it (or nothing).
    std::function<std::function<void()>(const std::string& path)> hold;
  };
  const Case cases[] = {
      {"modification time ahead of the clock",
       [](const std::string& path) -> std::function<void()> {
         // The time lies an hour ahead, far beyond what waitPast would wait for, so the case
         // returns no release function and the loop skips its second half.
         struct timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 3600, 0}};
         EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         return nullptr;
       }},
      {"open for writing",
       [](const std::string& path) -> std::function<void()> {
         // std::function needs a callable that can be copied; the shared pointer allows that and
         // keeps the descriptor open until the release runs.
         auto fd = std::make_shared<UniqueFd>(::open(path.c_str(), O_RDWR | O_CLOEXEC));
         EXPECT_TRUE(fd->valid());
         return [fd] { fd->reset(); };
       }},
      {"mapped shared and writable, its descriptor closed",
       [](const std::string& path) -> std::function<void()> {
         UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
         void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
         EXPECT_NE(map, MAP_FAILED);
         if (map == MAP_FAILED) return nullptr;
         // A mapping outlives its descriptor, so the file stays writable although no descriptor
         // for it is open here any more.
         fd.reset();
         // A page dirtied once takes later writes without moving the times:
         // the reason such a file is never recorded.
         static_cast<char*>(map)[0] ^= 1;
         // Taken after the first write, which dirties the page and may move the times. The second
         // write then changes a byte while the identity stays equal.
         auto before = FileIdentityAt(path);
         static_cast<char*>(map)[1] ^= 1;
         auto after = FileIdentityAt(path);
         EXPECT_TRUE(before && after && *before == *after);
         return [map] { ::munmap(map, 4096); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(record.c_str());
    makeSettled(pack, content);
    auto release = c.hold(pack);
    {
      KnownDigests digests(record);
      ASSERT_TRUE(digests.Digest(pack));
      EXPECT_TRUE(digests.Entries().empty());
    }
    if (!release) continue;
    // Once the writer is gone the file is recorded like any other.
    release();
    auto id = FileIdentityAt(pack);
    ASSERT_TRUE(id);
    // The write through the mapping came after makeSettled and may have moved the times, so the
    // file has to settle again before it can be recorded.
    waitPast(std::max(id->ModifiedNs, id->ChangedNs));
    KnownDigests digests(record);
    auto d = digests.Digest(pack);
    ASSERT_TRUE(d);
    // Hashes the file as it is now, not `content`, because the mapped case flipped bits in its
    // first two bytes.
    EXPECT_EQ(d->SHA256, Sha256Hex(ReadFileOrEmpty(pack)));
    EXPECT_EQ(digests.Entries().size(), 1u);
  }
}

TEST_F(KnownDigestsOnDisk, AMissingDamagedOrForeignRecordMeansHashing) {
  struct Case {
    const char* name;
    // Replaces the record, which claims `claimed` for the pack.
    std::function<void()> spoil;
    bool needsRoot = false;  // to give a file to another user
  };
  // Replaces the first match only, and fails the test when there is none, so a case cannot pass
  // with an edit that changed nothing.
  auto edit = [this](const std::string& from, const std::string& to) {
    std::string text = ReadFileOrEmpty(record);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    WriteFileOrDie(record, text);
  };
  // Where possible, a case spoils one property and leaves the rest intact. The 70000 spaces, for
  // example, come after the JSON, where white space is allowed, so the size is what rules that
  // record out.
  const Case cases[] = {
      {"removed", [this] { ASSERT_EQ(::unlink(record.c_str()), 0); }},
      {"not JSON", [this] { WriteFileOrDie(record, "\x01garbage"); }},
      {"cut short",
       [this] {
         std::string text = ReadFileOrEmpty(record);
         WriteFileOrDie(record, text.substr(0, text.size() / 2));
       }},
      {"of another format", [&] { edit("duskharbor-known-digests", "someone-elses-digests"); }},
      {"of a later version", [&] { edit("\"version\": 1", "\"version\": 2"); }},
      {"an entry whose digest is not lower-case hex",
       [&] { edit(claimed, ToUpperASCII(claimed)); }},
      {"an entry without a path", [&] { edit(pack, ""); }},
      {"larger than a record can be",
       [this] { WriteFileOrDie(record, ReadFileOrEmpty(record) + std::string(70000, ' ')); }},
      {"a link to a record",
       [this] {
         // The link leads to an intact record that still holds the claim, so being a link is the
         // sole reason to refuse it.
         ASSERT_EQ(::rename(record.c_str(), (record + ".real").c_str()), 0);
         ASSERT_EQ(::symlink((record + ".real").c_str(), record.c_str()), 0);
       }},
      {"a directory",
       [this] {
         ASSERT_EQ(::unlink(record.c_str()), 0);
         ASSERT_EQ(::mkdir(record.c_str(), 0755), 0);
       }},
      {"another user's file", [this] { ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Skips this one case rather than the whole test, as giving a file away needs root.
    if (c.needsRoot && ::geteuid() != 0) continue;
    // Earlier cases can leave a link or a directory at this name. remove_all deletes a link
    // without following it, so the link's target needs a call of its own.
    std::filesystem::remove_all(record);
    std::filesystem::remove_all(record + ".real");
    makeSettled(pack, content);
    recordClaiming(pack, claimed);
    // Without this check every case would pass even if the record were never used at all.
    ASSERT_EQ(digestNow(pack), claimed) << "the record is not taken";
    c.spoil();
    EXPECT_EQ(digestNow(pack), Sha256Hex(content));
  }
}

TEST_F(KnownDigestsOnDisk, RehashReadsEveryByteAndRenewsTheRecord) {
  makeSettled(pack, content);
  recordClaiming(pack, claimed);
  {
    KnownDigests digests(record);
    // Digest would answer `claimed` here, since pack and record are undisturbed; Rehash must not.
    // Had it left the old entry in place, the digestNow after this block would still give
    // `claimed`.
    auto d = digests.Rehash(pack);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->SHA256, Sha256Hex(content));
  }
  // The record learnt the truth.
  EXPECT_EQ(digestNow(pack), Sha256Hex(content));

  // A missing file fails as hashFile fails.
  auto missing = KnownDigests(record).Digest(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
}

// What the launcher remembers of a file it wrote stands only while nobody
// has been able to write the file since the watch was set as the download
// closed it.
TEST_F(KnownDigestsOnDisk, RememberRecordsOnlyAFileNobodyOpenedForWritingSinceTheWatch) {
  // Opens the pack read-only, because a writable descriptor would itself be a writer and prevent
  // the watch.
  auto watchPack = [this] {
    return WriterWatch::Start(UniqueFd(::open(pack.c_str(), O_RDONLY | O_CLOEXEC)));
  };
  {
    // Held open for writing: no watch, so nothing can be remembered.
    UniqueFd writer(::open(pack.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(writer.valid());
    EXPECT_FALSE(watchPack());
  }
  struct Case {
    const char* name;
    // Acts on the watched pack; returns whether the claim must then stand.
    std::function<bool(const std::string& path)> act;
    // Tells a disturbed watch apart from a claim that fails for another reason. Renaming another
    // file over the pack does not disturb the watch, which stays with the file it was set on, yet
    // the claim must not pass to the new file.
    bool seenByTheWatch = false;
  };
  const Case cases[] = {
      {"left alone", [](const std::string&) { return true; }},
      {"read", [](const std::string& path) { return !ReadFileOrEmpty(path).empty(); }},
      {"opened for writing",
       [](const std::string& path) {
         // A writer waits for the watch to end; one that would not wait is
         // turned away, and the watch has seen it all the same.
         UniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
         EXPECT_FALSE(writer.valid());
         EXPECT_EQ(errno, EWOULDBLOCK);
         return false;
       },
       true},
      {"another file put at its name",
       [this](const std::string& path) {
         // The bytes are the same as the pack's, so what must rule the claim out is that this is
         // not the watched file.
         WriteFileOrDie(path + ".new", content);
         EXPECT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
         return false;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(record.c_str());
    makeSettled(pack, content);
    // Set after makeSettled, which writes the pack and would otherwise disturb the watch.
    auto watch = watchPack();
    ASSERT_TRUE(watch) << "the system sets no watch on a file nobody writes";
    ASSERT_TRUE(watch->Undisturbed());
    const bool stands = c.act(pack);
    EXPECT_EQ(watch->Undisturbed(), !c.seenByTheWatch);
    // The record was removed above, so a later answer of `claimed` can only come from this call.
    // The watch must still be alive here, as Remember relies on it.
    KnownDigests(record).Remember(pack, claimed, *watch);
    watch.reset();
    EXPECT_EQ(digestNow(pack), stands ? claimed : Sha256Hex(content));
  }
}

}  // namespace
}  // namespace dh
