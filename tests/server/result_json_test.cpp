// The exact bytes of the results and snapshots the page reads: every member
// set and unset, the omission rules, escaping and edge numbers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/json_write.h"
#include "server/status_snapshot.h"
#include "update/operations/check.h"
#include "update/operations/probe.h"
#include "update/operations/verify.h"
#include "update/transfer/progress.h"

namespace dh {
namespace {

// Both ends of int64_t serve as byte counts below. A writer that passed numbers through double
// would change 9223372036854775807, which needs more than 53 bits, and one that negated a value
// before printing its digits would overflow on kMin.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Seconds and nanoseconds are added as nanoseconds, then cast to the clock's own tick, which drops
// anything finer. The case with 123456789 ns therefore needs a system_clock that counts
// nanoseconds. As an example, at(1700000000, 250000000) is 2023-11-14T22:13:20.25Z.
std::chrono::system_clock::time_point at(int64_t seconds, int64_t nanos = 0) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

// R is deduced from the function and from the record, so a writer paired with another record type
// does not compile. The record is taken by value and moved into the closure: a case owns its copy,
// and a later change to the variable it was built from does not reach it.
template <class R>
std::function<std::string()> compact(void (*write)(JsonWriter&, const R&), R r) {
  return [write, r = std::move(r)] {
    // A fresh writer for each call keeps the text of one call out of the next. The expected texts
    // hold no white space between members.
    JsonWriter w(false);
    write(w, r);
    return w.str();
  };
}

Progress fullProgress() {
  Progress p;
  p.Stage = "downloading";
  p.Component = "pck";
  // The count lies above a negative total on purpose of the format alone: both numbers must come
  // out as they are, neither clamped nor checked against each other.
  p.BytesDownloaded = kMax;
  p.TotalBytes = kMin;
  p.SpeedMBps = 0.1;
  // This is the double nearest to 100/3 and needs all 17 digits to read back as the same value,
  // while 0.1 must not become 0.10000000000000001. The expected text thus asks for the shortest
  // digits that still round-trip.
  p.Percent = 33.333333333333336;
  p.Message = "disk <full> & \"Türkçe\"";
  // Zero is a set value here and must be written. In a Progress{} this member was not assigned,
  // and the key is missing from the text.
  p.EtaSeconds = 0;
  return p;
}

// The check and the snapshot both carry this state and expect the same bytes for it. InstalledAt
// is finished text, so unlike CheckedAt it is not formatted from a time point.
InstallState someState() {
  InstallState s;
  s.Version = "1.2.0";
  s.ProtocolVersion = 3;
  s.Platform = "linux_x86_64";
  s.PCKSHA256 = "ab";
  s.PCKSize = 9;
  s.InstalledAt = "2026-01-02T03:04:05Z";
  return s;
}

// The flags contradict each other, since NeedsPCK and UpToDate are both true. That suits a test of
// the writer, which must copy each flag and derive none from another.
CheckResult fullCheck() {
  auto m = std::make_shared<Manifest>();
  // Only the version is set, so the rest of the manifest is expected with its defaults: 0, "" and
  // an empty platforms object.
  m->Version = "1.3.0";
  CheckResult c;
  c.Manifest = m;
  c.Platform = "linux_x86_64";
  c.Artifact.PCKURL = "https://127.0.0.1/p?a=1&b=<2>";
  c.LocalState = someState();
  c.LocalPCKSHA256 = "ab";
  c.LocalPCKSize = -1;
  c.LocalEngineSHA256 = "cd";
  c.ExecutableExists = true;
  c.NeedsPCK = true;
  c.NeedsEngine = true;
  c.UpdateAvailable = true;
  c.UpToDate = true;
  c.TotalDownloadBytes = kMax;
  c.DownloadBytesEstimate = 1;
  c.DownloadBytesEstimateUpperBound = true;
  c.LauncherVersion = "0.1.0";
  c.LauncherRemoteVersion = "0.2.0";
  c.LauncherLocalSHA256 = "ef";
  c.LauncherRemoteSHA256 = "01";
  // A negative launcher size is still written, as -5, while the default is left out. The download
  // estimate follows another rule: there a negative value drops the key.
  c.LauncherDownloadBytes = -5;
  c.LauncherUpdateAvailable = true;
  c.CheckedAt = at(1700000000, 123456789);
  return c;
}

TEST(ResultJson, EachRecordWritesTheseExactBytes) {
  struct Case {
    const char* name;
    // Bound to its record when the case is added but run only in the loop below, so a mismatch is
    // reported under the name of its case.
    std::function<std::string()> write;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"empty progress", compact(WriteProgressJson, Progress{}),
       R"({"stage":"","bytes_downloaded":0,"total_bytes":0,"speed_mbps":0,"percent":0})"});
  cases.push_back(
      {"full progress", compact(WriteProgressJson, fullProgress()),
       R"({"stage":"downloading","component":"pck","bytes_downloaded":9223372036854775807,)"
       R"("total_bytes":-9223372036854775808,"speed_mbps":0.1,"percent":33.333333333333336,)"
       R"("message":"disk \u003cfull\u003e \u0026 \"Türkçe\"","eta_seconds":0})"});

