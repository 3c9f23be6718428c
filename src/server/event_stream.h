#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace dh {

// One event waiting to be written to a stream. The JSON text is shared,
// read-only, by every subscriber of the same broadcast.
struct SseMessage {
  std::string Event;
  std::shared_ptr<const std::string> Data;
};

// "event: <name>\ndata: <json>\n\n". The JSON text must be one line.
std::string FormatSseEvent(std::string_view event, std::string_view data);
// The comment that keeps an idle stream open: ": keepalive\n\n".
inline constexpr std::string_view kSseKeepAlive = ": keepalive\n\n";

// The queue of one event-stream subscriber: a broadcaster offers messages
// without ever waiting; the stream's own thread takes them in order.
class SseSubscriber {
 public:
  explicit SseSubscriber(size_t capacity) : capacity_(capacity) {}

  // Appends the message unless `capacity` messages already wait; then it is
  // dropped for this subscriber alone and false is returned. Never blocks
  // beyond the queue's own short lock.
  bool Offer(SseMessage m);

  // The next message; waits until one arrives, Wake is called or the time
  // passes (then nothing).
  std::optional<SseMessage> Next(std::chrono::steady_clock::time_point until);

  // Makes a waiting or later Next return at once (once per call).
  void Wake();

 private:
  const size_t capacity_;
  Mutex mu_;
  CondVar cv_;
  std::deque<SseMessage> queue_ DH_GUARDED_BY(mu_);
  bool woken_ DH_GUARDED_BY(mu_) = false;
};

}  // namespace dh
