// Pause, resume and cancel of the update and the launcher update, the speed
// limit setting, and what the snapshot tells a page about the last failure
// and the size of an update.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json_read.h"
#include "platform/files.h"
#include "server/launcher_server.h"
#include "server/launcher_server_fixture.h"
#include "support/page_session_client.h"
#include "support/raw_http.h"
#include "support/release_fixture.h"
#include "support/release_server.h"
#include "support/test_util.h"
#include "support/updater_fixture.h"
#include "update/installation/install_state.h"
#include "update/patch/block_index.h"
#include "update/updater.h"

namespace dh {
namespace {

using namespace std::chrono_literals;
using test::Behavior;
using test::PatternedBytes;
using test::Sha256Hex;
using Steady = std::chrono::steady_clock;

using launcher_server_test::at;
using launcher_server_test::flag;
using launcher_server_test::parse;
using launcher_server_test::text;

// Reads a number at a dotted path. A missing field gives -1, so waits such as "bytes_downloaded >
// 0" stay false until the field is there, and a comparison with an expected size fails instead of
// dereferencing null.
int64_t integer(const JsonValue& v, std::string_view path) {
  auto m = at(v, path);
  return m ? m->Integer : -1;
}

class OperationControl : public launcher_server_test::ControlServer {
 protected:
  // The server with the default timings but a quick idle tick.
  void start(LauncherServerOptions o = {}) {
    // Overwrites whatever tick the caller put in o; other fields, such as IdleLimit, pass through
    // unchanged.
    o.IdleTick = 50ms;
    ControlServer::start(std::move(o));
  }
  // Waits (bounded) until the snapshot satisfies done.
  template <class F>
  JsonValue waitFor(F done, std::chrono::milliseconds limit = 10s) {
    // The limit governs the polling, not one request: status() is called at least once, and a call
    // already running when the time is up is still finished. On a timeout the expectation below is
    // not fatal, so the caller goes on with the last snapshot and its own checks show how far the
    // operation got.
    auto until = Steady::now() + limit;
    JsonValue s = status();
    while (!done(s) && Steady::now() < until) {
      std::this_thread::sleep_for(10ms);
      s = status();
    }
    EXPECT_TRUE(done(s)) << "not reached in time";
    return s;
  }

  // 384 KiB, or 393216 bytes, so the last byte has offset 393215. That number ends the Range
  // headers the tests expect.
  std::string pack = PatternedBytes(384 * 1024, 5);
  // The unfinished download lies beside the installed pack. The tests append ".resume" to this
  // path for the file that goes with it.
  std::string partial() const { return installDir + "/duskharbor.pck.tmp"; }