  Progress patched;
  patched.Stage = "installing";
  // Once a patch is set, its zero written_bytes is written too. The omission applies to the patch
  // object as a whole, which the two progress cases above lack.
  patched.Patch = {.Path = "in_place", .WrittenBytes = 0, .UnchangedBytes = kMax};
  cases.push_back({"progress with a patch", compact(WriteProgressJson, patched),
                   R"({"stage":"installing","bytes_downloaded":0,"total_bytes":0,"speed_mbps":0,)"
                   R"("percent":0,"patch":{"path":"in_place","written_bytes":0,)"
                   R"("unchanged_bytes":9223372036854775807}})"});

  cases.push_back({"empty verification", compact(WriteVerifyResultJson, VerifyResult{}),
                   R"({"valid":false,"pck_exists":false,"local_sha256":"","expected_sha256":"",)"
                   R"("pck_size":0,"executable_exists":false,"executable_path":"","source":""})"});
  VerifyResult v{.Valid = true,
                 .PCKExists = true,
                 .LocalSHA256 = "ab",
                 .ExpectedSHA256 = "cd",
                 .PCKSize = kMin,
                 .ExecutableExists = true,
                 .ExecutablePath = "/oyun/Çalıştır",
                 .Source = "manifest",
                 .Error = "read <pack>: \xff"};
  cases.push_back({"full verification", compact(WriteVerifyResultJson, v),
                   R"({"valid":true,"pck_exists":true,"local_sha256":"ab","expected_sha256":"cd",)"
                   R"("pck_size":-9223372036854775808,"executable_exists":true,)"
                   R"("executable_path":"/oyun/Çalıştır","source":"manifest",)"
                   R"("error":"read \u003cpack\u003e: \ufffd"})"});

  // The latency defaults to -1 and is written even so, which keeps it apart from the 0 ms of the
  // full probe. A default CheckedAt is the epoch, written without a fraction.
  cases.push_back(
      {"empty probe", compact(WriteServerProbeResultJson, ServerProbeResult{}),
       R"({"host":"","port":0,"status":"","latency_ms":-1,"checked_at":"1970-01-01T00:00:00Z"})"});
  ServerProbeResult probe{.Host = "127.0.0.1",
                          .Port = 7777,
                          .Status = "online",
                          .LatencyMS = 0,
                          .CheckedAt = at(1700000000, 250000000),
                          .Detail = "udp+http"};
  cases.push_back({"full probe", compact(WriteServerProbeResultJson, probe),
                   R"({"host":"127.0.0.1","port":7777,"status":"online","latency_ms":0,)"
                   R"("checked_at":"2023-11-14T22:13:20.25Z","detail":"udp+http"})"});

