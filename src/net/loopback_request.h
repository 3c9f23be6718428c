#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace dh {

// One HTTP/1.1 request to a server of this machine on 127.0.0.1, sent
// directly: no proxy (the proxy variables that the HttpClient honours are not
// read) and no name lookup, so a secret it carries goes to that port alone.
struct LoopbackRequest {
  uint16_t Port = 0;
  std::string Method = "GET";
  std::string Target = "/";
  // Sent after "Host: 127.0.0.1:<port>", in order.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // sent with its Content-Length when not empty
  // For the whole exchange: connecting, sending, and the complete reply.
  std::chrono::milliseconds Timeout{5000};
};

struct LoopbackReply {
  int Status = 0;
  std::string Body;
};

// Sends the request on a connection of its own (closed afterwards) and reads
// the whole reply, at most 1 MiB of body. Fails with "127.0.0.1:<port>:
// <cause>" when nothing listens there, the time runs out, or the reply is
// not HTTP.
Result<LoopbackReply> SendLoopbackRequest(const LoopbackRequest& req);

}  // namespace dh