  // A release whose pack takes a few seconds to arrive, with an ETag.
  void publishSlowPack(const std::string& version = "1.0.0") {
    release.AddFile("/releases/duskharbor.pck", pack);
    Behavior b = Behavior::Trickle(8 * 1024, 20ms);
    // The inner quotes belong to the ETag's value, as HTTP wants them. The tag follows the
    // version, so packs published as "1.0.0" and "2.0.0" carry different tags.
    b.ETag = "\"" + version + "\"";
    release.SetBehavior("/releases/duskharbor.pck", b);
    test::ManifestParams p;
    p.Version = version;
    p.PCKSHA256 = Sha256Hex(pack);
    p.PCKSize = static_cast<long long>(pack.size());
    env.Publish(p);
  }
  // Starts an update and waits until its pack is arriving.
  void updateUntilDownloading() {
    // A failed ASSERT leaves only this helper, not the test that called it, so the test would run
    // on without a download.
    ASSERT_EQ(call("POST", "/api/update").Status, 202);
    // Both conditions matter: the stage alone could be seen before the first byte, and the tests
    // then expect a pause or cancel to report more than zero bytes.
    waitFor([](const JsonValue& s) {
      return text(s, "progress.stage") == "downloading" &&
             integer(s, "progress.bytes_downloaded") > 0;
    });
  }
};

// With an idle server the three routes must fail in three distinct ways: 409 for a proper request
// with nothing to act on, 405 for the wrong method, and 403 for a foreign origin, although that
// request uses the right method.
TEST_F(OperationControl, NothingToHoldIs409AndOnlyPostIsServed) {
  start();
  for (const char* route : {"/api/pause", "/api/resume", "/api/cancel"}) {
    SCOPED_TRACE(route);
    auto r = call("POST", route);
    EXPECT_EQ(r.Status, 409);
    EXPECT_EQ(r.Body, "{\"error\":\"no download in progress\"}\n");
    EXPECT_EQ(call("GET", route).Status, 405);
    // Without the page's own origin: refused before the route.
    auto foreign = page.Request("POST", route, "Origin: http://evil.example\r\n");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->Status, 403);
  }
  EXPECT_FALSE(flag(status(), "paused"));
  // flag() also gives false for a missing field, so the check above cannot tell "false" from "not
  // written"; this one can.
  ASSERT_NE(at(status(), "paused"), nullptr) << "always written";
}

// Follows one update through pause and resume. The size of the partial file, measured while held,
// is the link: it must stand still during the pause and then appear as the start of the second
// request's range.
TEST_F(OperationControl, PauseHoldsTheSlotAndResumeFetchesOnlyTheRest) {
  publishSlowPack();
  start();
  updateUntilDownloading();
  auto paused = call("POST", "/api/pause");
  ASSERT_EQ(paused.Status, 200) << paused.Body;
  JsonValue s = parse(paused.Body);
  EXPECT_TRUE(flag(s, "paused"));
  EXPECT_TRUE(flag(s, "busy"));
  EXPECT_EQ(text(s, "busy_op"), "update");
  EXPECT_EQ(text(s, "progress.stage"), "paused");
  EXPECT_GT(integer(s, "progress.bytes_downloaded"), 0) << "the bytes so far are kept";
  EXPECT_EQ(call("POST", "/api/pause").Status, 409) << "already held";
  EXPECT_EQ(call("POST", "/api/update").Status, 409) << "the slot stays taken";

  // Within a second nothing more arrives.
  std::this_thread::sleep_for(500ms);
  const int64_t held = test::FileSizeOr(partial(), -1);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(test::FileSizeOr(partial(), -1), held);
  // A missing file reads as -1 both times and would pass the comparison above. Together the two
  // bounds prove a true partial, so that there is something kept and something left to fetch.
  ASSERT_GT(held, 0);
  ASSERT_LT(held, static_cast<int64_t>(pack.size()));
  EXPECT_TRUE(test::PathExists(partial() + ".resume"));
  EXPECT_EQ(text(status(), "progress.stage"), "paused");

  auto resumed = call("POST", "/api/resume");
  ASSERT_EQ(resumed.Status, 200) << resumed.Body;
  EXPECT_FALSE(flag(parse(resumed.Body), "paused"));
  EXPECT_EQ(call("POST", "/api/resume").Status, 409) << "nothing is held now";
  // The slot stays busy until the resumed update has ended, so an idle snapshot means the
  // installed pack can be read.
  s = waitFor([](const JsonValue& v) { return !flag(v, "busy"); });
  EXPECT_EQ(text(s, "progress.stage"), "ready");
  EXPECT_EQ(test::ReadFileOrEmpty(installDir + "/duskharbor.pck"), pack);
  // The release server's log: the rest was asked for after the kept bytes.
  auto requests = release.RequestsFor("/releases/duskharbor.pck");
  // Exactly two requests: one for the whole pack, cut short by the pause, and one for the rest.
  // With 81920 bytes held, the second would ask for "bytes=81920-393215", as both ends of an HTTP
  // range are inclusive.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Range"), "");
  EXPECT_EQ(requests[1].Header("Range"),
            "bytes=" + std::to_string(held) + "-" + std::to_string(pack.size() - 1));
}

// Cancels the same update twice, once held and once running, and then lets a third attempt finish.
// The rounds share one partial file, so the order matters: each later attempt starts with what the
// earlier ones left on disk.
TEST_F(OperationControl, CancelLeavesTheInstalledGameAndKeepsThePartialForTheNextUpdate) {
  // Version 1 installed.
  const std::string old = "the old pack";
  release.AddFile("/releases/old.pck", old);
  test::ManifestParams p1;
  p1.PCKURL = "old.pck";
  p1.PCKSHA256 = Sha256Hex(old);
  p1.PCKSize = static_cast<long long>(old.size());
  env.Publish(p1);
  // Installs version 1 directly through the updater before there is a server, so the routes under
  // test play no part in the starting state.
  ASSERT_TRUE(env.TheUpdater->ApplyUpdate(Context::Background(), {}));
  // The state file is kept as raw bytes, so even a rewrite that changed only its formatting would
  // be noticed after a cancel.
  const std::string stateBefore = test::ReadFileOrEmpty(installDir + "/install_state.json");

  publishSlowPack("2.0.0");
  start();
  for (bool pauseFirst : {true, false}) {
    SCOPED_TRACE(pauseFirst ? "cancelled while paused" : "cancelled while downloading");
    updateUntilDownloading();
    if (pauseFirst) {
      ASSERT_EQ(call("POST", "/api/pause").Status, 200);
    }
    auto r = call("POST", "/api/cancel");
    ASSERT_EQ(r.Status, 200) << r.Body;
    // The reply's own snapshot is examined, without waiting: by the time a cancel is answered, the
    // slot must be free. The second cancel below gets 409 for the same reason.
    JsonValue s = parse(r.Body);
    EXPECT_FALSE(flag(s, "busy"));
    EXPECT_FALSE(flag(s, "paused"));
    EXPECT_EQ(text(s, "progress.stage"), "cancelled");
    EXPECT_GT(integer(s, "progress.bytes_downloaded"), 0);
    EXPECT_EQ(at(s, "last_error"), nullptr) << "a cancel is no failure";
    EXPECT_EQ(call("POST", "/api/cancel").Status, 409);
    EXPECT_EQ(test::ReadFileOrEmpty(installDir + "/duskharbor.pck"), old);
    EXPECT_EQ(test::ReadFileOrEmpty(installDir + "/install_state.json"), stateBefore);
    EXPECT_GT(test::FileSizeOr(partial(), -1), 0);
    EXPECT_TRUE(test::PathExists(partial() + ".resume"));
  }
  // The next update continues after what the cancelled ones kept.
  const int64_t kept = test::FileSizeOr(partial(), -1);
  ASSERT_EQ(call("POST", "/api/update").Status, 202);
  JsonValue s = waitFor([](const JsonValue& v) { return !flag(v, "busy"); });
  EXPECT_EQ(text(s, "progress.stage"), "ready");
  EXPECT_EQ(test::ReadFileOrEmpty(installDir + "/duskharbor.pck"), pack);
  auto requests = release.RequestsFor("/releases/duskharbor.pck");
  // One request for each cancelled round and one for the final update, so index 2 is the one that
  // must start at the kept size.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].Header("Range"),
            "bytes=" + std::to_string(kept) + "-" + std::to_string(pack.size() - 1));
}

