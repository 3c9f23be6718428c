#include "update/operations/probe.h"

// Reachability of the game server: TCP first, then a datagram route plus the
// round trip of a HEAD to the release server when it shares the host.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/json_record.h"
#include "base/mutex.h"
#include "base/text.h"
#include "net/http_client.h"
#include "platform/files.h"

namespace dh {

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Blocking waits re-check the context at least this often.
constexpr milliseconds kPollSlice{50};

bool isIPLiteral(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// "[host]:port" when the host contains a colon, else "host:port".
std::string dialAddress(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// The inverse of dialAddress; false when the form is not recognised.
bool splitDialAddress(const std::string& addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return false;
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return false;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  return !host.empty() && !port.empty();
}

Steady::time_point earliest(const Context& ctx, Steady::time_point t) {
  auto d = ctx.Deadline();
  return d && *d < t ? *d : t;
}

int64_t elapsedMillisAtLeastOne(Steady::time_point start) {
  auto ms = std::chrono::duration_cast<milliseconds>(Steady::now() - start).count();
  return std::max<int64_t>(ms, 1);
}

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
};

// Shared between a resolver thread and its waiter; whoever finishes last frees it.
struct ResolveState {
  Mutex mu;
  CondVar cv;
  bool done DH_GUARDED_BY(mu) = false;
  int rc DH_GUARDED_BY(mu) = EAI_FAIL;
  std::vector<Endpoint> endpoints DH_GUARDED_BY(mu);
};

void runGetaddrinfo(const std::string& host, const std::string& service, int socktype, int flags,
                    int& rc, std::vector<Endpoint>& endpoints) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  rc = getaddrinfo(host.c_str(), service.empty() ? nullptr : service.c_str(), &hints, &res);
  if (rc != 0) return;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
    e.len = ai->ai_addrlen;
    e.family = ai->ai_family;
    endpoints.push_back(e);
  }
  freeaddrinfo(res);
}

// The endpoints of a name: the given resolver's addresses, each converted
// with the service, or the system resolver's answer when none is given.
void resolveName(const HostResolver& resolver, const std::string& host, const std::string& service,
                 int socktype, int& rc, std::vector<Endpoint>& endpoints) {
  if (!resolver) {
    runGetaddrinfo(host, service, socktype, service.empty() ? 0 : AI_NUMERICSERV, rc, endpoints);
    return;
  }
  auto addresses = resolver(host);
  if (addresses) {
    for (const std::string& address : *addresses) {
      int one = 0;
      runGetaddrinfo(address, service, socktype, AI_NUMERICHOST | AI_NUMERICSERV, one, endpoints);
    }
  }
  rc = endpoints.empty() ? EAI_NONAME : 0;
}

// Resolves host (and service, when given) to addresses, giving up at `until`
// or when ctx is done. Literal addresses are converted directly; names go to
// the resolver (the system's when none is given) on a detached thread,
// because it has no time limit of its own: a late answer is simply dropped.
std::optional<std::vector<Endpoint>> resolve(const Context& ctx, const HostResolver& resolver,
                                             const std::string& host, const std::string& service,
                                             int socktype, Steady::time_point until) {
  if (ctx.Done() || Steady::now() >= until) return std::nullopt;
  if (isIPLiteral(host)) {
    int rc = 0;
    std::vector<Endpoint> endpoints;
    runGetaddrinfo(host, service, socktype, AI_NUMERICHOST | AI_NUMERICSERV, rc, endpoints);
    if (rc != 0 || endpoints.empty()) return std::nullopt;
    return endpoints;
  }

  auto state = std::make_shared<ResolveState>();
  try {
    std::thread([state, resolver, host, service, socktype] {
      int rc = 0;
      std::vector<Endpoint> endpoints;
      resolveName(resolver, host, service, socktype, rc, endpoints);
      MutexLock lock(state->mu);
      state->rc = rc;
      state->endpoints = std::move(endpoints);
      state->done = true;
      state->cv.NotifyAll();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }

  MutexLock lock(state->mu);
  while (!state->done) {
    auto now = Steady::now();
    if (ctx.Done() || now >= until) return std::nullopt;
    state->cv.WaitFor(lock, std::min<Steady::duration>(kPollSlice, until - now));
  }
  if (state->rc != 0 || state->endpoints.empty()) return std::nullopt;
  return std::move(state->endpoints);
}

UniqueFd openSocket(int family, int type) {
  UniqueFd fd(::socket(family, type, 0));
  if (!fd.valid()) return fd;
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  return fd;
}

// Waits for a non-blocking connect to finish; true when it succeeded.
bool finishConnect(const Context& ctx, int fd, Steady::time_point until) {
  for (;;) {
    auto now = Steady::now();
    if (ctx.Done() || now >= until) return false;
    auto slice = std::min<Steady::duration>(kPollSlice, until - now);
    int waitMs = static_cast<int>(std::chrono::ceil<milliseconds>(slice).count());
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, std::max(waitMs, 1));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    return err == 0;
  }
}

// A TCP connection to addr within limit (and the context); closed at once.
bool dialTCP(const Context& ctx, const HostResolver& resolver, const std::string& addr,
             milliseconds limit) {
  auto until = earliest(ctx, Steady::now() + limit);
  std::string host, port;
  if (!splitDialAddress(addr, host, port)) return false;
  auto endpoints = resolve(ctx, resolver, host, port, SOCK_STREAM, until);
  if (!endpoints) return false;
  for (const Endpoint& e : *endpoints) {
    if (ctx.Done() || Steady::now() >= until) return false;
    UniqueFd fd = openSocket(e.family, SOCK_STREAM);
    if (!fd.valid()) continue;
    int flags = ::fcntl(fd.get(), F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) continue;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&e.addr), e.len) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) continue;
    if (finishConnect(ctx, fd.get(), until)) return true;
  }
  return false;
}

