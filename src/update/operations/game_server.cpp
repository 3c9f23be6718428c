#include "update/operations/game_server.h"

// The game server's address: the settings' overrides, else the manifest's.
#include "update/release/manifest.h"

namespace dh {

ServerAddress EffectiveServer(const Config& c, const Manifest* m) {
  ServerAddress a;
  a.Host = c.ServerHostOverride;
  if (a.Host.empty() && m) a.Host = m->Server.Host;
  if (c.ServerPortOverride != 0) {
    a.Port = c.ServerPortOverride;
  } else if (m && m->Server.Port > 0) {
    a.Port = m->Server.Port;
  } else {
    a.Port = a.Host.empty() ? 0 : 24567;
  }
  return a;
}

}  // namespace dh
