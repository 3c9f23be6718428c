#pragma once

#include <cstdint>
#include <string>

#include "update/installation/config.h"

namespace dh {

struct Manifest;

// The game server the client is started with and the probe measures.
struct ServerAddress {
  std::string Host;  // empty when neither the settings nor the manifest name one
  int64_t Port = 0;  // 0 when Host is empty
};

// The settings' host and port overrides, else the manifest's server (m may
// be null); port 24567 when a host is known but no port.
ServerAddress EffectiveServer(const Config& c, const Manifest* m);

}  // namespace dh
