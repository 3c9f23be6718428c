// Times hashFile against openssl dgst -SHA256 and sha256sum on one large file
// with a warm cache, and reports hashFile's peak resident memory for a small
// and the large file (each measured in a fresh process).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "bench_util.h"
#include "update/digest/sha256.h"

namespace {

using Clock = std::chrono::steady_clock;

// Writes mib blocks of 1 MiB each. A short write or a failed close returns false, so a truncated
// file is never measured.
bool makeFile(const std::string& path, long mib) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  // The fixed seed gives the same contents on every run, so timings of separate runs compare like
  // with like.
  std::mt19937_64 rng(7);
  std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
  for (long i = 0; i < mib; ++i) {
    for (auto& w : block) w = rng();
    if (std::fwrite(block.data(), 1, 1 << 20, f) != (1 << 20)) return false;
  }
  // fclose writes out what stdio still buffers, so an error such as a full disk may show up only
  // here.
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode: hash one file and print the peak resident set in KiB.
  if (argc == 3 && std::strcmp(argv[1], "--rss") == 0) {
    auto d = dh::hashFile(argv[2]);
    if (!d) return 1;
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    std::printf("%ld\n", ru.ru_maxrss);
    return 0;
  }
  const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  const char* tmpEnv = std::getenv("TMPDIR");
  const std::string dir = tmpEnv && *tmpEnv ? tmpEnv : "/tmp";
  // The process id keeps the files of benchmarks running side by side apart.
  const std::string big = dir + "/dh-hash-bench-" + std::to_string(getpid()) + ".bin";
  const std::string small = big + ".small";
  if (!makeFile(big, mib) || !makeFile(small, 16)) {
    std::fprintf(stderr, "cannot write %s\n", big.c_str());
    return 1;
  }
  auto warm = dh::hashFile(big);  // fills the page cache
  if (!warm) return 1;

  std::vector<double> ours, ossl, coreutils;
  std::string osslOut, sumOut;
  for (int r = 0; r < reps; ++r) {
    // hashFile runs inside this process, while the two spans after it also include starting a
    // program and reading its output through a pipe.
    auto t0 = Clock::now();
    auto d = dh::hashFile(big);
    auto t1 = Clock::now();
    osslOut.clear();
    sumOut.clear();
    int a = bench::RunCommand({"/usr/bin/openssl", "dgst", "-sha256", "-r", big}, &osslOut);
    auto t2 = Clock::now();
    int b = bench::RunCommand({"/usr/bin/sha256sum", big}, &sumOut);
    auto t3 = Clock::now();
    // Both tools print the hex digest first (openssl because of -r), so the first 64 characters
    // are compared with ours. A wrong digest ends the benchmark rather than being timed.
    if (!d || a != 0 || b != 0 || osslOut.compare(0, 64, d->SHA256) != 0 ||
        sumOut.compare(0, 64, d->SHA256) != 0) {
      std::fprintf(stderr, "digests disagree or a tool failed\n");
      return 1;
    }
    ours.push_back(std::chrono::duration<double>(t1 - t0).count());
    ossl.push_back(std::chrono::duration<double>(t2 - t1).count());
    coreutils.push_back(std::chrono::duration<double>(t3 - t2).count());
  }
  const double size = static_cast<double>(mib);
  // Median picks the element at size / 2 of the sorted times: the third smallest of 5 runs, and
  // the upper of the two middle ones for an even count.
  const double mo = bench::Median(ours), mt = bench::Median(ossl), ms = bench::Median(coreutils);
  std::printf("%ld MiB, warm cache, median of %d runs\n", mib, reps);
  std::printf("hashFile             %7.3f s  %7.0f MiB/s\n", mo, size / mo);
  std::printf("openssl dgst -sha256 %7.3f s  %7.0f MiB/s\n", mt, size / mt);
  std::printf("sha256sum            %7.3f s  %7.0f MiB/s\n", ms, size / ms);
  // The other tool's time is divided by ours, so above 1 means hashFile is faster: 2.0 s against
  // 1.0 s prints 2.00x.
  std::printf("hashFile speed: %.2fx openssl, %.2fx sha256sum\n", mt / mo, ms / mo);

  std::string rssBig, rssSmall;
  // The peak resident set of a process never goes down, so hashing both files in one process would
  // hide the smaller figure. Each child runs this same program in its --rss mode.
  bench::RunCommand({argv[0], "--rss", small}, &rssSmall);
  bench::RunCommand({argv[0], "--rss", big}, &rssBig);
  std::printf("hashFile peak RSS: %s KiB for 16 MiB, %s KiB for %ld MiB\n",
              dh::TrimSpace(rssSmall).c_str(), dh::TrimSpace(rssBig).c_str(), mib);
  unlink(big.c_str());
  unlink(small.c_str());
  return 0;
}