// A datagram socket connected to addr: no packet is sent; it only shows that
// the address resolves and a route to it exists.
bool dialUDP(const Context& ctx, const HostResolver& resolver, const std::string& addr,
             milliseconds limit) {
  auto until = earliest(ctx, Steady::now() + limit);
  std::string host, port;
  if (!splitDialAddress(addr, host, port)) return false;
  auto endpoints = resolve(ctx, resolver, host, port, SOCK_DGRAM, until);
  if (!endpoints) return false;
  for (const Endpoint& e : *endpoints) {
    if (ctx.Done()) return false;
    UniqueFd fd = openSocket(e.family, SOCK_DGRAM);
    if (!fd.valid()) continue;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&e.addr), e.len) == 0) return true;
  }
  return false;
}

// Round-trip milliseconds of a HEAD to the manifest URL when its host is `host`.
std::optional<int64_t> probeManifestHostRTT(const Context& ctx, HttpClient* client,
                                            const std::string& url, const std::string& host) {
  if (url.empty() || !client) return std::nullopt;
  auto parsed = boost::urls::parse_uri(url);
  if (parsed.has_error()) return std::nullopt;
  std::string manifestHost = parsed->host_address();
  if (manifestHost.empty() || !EqualFold(manifestHost, host)) {
    return std::nullopt;
  }

  auto start = Steady::now();
  // Only the status matters; the body of a HEAD answer is empty anyway.
  auto head = client->Do(ctx, HttpRequest{"HEAD", url, {}},
                         [](const HttpResponseHead&) { return false; }, {});
  if (!head) return std::nullopt;
  if (head->Status < 200 || head->Status > 499) return std::nullopt;
  return elapsedMillisAtLeastOne(start);
}

// Cancels the probe's own context on every way out.
struct CancelOnExit {
  const Context& ctx;
  ~CancelOnExit() { ctx.Cancel(); }
};

}  // namespace

ServerProbeResult ProbeGameServer(const Context& ctx, const ProbeRequest& req) {
  const ServerAddress& server = req.Server;
  ServerProbeResult r;
  r.Host = server.Host;
  r.Port = server.Port;
  r.Status = "unconfigured";
  r.LatencyMS = -1;
  r.CheckedAt = std::chrono::system_clock::now();
  auto finish = [&](const char* status, const char* detail) {
    r.Status = status;
    r.Detail = detail;
    return r;
  };
  if (server.Host.empty() || server.Port <= 0) return r;

  Context probe = ctx.WithTimeout(req.Timings.Budget);
  CancelOnExit cancel{probe};
  auto probeDeadline = *probe.Deadline();

  if (!isIPLiteral(server.Host) &&
      !resolve(probe, req.Resolver, server.Host, "", SOCK_STREAM, probeDeadline)) {
    return finish("offline", "dns_unresolved");
  }

  std::string addr = dialAddress(server.Host, server.Port);
  auto start = Steady::now();
  if (dialTCP(probe, req.Resolver, addr, req.Timings.TCPAttempt)) {
    r.LatencyMS = elapsedMillisAtLeastOne(start);
    return finish("online", "tcp");
  }
  if (!dialUDP(probe, req.Resolver, addr, req.Timings.DatagramStep)) {
    return finish("offline", "udp_unreachable");
  }

  if (auto rtt = probeManifestHostRTT(probe, req.Client, req.ManifestURL, server.Host)) {
    r.LatencyMS = *rtt;
    return finish("online", "udp+http");
  }
  return finish("udp_ready", "udp_route");
}

namespace {

const JsonFields<ServerProbeResult, 6> kServerProbeResultFields = {{
    {"host", &ServerProbeResult::Host},
    {"port", &ServerProbeResult::Port},
    {"status", &ServerProbeResult::Status},
    {"latency_ms", &ServerProbeResult::LatencyMS},
    {"checked_at", JsonTimeMember(&ServerProbeResult::CheckedAt)},
    {"detail", &ServerProbeResult::Detail, true},
}};

}  // namespace

void WriteServerProbeResultJson(JsonWriter& w, const ServerProbeResult& p) {
  WriteJsonRecord(w, p, kServerProbeResultFields);
}

}  // namespace dh
