// Load on the control server: wrk against GET /api/status and POST
// /api/heartbeat; the time one broadcast takes to reach every one of many
// open event streams; and the status snapshot with a large installed pack
// (each snapshot hashes the whole pack) beside openssl dgst on the same file,
// with heartbeats and a stream measured while such snapshots run.
//
// usage: server_bench [pack-MiB] [streams] [wrk-seconds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "server/launcher_server.h"
#include "update/updater.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Returns a blocking socket to the loopback address, which the caller must close, or -1 when
// nothing accepts the connection.
int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take only part of the text. MSG_NOSIGNAL turns a closed peer into an
// error return where SIGPIPE would end the benchmark. An error is not reported here; callers
// notice it when the reply does not come.
void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Reads until the text contains `until` (counted from `from`), or the time-out.
bool readUntil(int fd, std::string& buf, const std::string& until, size_t from, int timeoutMs) {
  // The deadline is fixed once, so a peer that sends a few bytes at a time cannot stretch the
  // wait.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Each pass searches again from `from`, not from the newest bytes, so a marker split between two
  // reads is still found.
  while (buf.find(until, from) == std::string::npos) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    // Zero means the peer closed the connection; the marker can no longer arrive, so that is a
    // failure too.
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  return true;
}

// The page's session, as header values: "name=value" and the token.
struct Session {
  std::string cookie;
  std::string token;
};
// Filled by openSession and read by request, runWrk and openStreams, so the session must be opened
// before any of them is used. It is written before the hashing threads start, which is why they
// read it without a lock.
Session gSession;

