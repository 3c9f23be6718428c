// The control server's operations: the snapshot, updates, checks,
// verification, launches and the launcher's own update, with the busy slot
// and failures to start a thread.

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>

#include "server/launcher_server_fixture.h"
#include "server/server_impl.h"

namespace dh {
namespace {

using namespace launcher_server_test;
using launcher_server_test::Clock;

// The snapshot is taken twice from one running server. Nothing is posted between the two requests,
// so the second answer can only show the new pack if the server looks at the install directory
// when asked and not just at start.
TEST_F(ControlServer, SnapshotOfAnEmptyInstallation) {
  start();
  auto r = call("GET", "/api/status");
  EXPECT_EQ(r.Status, 200);
  // This has to stop the test on failure, because back() on an empty string is undefined.
  ASSERT_FALSE(r.Body.empty());
  EXPECT_EQ(r.Body.back(), '\n');
  // The first newline must also be the last byte: in a body of 500 bytes, find has to give 499. A
  // line break anywhere earlier would give a smaller index.
  EXPECT_EQ(r.Body.find('\n'), r.Body.size() - 1) << "compact: one line";
  JsonValue s = parse(r.Body);
  EXPECT_EQ(text(s, "platform"), "darwin_arm64");
  EXPECT_EQ(text(s, "config.install_dir"), installDir);
  EXPECT_EQ(at(s, "local_state"), nullptr);
  EXPECT_FALSE(flag(s, "pck_exists"));
  EXPECT_EQ(text(s, "local_pck_sha256"), "");
  // The next line dereferences the pointer, so a missing value must end the test here.
  ASSERT_NE(at(s, "local_pck_size"), nullptr);
  EXPECT_EQ(at(s, "local_pck_size")->Integer, 0);
  EXPECT_FALSE(flag(s, "executable_exists"));
  EXPECT_EQ(at(s, "manifest"), nullptr);
  EXPECT_EQ(at(s, "check"), nullptr);
  EXPECT_EQ(at(s, "probe"), nullptr);
  EXPECT_FALSE(flag(s, "busy"));
  EXPECT_EQ(at(s, "busy_op"), nullptr);
  EXPECT_EQ(text(s, "progress.stage"), "");
  EXPECT_EQ(at(s, "last_error"), nullptr);
  EXPECT_FALSE(flag(s, "launcher_update_available"));
  EXPECT_EQ(at(s, "launcher_remote_version"), nullptr);
  EXPECT_EQ(at(s, "launcher_download_bytes"), nullptr);
  EXPECT_EQ(text(s, "launcher_version"), "0.1.0");

  // With a pack in place the snapshot hashes it.
  const std::string pack = PatternedBytes(100000, 9);
  test::WriteFileOrDie(installDir + "/duskharbor.pck", pack);
  s = status();
  EXPECT_TRUE(flag(s, "pck_exists"));
  EXPECT_EQ(text(s, "local_pck_sha256"), test::Sha256Hex(pack));
  EXPECT_EQ(at(s, "local_pck_size")->Integer, 100000);
}

// The slow release keeps the first update running while the rival update, the launch and the check
// arrive. With a fast one the slot could be free again and those requests would be accepted
// instead of refused. The stream is opened before either request, so the claim's own status event
// is not missed.
TEST_F(ControlServer, ConcurrentUpdatesGetOne202AndOne409AndTheStreamShowsTheCourse) {
  publishSlowRelease();
  start();
  auto stream = openStream();
  RawHttp a(port), b(port);
  // Both requests are written before either reply is read, so they compete for the slot. Either
  // connection may win, and nothing below may assume which one did.
  ASSERT_TRUE(a.SendRequest("POST", "/api/update", page.Headers()));
  ASSERT_TRUE(b.SendRequest("POST", "/api/update", page.Headers()));
  auto ra = a.ReadResponse(), rb = b.ReadResponse();
  ASSERT_TRUE(ra && rb);
  std::vector<int> statuses = {ra->Status, rb->Status};
  // Sorting removes the order of arrival: {409, 202} and {202, 409} both become {202, 409}.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{202, 409}));
  const RawResponse& accepted = ra->Status == 202 ? *ra : *rb;
  const RawResponse& refused = ra->Status == 202 ? *rb : *ra;
  EXPECT_EQ(accepted.Body, "{\"ok\":true,\"started\":true}\n");
  EXPECT_EQ(refused.Body, "{\"error\":\"operation already in progress: update\"}\n");

  // A launch and a check are refused while it runs.
  EXPECT_EQ(call("POST", "/api/launch").Body,
            "{\"error\":\"operation already in progress: update\"}\n");
  EXPECT_EQ(call("POST", "/api/check").Status, 409);

  // status (busy) → progress … → status (not busy).
  std::vector<Event> events;
  // The loop ends at the first status that is not busy, or when no event comes for 5 s. In the
  // second case the last event is not an idle status, and the checks on events.back() fail.
  while (auto e = nextEvent(*stream, 5000ms)) {
    events.push_back(*e);
    if (e->name == "status" && !flag(parse(e->data), "busy")) break;
  }
  ASSERT_GE(events.size(), 3u);
  for (const auto& e : events) SCOPED_TRACE(e.name + " " + e.data.substr(0, 300));
  EXPECT_EQ(events.front().name, "status");
  JsonValue claimed = parse(events.front().data);
  EXPECT_TRUE(flag(claimed, "busy"));
  EXPECT_EQ(text(claimed, "busy_op"), "update");
  // The stage is already set in the event that announces the claim, so a page never sees a busy
  // update with the previous operation's progress.
  EXPECT_EQ(text(claimed, "progress.stage"), "checking");
  size_t progressEvents = 0;
  // The first and last events are left out: with five events, i runs over 1, 2 and 3. Writing i +
  // 1 < size() avoids subtracting from an unsigned size.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "progress") << events[i].data;
    ++progressEvents;
  }
  EXPECT_GE(progressEvents, 2u);
  JsonValue last = parse(events.back().data);
  EXPECT_FALSE(flag(last, "busy"));
  EXPECT_EQ(at(last, "busy_op"), nullptr);
  EXPECT_EQ(at(last, "last_error"), nullptr);
  EXPECT_TRUE(flag(last, "pck_exists"));
  EXPECT_EQ(text(last, "progress.stage"), "ready");
}

// The 202 is sent before the outcome is known, so the client learns of the failure from the stream
// or a later snapshot. The test checks that both tell the same story.
TEST_F(ControlServer, FailedUpdateAnnouncesAnErrorEvent) {
  release.SetBehavior("/releases/manifest.json", Behavior::Status(500));
  start();
  auto stream = openStream();
  EXPECT_EQ(call("POST", "/api/update").Status, 202);
  std::vector<Event> events;
  while (auto e = nextEvent(*stream)) {
    events.push_back(*e);
    if (e->name == "status" && !flag(parse(e->data), "busy")) break;
  }
  // status (busy), the update's own progress reports, one error, status.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().name, "status");
  std::vector<Event> errors;
  for (const auto& e : events) {
    if (e.name == "error") errors.push_back(e);
  }
  ASSERT_EQ(errors.size(), 1u);
  // The error event precedes the status that shows the slot free, so a page that stops listening
  // at the idle status has already received the message.
  EXPECT_EQ(events[events.size() - 2].name, "error");
  std::string message = text(parse(errors[0].data), "error");
  EXPECT_FALSE(message.empty());
  JsonValue last = parse(events.back().data);
  // One message appears in three places: the error event, last_error and progress.message. A page
  // may show any of them.
  EXPECT_EQ(text(last, "last_error"), message);
  EXPECT_EQ(text(last, "last_error_op"), "update");
  EXPECT_EQ(text(last, "progress.stage"), "error");
  EXPECT_EQ(text(last, "progress.message"), message);
}

// A check, unlike an update, is answered only when it has finished, and its reply is the whole
// snapshot. The HTTP status tells that the check was carried out; whether it succeeded must be
// read from last_error.
TEST_F(ControlServer, FailedCheckIsAnswered200WithTheErrorInTheSnapshot) {
  release.SetBehavior("/releases/manifest.json", Behavior::Status(404));
  start();
  auto stream = openStream();
  auto r = call("POST", "/api/check");
  EXPECT_EQ(r.Status, 200);
  JsonValue s = parse(r.Body);
  EXPECT_FALSE(flag(s, "busy"));
  EXPECT_FALSE(text(s, "last_error").empty());
  EXPECT_EQ(text(s, "progress.stage"), "error");
  EXPECT_EQ(text(s, "progress.message"), text(s, "last_error"));
  EXPECT_EQ(text(s, "last_error_op"), "check");
  // The stream saw the claim, then the same snapshot as the reply.
  auto claim = nextEvent(*stream);
  auto end = nextEvent(*stream);
  ASSERT_TRUE(claim && end);
  EXPECT_EQ(text(parse(claim->data), "busy_op"), "check");
  // The event data lacks the newline that ends the reply's body. With it added the two must match
  // byte for byte, so this would also catch a snapshot built twice with a change in between.
  EXPECT_EQ(end->data + "\n", r.Body);
}

// A failure naming an artifact whose URL carries the manifest URL's
// credentials names it without them: in the snapshot's error texts and in
// the error event. The settings keep the URL as it was given.
TEST_F(ControlServer, ErrorTextsNameURLsWithoutTheirCredentials) {
  const std::string secret = "s3cret-Pw";
  const std::string hostPort = "127.0.0.1:" + std::to_string(release.Port());
  const std::string given = "http://player:" + secret + "@" + hostPort + "/releases/manifest.json";
  env.SetManifestURL(given);
  test::ManifestParams params;
  // A relative name is resolved against the manifest URL, which is how the user and password get
  // into the artifact's URL. Nothing is served under this name, so the download fails and the
  // error has to name that URL.
  params.PCKURL = "gone.pck";
  // Sixty-four hex digits give the field the form of a SHA-256 digest. The value itself does not
  // matter, since no bytes arrive to be compared with it.
  params.PCKSHA256 = std::string(64, '1');
  params.PCKSize = 10;
  env.Publish(params);
  start();
  auto stream = openStream();
  EXPECT_EQ(call("POST", "/api/update").Status, 202);
  std::string event;
  // Reading continues past the error event up to the idle status, so the snapshot fetched next is
  // that of a finished update.
  while (auto e = nextEvent(*stream)) {
    if (e->name == "error") event = e->data;
    if (e->name == "status" && !flag(parse(e->data), "busy")) break;
  }
  JsonValue s = status();
  // The mask replaces the user name as well as the password: player:s3cret-Pw@ becomes ***@. Host,
  // port and path stay, so the message still tells which file failed.
  const std::string named = " for http://***@" + hostPort + "/releases/gone.pck";
  for (const std::string& message :
       {text(s, "last_error"), text(s, "progress.message"), text(parse(event), "error")}) {
    EXPECT_NE(message.find(named), std::string::npos) << message;
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
  }
  // Masking applies to messages only. Were the stored URL masked too, later requests would go out
  // without the credentials.
  EXPECT_EQ(text(s, "config.manifest_url"), given);
}

TEST_F(ControlServer, PageLeavingDuringACheckOrVerificationCancelsIt) {
  // The manifest request never gets an answer: only cancellation ends it.
  release.SetBehavior("/releases/manifest.json",
                      Behavior::Stalled(Behavior::Stall::kBeforeHeaders));
  start();
  // Both operations run against the same server, so the second round also shows that the cancelled
  // check gave its slot back.
  for (const char* path : {"/api/check", "/api/verify"}) {
    SCOPED_TRACE(path);
    // The request gets a connection of its own because closing it is what tells the server that
    // the page has left. The status calls must not depend on it.
    RawHttp leaving(port);
    ASSERT_TRUE(leaving.SendRequest("POST", path, page.Headers()));
    // A sent request is not yet a claimed slot. The loop polls up to 100 times, 5 ms apart, so
    // that the connection is closed during the operation and not before it has begun.
    for (int i = 0; i < 100 && !flag(status(), "busy"); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(flag(status(), "busy"));
    // Another page cannot start anything meanwhile.
    auto other = call("POST", "/api/launch");
    EXPECT_EQ(other.Status, 409);
    auto left = Clock::now();
    leaving.Close();
    waitUntilIdle();
    // Three seconds is far below either deadline, so the operation can only have ended in that
    // time because the closed connection cancelled it.
    EXPECT_LT(Clock::now() - left, 3s) << "cancelled, not left to the 20 s / 30 s deadline";
    JsonValue s = status();
    EXPECT_FALSE(flag(s, "busy"));
    if (std::string_view(path) == "/api/check") {
      EXPECT_NE(text(s, "last_error").find("context canceled"), std::string::npos)
          << text(s, "last_error");
    }
  }
}

// Verification answers with its own result, holding valid and error, and not with a snapshot. The
// same error text must still reach last_error, where a page that did not make the request can find
// it.
TEST_F(ControlServer, VerificationOfAMissingPackIsAnswered200AndRecorded) {
  release.SetBehavior("/releases/manifest.json", Behavior::Status(404));
  start();
  auto stream = openStream();
  auto r = call("POST", "/api/verify");
  EXPECT_EQ(r.Status, 200);
  JsonValue v = parse(r.Body);
  EXPECT_FALSE(flag(v, "valid"));
  const std::string error = text(v, "error");
  EXPECT_FALSE(error.empty());
  std::vector<std::string> names;
  while (auto e = nextEvent(*stream, 1000ms)) {
    names.push_back(e->name);
    // The third event is the closing status, and leaving here saves a last wait of 1 s. If fewer
    // arrive, the wait runs out and the comparison of names below fails.
    if (names.size() == 3) {
      JsonValue last = parse(e->data);
      EXPECT_EQ(text(last, "last_error"), error);
      EXPECT_EQ(text(last, "last_error_op"), "verify");
      EXPECT_EQ(text(last, "progress.stage"), "error");
      break;
    }
  }
  // A failed verification is reported by its verify event, with no separate error event, unlike a
  // failed update.
  EXPECT_EQ(names, (std::vector<std::string>{"status", "verify", "status"}));
}

// The failure comes first so that there is an error for the later success to clear. Both launches
// use the same server, and only the pack and the engine setting change between them.
TEST_F(ControlServer, LaunchFailureIs400AndASuccessClearsTheError) {
  start();
  auto failed = call("POST", "/api/launch");
  EXPECT_EQ(failed.Status, 400);
  const std::string message = text(parse(failed.Body), "error");
  EXPECT_NE(message.find("game pack not found"), std::string::npos) << message;
  EXPECT_EQ(text(status(), "last_error"), message);
  EXPECT_EQ(text(status(), "last_error_op"), "launch");

  test::WriteFileOrDie(installDir + "/duskharbor.pck", "pack");
  const std::string engine = dir / "engine.sh";
  // The script must be executable, as the launch really starts it. It exits at once and leaves no
  // process behind to outlast the test.
  test::WriteFileOrDie(engine, "#!/bin/sh\nexit 0\n", 0755);
  // The paths are pasted into the JSON without escaping, so this works only while they hold no
  // quote or backslash.
  auto saved =
      call("POST", "/api/config", "",
           R"({"install_dir":")" + installDir + R"(","engine_override_path":")" + engine + R"("})");
  ASSERT_EQ(saved.Status, 200) << saved.Body;
  auto launched = call("POST", "/api/launch");
  ASSERT_EQ(launched.Status, 200) << launched.Body;
  JsonValue l = parse(launched.Body);
  EXPECT_EQ(launched.Body.find("{\"executable\":"), 0u) << "keys in ascending order";
  EXPECT_EQ(text(l, "executable"), engine);
  EXPECT_TRUE(flag(l, "ok"));
  ASSERT_NE(at(l, "pid"), nullptr);
  EXPECT_GT(at(l, "pid")->Integer, 0);
  EXPECT_EQ(at(status(), "last_error"), nullptr);
  EXPECT_EQ(at(status(), "last_error_op"), nullptr);
}

TEST_F(ControlServer, LauncherUpdateRepliesThenRelaunchesTheNewBuildAndShutsDown) {
  // The running launcher is a stand-in script; the published build writes
  // its arguments to a file when started.
  const std::string appDir = dir / "app";
  const std::string exe = appDir + "/duskharbor-launcher";
  const std::string marker = dir / "relaunched.txt";
  test::WriteFileOrDie(exe, "#!/bin/sh\nexit 0\n", 0755);
  // The script writes to a temporary name and then renames it. The marker therefore appears with
  // its full content, and the polling below cannot read a half-written file.
  const std::string newBuild =
      "#!/bin/sh\necho \"$@\" > " + marker + ".tmp && mv " + marker + ".tmp " + marker + "\n";
  release.AddFile("/releases/bin/duskharbor-launcher", newBuild);
  test::ManifestParams params;
  params.PCKSHA256 = test::Sha256Hex("pck");
  // The size has to agree with the digest's input: "pck" is three bytes long.
  params.PCKSize = 3;
  params.LauncherURL = "bin/duskharbor-launcher";
  params.LauncherSHA256 = test::Sha256Hex(newBuild);
  params.LauncherSize = static_cast<long long>(newBuild.size());
  release.AddFile("/releases/manifest.json", test::ManifestJSON(params));
  env.Rebuild([&](UpdaterOptions& o) { o.ExecutablePath = exe; });

  LauncherServerOptions o = fastOptions();
  o.restartDelay = 150ms;
  o.relaunchArgs = {"--no-open", "--dir", installDir};
  start(o);
  auto stream = openStream();
  // The delay starts when the server has sent its reply, which is after the
  // request left here and may be before the reply arrives here.
  auto requestedAt = Clock::now();
  auto r = call("POST", "/api/update-launcher");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.Body, "{\"executable\":\"" + exe + "\",\"ok\":true,\"restarting\":true}\n");
  // The new build is already in place when the reply arrives; only the relaunch waits for the
  // delay.
  EXPECT_EQ(test::ReadFileOrEmpty(exe), newBuild);

  // The stream's last words: the restart record, then a status without busy.
  std::vector<Event> events;
  while (auto e = nextEvent(*stream, 2000ms)) events.push_back(*e);
  ASSERT_GE(events.size(), 3u);
  // Counted from the end, because the number of progress events before the restart record is not
  // fixed.
  const Event& restart = events[events.size() - 2];
  EXPECT_EQ(restart.name, "progress");
  JsonValue p = parse(restart.data);
  EXPECT_EQ(text(p, "stage"), "restarting_launcher");
  EXPECT_EQ(text(p, "component"), "launcher");
  EXPECT_FALSE(flag(parse(events.back().data), "busy"));

  ASSERT_TRUE(server->Done().WaitFor(3s)) << "the server shut itself down";
  // The new build is a separate process and may write its marker after the server has ended, so
  // the test waits for it, for about 3 s at most.
  for (int i = 0; i < 300 && !test::PathExists(marker); ++i) std::this_thread::sleep_for(10ms);
  // The script's echo joins its arguments with spaces and adds a newline, so this one line proves
  // both the arguments and their order.
  EXPECT_EQ(test::ReadFileOrEmpty(marker), "--no-open --dir " + installDir + "\n");
  // The clock was started before the request, so a slow reply can only lengthen the measured time.
  // A relaunch that skipped the delay could still be hidden by a slow run, but a correct one never
  // fails here.
  EXPECT_GE(Clock::now() - requestedAt, 150ms);
  EXPECT_FALSE(test::RawRequest(port, "GET", "/api/status"));
}

TEST_F(ControlServer, FailedLauncherUpdateIs500AndDoesNotRestart) {
  // The published build does not match its digest.
  release.AddFile("/releases/bin/duskharbor-launcher", "tampered");
  test::ManifestParams params;
  params.PCKSHA256 = test::Sha256Hex("pck");
  params.PCKSize = 3;
  params.LauncherURL = "bin/duskharbor-launcher";
  // The digest is that of other bytes than those served, so the download succeeds and the
  // comparison fails. That is the last point at which the old executable can still be kept.
  params.LauncherSHA256 = test::Sha256Hex("the real build");
  release.AddFile("/releases/manifest.json", test::ManifestJSON(params));
  std::atomic<int> relaunches{0};
  env.Rebuild([&](UpdaterOptions& o) {
    o.ExecutablePath = dir / "exe";
    // Counting replaces the real relaunch, so a wrong restart would show up as a number and not as
    // a stray process.
    o.RelaunchFunc = [&](const std::string&, const std::vector<std::string>&) {
      ++relaunches;
      return Ok();
    };
  });
  test::WriteFileOrDie(dir / "exe", "old", 0755);
  start();
  auto r = call("POST", "/api/update-launcher");
  ASSERT_EQ(r.Status, 500) << r.Body;
  JsonValue s = status();
  EXPECT_FALSE(text(s, "last_error").empty());
  EXPECT_EQ(text(s, "last_error"), text(parse(r.Body), "error"));
  EXPECT_EQ(text(s, "last_error_op"), "update-launcher");
  EXPECT_EQ(text(s, "progress.stage"), "error");
  EXPECT_EQ(text(s, "progress.component"), "launcher");
  EXPECT_FALSE(flag(s, "busy"));
  // This wait is meant to run out: a failed update must leave the server running, and 300 ms gives
  // a mistaken shutdown time to show.
  EXPECT_FALSE(server->Done().WaitFor(300ms));
  EXPECT_EQ(relaunches, 0);
  EXPECT_EQ(test::ReadFileOrEmpty(dir / "exe"), "old");
}

// Starts threads as std::thread does until told to refuse, then fails as the
// system does when it has none to give.
struct ThreadSwitch {
  // Atomic, because the test flips it while the server's threads may be reading it.
  std::atomic<bool> refuse{false};
  // The returned function holds a share of the switch, so the switch lives as long as any server
  // option that still refers to it.
  static ThreadStarter starter(std::shared_ptr<ThreadSwitch> sw) {
    return [sw](std::function<void()> fn) {
      // The throw comes before any thread exists, so fn never runs. EAGAIN in the generic category
      // supplies the text "Resource temporarily unavailable" that the tests below expect.
      if (sw->refuse) throw std::system_error(EAGAIN, std::generic_category());
      return std::thread(std::move(fn));
    };
  }
};

TEST_F(ControlServer, AnUpdateWithoutAThreadFailsFreesTheSlotAndIdleExitStillComes) {
  publishSlowRelease();
  auto threads = std::make_shared<ThreadSwitch>();
  LauncherServerOptions o = fastOptions();
  o.enableIdleExit = true;
  o.StartThread = ThreadSwitch::starter(threads);
  start(o);
  auto stream = openStream();
  // Refusal begins only after the start, since with idle exit enabled the server needs a thread
  // for its idle watcher and would not start without one.
  threads->refuse = true;
  auto r = call("POST", "/api/update");
  const std::string want = "update: start thread: Resource temporarily unavailable";
  EXPECT_EQ(r.Status, 503);
  EXPECT_EQ(r.Body, "{\"error\":\"" + want + "\"}\n");
  // The pages see it begin and fail.
  std::vector<std::string> names;
  while (auto e = nextEvent(*stream, 1000ms)) {
    names.push_back(e->name);
    if (e->name == "error") {
      EXPECT_EQ(text(parse(e->data), "error"), want);
    }
    if (e->name == "status" && !flag(parse(e->data), "busy")) break;
  }
  // No progress event appears, because the update's work never began. The claim is still announced
  // and then withdrawn, so no page is left showing a busy server.
  EXPECT_EQ(names, (std::vector<std::string>{"status", "error", "status"}));
  JsonValue s = status();
  EXPECT_FALSE(flag(s, "busy"));
  EXPECT_EQ(text(s, "last_error"), want);
  EXPECT_EQ(text(s, "progress.stage"), "error");
  // The slot is free for the next operation.
  EXPECT_EQ(call("POST", "/api/check").Status, 200);
  EXPECT_FALSE(flag(status(), "busy"));
  EXPECT_FALSE(test::PathExists(installDir + "/duskharbor.pck"));

  // The open stream counts as a page that is present. Once it closes, the watcher started before
  // the refusal can end the server.
  stream->Close();
  EXPECT_TRUE(server->Done().WaitFor(3s)) << "idle exit once the page went";
}

TEST_F(ControlServer, WithoutThreadsStartFailsAndARestartStillHappens) {
  auto threads = std::make_shared<ThreadSwitch>();
  threads->refuse = true;
  {
    LauncherServerOptions o = fastOptions();
    o.enableIdleExit = true;
    o.StartThread = ThreadSwitch::starter(threads);
    LauncherServer refused(*updater, o);
    auto url = refused.Start();
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().Message(),
              "start idle watcher: start thread: Resource temporarily unavailable");
    // A failed start must leave Done already set, or a caller waiting on it would wait forever.
    EXPECT_TRUE(refused.Done().Done());
    EXPECT_FALSE(test::RawRequest(test::PortOf(refused.URL()), "GET", "/")) << "not listening";
  }

