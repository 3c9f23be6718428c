/*
 * Runs the launcher's self-update against a local release server and checks what is left on disk,
 * what progress is reported and which requests were made. Most update tests go through one
 * fixture: it installs an old build, publishes a manifest offering a new one and collects progress
 * reports while the updater checks, downloads, verifies and renames. Other tests call the
 * lower-level steps directly: the binary replacement, the clean-up of leftovers, the relaunch, and
 * the launcher update without an updater around it. The clean-up and the download share the
 * temporary name and its resume record beside the executable, so a change to either name or to the
 * rule for keeping them shows up in several tests.
 */
#include "update/operations/self_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "platform/executable_path.h"
#include "support/release_fixture.h"
#include "support/release_server.h"
#include "support/test_util.h"
#include "support/updater_fixture.h"
#include "update/installation/disk_space.h"
#include "update/installation/installation.h"
#include "update/operations/check.h"
#include "update/updater.h"

namespace dh {
namespace {

using namespace std::chrono_literals;

const std::string kOldBuild = "#!/bin/sh\necho old launcher\n";
// The script is 34 bytes and the padding brings it to 300034, a size the tests declare in the
// manifest and expect back as BytesDownloaded. The trailing '#' characters form a shell comment,
// so the file stays a valid script.
const std::string kNewBuild = "#!/bin/sh\necho new launcher build\n" + std::string(300000, '#');

// Identifies a file by inode rather than by content. A rename keeps the inode and a copy gets
// another one, so comparing two of these tells a swap by rename from a rewrite in place. When stat
// fails, ok stays false and the zeros in the other fields mean nothing.
struct FileId {
  ino_t inode = 0;
  mode_t mode = 0;
  bool ok = false;
};
FileId fileId(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  // The mask drops the file type bits that st_mode also carries: a regular file with mode 0100755
  // gives 0755, which the tests can compare directly.
  return {st.st_ino, st.st_mode & 07777, true};
}

// A launcher installed at <dir>/app/duskharbor-launcher and a release server
// publishing a launcher build in its manifest.
struct SelfUpdateFixture : test::UpdaterWithRelease {
  // These three initialisers build on each other, and appDir on the base class's Dir, so their
  // declaration order matters: members are initialised from top to bottom. Moving exe or temp
  // above appDir would read a string not yet constructed.
  std::string appDir = Dir / "app";
  std::string exe = appDir + "/duskharbor-launcher";
  // Must match the name the update code downloads to. It lies in the executable's own directory,
  // where a rename stays within one file system and can replace the launcher in a single step.
  std::string temp = appDir + "/.duskharbor-launcher.new.tmp";

  explicit SelfUpdateFixture(const std::string& publishedSHA256 = test::Sha256Hex(kNewBuild),
                             long long declaredSize = static_cast<long long>(kNewBuild.size()),
                             bool withLauncher = true) {
    // Points the updater at the installed test file. Without a path the running executable would
    // be meant, which here is the test program itself. Tests that call Rebuild again to change
    // another option rely on this path still being set.
    Rebuild([this](UpdaterOptions& o) { o.ExecutablePath = exe; });
    test::WriteFileOrDie(exe, kOldBuild, 0755);
    Release.AddFile("/releases/bin/duskharbor-launcher", kNewBuild);
    if (withLauncher) {
      offer(kNewBuild, publishedSHA256, declaredSize);
    } else {
      Publish(packOnly());
    }
  }