// The request does not ask for the connection to be closed, so a caller cannot take the end of the
// stream as the end of the reply.
std::string request(uint16_t port, const std::string& method, const std::string& path,
                    const std::string& body = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nCookie: " + gSession.cookie + "\r\nX-Duskharbor-Session: " + gSession.token +
         "\r\nOrigin: http://127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Spends the code of the page address as the page does; false when the
// reply carries no session.
bool openSession(uint16_t port, const std::string& target) {
  int fd = connectTo(port);
  if (fd < 0) return false;
  sendAll(fd,
          "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  std::string head;
  bool ok = readUntil(fd, head, "\r\n\r\n", 0, 10000);
  ::close(fd);
  // Looks a header up by its exact spelling at the start of a line. The 4 skips the line break
  // before the name and the colon and space after it: for "Location" the value starts 12
  // characters past the match.
  auto value = [&](const std::string& name) {
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::string();
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  };
  const std::string cookie = value("Set-Cookie");
  const std::string location = value("Location");
  // rfind with position 0 is a starts-with test: it can only match at the very beginning.
  if (!ok || cookie.empty() || location.rfind("/#session=", 0) != 0) return false;
  // Drops the cookie's attributes, so "a=b; Path=/" leaves "a=b", and the 10 characters of
  // "/#session=" before the token.
  gSession = {cookie.substr(0, cookie.find(';')), location.substr(10)};
  return true;
}

// One request on a fresh connection; milliseconds until the whole reply, or -1.
double timedRequest(uint16_t port, const std::string& method, const std::string& path,
                    const std::string& body = "") {
  int fd = connectTo(port);
  if (fd < 0) return -1;
  // The clock starts after the connection is made, so the time covers sending, the server's work
  // and reading the reply.
  auto t = Clock::now();
  sendAll(fd, request(port, method, path, body) + "");
  std::string buf;
  bool ok = readUntil(fd, buf, "\r\n\r\n", 0, 60000);
  if (ok) {
    size_t head = buf.find("\r\n\r\n") + 4;
    size_t cl = buf.find("Content-Length: ");
    // Without a Content-Length the reply counts as complete after its head. With a head of 120
    // bytes and a length of 500, reading goes on until 620 bytes are there. Each further read
    // waits for a newline in new data, so a body that arrives in pieces has to end with one.
    size_t want = cl == std::string::npos ? 0 : std::stoul(buf.substr(cl + 16));
    while (ok && buf.size() < head + want) ok = readUntil(fd, buf, "\n", buf.size(), 60000);
  }
  double ms = msSince(t);
  ::close(fd);
  return ok ? ms : -1;
}

// The defaults stay when wrk fails or its output lacks the line, so a row of 0 and "?" means that
// nothing was measured.
struct WrkSummary {
  double rps = 0;
  // Kept as text because wrk prints the number with its unit.
  std::string p99 = "?";
};

WrkSummary runWrk(const std::string& url, int seconds, const std::string& script) {
  std::vector<std::string> argv = {"/usr/bin/wrk",
                                   "-t4",
                                   "-c32",
                                   "-d" + std::to_string(seconds) + "s",
                                   "--latency",
                                   "-H",
                                   "Cookie: " + gSession.cookie,
                                   "-H",
                                   "X-Duskharbor-Session: " + gSession.token,
                                   "-H",
                                   "Origin: " + url.substr(0, url.find('/', 7))};
  // Without a script wrk sends GET requests; the heartbeat script switches it to POST.
  if (!script.empty()) {
    argv.push_back("-s");
    argv.push_back(script);
  }
  argv.push_back(url);
  std::string out;
  WrkSummary r;
  if (bench::RunCommand(argv, &out) != 0) {
    std::fprintf(stderr, "wrk failed:\n%s\n", out.c_str());
    return r;
  }
  // Refused requests would be measured as if they were served.
  if (out.find("Non-2xx or 3xx responses") != std::string::npos) {
    std::fprintf(stderr, "wrk: some requests to %s were refused:\n%s\n", url.c_str(), out.c_str());
  }
  if (auto pos = out.find("Requests/sec:"); pos != std::string::npos) {
    r.rps = std::atof(out.c_str() + pos + 13);
  }
  // The per cent sign must follow 99 directly, so a figure such as 99.12% is passed over. The
  // value runs from the next non-space to the end of the line.
  if (auto pos = out.find(" 99%"); pos != std::string::npos) {
    size_t start = out.find_first_not_of(' ', pos + 4);
    r.p99 = out.substr(start, out.find('\n', start) - start);
  }
  return r;
}

bool makeFile(const std::string& path, long mib) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::mt19937_64 rng(11);
  std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
  for (long i = 0; i < mib; ++i) {
    for (auto& w : block) w = rng();
    if (std::fwrite(block.data(), 1, 1 << 20, f) != (1 << 20)) return false;
  }
  return std::fclose(f) == 0;
}

// Opens n event streams and reads each one's first event. Returns the sockets.
std::vector<int> openStreams(uint16_t port, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    // A failed connection ends the loop, so fewer than n sockets may come back; callers must go by
    // the size of the result.
    int fd = connectTo(port);
    if (fd < 0) break;
    sendAll(fd, "GET /api/events?session=" + gSession.token + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\nCookie: " + gSession.cookie + "\r\n\r\n");
    fds.push_back(fd);
  }
  // Reading starts only once all the streams are requested. Taking the first event off each one
  // here keeps it out of the broadcast timing: first its name is awaited, then the blank line that
  // ends it.
  for (int fd : fds) {
    std::string buf;
    readUntil(fd, buf, "event: status", 0, 60000);
    readUntil(fd, buf, "\n\n", buf.find("event: status"), 60000);
  }
  return fds;
}

// Sends a settings save (which broadcasts one status event) and waits until
// every stream has it. Returns {save reply ms, all streams ms}.
std::pair<double, double> timeBroadcast(uint16_t port, const std::vector<int>& fds,
                                        const std::string& locale) {
  int fd = connectTo(port);
  // The same text must show up in the reply and in each stream's event. Successive calls have to
  // use different locales, or an event left from the previous save could match.
  std::string marker = "\"locale\":\"" + locale + "\"";
  auto t = Clock::now();
  sendAll(fd, request(port, "POST", "/api/config", "{\"locale\":\"" + locale + "\"}"));
  // Each stream has its own buffer because one event may arrive in several reads.
  std::vector<std::string> bufs(fds.size());
  std::vector<bool> got(fds.size(), false);
  size_t remaining = fds.size();
  std::string reply;
  double replyMs = -1;
  while (remaining > 0 || replyMs < 0) {
    std::vector<pollfd> p;
    std::vector<int> idx;
    // The poll set is rebuilt on each pass without the streams that are done, and idx leads from a
    // poll slot back to its stream, with -1 for the save's reply. With stream 0 of three done and
    // the reply pending, idx is {1, 2, -1}.
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!got[i]) {
        p.push_back({fds[i], POLLIN, 0});
        idx.push_back(static_cast<int>(i));
      }
    }
    if (replyMs < 0) {
      p.push_back({fd, POLLIN, 0});
      idx.push_back(-1);
    }
    // Thirty seconds without any activity end the wait; whatever is still missing is then returned
    // as -1.
    if (::poll(p.data(), p.size(), 30000) <= 0) break;
    for (size_t k = 0; k < p.size(); ++k) {
      if (!(p[k].revents & POLLIN)) continue;
      char tmp[65536];
      int s = idx[k] < 0 ? fd : fds[static_cast<size_t>(idx[k])];
      ssize_t n = ::recv(s, tmp, sizeof tmp, 0);
      if (n <= 0) continue;
      if (idx[k] < 0) {
        reply.append(tmp, static_cast<size_t>(n));
        // The reply's length is not parsed: it counts as complete when the head has ended, the
        // marker is there and the last byte is a newline.
        if (reply.find("\r\n\r\n") != std::string::npos && reply.back() == '\n' &&
            reply.find(marker) != std::string::npos) {
          replyMs = msSince(t);
        }
        continue;
      }
      auto& b = bufs[static_cast<size_t>(idx[k])];
      b.append(tmp, static_cast<size_t>(n));
      // The blank line must come after the marker, so an event that is only partly there does not
      // count.
      if (b.find(marker) != std::string::npos &&
          b.find("\n\n", b.find(marker)) != std::string::npos) {
        got[static_cast<size_t>(idx[k])] = true;
        --remaining;
      }
    }
  }
  // Taken when the loop ends, so if the reply comes later than the last stream, this time includes
  // it.
  double allMs = msSince(t);
  ::close(fd);
  return {replyMs, remaining == 0 ? allMs : -1};
}

}  // namespace

