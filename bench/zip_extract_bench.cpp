// Times extractZipSafe against the system's unzip on one archive of 2,000
// files in nested directories, into fresh directories, in the same run.
#include "update/install/zip_extract.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 2,000 files of mixed sizes and compressibility in 60 directories up to three deep.
void makeTree(const std::string& root) {
  // The fixed seed makes every run build the same sizes and contents.
  std::mt19937_64 rng(42);
  std::vector<std::string> dirs;
  // The first 10 directories are one level deep, the next 20 two and the last 30 three. For
  // example, 7 gives d7, 12 gives d2/s0 and 37 gives d7/s1/t37, so all 60 paths differ.
  for (int i = 0; i < 60; ++i) {
    std::string d = root + "/d" + std::to_string(i % 10);
    if (i >= 10) d += "/s" + std::to_string(i % 4);
    if (i >= 30) d += "/t" + std::to_string(i);
    fs::create_directories(d);
    dirs.push_back(d);
  }
  const std::string words = "harbor dusk engine launcher archive manifest pack ";
  std::string buf;
  for (int i = 0; i < 2000; ++i) {
    size_t size;
    // About 70 % of the files have 100 to 4099 bytes, 25 % have 16 KiB to just under 128 KiB, and
    // 5 % have 256 KiB to just under 1 MiB.
    int kind = static_cast<int>(rng() % 100);
    if (kind < 70) {
      size = 100 + rng() % 4000;
    } else if (kind < 95) {
      size = 16 * 1024 + rng() % (112 * 1024);
    } else {
      size = 256 * 1024 + rng() % (768 * 1024);
    }
    buf.resize(size);
    bool text = (i % 2) == 0;
    for (size_t k = 0; k < size; ++k) {
      // Even files repeat the phrase and compress well; odd ones are random bytes that hardly
      // compress. Adding i shifts where in the phrase a file begins.
      buf[k] = text ? words[(k + i) % words.size()] : static_cast<char>(rng());
    }
    std::string path = dirs[i % dirs.size()] + "/f" + std::to_string(i) + (text ? ".txt" : ".bin");
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(buf.data(), 1, buf.size(), f);
    std::fclose(f);
    // Every seventh file is made executable, so the archive holds more than one file mode.
    if (i % 7 == 0) ::chmod(path.c_str(), 0755);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::atoi(argv[1]) : 7;
  const char* tmpEnv = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpEnv && *tmpEnv ? tmpEnv : "/tmp") + "/dh-zipbench-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable copy that ends in a NUL.
  std::vector<char> t(tmpl.begin(), tmpl.end());
  t.push_back('\0');
  if (!mkdtemp(t.data())) return 1;
  const std::string work = t.data();
  const std::string src = work + "/src";
  const std::string archive = work + "/tree.zip";
  makeTree(src + "/tree");
  // Running zip inside src makes the stored names start with "tree" instead of the whole temporary
  // path.
  if (bench::RunCommand({"/usr/bin/zip", "-q", "-r", "-y", archive, "tree"}, nullptr, src) != 0) {
    std::fprintf(stderr, "zip failed\n");
    return 1;
  }
  std::printf("archive: %s, %.1f MiB, 2000 files\n", archive.c_str(),
              static_cast<double>(fs::file_size(archive)) / (1 << 20));

  std::vector<double> ours, theirs;
  // Each round extracts into directories of its own, so neither side meets files of an earlier
  // round. The time for unzip includes starting the program.
  for (int r = -1; r < reps; ++r) {  // r == -1 warms the caches
    const std::string a = work + "/ours-" + std::to_string(r);
    const std::string b = work + "/unzip-" + std::to_string(r);
    auto t0 = Clock::now();
    auto res = dh::extractZipSafe(archive, a);
    auto t1 = Clock::now();
    if (!res) {
      std::fprintf(stderr, "extractZipSafe: %s\n", res.error().Message().c_str());
      return 1;
    }
    int rc = bench::RunCommand({"/usr/bin/unzip", "-q", archive, "-d", b});
    auto t2 = Clock::now();
    if (rc != 0) {
      std::fprintf(stderr, "unzip failed\n");
      return 1;
    }
    if (r == -1) {
      // The trees are compared only in the warm-up round, whose times are dropped. diff exits with
      // 0 only when it finds no difference.
      if (bench::RunCommand({"/usr/bin/diff", "-r", a, b}) != 0) {
        std::fprintf(stderr, "extracted trees differ\n");
        return 1;
      }
    } else {
      ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      theirs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    // Removal happens after t2, so it is in neither time, and only one pair of trees takes up disk
    // space at once.
    fs::remove_all(a);
    fs::remove_all(b);
  }
  // Here our time is divided by unzip's, so below 1 means extractZipSafe is faster: 50 ms against
  // 100 ms prints 0.50x.
  double mo = bench::Median(ours), mt = bench::Median(theirs);
  std::printf(
      "extractZipSafe median %.1f ms, unzip -q median %.1f ms over %d runs: %.2fx unzip's time\n",
      mo, mt, reps, mo / mt);
  fs::remove_all(work);
  return 0;
}
