// Times one download through downloadAndVerifyWithStages and prints
// the elapsed time, the number of progress reports and the peak RSS.
//
// usage: download_bench URL DEST SHA256 SIZE
#include "update/transfer/download.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "net/http_client.h"

// Exits with 2 on a wrong argument count, 1 when the download fails and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URL DEST SHA256 SIZE\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1], dest = argv[2], digest = argv[3];
  // A SIZE that does not start with a number reads as 0. The value is passed both as the expected
  // size and as the overall total.
  const int64_t size = std::strtoll(argv[4], nullptr, 10);
  auto client = dh::NewHttpClient();

  // The progress callback counts through a reference, so this has to outlive the call below.
  long reports = 0;
  auto start = std::chrono::steady_clock::now();
  dh::DownloadOutcome r =
      dh::downloadAndVerifyWithStages(dh::Context::Background(), *client,
                                      dh::DownloadRequest{.URL = url,
                                                          .DestPath = dest,
                                                          .ExpectedSHA256 = digest,
                                                          .ExpectedSize = size,
                                                          .Component = "pck",
                                                          .OverallTotal = size},
                                      [&reports](dh::Progress) { ++reports; });
  // The clock is read before any reporting, and the client was made before the start, so neither
  // is part of the time.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The peak covers the whole process up to here, including start-up and the client.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  if (r.error) {
    std::fprintf(stderr, "download failed: %s\n", r.error->Message().c_str());
    return 1;
  }
  std::printf("ours_seconds=%.3f bytes=%lld reports=%ld peak_rss_kib=%ld\n", secs,
              static_cast<long long>(r.value), reports, ru.ru_maxrss);
  return 0;
}