// A paused download must not keep a launcher without a page alive. The open event stream stands
// for the page; closing it while the update is held has to lead to a cancel, which frees the slot,
// and then to the idle exit.
TEST_F(OperationControl, APausedDownloadWithoutAPageIsCancelledAndTheLauncherEnds) {
  publishSlowPack();
  LauncherServerOptions o;
  o.enableIdleExit = true;
  o.IdleLimit = 400ms;
  start(o);
  {
    // A page came (its stream), the update began, the player paused, and
    // the page went.
    test::RawHttp stream(test::PortOf(server->URL()));
    ASSERT_TRUE(stream.SendRequest("GET", page.EventsTarget(), page.Headers(false)));
    // Reading the response head makes sure the server has accepted the stream before the update
    // starts; otherwise the page might never have counted as present.
    ASSERT_TRUE(stream.ReadHead());
    updateUntilDownloading();
    ASSERT_EQ(call("POST", "/api/pause").Status, 200);
    stream.Close();
  }
  ASSERT_TRUE(server->Done().WaitFor(10s)) << "idle exit after the cancel";
  EXPECT_GT(test::FileSizeOr(partial(), -1), 0) << "the partial is kept";
  EXPECT_TRUE(test::PathExists(partial() + ".resume"));
  // The exit must not install an incomplete pack under the final name.
  EXPECT_FALSE(test::PathExists(installDir + "/duskharbor.pck"));
}

