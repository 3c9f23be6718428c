/*
 * Probes real loopback sockets and checks the reported status, detail, latency and elapsed time.
 * The peers are a listening TCP socket, a bound one that refuses connections, and one whose full
 * queue leaves connects hanging. Most tests go through ProbeFixture, which stores host and port in
 * an Updater's configuration and by default replaces name lookup with a fixed table. The expected
 * results trace the probe's path: resolve the name, try TCP, fall back to a datagram step, and add
 * an HTTP round trip if the manifest is on the same host. A socket object must outlive the probe,
 * since it holds the port.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json_write.h"
#include "base/text.h"
#include "platform/files.h"
#include "support/release_server.h"
#include "support/test_util.h"
#include "support/updater_fixture.h"
#include "update/release/manifest.h"
#include "update/updater.h"

namespace dh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP socket bound to a free loopback port of the given family.
// listenBacklog < 0: bound but not listening, so connections are refused while
// the port stays ours (a server that accepts only datagrams).
struct LoopbackSocket {
  UniqueFd fd;
  int port = 0;
  // Stays false unless the whole setup succeeds; check it before using port, which is 0 after a
  // failure.
  bool ok = false;

  LoopbackSocket(int family, int listenBacklog) {
    fd = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return;
    // Zeroed storage leaves the port at 0, which asks the kernel to choose a free one at bind.
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    // A backlog of 0 still listens; a negative value skips this step and leaves the port bound but
    // refusing.
    if (listenBacklog >= 0 && ::listen(fd.get(), listenBacklog) != 0) return;
    // Reads back the port the kernel chose. len goes in as the size of the address for the chosen
    // family and is overwritten with the size returned.
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    ok = true;
  }
};

// Names the tests use, answered without the system resolver (which might ask
// a server off this machine): "localhost" in any letter case is the IPv4
// loopback address, every other name is unknown.
Result<std::vector<std::string>> loopbackNames(const std::string& host) {
  if (EqualFoldASCII(host, "localhost")) return std::vector<std::string>{"127.0.0.1"};
  return Fail("no such host: " + host);
}

struct ProbeFixture {
  // A resolver given by the caller is kept, but ConfigPath and InstallDir are overwritten so that
  // the files land in this fixture's own directory.
  explicit ProbeFixture(UpdaterOptions options = {}) {
    if (!options.ProbeResolver) options.ProbeResolver = loopbackNames;
    options.ConfigPath = dir / "launcher_config.json";
    options.InstallDir = dir / "install";
    updater = Updater::NewUpdater(std::move(options));
  }

  // Declared before updater and so destroyed after it: the directory still exists while the
  // updater is torn down.
  test::TempDir dir;
  std::unique_ptr<Updater> updater;

  // An empty manifestURL keeps the URL already configured. As in other helpers, a failing ASSERT
  // ends this function and not the test that called it.
  void configure(std::string host, int64_t port, std::string manifestURL = "") {
    Config c = updater->Config();
    c.ServerHostOverride = std::move(host);
    c.ServerPortOverride = port;
    if (!manifestURL.empty()) c.ManifestURL = std::move(manifestURL);
    ASSERT_TRUE(updater->SetConfig(c));
  }
};

std::string probeJson(const ServerProbeResult& r) {
  JsonWriter w(false);
  WriteServerProbeResultJson(w, r);
  return w.str();
}

// Without a host nothing is measured: latency is -1, the port stays 0, and the empty detail is
// left out of the JSON instead of being written as "".
TEST(ProbeServer, UnconfiguredWithoutHostAndNoDetailInJson) {
  ProbeFixture f;
  // The two readings bracket the probe, so CheckedAt can be checked without knowing its exact
  // value.
  auto before = std::chrono::system_clock::now();
  ServerProbeResult r = f.updater->ProbeServer(Context::Background());
  auto after = std::chrono::system_clock::now();
  EXPECT_EQ(r.Status, "unconfigured");
  EXPECT_EQ(r.Detail, "");
  EXPECT_EQ(r.LatencyMS, -1);
  EXPECT_EQ(r.Host, "");
  EXPECT_EQ(r.Port, 0);
  EXPECT_GE(r.CheckedAt, before);
  EXPECT_LE(r.CheckedAt, after);
  EXPECT_EQ(probeJson(r),
            "{\"host\":\"\",\"port\":0,\"status\":\"unconfigured\",\"latency_ms\":-1,"
            "\"checked_at\":\"" +
                FormatRFC3339Nano(r.CheckedAt) + "\"}");
  // Even an unconfigured result is remembered. Comparing the JSON covers the written fields in one
  // step.
  auto stored = f.updater->LastProbe();
  ASSERT_TRUE(stored);
  EXPECT_EQ(probeJson(*stored), probeJson(r));
}

TEST(ProbeServer, JsonFieldsInOrderWithFractionalTime) {
  ServerProbeResult r;
  r.Host = "a<b";
  r.Port = 24567;
  r.Status = "online";
  r.LatencyMS = 12;
  // The quarter second is there to show how fractions are printed: 250 ms becomes ".25", with the
  // trailing zero dropped.
  r.CheckedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) +
                                                      std::chrono::milliseconds(250));
  r.Detail = "udp+http";
  EXPECT_EQ(probeJson(r),
            "{\"host\":\"a\\u003cb\",\"port\":24567,\"status\":\"online\",\"latency_ms\":12,"
            "\"checked_at\":\"2023-11-14T22:13:20.25Z\",\"detail\":\"udp+http\"}");
}

TEST(ProbeServer, TcpListenerIsOnline) {
  struct Case {
    const char* name;
    int family;
    const char* host;
  };
  const Case cases[] = {{"ipv4 literal", AF_INET, "127.0.0.1"},
                        {"ipv6 literal", AF_INET6, "::1"},
                        {"name", AF_INET, "localhost"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nobody calls accept: the kernel completes the handshake for a listening socket by itself,
    // which is enough for the probe to call the server online.
    LoopbackSocket listener(c.family, 16);
    if (!listener.ok) {
      ADD_FAILURE() << c.name << ": cannot listen on loopback";
      continue;
    }
    ProbeFixture f;
    f.configure(c.host, listener.port);
    ServerProbeResult r = f.updater->ProbeServer(Context::Background());
    EXPECT_EQ(r.Status, "online") << c.name;
    EXPECT_EQ(r.Detail, "tcp") << c.name;
    // A loopback connect usually takes well under a millisecond, yet a measured latency must not
    // be reported as 0.
    EXPECT_GE(r.LatencyMS, 1) << c.name;
    EXPECT_EQ(r.Host, c.host) << c.name;
    EXPECT_EQ(r.Port, listener.port) << c.name;
    auto stored = f.updater->LastProbe();
    EXPECT_TRUE(stored) << c.name;
    if (!stored) continue;
    EXPECT_EQ(stored->Status, "online") << c.name;
  }
}

TEST(ProbeServer, DatagramOnlyServerUsesManifestHostRoundTrip) {
  struct Case {
    const char* name;
    const char* gameHost;
    const char* manifestHost;
    int headStatus;
    const char* wantStatus;
    const char* wantDetail;
    bool wantHead;
  };
  const Case cases[] = {
      {"same host, other letter case, 404", "LocalHost", "localhost", 404, "online", "udp+http",
       true},
      {"same host, 200", "localhost", "LOCALHOST", 200, "online", "udp+http", true},
      {"same host, 503", "localhost", "localhost", 503, "udp_ready", "udp_route", true},
      {"manifest on another host", "127.0.0.1", "localhost", 200, "udp_ready", "udp_route", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test opens no datagram socket on this port, so udp_ready does not mean that anything
    // replied.
    LoopbackSocket game(AF_INET, -1);
    EXPECT_TRUE(game.ok) << c.name;
    if (!game.ok) continue;
    test::ReleaseServer release;
    test::Behavior b;
    b.StatusCode = c.headStatus;
    release.SetBehavior("/releases/manifest.json", b);
    ProbeFixture f;
    f.configure(c.gameHost, game.port,
                "http://" + std::string(c.manifestHost) + ":" + std::to_string(release.Port()) +
                    "/releases/manifest.json");

    ServerProbeResult r = f.updater->ProbeServer(Context::Background());
    EXPECT_EQ(r.Status, c.wantStatus) << c.name;
    EXPECT_EQ(r.Detail, c.wantDetail) << c.name;
    if (std::string(c.wantStatus) == "online") {
      EXPECT_GE(r.LatencyMS, 1) << c.name;
    } else {
      // With no completed round trip there is no measurement, and -1 marks that.
      EXPECT_EQ(r.LatencyMS, -1) << c.name;
    }
    auto heads = release.RequestsFor("/releases/manifest.json");
    if (c.wantHead) {
      // ASSERT and not EXPECT, because heads[0] would be out of range on an empty list.
      ASSERT_EQ(heads.size(), 1u) << c.name;
      EXPECT_EQ(heads[0].Method, "HEAD") << c.name;
    } else {
      EXPECT_TRUE(heads.empty()) << c.name;
    }
  }
}

// The updater fills in the default port when the manifest names a host with port 0. Whether
// something listens on 24567 depends on the machine, so the status is merely required to differ
// from "unconfigured".
TEST(ProbeServer, HostWithoutPortProbesDefaultPort) {
  test::UpdaterWithRelease f;
  test::ManifestParams published;
  published.PCKSHA256 = test::Sha256Hex("pack");
  published.ServerHost = "127.0.0.1";
  published.ServerPort = 0;
  ASSERT_NE(f.PublishAndFetch(published), nullptr);
  ServerProbeResult r = f.TheUpdater->ProbeServer(Context::Background());
  EXPECT_EQ(r.Host, "127.0.0.1");
  EXPECT_EQ(r.Port, 24567);
  EXPECT_NE(r.Status, "unconfigured");
}

// The fixture's resolver rejects the name itself, so the result does not depend on the machine's
// DNS.
TEST(ProbeServer, UnresolvableNameIsOffline) {
  ProbeFixture f;
  f.configure("nonexistent.invalid", 24567);
  ServerProbeResult r = f.updater->ProbeServer(Context::Background());
  EXPECT_EQ(r.Status, "offline");
  EXPECT_EQ(r.Detail, "dns_unresolved");
  EXPECT_EQ(r.LatencyMS, -1);
}

TEST(ProbeServer, NamesGoThroughTheGivenResolver) {
  LoopbackSocket v4(AF_INET, 16);
  LoopbackSocket v6(AF_INET6, 16);
  ASSERT_TRUE(v4.ok && v6.ok);
  struct Case {
    const char* name;
    std::string host;
    int port;
    // What the resolver answers; nullopt: an error.
    std::optional<std::vector<std::string>> answer;
    const char* wantStatus;
    const char* wantDetail;
    // Whether the resolver must have been called; the number of calls is left open.
    bool wantAsked;
  };
  const Case cases[] = {
      {"name to an IPv4 address", "game.test", v4.port, {{"127.0.0.1"}}, "online", "tcp", true},
      {"name to an IPv6 address", "game.test", v6.port, {{"::1"}}, "online", "tcp", true},
      {"unusable address first",
       "game.test",
       v4.port,
       {{"not-an-address", "127.0.0.1"}},
       "online",
       "tcp",
       true},
      {"resolver error", "game.test", v4.port, std::nullopt, "offline", "dns_unresolved", true},
      {"empty answer", "game.test", v4.port, {{}}, "offline", "dns_unresolved", true},
      // Answers must be numeric: a name in the answer is not resolved further.
      {"answer that is a name",
       "game.test",
       v4.port,
       {{"localhost"}},
       "offline",
       "dns_unresolved",
       true},
      {"address literal is not looked up", "127.0.0.1", v4.port, std::nullopt, "online", "tcp",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies of the callback share this one counter through the pointer, and the atomic allows the
    // lookup to run on another thread.
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto answer = c.answer;
    ProbeFixture f(
        {.ProbeResolver = [asked,
                           answer](const std::string& host) -> Result<std::vector<std::string>> {
          ++*asked;
          // Names other than game.test get an error as well, so a probe that passed an answer such
          // as "localhost" back to the resolver would gain nothing by it.
          if (host != "game.test" || !answer) return Fail("no such host: " + host);
          return *answer;
        }});
    f.configure(c.host, c.port);
    ServerProbeResult r = f.updater->ProbeServer(Context::Background());
    EXPECT_EQ(r.Status, c.wantStatus);
    EXPECT_EQ(r.Detail, c.wantDetail);
    EXPECT_EQ(asked->load() > 0, c.wantAsked);
  }
}

// The budget also covers name lookup. At least 190 ms shows that the probe did wait for its 200
// ms, and less than 1500 ms shows that it did not sit out the resolver's 3 s.
TEST(ProbeServer, ASlowResolverIsCutAtTheBudget) {
  ProbeFixture f({.Probe = {.Budget = 200ms},
                  .ProbeResolver = [](const std::string&) -> Result<std::vector<std::string>> {
                    // This sleep outlasts the probe, so the callback captures nothing that could
                    // be destroyed while it is still running.
                    std::this_thread::sleep_for(3s);
                    return std::vector<std::string>{"127.0.0.1"};
                  }});
  f.configure("slow.test", 24567);
  auto start = Clock::now();
  ServerProbeResult r = f.updater->ProbeServer(Context::Background());
  auto took = Clock::now() - start;
  EXPECT_EQ(r.Status, "offline");
  EXPECT_EQ(r.Detail, "dns_unresolved");
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 1500ms);
}

// A listener whose accept queue is full drops further SYNs, so a connect to it
// hangs instead of failing: the probe has to give up on its own.
struct HangingListener {
  // On Linux a backlog of 0 leaves room for one completed connection.
  LoopbackSocket listener{AF_INET, 0};
  // Keeps the filling connections open for as long as the listener is in use.
  std::vector<UniqueFd> queued;

  HangingListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(listener.port));
    // Three attempts are more than the queue's single place, so later connects, including the
    // probe's, are left waiting.
    for (int i = 0; i < 3; ++i) {
      // Non-blocking, since a connect that finds the queue full would otherwise hang in this
      // constructor. For the same reason its result is ignored: "in progress" is the expected
      // answer.
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      queued.push_back(std::move(fd));
    }
  }
};

// Uses the default timings. Taking at least 600 ms shows that the connect hung and was cut off
// instead of being refused at once; udp_ready shows that the datagram step still ran afterwards.
TEST(ProbeServer, HangingTcpConnectIsCutAtItsLimit) {
  HangingListener hang;
  ASSERT_TRUE(hang.listener.ok);
  ProbeFixture f;
  f.configure("127.0.0.1", hang.listener.port);
  auto start = Clock::now();
  ServerProbeResult r = f.updater->ProbeServer(Context::Background());
  auto took = Clock::now() - start;
  EXPECT_EQ(r.Status, "udp_ready");
  EXPECT_EQ(r.Detail, "udp_route");
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 2200ms);
}

TEST(ProbeServer, GivenTimingsBoundTheAttemptAndTheWholeProbe) {
  HangingListener hang;
  ASSERT_TRUE(hang.listener.ok);
  struct Case {
    const char* name;
    ProbeTimings timings;
    const char* wantStatus;
    const char* wantDetail;
    // The lower bound sits 10 ms under the limit that should end the probe. In the second case the
    // upper bound of 600 ms is below the 650 ms attempt, so passing proves that the 150 ms budget
    // cut it short.
    std::chrono::milliseconds atLeast, below;
  };
  const Case cases[] = {
      // The attempt's own limit ends it; the datagram step still runs.
      {"short tcp attempt",
       {.Budget = 2200ms, .TCPAttempt = 150ms, .DatagramStep = 600ms},
       "udp_ready",
       "udp_route",
       140ms,
       600ms},
      // The budget ends the probe inside the attempt; nothing runs after it.
      {"budget shorter than the attempt",
       {.Budget = 150ms, .TCPAttempt = 650ms, .DatagramStep = 600ms},
       "offline",
       "udp_unreachable",
       140ms,
       600ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeFixture f({.Probe = c.timings});
    f.configure("127.0.0.1", hang.listener.port);
    auto start = Clock::now();
    ServerProbeResult r = f.updater->ProbeServer(Context::Background());
    auto took = Clock::now() - start;
    EXPECT_EQ(r.Status, c.wantStatus);
    EXPECT_EQ(r.Detail, c.wantDetail);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
  }
}

// The detail names the step that got no result. A literal address skips the lookup and fails later
// as udp_unreachable, while a cancelled lookup gives dns_unresolved even though the fixture's
// resolver knows "localhost".
TEST(ProbeServer, CallerContextEndsTheProbePromptly) {
  HangingListener hang;
  ASSERT_TRUE(hang.listener.ok);
  struct Case {
    const char* name;
    std::string host;
    bool cancelled;
    const char* wantDetail;
  };
  const Case cases[] = {
      {"cancelled, literal host", "127.0.0.1", true, "udp_unreachable"},
      {"cancelled, name", "localhost", true, "dns_unresolved"},
      {"short deadline during the tcp attempt", "127.0.0.1", false, "udp_unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeFixture f;
    f.configure(c.host, hang.listener.port);
    // The timeout matters for the last case; the cancelled ones end before the probe starts.
    Context ctx = Context::Background().WithTimeout(150ms);
    if (c.cancelled) ctx.Cancel();
    auto start = Clock::now();
    ServerProbeResult r = f.updater->ProbeServer(ctx);
    auto took = Clock::now() - start;
    EXPECT_EQ(r.Status, "offline") << c.name;
    EXPECT_EQ(r.Detail, c.wantDetail) << c.name;
    // Below the 600 ms that a hanging attempt takes at default timings, so the caller's context
    // must have ended the probe.
    EXPECT_LT(took, 400ms) << c.name;
  }
}

// The probe alone, without an Updater: it measures the address it is given
// and records nothing anywhere.
TEST(ProbeGameServer, MeasuresTheAddressItIsGiven) {
  LoopbackSocket listening(AF_INET, 16);
  LoopbackSocket datagramOnly(AF_INET, -1);
  ASSERT_TRUE(listening.ok && datagramOnly.ok);
  struct Case {
    const char* name;
    // The address is taken as given: port 0 means unconfigured here, whereas the updater replaces
    // it with 24567 before probing.
    ServerAddress server;
    const char* wantStatus;
    const char* wantDetail;
  } cases[] = {
      {"no host", {"", 0}, "unconfigured", ""},
      {"host without port", {"127.0.0.1", 0}, "unconfigured", ""},
      {"listener", {"127.0.0.1", listening.port}, "online", "tcp"},
      {"name of a listener", {"localhost", listening.port}, "online", "tcp"},
      // Without a client there is no round trip to add.
      {"datagrams only", {"127.0.0.1", datagramOnly.port}, "udp_ready", "udp_route"},
      {"unknown name", {"nonexistent.invalid", 24567}, "offline", "dns_unresolved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProbeResult r = ProbeGameServer(
        Context::Background(), ProbeRequest{.Server = c.server, .Resolver = loopbackNames});
    EXPECT_EQ(r.Status, c.wantStatus);
    EXPECT_EQ(r.Detail, c.wantDetail);
    EXPECT_EQ(r.Host, c.server.Host);
    EXPECT_EQ(r.Port, c.server.Port);
    // Comparing the two conditions checks both directions: online needs a latency of at least 1,
    // and another status must not carry one.
    EXPECT_EQ(r.LatencyMS >= 1, std::string(c.wantStatus) == "online") << r.LatencyMS;
  }
}

}  // namespace
}  // namespace dh