  // Two kinds of absence meet here: a null manifest is written as null, but a missing local_state
  // loses its key. Likewise local_pck_sha256 stays as "" while an empty local_engine_sha256 is
  // dropped.
  cases.push_back(
      {"empty check", compact(WriteCheckResultJson, CheckResult{}),
       R"({"manifest":null,"platform":"","artifact":{"pck_url":"","pck_sha256":"",)"
       R"("pck_size":0,"engine_url":"","engine_sha256":"","engine_size":0,"executable":""},)"
       R"("local_pck_sha256":"","local_pck_size":0,"executable_exists":false,)"
       R"("needs_pck":false,"needs_engine":false,"update_available":false,"up_to_date":false,)"
       R"("total_download_bytes":0,"launcher_version":"","launcher_update_available":false,)"
       R"("checked_at":"1970-01-01T00:00:00Z"})"});
  cases.push_back(
      {"full check", compact(WriteCheckResultJson, fullCheck()),
       R"({"manifest":{"schema_version":0,"version":"1.3.0","protocol_version":0,)"
       R"("published_at":"","server":{"host":"","port":0},"notes":"","platforms":{}},)"
       R"("platform":"linux_x86_64",)"
       R"("artifact":{"pck_url":"https://127.0.0.1/p?a=1\u0026b=\u003c2\u003e",)"
       R"("pck_sha256":"","pck_size":0,"engine_url":"","engine_sha256":"","engine_size":0,)"
       R"("executable":""},"local_state":{"version":"1.2.0","protocol_version":3,)"
       R"("platform":"linux_x86_64","pck_sha256":"ab","pck_size":9,)"
       R"("installed_at":"2026-01-02T03:04:05Z"},"local_pck_sha256":"ab","local_pck_size":-1,)"
       R"("local_engine_sha256":"cd","executable_exists":true,"needs_pck":true,)"
       R"("needs_engine":true,"update_available":true,"up_to_date":true,)"
       R"("total_download_bytes":9223372036854775807,"download_bytes_estimate":1,)"
       R"("download_bytes_estimate_upper_bound":true,"launcher_version":"0.1.0",)"
       R"("launcher_remote_version":"0.2.0","launcher_local_sha256":"ef",)"
       R"("launcher_remote_sha256":"01","launcher_download_bytes":-5,)"
       R"("launcher_update_available":true,"checked_at":"2023-11-14T22:13:20.123456789Z"})"});
  cases.push_back(
      {"empty snapshot", compact(WriteStatusSnapshotJson, StatusSnapshot{}),
       R"({"platform":"","config":{"manifest_url":"","install_dir":"","locale":""},)"
       R"("local_pck_sha256":"","local_pck_size":0,"pck_exists":false,)"
       R"("executable_exists":false,"busy":false,"paused":false,"progress":{"stage":"",)"
       R"("bytes_downloaded":0,"total_bytes":0,"speed_mbps":0,"percent":0},"server_host":"",)"
       R"("server_port":0,"launcher_version":"","launcher_update_available":false})"});
  StatusSnapshot s;
  s.Platform = "linux_x86_64";
  // One set member is enough to show that config is written whole, with its empty URL and folder
  // beside the locale.
  s.Config.Locale = "tr";
  s.LocalState = std::make_shared<InstallState>(someState());
  s.LocalPCKSHA256 = "ab";
  s.LocalPCKSize = 9;
  s.PCKExists = true;
  s.ExecutableExists = true;
  // An object that exists but holds only defaults must be written in full. A null pointer leaves
  // the key out of a snapshot, as the empty snapshot shows for manifest, check and probe.
  s.Manifest = std::make_shared<Manifest>();
  // This check has its own manifest pointer, which is null. The nested text therefore says
  // "manifest":null although the snapshot itself holds a manifest.
  s.Check = std::make_shared<CheckResult>();
  s.Probe = std::make_shared<ServerProbeResult>(probe);
  s.Busy = true;
  s.BusyOp = "update";
  s.Paused = true;
  s.Progress = fullProgress();
  s.LastError = "no space <left>";
  s.LastErrorOp = "update";
  // The three values are the class, the bytes needed and the bytes free. A free figure of 0 counts
  // as known, so both figures are written.
  s.LastErrorClass = {"disk_space", 100, 0};
  s.ServerHost = "127.0.0.1";
  // The port is written as a plain 64-bit number; no limit of 65535 applies at this level.
  s.ServerPort = kMax;
  s.LauncherVersion = "0.1.0";
  s.LauncherUpdateAvailable = true;
  s.LauncherRemoteVersion = "0.2.0";
  s.LauncherDownloadBytes = 1;
  s.LogPath = "/tmp/günlük.log";
  s.DownloadBytesEstimate = kMax;
  s.DownloadBytesEstimateUpperBound = true;
  cases.push_back(
      {"full snapshot", compact(WriteStatusSnapshotJson, s),
       R"({"platform":"linux_x86_64","config":{"manifest_url":"","install_dir":"",)"
       R"("locale":"tr"},"local_state":{"version":"1.2.0","protocol_version":3,)"
       R"("platform":"linux_x86_64","pck_sha256":"ab","pck_size":9,)"
       R"("installed_at":"2026-01-02T03:04:05Z"},"local_pck_sha256":"ab","local_pck_size":9,)"
       R"("pck_exists":true,"executable_exists":true,"manifest":{"schema_version":0,)"
       R"("version":"","protocol_version":0,"published_at":"","server":{"host":"","port":0},)"
       R"("notes":"","platforms":{}},"check":{"manifest":null,"platform":"",)"
       R"("artifact":{"pck_url":"","pck_sha256":"","pck_size":0,"engine_url":"",)"
       R"("engine_sha256":"","engine_size":0,"executable":""},"local_pck_sha256":"",)"
       R"("local_pck_size":0,"executable_exists":false,"needs_pck":false,"needs_engine":false,)"
       R"("update_available":false,"up_to_date":false,"total_download_bytes":0,)"
       R"("launcher_version":"","launcher_update_available":false,)"
       R"("checked_at":"1970-01-01T00:00:00Z"},"probe":{"host":"127.0.0.1","port":7777,)"
       R"("status":"online","latency_ms":0,"checked_at":"2023-11-14T22:13:20.25Z",)"
       R"("detail":"udp+http"},"busy":true,"busy_op":"update","paused":true,)"
       R"("progress":{"stage":"downloading","component":"pck",)"
       R"("bytes_downloaded":9223372036854775807,"total_bytes":-9223372036854775808,)"
       R"("speed_mbps":0.1,"percent":33.333333333333336,)"
       R"("message":"disk \u003cfull\u003e \u0026 \"Türkçe\"","eta_seconds":0},)"
       R"("last_error":"no space \u003cleft\u003e","last_error_op":"update",)"
       R"("last_error_class":"disk_space","last_error_needed_bytes":100,)"
       R"("last_error_free_bytes":0,"server_host":"127.0.0.1",)"
       R"("server_port":9223372036854775807,"launcher_version":"0.1.0",)"
       R"("launcher_update_available":true,"launcher_remote_version":"0.2.0",)"
       R"("launcher_download_bytes":1,"log_path":"/tmp/günlük.log",)"
       R"("download_bytes_estimate":9223372036854775807,)"
       R"("download_bytes_estimate_upper_bound":true})"});
  // A failure without a class is "other"; a disk failure that did not name
  // both figures writes neither; without a failure no class is written.
  StatusSnapshot unclassified;
  // No operation is set, so last_error_op must be missing while the class is filled in as "other".
  unclassified.LastError = "boom";
  cases.push_back(
      {"unclassified failure", compact(WriteStatusSnapshotJson, unclassified),
       R"({"platform":"","config":{"manifest_url":"","install_dir":"","locale":""},)"
       R"("local_pck_sha256":"","local_pck_size":0,"pck_exists":false,)"
       R"("executable_exists":false,"busy":false,"paused":false,"progress":{"stage":"",)"
       R"("bytes_downloaded":0,"total_bytes":0,"speed_mbps":0,"percent":0},)"
       R"("last_error":"boom","last_error_class":"other","server_host":"","server_port":0,)"
       R"("launcher_version":"","launcher_update_available":false})"});
  StatusSnapshot unknownFree;
  unknownFree.LastError = "boom";
  // The -1 marks the free space as unknown. The needed 100 is then dropped with it, but the class
  // "disk_space" stays.
  unknownFree.LastErrorClass = {"disk_space", 100, -1};
  cases.push_back(
      {"disk failure without figures", compact(WriteStatusSnapshotJson, unknownFree),
       R"({"platform":"","config":{"manifest_url":"","install_dir":"","locale":""},)"
       R"("local_pck_sha256":"","local_pck_size":0,"pck_exists":false,)"
       R"("executable_exists":false,"busy":false,"paused":false,"progress":{"stage":"",)"
       R"("bytes_downloaded":0,"total_bytes":0,"speed_mbps":0,"percent":0},)"
       R"("last_error":"boom","last_error_class":"disk_space","server_host":"",)"
       R"("server_port":0,"launcher_version":"","launcher_update_available":false})"});
  StatusSnapshot noFailure;
  noFailure.LastErrorOp = "check";
  // Both figures are valid here, so only the empty LastError can hold back the class and the
  // figures. The operation does not depend on it: last_error_op is still written as "check".
  noFailure.LastErrorClass = {"disk_space", 1, 2};
  // The bound is set without an estimate, so neither of the two keys may appear.
  noFailure.DownloadBytesEstimateUpperBound = true;
  cases.push_back(
      {"class without a failure", compact(WriteStatusSnapshotJson, noFailure),
       R"({"platform":"","config":{"manifest_url":"","install_dir":"","locale":""},)"
       R"("local_pck_sha256":"","local_pck_size":0,"pck_exists":false,)"
       R"("executable_exists":false,"busy":false,"paused":false,"progress":{"stage":"",)"
       R"("bytes_downloaded":0,"total_bytes":0,"speed_mbps":0,"percent":0},)"
       R"("last_error_op":"check","server_host":"","server_port":0,"launcher_version":"",)"
       R"("launcher_update_available":false})"});

  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all the records that
  // differ.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(), c.want);
  }

  // An estimate that is no figure takes its bound along; the bound is
  // written only when it holds.
  struct Estimate {
    int64_t bytes;
    bool bound;
    const char* written;
  };
  // Each text runs on to the launcher_version key that follows, which is what proves an omission:
  // with an estimate of 0 nothing may stand between the total and that key. With 1 and no bound,
  // only the estimate may.
  const Estimate estimates[] = {
      {-1, true, R"("total_download_bytes":0,"launcher_version")"},
      {0, true, R"("total_download_bytes":0,"launcher_version")"},
      {1, false, R"("total_download_bytes":0,"download_bytes_estimate":1,"launcher_version")"},
  };
  for (const Estimate& e : estimates) {
    SCOPED_TRACE(e.written);
    CheckResult c;
    c.DownloadBytesEstimate = e.bytes;
    c.DownloadBytesEstimateUpperBound = e.bound;
    EXPECT_NE(compact(WriteCheckResultJson, c)().find(e.written), std::string::npos);
  }
}

}  // namespace
}  // namespace dh
