#pragma once

#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/text.h"
#include "update/transfer/download.h"

namespace dh {

class HttpClient;

// What one download was asked to do, fixed for its whole course: the caller's
// context, client, request, sink and timings, with the clock and expected
// digest taken from them once. Every part of a transfer reads it; none
// changes it.
struct DownloadJob {
  DownloadJob(const Context& ctx, HttpClient& client, const DownloadRequest& req,
              const ProgressSink& sink, const DownloadTimings& timings)
      : Ctx(ctx),
        Client(client),
        Req(req),
        Sink(sink),
        Timings(timings),
        Time(timings.TimeSource != nullptr ? *timings.TimeSource : SteadyClock()),
        ExpectedSHA(ToLowerASCII(req.ExpectedSHA256)) {}

  const Context& Ctx;
  HttpClient& Client;
  const DownloadRequest& Req;
  const ProgressSink& Sink;
  const DownloadTimings& Timings;
  const Clock& Time;
  const std::string ExpectedSHA;  // lower-case hex
};

}  // namespace dh
