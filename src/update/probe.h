#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace dh {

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

}  // namespace dh