  // A launcher update whose restart gets no thread of its own: the relaunch
  // comes all the same, and the server ends.
  const std::string newBuild = "#!/bin/sh\nexit 0\n";
  release.AddFile("/releases/bin/duskharbor-launcher", newBuild);
  test::ManifestParams params;
  params.PCKSHA256 = test::Sha256Hex("pck");
  params.PCKSize = 3;
  params.LauncherURL = "bin/duskharbor-launcher";
  params.LauncherSHA256 = test::Sha256Hex(newBuild);
  params.LauncherSize = static_cast<long long>(newBuild.size());
  release.AddFile("/releases/manifest.json", test::ManifestJSON(params));
  // The counter is shared and captured by value, so the relaunch function stays valid however long
  // the updater keeps it.
  auto relaunched = std::make_shared<std::atomic<int>>(0);
  env.Rebuild([&](UpdaterOptions& u) {
    u.ExecutablePath = dir / "exe";
    u.RelaunchFunc = [relaunched](const std::string&, const std::vector<std::string>&) {
      ++*relaunched;
      return Ok();
    };
  });
  test::WriteFileOrDie(dir / "exe", "old", 0755);
  // Threads are allowed for the start and refused again before the request, so the restart is
  // among the things that ask in vain.
  threads->refuse = false;
  LauncherServerOptions o = fastOptions();
  o.StartThread = ThreadSwitch::starter(threads);
  start(o);
  threads->refuse = true;
  auto r = call("POST", "/api/update-launcher");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_TRUE(server->Done().WaitFor(3s));
  // The count is read as soon as Done is set, so the relaunch has to come before the server ends,
  // and exactly once.
  EXPECT_EQ(*relaunched, 1);
  EXPECT_EQ(test::ReadFileOrEmpty(dir / "exe"), newBuild);
}