TEST_F(OperationControl, ALauncherUpdateCanBePausedAndCancelledAndItsFailureNeverBlocksPlay) {
  const std::string build = PatternedBytes(256 * 1024, 11);
  release.AddFile("/releases/bin/duskharbor-launcher", build);
  release.SetBehavior("/releases/bin/duskharbor-launcher", Behavior::Trickle(8 * 1024, 20ms));
  test::ManifestParams p;
  p.PCKSHA256 = Sha256Hex("pack");
  p.PCKSize = 4;
  p.LauncherURL = "bin/duskharbor-launcher";
  p.LauncherSHA256 = Sha256Hex(build);
  p.LauncherSize = static_cast<long long>(build.size());
  env.Publish(p);
  const std::string exe = env.Dir / "exe";
  test::WriteFileOrDie(exe, "old", 0755);
  // The executable is a scratch file and relaunching does nothing but report success, so the
  // update can neither replace nor restart the test program itself.
  env.Rebuild([&](UpdaterOptions& o) {
    o.ExecutablePath = exe;
    o.RelaunchFunc = [](const std::string&, const std::vector<std::string>&) { return Ok(); };
  });
  // The game is installed: its pack and an engine to start.
  test::WriteFileOrDie(installDir + "/duskharbor.pck", "pack");
  const std::string engine = env.Dir / "engine.sh";
  test::WriteFileOrDie(engine, "#!/bin/sh\nexit 0\n", 0755);
  Config c = env.TheUpdater->Config();
  c.EngineOverridePath = engine;
  ASSERT_TRUE(env.TheUpdater->SetConfig(c));
  start();

  // Paused and cancelled: the request of the launcher update ends without a failure.
  std::optional<test::RawResponse> reply;
  // The launcher update answers only when it has ended, so it needs its own thread while this one
  // pauses and cancels it. Use no ASSERT before the join: it would return with the thread still
  // joinable, and the destructor of std::thread would end the whole program. The join also makes
  // it correct to read reply afterwards.
  std::thread updating([&] { reply = page.Request("POST", "/api/update-launcher"); });
  waitFor([](const JsonValue& s) {
    return text(s, "progress.stage") == "downloading_launcher" &&
           integer(s, "progress.bytes_downloaded") > 0;
  });
  JsonValue s = parse(call("POST", "/api/pause").Body);
  EXPECT_TRUE(flag(s, "paused"));
  EXPECT_EQ(text(s, "busy_op"), "update-launcher");
  s = parse(call("POST", "/api/cancel").Body);
  updating.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, 200) << reply->Body;
  // A cancel is reported with status 200 but "ok" false, so a page can tell it from both a
  // finished update and an error.
  EXPECT_EQ(reply->Body, "{\"cancelled\":true,\"ok\":false}\n");
  EXPECT_EQ(text(s, "progress.stage"), "cancelled");
  EXPECT_TRUE(flag(s, "launcher_update_available"));
  EXPECT_EQ(test::ReadFileOrEmpty(exe), "old");

  // The build is gone from the server: the update fails, the offer stays,
  // and PLAY works all the same.
  release.SetBehavior("/releases/bin/duskharbor-launcher", Behavior::Status(404));
  auto failed = call("POST", "/api/update-launcher");
  EXPECT_EQ(failed.Status, 500);
  s = status();
  EXPECT_TRUE(flag(s, "launcher_update_available"));
  EXPECT_EQ(text(s, "last_error_op"), "update-launcher");
  EXPECT_EQ(text(s, "last_error_class"), "server");
  auto launched = call("POST", "/api/launch");
  EXPECT_EQ(launched.Status, 200) << launched.Body;
}

// Provokes three kinds of failure, and checks the class that the snapshot gives for each: two
// through a check of the manifest, the third through an update that lacks disk space.
TEST_F(OperationControl, TheSnapshotClassesTheLastFailure) {
  start();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string wantClass;
  } cases[] = {
      {"no release host", [&] { env.SetManifestURL("http://127.0.0.1:1/releases/manifest.json"); },
       "offline"},
      {"a 404 manifest",
       [&] {
         // Puts back the working address that the case before replaced; without it the request
         // would never reach the server that is to answer 404.
         env.SetManifestURL(env.ManifestURL());
         release.SetBehavior("/releases/manifest.json", Behavior::Status(404));
       },
       "server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    JsonValue s = parse(call("POST", "/api/check").Body);
    EXPECT_FALSE(text(s, "last_error").empty());
    EXPECT_EQ(text(s, "last_error_class"), c.wantClass);
  }
  // A failed room check names the figures.
  env.Rebuild([](UpdaterOptions& o) {
    o.FreeSpace = [](const std::string&) -> Result<int64_t> { return int64_t{1024 * 1024}; };
  });
  // Removes the 404 left by the last case, so that the update gets as far as the room check.
  release.SetBehavior("/releases/manifest.json", Behavior{});
  test::ManifestParams p;
  p.PCKSHA256 = Sha256Hex(pack);
  // Claims 16 times the real size: 6 MiB against the 1 MiB reported as free. The file served stays
  // small, as the update has to stop before its size matters.
  p.PCKSize = static_cast<long long>(pack.size()) * 16;
  release.AddFile("/releases/duskharbor.pck", pack);
  env.Publish(p);
  server.reset();
  start();
  ASSERT_EQ(call("POST", "/api/update").Status, 202);
  JsonValue s = waitFor([](const JsonValue& v) { return !flag(v, "busy"); });
  EXPECT_EQ(text(s, "last_error_class"), "disk_space") << text(s, "last_error");
  EXPECT_EQ(integer(s, "last_error_free_bytes"), 1024 * 1024);
  EXPECT_GE(integer(s, "last_error_needed_bytes"), p.PCKSize);
}