  // Publishes a manifest offering the launcher build served at
  // /releases/bin/duskharbor-launcher, declared with its own digest and size
  // unless told otherwise.
  void offer(const std::string& build, std::optional<std::string> sha256 = std::nullopt,
             std::optional<long long> size = std::nullopt) {
    // Only the manifest changes here, not the bytes served. A test that offers another build must
    // also put it on the server with AddFile, or the download will not match the declared digest.
    // The launcher URL is relative: "bin/duskharbor-launcher" is taken from the manifest's
    // directory, /releases/.
    test::ManifestParams p = packOnly();
    p.LauncherURL = "bin/duskharbor-launcher";
    p.LauncherSHA256 = sha256 ? *sha256 : test::Sha256Hex(build);
    p.LauncherSize = size ? *size : static_cast<long long>(build.size());
    Publish(p);
  }
  static test::ManifestParams packOnly() {
    // The pack described here is the three bytes "pck", hence the size 3. No test in this group
    // installs it; it gives the manifest a complete pack section beside the launcher's.
    test::ManifestParams p;
    p.PCKSHA256 = test::Sha256Hex("pck");
    p.PCKSize = 3;
    return p;
  }

  Result<std::string> apply(const Context& ctx = Context::Background()) {
    // Reports are appended, not replaced, so after two calls on one fixture the list holds the
    // stages of both runs.
    return TheUpdater->ApplyLauncherUpdate(ctx, [this](Progress p) { Reports.push_back(p); });
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& p : Reports) out.push_back(p.Stage);
    return out;
  }
  size_t launcherDownloads() const {
    // Counts requests, not finished downloads: each retry or continued range of the same file adds
    // one.
    return Release.RequestsFor("/releases/bin/duskharbor-launcher").size();
  }
};

TEST(ApplyLauncherUpdate, SwapsTheVerifiedDownloadIntoPlaceByRename) {
  struct Case {
    const char* name;
    long long declaredSize;
    // What lies at the temporary name before the update starts: nothing, a plain file, or a
    // directory tree with a symbolic link in it.
    enum { kNone, kFile, kDirectory } leftover;
  };
  const Case cases[] = {
      {"declared size", static_cast<long long>(kNewBuild.size()), Case::kNone},
      {"no declared size", 0, Case::kNone},
      {"leftover temporary file is overwritten", static_cast<long long>(kNewBuild.size()),
       Case::kFile},
      {"a directory at the temporary name is removed, its link not followed",
       static_cast<long long>(kNewBuild.size()), Case::kDirectory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SelfUpdateFixture f(test::Sha256Hex(kNewBuild), c.declaredSize);
    const std::string outside = f.Dir / "outside";
    test::WriteFileOrDie(outside + "/keep", "keep");
    // At 500000 bytes the leftover is longer than the 300034-byte build. If the download wrote
    // over it without truncating, about 200000 'x' characters would remain at the end and the
    // digest would be wrong.
    if (c.leftover == Case::kFile) test::WriteFileOrDie(f.temp, std::string(500000, 'x'));
    if (c.leftover == Case::kDirectory) {
      test::WriteFileOrDie(f.temp + "/inner/file", "x");
      // The link leads out of the directory that has to be removed. A removal that followed it
      // would delete outside/keep, which is read again after the update.
      ASSERT_EQ(::symlink(outside.c_str(), (f.temp + "/inner/out").c_str()), 0);
    }
    FileId before = fileId(f.exe);
    FileId downloaded;
    // Uses its own callback instead of apply() because the temporary file can only be seen during
    // the run. When the verifying stage is reported the download is complete and not yet renamed,
    // so its inode can be noted for comparison with the installed file.
    auto result = f.TheUpdater->ApplyLauncherUpdate(Context::Background(), [&](Progress p) {
      // The downloaded file, seen before the swap.
      if (p.Stage == stage::kVerifyingLauncher) downloaded = fileId(f.temp);
      f.Reports.push_back(p);
    });
    EXPECT_TRUE(result) << c.name << ": " << result.error().Message();
    // Skips to the next case instead of ending the test, so one failing case does not hide the
    // others. It also keeps the lines below from dereferencing a result that holds an error.
    if (!result) continue;
    EXPECT_EQ(*result, f.exe) << c.name;

    FileId after = fileId(f.exe);
    EXPECT_TRUE(downloaded.ok) << c.name;
    if (!downloaded.ok) continue;
    // Together the two inode checks prove the rename: the executable is no longer the old file, so
    // it was not rewritten in place, and it is the very file that was downloaded, so it was not
    // copied.
    EXPECT_NE(after.inode, before.inode) << c.name;
    EXPECT_EQ(after.inode, downloaded.inode) << c.name;
    EXPECT_EQ(after.mode, 0755u) << c.name;
    EXPECT_EQ(test::ReadFileOrEmpty(f.exe), kNewBuild) << c.name;
    EXPECT_FALSE(test::PathExists(f.temp)) << c.name;
    EXPECT_EQ(test::ListDir(f.appDir), std::vector<std::string>{"duskharbor-launcher"}) << c.name;
    EXPECT_EQ(test::ReadFileOrEmpty(outside + "/keep"), "keep") << c.name;

    auto stages = f.stages();
    EXPECT_GE(stages.size(), 4u) << c.name;
    // Guards the indexing below: with fewer than two entries, stages.size() - 2 would wrap around
    // to a huge index. The number of download reports in the middle is not fixed, so the first two
    // and last two stages are checked from their own ends.
    if (stages.size() < 4u) continue;
    EXPECT_EQ(stages.front(), "checking") << c.name;
    EXPECT_EQ(stages[1], "downloading_launcher") << c.name;
    EXPECT_EQ(stages[stages.size() - 2], "verifying_launcher") << c.name;
    for (const auto& p : f.Reports) EXPECT_EQ(p.Component, "launcher") << c.name << " " << p.Stage;
    const Progress& last = f.Reports.back();
    EXPECT_EQ(last.Stage, "restarting_launcher") << c.name;
    EXPECT_EQ(last.Percent, 100) << c.name;
    EXPECT_EQ(last.BytesDownloaded, static_cast<int64_t>(kNewBuild.size())) << c.name;
    // Also has to hold for the case that declares size 0, where the total cannot come from the
    // manifest's size.
    EXPECT_GE(last.TotalBytes, last.BytesDownloaded) << c.name;
    EXPECT_EQ(last.SpeedMBps, 0) << c.name;

    // Snapshots from now on no longer offer the update.
    auto check = f.TheUpdater->LastCheck();
    EXPECT_TRUE(check) << c.name;
    if (!check) continue;
    EXPECT_FALSE(check->LauncherUpdateAvailable) << c.name;
    EXPECT_EQ(check->LauncherLocalSHA256, test::Sha256Hex(kNewBuild)) << c.name;
  }
}

TEST(ApplyLauncherUpdate, SameBuildIsReadyWithoutWritingAnything) {
  SelfUpdateFixture f;
  test::WriteFileOrDie(f.exe, kNewBuild, 0755);
  // Taken after the new build has been written over the old one, so an unchanged inode at the end
  // shows that the update left this very file alone.
  FileId before = fileId(f.exe);
  auto result = f.apply();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(*result, f.exe);
  EXPECT_EQ(f.stages(), (std::vector<std::string>{"checking", "ready"}));
  EXPECT_EQ(f.Reports.back().Percent, 100);
  EXPECT_EQ(fileId(f.exe).inode, before.inode);
  EXPECT_EQ(test::ListDir(f.appDir), std::vector<std::string>{"duskharbor-launcher"});
  EXPECT_EQ(f.launcherDownloads(), 0u);
}

TEST(ApplyLauncherUpdate, DigestMismatchLeavesTheOldExecutableAndNoTemporaryFile) {
  // The declared size is still right and only the digest is of another text, so the download runs
  // to its end and fails at verification. The single request counted below shows that a wrong
  // digest is not retried.
  SelfUpdateFixture f(test::Sha256Hex("a different build"));
  FileId before = fileId(f.exe);
  auto result = f.apply();
  ASSERT_FALSE(result);
  // rfind with position 0 can only match at the start, so a result of 0 means "begins with". The
  // same idiom is used for error prefixes throughout these tests.
  EXPECT_EQ(result.error().Message().rfind("launcher self-update failed: ", 0), 0u)
      << result.error().Message();
  EXPECT_EQ(f.launcherDownloads(), 1u);
  EXPECT_EQ(fileId(f.exe).inode, before.inode);
  EXPECT_EQ(test::ReadFileOrEmpty(f.exe), kOldBuild);
  EXPECT_EQ(test::ListDir(f.appDir), std::vector<std::string>{"duskharbor-launcher"});
  ASSERT_FALSE(f.Reports.empty());
  const Progress& last = f.Reports.back();
  EXPECT_EQ(last.Stage, "error");
  // The progress report carries the inner message alone, while the returned error adds the prefix.
  // Joining the two here keeps them from drifting apart.
  EXPECT_EQ("launcher self-update failed: " + last.Message, result.error().Message());
  EXPECT_EQ(last.Percent, 0);
  // The cached check still offers the update.
  ASSERT_TRUE(f.TheUpdater->LastCheck());
  EXPECT_TRUE(f.TheUpdater->LastCheck()->LauncherUpdateAvailable);
}

TEST(ApplyLauncherUpdate, FailuresBeforeTheDownload) {
  struct Case {
    const char* name;
    // Runs on a fixture that already offers a valid update, and breaks just the one thing the case
    // is about.
    std::function<void(SelfUpdateFixture&)> setup;
    std::string wantError;  // empty: the check's own error, reported as "error"
    std::vector<std::string> wantStages;
  };
  const Case cases[] = {
      {"disabled",
       [](SelfUpdateFixture& f) { f.Rebuild([](UpdaterOptions& o) { o.SkipSelfUpdate = true; }); },
       "launcher self-update is disabled",
       {}},
      {"manifest without launcher section",
       [](SelfUpdateFixture& f) {
         test::ManifestParams offer;
         offer.PCKSHA256 = test::Sha256Hex("pck");
         f.Publish(test::ManifestJSON(offer));
       },
       "manifest does not include a launcher update",
       {"checking"}},
      {"launcher section lacks this platform, even with nothing to update",
       [](SelfUpdateFixture& f) {
         // The installed file already equals the offered build, so there is nothing to update, yet
         // the missing platform must still be an error. This fixes the order: the platform entry
         // is looked up before the digests are compared.
         test::WriteFileOrDie(f.exe, kNewBuild, 0755);
         test::ManifestParams offer;
         offer.PCKSHA256 = test::Sha256Hex("pck");
         offer.LauncherURL = "bin/duskharbor-launcher";
         offer.LauncherSHA256 = test::Sha256Hex(kNewBuild);
         std::string doc = test::ManifestJSON(offer);
         const std::string key = "\"platforms\":{\"darwin_arm64\":{\"url\"";
         // Renames the platform key and leaves the entry's contents alone. If ManifestJSON ever
         // changed its layout, find would return npos and replace would throw std::out_of_range,
         // so the case cannot quietly pass on an unedited manifest.
         doc.replace(doc.find(key), key.size(), "\"platforms\":{\"linux_amd64\":{\"url\"");
         f.Publish(doc);
       },
       "launcher platform \"darwin_arm64\" not available in manifest",
       {"checking"}},
      {"check failed",
       [](SelfUpdateFixture& f) { f.Publish("{not a manifest"); },
       "",
       {"checking", "error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SelfUpdateFixture f;
    c.setup(f);
    // Read after the setup, since one case installs the new build first.
    std::string exeBefore = test::ReadFileOrEmpty(f.exe);
    auto result = f.apply();
    EXPECT_FALSE(result) << c.name;
    if (result) continue;
    if (!c.wantError.empty()) {
      EXPECT_EQ(result.error().Message(), c.wantError) << c.name;
    } else {
      ASSERT_FALSE(f.Reports.empty()) << c.name;
      EXPECT_EQ(f.Reports.back().Message, result.error().Message()) << c.name;
      // Returned unchanged, not wrapped.
      EXPECT_NE(result.error().Message().rfind("launcher self-update failed", 0), 0u) << c.name;
    }
    // The lists are exact. A disabled update reports nothing at all, a manifest without a usable
    // launcher entry stops after "checking" with no "error" report, and only a failed check adds
    // "error".
    EXPECT_EQ(f.stages(), c.wantStages) << c.name;
    EXPECT_EQ(test::ReadFileOrEmpty(f.exe), exeBefore) << c.name;
    EXPECT_EQ(test::ListDir(f.appDir), std::vector<std::string>{"duskharbor-launcher"}) << c.name;
    EXPECT_EQ(f.launcherDownloads(), 0u) << c.name;
  }
}

TEST(ReplaceLauncherBinary, FailuresNameTheStep) {
  test::TempDir dir;
  test::WriteFileOrDie(dir / "new", "new", 0644);
  test::WriteFileOrDie(dir / "busy/inside", "");  // a non-empty directory cannot be replaced
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    std::string wantPrefix;
  };
  // The two cases stop at different steps. Making the new file executable comes first, so an
  // absent file fails there before the target is touched; with the file present, chmod succeeds
  // and the rename onto a non-empty directory fails.
  const Case cases[] = {
      {"new file missing", dir / "absent", dir / "target", "chmod new launcher: "},
      {"target is a directory", dir / "new", dir / "busy", "replace launcher binary: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReplaceLauncherBinary(c.from, c.to);
    EXPECT_FALSE(r) << c.name;
    if (r) continue;
    EXPECT_EQ(r.error().Message().rfind(c.wantPrefix, 0), 0u)
        << c.name << ": " << r.error().Message();
    EXPECT_NE(r.error().Cause(), nullptr) << c.name;
    if (r.error().Cause() == nullptr) continue;
  }
  EXPECT_TRUE(test::PathExists(dir / "busy/inside"));
}

TEST(ReplaceLauncherBinary, MakesExecutableAndRenames) {
  test::TempDir dir;
  // Starts without execute permission on purpose. A rename carries the file's own mode along and
  // not the mode of the file it replaces, so the 0755 seen at the end can only come from the
  // chmod.
  test::WriteFileOrDie(dir / "new", "new", 0644);
  test::WriteFileOrDie(dir / "target", "old", 0755);
  ASSERT_TRUE(ReplaceLauncherBinary(dir / "new", dir / "target"));
  EXPECT_EQ(test::ReadFileOrEmpty(dir / "target"), "new");
  EXPECT_EQ(fileId(dir / "target").mode, 0755u);
  EXPECT_FALSE(test::PathExists(dir / "new"));
}

TEST(CleanupStaleSelfUpdateFiles, RemovesBackupAndTemporaryFileOnly) {
  test::TempDir dir;
  std::string exe = dir / "duskharbor-launcher";
  test::WriteFileOrDie(exe, kOldBuild, 0755);
  test::WriteFileOrDie(exe + ".old", "backup");
  // There is no resume record beside this partial file, so nothing says how much of it can be
  // used, and it is removed. The same file with a record is kept further down.
  test::WriteFileOrDie(dir / ".duskharbor-launcher.new.tmp", "partial");
  test::WriteFileOrDie(dir / "other.tmp", "keep");
  CleanupStaleSelfUpdateFiles(exe);
  EXPECT_EQ(test::ListDir(dir.Path()),
            (std::vector<std::string>{"duskharbor-launcher", "other.tmp"}));
  // A directory at the temporary name goes too, a link in it removed, not
  // followed.
  test::WriteFileOrDie(dir / ".duskharbor-launcher.new.tmp/inner/file", "x");
  ASSERT_EQ(::symlink((dir / "other.tmp").c_str(),
                      (dir / ".duskharbor-launcher.new.tmp/inner/out").c_str()),
            0);
  CleanupStaleSelfUpdateFiles(exe);
  EXPECT_EQ(test::ListDir(dir.Path()),
            (std::vector<std::string>{"duskharbor-launcher", "other.tmp"}));
  EXPECT_EQ(test::ReadFileOrEmpty(dir / "other.tmp"), "keep");
  // A partial download with its resume record stays to be continued; a
  // record without its partial goes.
  test::WriteFileOrDie(dir / ".duskharbor-launcher.new.tmp", "partial");
  // The good_bytes value 7 is the length of "partial", so the record agrees with the file it
  // describes.
  test::WriteFileOrDie(dir / ".duskharbor-launcher.new.tmp.resume",
                       R"({"url":"u","good_bytes":7})");
  CleanupStaleSelfUpdateFiles(exe);
  EXPECT_TRUE(test::PathExists(dir / ".duskharbor-launcher.new.tmp"));
  ::unlink((dir / ".duskharbor-launcher.new.tmp").c_str());
  ::unlink((dir / ".duskharbor-launcher.new.tmp.resume").c_str());
  // Nothing left to remove, or nothing there at all: still quiet.
  CleanupStaleSelfUpdateFiles(exe);
  CleanupStaleSelfUpdateFiles(dir / "missing/dir/launcher");
  EXPECT_EQ(test::ReadFileOrEmpty(exe), kOldBuild);
}

TEST(CleanupStaleSelfUpdateFiles, EmptyPathMeansTheRunningExecutable) {
  auto self = resolveCurrentExecutable();
  ASSERT_TRUE(self) << self.error().Message();
  // Written next to the test program itself, so the directory holding the test binary must be
  // writable.
  test::WriteFileOrDie(*self + ".old", "backup");
  CleanupStaleSelfUpdateFiles("");
  EXPECT_FALSE(test::PathExists(*self + ".old"));
  EXPECT_TRUE(test::PathExists(*self));
}

TEST(Relaunch, UsesTheReplacementWhenSet) {
  test::TempDir dir;
  std::string gotExe;
  std::vector<std::string> gotArgs;
  auto u = Updater::NewUpdater(
      {.ConfigPath = dir / "launcher_config.json",
       .InstallDir = dir / "install",
       .RelaunchFunc = [&](const std::string& exe,
                           const std::vector<std::string>& args) -> Result<void> {
         gotExe = exe;
         gotArgs = args;
         return Fail("replacement says no");
       }});
  // The path does not exist and is still handed over as given: a replacement function receives the
  // call before anything looks at the file. Its error also comes back as it was, without the
  // "relaunch" prefix of the built-in way.
  auto r = u->Relaunch(dir / "absent", {"--no-open", "--dir", "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "replacement says no");
  EXPECT_EQ(gotExe, dir / "absent");
  EXPECT_EQ(gotArgs, (std::vector<std::string>{"--no-open", "--dir", "x"}));
}

TEST(Relaunch, StartsTheExecutableInItsOwnSession) {
  test::TempDir dir;
  auto u = Updater::NewUpdater(dir / "launcher_config.json", dir / "install");
  std::string marker = dir / "marker";
  // The script writes its process id, its session id and its arguments on one line. The arguments
  // are saved first because "set --" overwrites them with the fields of /proc/$$/stat, where field
  // 6 is the session. The name launcher.sh has no space, which would shift the fields. Writing to
  // a .tmp file and renaming it means the waiting loop cannot see a half-written marker.
  test::WriteFileOrDie(dir / "launcher.sh",
                       "#!/bin/sh\n"
                       "args=\"$*\"\n"
                       "read -r stat < /proc/$$/stat\n"
                       "set -- $stat\n"
                       "echo \"$$ $6 $args\" > '" +
                           marker +
                           ".tmp'\n"
                           "mv '" +
                           marker + ".tmp' '" + marker + "'\n",
                       0755);
  ASSERT_TRUE(u->Relaunch(dir / "launcher.sh", {"--no-open", "--cli"}));
  // The started process runs on its own, so its result has to be polled for. After five seconds
  // the loop gives up, and the empty marker then fails the check below.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!test::PathExists(marker) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  std::string line = test::ReadFileOrEmpty(marker);
  ASSERT_FALSE(line.empty());
  std::string pid = line.substr(0, line.find(' '));
  // A process whose session id equals its process id leads that session, as in "4242 4242
  // --no-open --cli". Had the launcher stayed in the caller's session, the second number would be
  // different.
  EXPECT_EQ(line, pid + " " + pid + " --no-open --cli\n");
}

TEST(Relaunch, MissingExecutableNamesIt) {
  test::TempDir dir;
  auto u = Updater::NewUpdater(dir / "launcher_config.json", dir / "install");
  auto r = u->Relaunch(dir / "absent", {});
  ASSERT_FALSE(r);
  // A start that fails is reported to the caller with the system's reason, not lost in the new
  // process.
  EXPECT_EQ(r.error().Message(), "relaunch " + dir / "absent" + ": No such file or directory");
}

// The launcher update alone, without an Updater: it replaces the executable
// its installation names, after the check it is given, and hands that check,
// brought up to date, to the recorder.
TEST(UpdateLauncher, ReplacesTheGivenExecutableAndRecordsTheCheck) {
  // A proxy setting inherited from the environment could divert the requests meant for the local
  // server.
  for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) ::unsetenv(n);
  test::TempDir dir;
  test::ReleaseServer release;
  release.AddFile("/releases/bin/duskharbor-launcher", kNewBuild);
  test::ManifestParams offer;
  offer.PCKSHA256 = test::Sha256Hex("pck");
  offer.LauncherURL = "bin/duskharbor-launcher";
  offer.LauncherSHA256 = test::Sha256Hex(kNewBuild);
  offer.LauncherSize = static_cast<long long>(kNewBuild.size());
  release.AddFile("/releases/manifest.json", test::ManifestJSON(offer));
  Installation inst =
      test::BareInstallation(dir / "install", release.URL("/releases/manifest.json"));
  inst.ExecutablePath = dir / "app/duskharbor-launcher";
  test::WriteFileOrDie(inst.ExecutablePath, kOldBuild, 0755);
  auto client = NewHttpClient();
  std::vector<std::shared_ptr<const CheckResult>> recorded;
  // The services hold a plain pointer to the client, and the check reads client and inst by
  // reference, so both have to outlive the UpdateLauncher call. Here they are locals declared
  // earlier in the same test.
  const UpdateServices services{
      .Client = client.get(),
      .Check = [&](const Context& ctx) { return CheckForUpdate(ctx, *client, inst, false); },
      .RecordCheck = [&recorded](std::shared_ptr<const CheckResult> c) { recorded.push_back(c); },
  };
  std::vector<std::string> stages;
  auto exe = UpdateLauncher(Context::Background(), inst, services,
                            [&stages](Progress p) { stages.push_back(p.Stage); });
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_EQ(*exe, inst.ExecutablePath);
  EXPECT_EQ(test::ReadFileOrEmpty(inst.ExecutablePath), kNewBuild);
  EXPECT_EQ(test::ListDir(dir / "app"), std::vector<std::string>{"duskharbor-launcher"});
  // Exactly one check is recorded, and it already describes the new file: the digest is that of
  // the installed build and no update is offered any more.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_FALSE(recorded[0]->LauncherUpdateAvailable);
  EXPECT_EQ(recorded[0]->LauncherLocalSHA256, test::Sha256Hex(kNewBuild));
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.front(), "checking");
  EXPECT_EQ(stages.back(), "restarting_launcher");
}

}  // namespace
}  // namespace dh

namespace dh {
namespace {

// A launcher download cut off keeps what arrived; the start-up clean-up
// leaves it, and the next launcher update fetches only the rest.
TEST(ApplyLauncherUpdate, AnInterruptedDownloadIsContinuedByTheNextAttempt) {
  SelfUpdateFixture f;
  const std::string big = test::PatternedBytes(300000, 3);
  f.Release.AddFile("/releases/bin/duskharbor-launcher", big);
  test::Behavior cut;
  // Each of the four connections delivers 50000 bytes and is then cut. As every retry continues
  // where the last one stopped, 4 * 50000 = 200000 bytes are kept when the attempt fails. A retry
  // that began again would leave only 50000.
  cut.DropAfterBytes = 50000;
  cut.Drops = 4;  // the first attempt and its three retries
  f.Release.SetBehavior("/releases/bin/duskharbor-launcher", cut);
  f.offer(big);

  auto failed = f.apply();
  ASSERT_FALSE(failed);
  EXPECT_EQ(test::ReadFileOrEmpty(f.exe), kOldBuild);
  EXPECT_EQ(test::ReadFileOrEmpty(f.temp), big.substr(0, 200000)) << "each retry continued";
  CleanupStaleSelfUpdateFiles(f.exe);
  EXPECT_TRUE(test::PathExists(f.temp)) << "kept with its record";

  auto done = f.apply();
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(test::ReadFileOrEmpty(f.exe), big);
  auto requests = f.Release.RequestsFor("/releases/bin/duskharbor-launcher");
  // The range starts at the first missing byte, 200000, and ends at the last byte of the
  // 300000-byte file, 299999, as both ends of a range are inclusive.
  EXPECT_EQ(requests.back().Header("Range"), "bytes=200000-299999");
  EXPECT_FALSE(test::PathExists(f.temp));
  EXPECT_FALSE(test::PathExists(f.temp + ".resume"));
}

// The launcher build needs room beside the launcher for what is still to
// come and the records: a kept partial download counts as the pack's does.
TEST(ApplyLauncherUpdate, AskForRoomForWhatAKeptPartialDoesNotHold) {
  SelfUpdateFixture f;
  int64_t free = int64_t{1} << 40;
  f.Rebuild([&free](UpdaterOptions& o) {
    // Without pauses there are no retries, so the single dropped connection below already ends the
    // attempt and leaves exactly the kept bytes.
    o.Download.Retry.Pauses.clear();
    // Reads the variable by reference, so the test can change the free space between attempts
    // without building the updater again.
    o.FreeSpace = [&free](const std::string&) -> Result<int64_t> { return free; };
  });
  const std::string big = test::PatternedBytes(3 << 20, 7);
  const int64_t kept = 1 << 20;
  f.Release.AddFile("/releases/bin/duskharbor-launcher", big);
  test::Behavior cut;
  cut.DropAfterBytes = kept;
  cut.Drops = 1;
  f.Release.SetBehavior("/releases/bin/duskharbor-launcher", cut);
  f.offer(big);
  ASSERT_FALSE(f.apply());
  ASSERT_EQ(test::ReadFileOrEmpty(f.temp).size(), static_cast<size_t>(kept));

  // Of 3145728 bytes 1048576 are kept, so 2097152 are still to come, plus the margin. One byte
  // less must be refused and exactly this much must do, which pins the limit from both sides.
  const int64_t enough = static_cast<int64_t>(big.size()) - kept + kDiskSpaceMargin;
  free = enough - 1;
  const size_t downloads = f.launcherDownloads();
  auto refused = f.apply();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "launcher self-update failed: not enough disk space in " +
                                           f.appDir + ": " + FormatBytes(enough) + " needed, " +
                                           FormatBytes(enough - 1) + " free");
  // The refusal comes before any request for the build, so the count has not moved and the partial
  // file remains for the next attempt.
  EXPECT_EQ(f.launcherDownloads(), downloads);
  EXPECT_EQ(test::ReadFileOrEmpty(f.exe), kOldBuild);

  free = enough;
  auto done = f.apply();
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(test::ReadFileOrEmpty(f.exe), big);
}

}  // namespace
}  // namespace dh