// Starting offline, or with a manifest URL the client refuses, does not keep
// later checks from working once the URL is good.
TEST_F(ControlServer, AFailedCheckDoesNotSpoilTheNextOne) {
  env.Rebuild([](UpdaterOptions& o) {
    // The resolver keeps the test off the real network: release.test leads to this machine, where
    // the release server listens, and other names fail as they would offline.
    o.HTTP.Resolver = [](const std::string& host) -> Result<std::vector<std::string>> {
      if (host == "release.test") return std::vector<std::string>{"127.0.0.1"};
      return Fail("no such host");
    };
  });
  test::ManifestParams params;
  params.PCKSHA256 = test::Sha256Hex("pack");
  env.Publish(params);
  const std::string good =
      "http://release.test:" + std::to_string(release.Port()) + "/releases/manifest.json";
  start();
  // Each bad URL is followed by the good one on the same server, so a failure that was remembered,
  // such as a cached lookup or connection, would break the second check.
  for (const char* bad : {"http://nowhere.test/releases/manifest.json",
                          "http://127.0.0.1:1/releases/manifest.json"}) {
    SCOPED_TRACE(bad);
    env.SetManifestURL(bad);
    JsonValue failed = parse(call("POST", "/api/check").Body);
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix and not for the text anywhere in the message.
    EXPECT_EQ(text(failed, "last_error").rfind("fetch manifest: GET ", 0), 0u)
        << text(failed, "last_error");
    env.SetManifestURL(good);
    JsonValue checked = parse(call("POST", "/api/check").Body);
    EXPECT_EQ(at(checked, "last_error"), nullptr) << text(checked, "last_error");
    // No pack is installed, so a check that really read the manifest must report that one is
    // needed. The absence of an error alone would not show that.
    EXPECT_TRUE(flag(checked, "check.needs_pck"));
  }
}

