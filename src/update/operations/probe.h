#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "update/operations/game_server.h"

namespace dh {

class Context;
class HttpClient;
class JsonWriter;

// Result of a game server reachability probe (Updater::ProbeServer).
struct ServerProbeResult {
  std::string Host;                                 // "host"
  int64_t Port = 0;                                 // "port"
  std::string Status;                               // "status"
  int64_t LatencyMS = -1;                           // "latency_ms"
  std::chrono::system_clock::time_point CheckedAt;  // "checked_at"
  std::string Detail;                               // "detail", omitted when empty
};

// Writes the JSON object of a probe result (keys as commented above).
void WriteServerProbeResultJson(JsonWriter& w, const ServerProbeResult& p);

// Time limits of one probe. The defaults are the launcher's; tests may pass
// shorter ones.
struct ProbeTimings {
  // The whole probe, name resolution included (also bounded by the caller's
  // context).
  std::chrono::milliseconds Budget{2200};
  // One TCP connection attempt.
  std::chrono::milliseconds TCPAttempt{650};
  // Resolving and connecting the datagram socket.
  std::chrono::milliseconds DatagramStep{600};
};

// Resolves a host name to the numeric addresses ("192.0.2.1", "::1") the
// probe connects to; an error or an empty list means the name does not
// resolve. The probe calls it on a thread of its own and stops waiting at its
// time limits, so it may block, and it may still run after the probe ended:
// it must own everything it uses. An empty function stands for the system
// resolver. Address literals never reach it.
using HostResolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// What one probe measures and how.
struct ProbeRequest {
  // The game server (EffectiveServer); "unconfigured" without a host or port.
  ServerAddress Server{};
  ProbeTimings Timings{};
  HostResolver Resolver{};
  // When the manifest URL names the server's host, a HEAD to it through
  // Client gives the latency of a server that only takes datagrams. Client
  // may be null (no round trip then).
  std::string ManifestURL{};
  HttpClient* Client = nullptr;
};

// Probes the game server: TCP first ("online"/"tcp"), else a datagram route
// ("offline"/"udp_unreachable" without one) plus the round trip to the
// release server when it shares the host ("online"/"udp+http", else
// "udp_ready"/"udp_route"); a name that does not resolve is
// "offline"/"dns_unresolved". Within req.Timings and ctx; records nothing.
ServerProbeResult ProbeGameServer(const Context& ctx, const ProbeRequest& req);

}  // namespace dh