TEST_F(OperationControl, TheSpeedLimitIsASettingInItsRange) {
  start();
  const std::string dir = installDir;
  struct Case {
    // Raw JSON text put into the request unquoted, so "1.5" arrives as a fraction and "\"5\"" as a
    // string.
    std::string value;
    int status;
    int64_t saved;  // -1: refused
  } cases[] = {
      {"0", 200, 0},         {"256", 200, 256}, {"10000000", 200, 10'000'000},
      {"10000001", 400, -1}, {"-1", 400, -1},   {"1.5", 400, -1},
      {"\"5\"", 400, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = call("POST", "/api/config", "",
                  R"({"install_dir":")" + dir + R"(","download_limit_kib_s":)" + c.value + "}");
    EXPECT_EQ(r.Status, c.status) << r.Body;
    if (c.saved < 0) {
      // Only the whole numbers out of range must have the field named in the error. For the
      // fraction and the string, the status alone is checked.
      if (c.value.find_first_of(".\"") == std::string::npos) {
        EXPECT_NE(r.Body.find("download_limit_kib_s"), std::string::npos) << r.Body;
      }
      continue;
    }
    JsonValue saved = parse(r.Body);
    // The setting is in KiB per second and the limiter counts bytes: 256 becomes 262144. The
    // largest value becomes 10240000000, which does not fit in 32 bits, hence the int64_t in the
    // table.
    EXPECT_EQ(env.TheUpdater->DownloadLimiter().Rate(), c.saved * 1024);
    const std::string file = test::ReadFileOrEmpty(env.TheUpdater->ConfigPath());
    if (c.saved == 0) {
      EXPECT_EQ(at(saved, "download_limit_kib_s"), nullptr) << "written only when set";
      EXPECT_EQ(file.find("download_limit_kib_s"), std::string::npos) << file;
    } else {
      EXPECT_EQ(integer(saved, "download_limit_kib_s"), c.saved);
      EXPECT_NE(file.find("\"download_limit_kib_s\": " + std::to_string(c.saved)),
                std::string::npos)
          << file;
    }
  }
}

// Starts a transfer under a tight limit, lifts the limit while it runs, and uses both the elapsed
// time and the request count to show that the running transfer itself sped up.
TEST_F(OperationControl, ALimitSavedMidDownloadTakesEffectWithoutANewRequest) {
  const std::string big = PatternedBytes(1024 * 1024, 13);
  release.AddFile("/releases/duskharbor.pck", big);
  test::ManifestParams p;
  p.PCKSHA256 = Sha256Hex(big);
  p.PCKSize = static_cast<long long>(big.size());
  env.Publish(p);
  start();
  const std::string dir = installDir;
  auto limit = [&](int kib) {
    auto r = call("POST", "/api/config", "",
                  R"({"manifest_url":")" + env.ManifestURL() + R"(","install_dir":")" + dir +
                      R"(","download_limit_kib_s":)" + std::to_string(kib) + "}");
    ASSERT_EQ(r.Status, 200) << r.Body;
  };
  limit(64);  // the whole pack would take 16 s
  ASSERT_EQ(call("POST", "/api/update").Status, 202);
  auto began = Steady::now();
  waitFor([](const JsonValue& s) { return integer(s, "progress.bytes_downloaded") > 0; });
  std::this_thread::sleep_for(1s);
  // Taken before the snapshot, so bytes that arrive between the two count against the slack below
  // and not against the measured time.
  const double seconds = std::chrono::duration<double>(Steady::now() - began).count();
  JsonValue s = status();
  // What arrived keeps to the limit (a burst of a piece and the bucket at most).
  EXPECT_LE(integer(s, "progress.bytes_downloaded"),
            static_cast<int64_t>(64 * 1024 * seconds) + 2 * 64 * 1024 + 2048);
  limit(0);
  s = waitFor([](const JsonValue& v) { return !flag(v, "busy"); }, 5s);
  EXPECT_EQ(text(s, "progress.stage"), "ready");
  EXPECT_LT(Steady::now() - began, 8s) << "far sooner than the 16 s of the first limit";
  EXPECT_EQ(release.RequestsFor("/releases/duskharbor.pck").size(), 1u) << "the same transfer";
}