// Of many threads claiming the busy slot at once, only one holds it at any
// time: the test of the slot and its claim are one step.
TEST(ControlServerState, TheBusySlotHasOneHolderAtATime) {
  test::UpdaterWithRelease env;
  // The test works on the server's state directly, without starting it, so HTTP handling cannot
  // put the claims in line and hide a race.
  LauncherServer::Impl s(*env.TheUpdater, fastOptions());
  std::atomic<bool> held{false};
  std::atomic<int> overlaps{0}, granted{0};
  std::vector<std::thread> claimers;
  for (int t = 0; t < 8; ++t) {
    claimers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (s.claim("check", Progress{})) continue;  // refused: another holds it
        // The exchange returns the earlier value, so true means that another thread was still
        // between its claim and its release.
        if (held.exchange(true)) ++overlaps;
        ++granted;
        // Holding the slot for a moment widens the window in which a second, wrongly granted claim
        // would be noticed.
        std::this_thread::sleep_for(50us);
        // The flag must be cleared before the slot is released. In the other order the next holder
        // could find it still true and count an overlap that never happened.
        held = false;
        s.release();
      }
    });
  }
  for (auto& t : claimers) t.join();
  EXPECT_EQ(overlaps, 0);
  // Without this the test would also pass if all 16000 claims, 2000 from each of 8 threads, were
  // refused.
  EXPECT_GT(granted, 0);
}

}  // namespace
}  // namespace dh