int main(int argc, char** argv) {
  const long packMiB = argc > 1 ? std::atol(argv[1]) : 1024;
  const int streams = argc > 2 ? std::atoi(argv[2]) : 200;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 5;

  // The server runs in this process, so each stream takes a descriptor at both ends: 200 streams
  // need about 400, which a common soft limit of 1024 would not leave much room above. The soft
  // limit is raised to the hard one.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  const char* tmpEnv = std::getenv("TMPDIR");
  const std::string dir = std::string(tmpEnv && *tmpEnv ? tmpEnv : "/tmp") + "/dh-server-bench-" +
                          std::to_string(::getpid());
  const std::string install = dir + "/install";
  std::filesystem::create_directories(install);
  const std::string heartbeatScript = dir + "/heartbeat.lua";
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before wrk reads it.
  std::ofstream(heartbeatScript) << "wrk.method = \"POST\"\nwrk.body = \"\"\n";

  dh::UpdaterOptions uo;
  uo.ConfigPath = dir + "/launcher_config.json";
  uo.InstallDir = install;
  auto updater = dh::Updater::NewUpdater(uo);
  dh::LauncherServerOptions so;
  // An hour is longer than the benchmark is meant to run, which keeps keep-alive traffic out of
  // the measurements.
  so.KeepAliveInterval = std::chrono::hours(1);
  dh::LauncherServer server(*updater, so);
  auto url = server.Start();
  if (!url) {
    std::fprintf(stderr, "start: %s\n", url.error().Message().c_str());
    return 1;
  }
  const uint16_t port = static_cast<uint16_t>(std::stoi(url->substr(url->rfind(':') + 1)));
  // The page URL starts with the URL from Start, so cutting that many characters leaves the path
  // to request. This must come before the measurements, which all send the session.
  if (!openSession(port, server.PageURL().substr(url->size()))) {
    std::fprintf(stderr, "no session from %s\n", server.PageURL().c_str());
    return 1;
  }

  std::printf("control server benchmark (wrk: 4 threads, 32 connections, %d s each)\n", seconds);
  // Measured before the pack is created, so these requests have no pack to hash.
  auto status = runWrk(*url + "/api/status", seconds, "");
  std::printf("  GET  /api/status     %10.0f req/s   p99 %s   (no pack installed)\n", status.rps,
              status.p99.c_str());
  auto beat = runWrk(*url + "/api/heartbeat", seconds, heartbeatScript);
  std::printf("  POST /api/heartbeat  %10.0f req/s   p99 %s\n", beat.rps, beat.p99.c_str());

  auto fds = openStreams(port, streams);
  std::vector<double> reply, all;
  for (int i = 0; i < 7; ++i) {
    // The locales alternate "tr", "en" and end on "tr", so each save changes the setting and its
    // marker cannot match the event before.
    auto [r, a] = timeBroadcast(port, fds, i % 2 ? "en" : "tr");
    reply.push_back(r);
    all.push_back(a);
  }
  std::printf(
      "  one broadcast to %zu open streams: %.2f ms until every stream had it "
      "(median of 7; the settings save that sends it answers in %.2f ms)\n",
      fds.size(), bench::Median(all), bench::Median(reply));

  if (packMiB > 0) {
    const std::string pack = install + "/duskharbor.pck";
    if (!makeFile(pack, packMiB)) {
      std::fprintf(stderr, "cannot write %s\n", pack.c_str());
      return 1;
    }
    timedRequest(port, "GET", "/api/status");  // warm the page cache
    std::vector<double> snap, ssl;
    for (int i = 0; i < 3; ++i) {
      // Snapshot and openssl take turns, so a change in the machine's load affects both.
      snap.push_back(timedRequest(port, "GET", "/api/status"));
      auto t = Clock::now();
      std::string out;
      bench::RunCommand({"/usr/bin/openssl", "dgst", "-sha256", pack}, &out);
      ssl.push_back(msSince(t));
    }
    std::printf(
        "  GET /api/status with a %ld MiB pack: %.0f ms (median of 3); "
        "openssl dgst -sha256: %.0f ms\n",
        packMiB, bench::Median(snap), bench::Median(ssl));

    // Four snapshots hashing the pack at once, while heartbeats and a
    // broadcast are measured.
    std::atomic<bool> stop{false};
    // Each thread sends one request after another, on a new connection each time, and looks at
    // stop only between requests.
    std::vector<std::thread> hashers;
    for (int i = 0; i < 4; ++i) {
      hashers.emplace_back([&] {
        while (!stop) timedRequest(port, "GET", "/api/status");
      });
    }
    // Gives the threads time to get their snapshots going before anything is measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto busyBeat = runWrk(*url + "/api/heartbeat", seconds, heartbeatScript);
    // The last save above chose "tr", so "en" is again a change.
    auto [r, a] = timeBroadcast(port, fds, "en");
    std::printf("  with 4 snapshots of the pack running throughout:\n");
    std::printf("    POST /api/heartbeat  %10.0f req/s   p99 %s\n", busyBeat.rps,
                busyBeat.p99.c_str());
    std::printf(
        "    one broadcast to %zu streams: %.0f ms (it carries a snapshot, which hashes "
        "the pack itself: the save answered in %.0f ms)\n",
        fds.size(), a, r);
    // Must be set before the joins, which would otherwise never return. The joins must also happen
    // inside this block, because the threads use stop by reference.
    stop = true;
    for (auto& t : hashers) t.join();
  }
  for (int fd : fds) ::close(fd);
  (void)server.Shutdown(dh::Context::Background().WithTimeout(std::chrono::seconds(3)));
  // Comes after the shutdown because the server's settings and pack are in this directory.
  std::filesystem::remove_all(dir);
  return 0;
}