// Checks the estimate against packs whose differences are known block by block. It should count
// whole blocks when indexes allow a comparison, and fall back to the full pack size when they do
// not.
TEST_F(OperationControl, TheSizeThatWillTravelComesFromTheInstalledPacksIndex) {
  // Release 1 with a block index, installed.
  constexpr uint32_t kBlock = 16 * 1024;
  std::string v1 = PatternedBytes(64 * kBlock, 21);
  auto publish = [&](const std::string& bytes, const std::string& version, bool withIndex) {
    const std::string name = "/releases/pack-" + version + ".pck";
    release.AddFile(name, bytes);
    test::ManifestParams p;
    p.Version = version;
    // Cuts off "/releases/", which is 10 characters long, since the manifest names the pack
    // relative to its own place: "/releases/pack-1.pck" becomes "pack-1.pck".
    p.PCKURL = name.substr(10);
    p.PCKSHA256 = Sha256Hex(bytes);
    p.PCKSize = static_cast<long long>(bytes.size());
    if (withIndex) {
      const std::string packFile = env.Dir / ("index-src-" + version);
      test::WriteFileOrDie(packFile, bytes);
      auto index = BuildBlockIndex(packFile, kBlock);
      ASSERT_TRUE(index);
      const std::string encoded = EncodeBlockIndex(*index);
      release.AddFile(name + ".idx", encoded);
      p.PCKIndexURL = p.PCKURL + ".idx";
      p.PCKIndexSHA256 = Sha256Hex(encoded);
      p.PCKIndexSize = static_cast<long long>(encoded.size());
    }
    env.Publish(p);
  };
  publish(v1, "1", true);
  ASSERT_TRUE(env.TheUpdater->ApplyUpdate(Context::Background(), {}));
  ASSERT_TRUE(test::PathExists(installDir + "/.duskharbor-pck.idx"));
  start();
  JsonValue s = parse(call("POST", "/api/check").Body);
  EXPECT_EQ(at(s, "download_bytes_estimate"), nullptr) << "up to date: nothing travels";

  // A damaged block of the installed release: the repair fetches that block.
  std::string damaged = v1;
  // Flips one bit at offset 163843, inside block 10. The length stays the same, and one changed
  // byte still costs the full block of 16384 bytes.
  damaged[10 * kBlock + 3] ^= 1;
  test::WriteFileOrDie(installDir + "/duskharbor.pck", damaged);
  s = parse(call("POST", "/api/check").Body);
  EXPECT_EQ(integer(s, "download_bytes_estimate"), kBlock);
  EXPECT_EQ(at(s, "download_bytes_estimate_upper_bound"), nullptr);
  // Restores the intact pack, so the cases below measure release 2 against an undamaged release 1.
  test::WriteFileOrDie(installDir + "/duskharbor.pck", v1);

  // Release 2 changes two blocks far apart.
  std::string v2 = v1;
  v2[3 * kBlock + 5] ^= 1;
  v2[40 * kBlock + 7] ^= 1;
  struct Case {
    std::string name;
    bool withIndex;
    bool keepInstalledIndex;
    int64_t want;
    bool upperBound;
  } cases[] = {
      {"index of both", true, true, 2 * kBlock, false},
      {"no index of what is installed", true, false, static_cast<int64_t>(v2.size()), true},
      {"no index in the release", false, true, static_cast<int64_t>(v2.size()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(v2, "2", c.withIndex);
    if (!c.keepInstalledIndex) ::unlink((installDir + "/.duskharbor-pck.idx").c_str());
    s = parse(call("POST", "/api/check").Body);
    EXPECT_EQ(integer(s, "download_bytes_estimate"), c.want);
    EXPECT_EQ(integer(s, "check.download_bytes_estimate"), c.want);
    EXPECT_EQ(flag(s, "download_bytes_estimate_upper_bound"), c.upperBound);
    EXPECT_EQ(at(s, "download_bytes_estimate_upper_bound") != nullptr, c.upperBound)
        << "written only when true";
  }
}

}  // namespace
}  // namespace dh
