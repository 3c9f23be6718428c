/*
 * Feeds arbitrary bytes to the parsers, the option reader and the zip extractor, and describes any
 * result that contradicts itself. Input that a parser refuses counts as handled. Accepted binary
 * data must encode back to the input, while accepted JSON is written, parsed and written again,
 * and the two writings are compared. The extractor check keeps state: all its calls share one
 * scratch directory, so they must not run at the same time.
 */
#include "checks.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app/options.h"
#include "base/json_write.h"
#include "update/install/zip_extract.h"
#include "update/installation/config.h"
#include "update/installation/install_state.h"
#include "update/patch/block_index.h"
#include "update/release/manifest.h"
#include "update/release/release_trust.h"

namespace dh::fuzz {
namespace {

namespace fs = std::filesystem;

// Both parses of a manifest get this same URL, so a difference between them can only come from the
// document.
constexpr std::string_view kManifestURL = "https://updates.example/releases/manifest.json";
// Limits the file system work for one input; whatever follows the fourth archive is ignored.
constexpr int kMaxArchivesPerInput = 4;

// This text is also the measure of equality: two manifests count as the same when they are written
// the same.
std::string manifestJson(const Manifest& m) {
  JsonWriter w(true);
  WriteManifestJson(w, m);
  return w.str();
}

// A scratch directory of this process: "root" is extracted into, "outside"
// holds one file that must never change.
struct Scratch {
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/dh-fuzz-XXXXXX";
    // mkdtemp fills in the name inside templ, so dir can be set only afterwards. Without a scratch
    // directory nothing can be checked, hence the abort.
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    dir = templ;
    fs::create_directory(dir + "/outside");
    // CheckZipExtract later compares the size of 4 bytes and the mode 0600, so these must change
    // together with it.
    int fd = ::open((dir + "/outside/keep").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, "keep", 4) != 4) std::abort();
    ::close(fd);
  }
  ~Scratch() {
    // The error code form keeps remove_all from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string dir;
};

// Compares whole path components without touching the disk, so links must be resolved beforehand.
// Under /r/root, /r/root/a gives "a" and passes, while /r/root2 gives "../root2" and fails. The
// root itself gives "." and passes too.
bool isBelow(const fs::path& path, const fs::path& root) {
  auto rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

std::string CheckManifest(std::string_view input) {
  auto first = ParseManifest(input, kManifestURL);
  if (!first) return "";
  // The first writing is the reference, not the input, because JSON may differ in spacing and
  // still mean the same.
  const std::string written = manifestJson(**first);
  auto second = ParseManifest(written, kManifestURL);
  if (!second) return "written manifest does not parse: " + second.error().Message();
  const std::string again = manifestJson(**second);
  if (again != written) return "written manifest parses differently:\n" + written + "\n" + again;
  return "";
}

std::string CheckBlockIndex(std::string_view input) {
  auto index = ParseBlockIndex(input);
  if (!index) return "";
  const int64_t blocks = index->BlockCount();
  // Rounds up, so a shorter last block counts: 10 bytes in blocks of 4 make (10 + 3) / 4 = 3
  // blocks, and 0 bytes make none.
  if (blocks != (index->PackSize + index->BlockSize - 1) / index->BlockSize) {
    return "block count does not match the sizes";
  }
  if (static_cast<int64_t>(index->Strong.size()) != blocks) return "strong hashes missing";
  // The last block may be short but not empty; in the example of 10 bytes it has 2. An empty pack
  // has no last block, so it is left out.
  if (blocks > 0 &&
      (index->BlockLength(blocks - 1) <= 0 || index->BlockLength(blocks - 1) > index->BlockSize)) {
    return "last block out of range";
  }
  // Comparing with the input itself also means that no two different inputs may be read as the
  // same index.
  if (EncodeBlockIndex(*index) != input) return "index encodes to other bytes";
  return "";
}

namespace {

// Each statement reader on the bytes: what it accepts encodes back to them.
std::string checkStatementBytes(std::string_view bytes) {
  // All three readers see the same bytes, and a refusal by one just moves on to the next.
  if (auto c = ParseCertificate(bytes); c && EncodeCertificate(*c) != bytes) {
    return "certificate encodes to other bytes";
  }
  if (auto l = ParseRevocationList(bytes); l) {
    if (EncodeRevocationList(*l) != bytes) return "revocation list encodes to other bytes";
    // Equal neighbours pass this test; only a descending pair fails.
    if (!std::is_sorted(l->Serials.begin(), l->Serials.end())) return "serials out of order";
  }
  if (auto r = ParseRootRotation(bytes); r && EncodeRootRotation(*r) != bytes) {
    return "root rotation encodes to other bytes";
  }
  return "";
}

}  // namespace

std::string CheckReleaseTrust(std::string_view input) {
  if (auto problem = checkStatementBytes(input); !problem.empty()) return problem;
  // The input is tried as raw bytes first and then as published text, so either form reaches the
  // statement readers.
  if (auto text = DecodeStatementText(input); text) {
    if (auto problem = checkStatementBytes(*text); !problem.empty()) return problem;
  }
  auto file = ParseSignatureFile(input);
  if (!file) return "";
  auto again = ParseSignatureFile(EncodeSignatureFile(file->Signature, file->Certificate));
  if (!again) return "written signature file does not read: " + again.error().Message();
  // The presence of the certificates is compared first, which is what makes reading again's
  // certificate valid below. The certificates themselves are compared by their encodings.
  if (again->Signature != file->Signature ||
      again->Certificate.has_value() != file->Certificate.has_value() ||
      (file->Certificate &&
       EncodeCertificate(*again->Certificate) != EncodeCertificate(*file->Certificate))) {
    return "written signature file reads differently";
  }
  // The check itself never trusts what it cannot verify.
  const std::string root(32, '\x01');
  // Reached only by input that reads as a signature file.
  if (VerifyManifestSignature(root, nullptr, input, input, 0)) {
    return "a signature file verifies under a made-up root";
  }
  return "";
}

std::string CheckConfig(std::string_view input) {
  auto first = ParseConfigJson(input);
  if (!first) return "";
  const std::string written = EncodeConfigFile(*first);
  auto second = ParseConfigJson(written);
  if (!second) return "written settings do not parse: " + second.error().Message();
  if (EncodeConfigFile(*second) != written) return "written settings read differently";
  return "";
}

std::string CheckInstallState(std::string_view input) {
  auto first = ParseInstallStateJson(input);
  if (!first) return "";
  const std::string written = EncodeInstallStateFile(*first);
  auto second = ParseInstallStateJson(written);
  if (!second) return "written install state does not parse: " + second.error().Message();
  if (EncodeInstallStateFile(*second) != written) return "written install state reads differently";
  return "";
}

std::string CheckOptions(std::string_view input) {
  std::vector<std::string> args;
  size_t start = 0;
  // The <= keeps a trailing empty argument: "a", NUL gives "a" and "", and empty input gives one
  // empty argument. After the last piece, start is size + 1 and the loop ends.
  while (start <= input.size()) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  ParsedOptions parsed = ParseOptions(args);
  // An error and its message must come together: this catches the missing message, the next test a
  // message without an error.
  if (parsed.Kind == ParsedOptions::Outcome::kError && parsed.Error.empty()) {
    return "an option error without a message";
  }
  if (parsed.Kind != ParsedOptions::Outcome::kError && !parsed.Error.empty()) {
    return "a message without an option error: " + parsed.Error;
  }
  return "";
}

std::string CheckZipExtract(std::string_view input) {
  // Made on the first call and kept until the process exits, which saves setting it up for every
  // input.
  static Scratch scratch;
  const std::string archive = scratch.dir + "/a.zip";
  const std::string root = scratch.dir + "/root";
  std::string problem;
  std::error_code ec;
  size_t start = 0;
  // The root is not cleared between archives, so a later one meets the files and links of the
  // earlier ones. Without a further separator, end is the input's size and start moves past it,
  // ending the loop.
  for (int n = 0; n < kMaxArchivesPerInput && start <= input.size(); ++n) {
    size_t end = input.find(kNextArchive, start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view part = input.substr(start, end - start);
    start = end + kNextArchive.size();
    {
      // O_TRUNC matters because the file is reused: a shorter archive must not keep the tail of a
      // longer one.
      int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return "cannot write the archive";
      if (::write(fd, part.data(), part.size()) != static_cast<ssize_t>(part.size())) {
        ::close(fd);
        return "cannot write the archive";
      }
      ::close(fd);
    }
    (void)extractZipSafe(archive, root);

    const std::string which = "archive " + std::to_string(n) + ": ";
    // Nothing beside the root and the archive, the outside file unchanged.
    for (const auto& e : fs::directory_iterator(scratch.dir, ec)) {
      const std::string name = e.path().filename().string();
      if (name != "a.zip" && name != "root" && name != "outside") {
        problem += which + "landed outside: " + name + "\n";
      }
    }
    std::vector<std::string> outside;
    for (const auto& e : fs::directory_iterator(scratch.dir + "/outside", ec)) {
      outside.push_back(e.path().filename().string());
    }
    struct stat st;
    // lstat does not follow links, so a link put in place of the file is noticed as well.
    if (outside != std::vector<std::string>{"keep"} ||
        ::lstat((scratch.dir + "/outside/keep").c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != 4 || (st.st_mode & 0777) != 0600) {
      problem += which + "the outside directory changed\n";
    }
    // Every link resolves inside the root, also once the missing parts of
    // its target were made: whatever the earlier archives left.
    if (fs::exists(root, ec)) {
      // The temporary directory may itself be reached through a link, so the root is resolved the
      // same way as the targets it is compared with.
      const fs::path realRoot = fs::canonical(root, ec);
      // The iterator does not descend through directory links by default, so the walk stays inside
      // the root.
      for (auto it = fs::recursive_directory_iterator(root, ec);
           it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        // A separate error code keeps a link that fails to resolve from disturbing ec, which
        // belongs to the walk. Such a link is passed over.
        std::error_code rec;
        fs::path target = fs::weakly_canonical(it->path(), rec);
        if (!rec && target != realRoot && !isBelow(target, realRoot)) {
          problem +=
              which + "link " + it->path().string() + " resolves to " + target.string() + "\n";
        }
      }
    }
    // Leaves the loop instead of returning, so that the root is still removed below.
    if (!problem.empty()) break;
  }
  // Lets the next input start without a root, so that its result does not depend on what this one
  // extracted.
  fs::remove_all(root, ec);
  return problem;
}

}  // namespace dh::fuzz
