/*
 * Runs the release tool as a child process and judges it by its exit code, its output and the
 * files it leaves in a temporary directory. The manifest and index tests parse the written files
 * back and compare digests and sizes with the bytes that went in. The serve tests start a server
 * through ServeProcess, learn its port from a file, send hand-written requests through
 * RawConnection and expect exit code 0 after SIGTERM. In the failure tables, 2 stands for a wrong
 * command line and 1 for a command that was understood but could not be carried out.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/build_info.h"
#include "support/test_util.h"
#include "update/patch/block_index.h"
#include "update/release/manifest.h"

namespace dh {
namespace {

using test::PatternedBytes;
using test::ReadFileOrEmpty;
using test::RunProcess;
using test::Sha256Hex;
using test::TempDir;
using test::WriteFileOrDie;

const std::string kTool = DH_RELEASE_EXE;

// Tells whether a path still names the same file: replacing it with a new file of equal bytes
// would change the number. When stat fails, the zeroed struct gives 0.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// One run with nearly all the manifest options. The output directory, the JSON text and the parsed
// manifest are then checked in turn, the last both without and with a base URL.
TEST(ReleaseManifest, WritesAValidManifestBesideItsArtifacts) {
  TempDir tmp;
  const std::string pack = PatternedBytes(300000, 1);
  const std::string engine = "engine archive bytes";
  const std::string launcher = "#!/bin/sh\necho launcher\n";
  // The space must survive in the file name on disk but become %20 in the URLs.
  WriteFileOrDie(tmp / "build/my game.pck", pack);
  WriteFileOrDie(tmp / "build/launcher-bin", launcher, 0755);
  WriteFileOrDie(tmp / "rel/Duskharbor.zip", engine);  // already in place
  const ino_t engineInode = inodeOf(tmp / "rel/Duskharbor.zip");

  // Some arguments are awkward on purpose: the version has blanks around it that must be trimmed,
  // the port uses the --name=value form, and the notes hold a line break and angle brackets that
  // must come back unchanged from the JSON.
  auto run = RunProcess({kTool,
                         "manifest",
                         "--out",
                         tmp / "rel/manifest.json",
                         "--version",
                         " 1.4.0 ",
                         "--protocol",
                         "3",
                         "--server-host",
                         "play.test",
                         "--server-port=24567",
                         "--notes",
                         "line one\nline <two>",
                         "--published-at",
                         "2026-04-01T12:00:00Z",
                         "--pck",
                         tmp / "build/my game.pck",
                         "--engine",
                         tmp / "rel/Duskharbor.zip",
                         "--executable",
                         "Duskharbor.app/Contents/MacOS/Duskharbor",
                         "--launcher",
                         tmp / "build/launcher-bin",
                         "--launcher-version",
                         "0.2.0"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_NE(run.Out.find(Sha256Hex(pack)), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find(Sha256Hex(engine)), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find(Sha256Hex(launcher)), std::string::npos) << run.Out;

  // Artifacts from elsewhere are copied in; one already in place is left alone.
  EXPECT_EQ(ReadFileOrEmpty(tmp / "rel/my game.pck"), pack);
  EXPECT_EQ(ReadFileOrEmpty(tmp / "rel/launcher-bin"), launcher);
  EXPECT_EQ(inodeOf(tmp / "rel/Duskharbor.zip"), engineInode);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "rel/launcher-bin").c_str(), &st), 0);
  // The mask drops the file type bits. The copy must keep mode 0755, or the launcher could not be
  // executed.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The exact listing also shows that no temporary files stay behind, and that the .idx and
  // .hashes files are written without being asked for.
  EXPECT_EQ(test::ListDir(tmp / "rel"),
            (std::vector<std::string>{"Duskharbor.zip", "launcher-bin", "manifest.json",
                                      "my game.pck", "my game.pck.hashes", "my game.pck.idx"}));

  const std::string text = ReadFileOrEmpty(tmp / "rel/manifest.json");
  EXPECT_EQ(text.substr(0, 4), "{\n  ") << "written with two-space indentation";
  EXPECT_EQ(text.back(), '\n');

  // URLs are relative to the manifest, so they follow wherever it is served.
  auto relative = ParseManifest(text, "");
  ASSERT_TRUE(relative.has_value()) << relative.error().Message();
  // No --platform was given, so the entry is filed under the default key, darwin_arm64.
  auto p = (*relative)->Platform("darwin_arm64");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->PCKURL, "my%20game.pck");
  EXPECT_EQ(p->EngineURL, "Duskharbor.zip");

  // The same text is parsed again with the address it would be served from. The last path segment
  // is replaced, so my%20game.pck beside /releases/manifest.json becomes /releases/my%20game.pck.
  auto m = ParseManifest(text, "http://127.0.0.1:8080/releases/manifest.json");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ((*m)->SchemaVersion, 1);
  EXPECT_EQ((*m)->Version, "1.4.0");
  EXPECT_EQ((*m)->ProtocolVersion, 3);
  EXPECT_EQ((*m)->PublishedAt, "2026-04-01T12:00:00Z");
  EXPECT_EQ((*m)->Server.Host, "play.test");
  EXPECT_EQ((*m)->Server.Port, 24567);
  EXPECT_EQ((*m)->Notes, "line one\nline <two>");
  auto game = (*m)->Platform("darwin_arm64");
  ASSERT_TRUE(game.has_value());
  EXPECT_EQ(game->PCKURL, "http://127.0.0.1:8080/releases/my%20game.pck");
  EXPECT_EQ(game->PCKSHA256, Sha256Hex(pack));
  EXPECT_EQ(game->PCKSize, static_cast<int64_t>(pack.size()));
  EXPECT_EQ(game->EngineURL, "http://127.0.0.1:8080/releases/Duskharbor.zip");
  EXPECT_EQ(game->EngineSHA256, Sha256Hex(engine));
  EXPECT_EQ(game->EngineSize, static_cast<int64_t>(engine.size()));
  EXPECT_EQ(game->Executable, "Duskharbor.app/Contents/MacOS/Duskharbor");
  // The block index beside the pack, named in the entry with its own digest.
  const std::string indexBytes = ReadFileOrEmpty(tmp / "rel/my game.pck.idx");
  EXPECT_EQ(game->PCKIndex.URL, "http://127.0.0.1:8080/releases/my%20game.pck.idx");
  EXPECT_EQ(game->PCKIndex.SHA256, Sha256Hex(indexBytes));
  EXPECT_EQ(game->PCKIndex.Size, static_cast<int64_t>(indexBytes.size()));
  auto index = ParseBlockIndex(indexBytes);
  ASSERT_TRUE(index.has_value()) << index.error().Message();
  // The index carries the digest and size of the pack it describes, so it can be matched to that
  // pack and no other.
  EXPECT_EQ(index->PackSHA256, Sha256Hex(pack));
  EXPECT_EQ(index->PackSize, static_cast<int64_t>(pack.size()));
  // And its piece hashes, likewise.
  const std::string hashesBytes = ReadFileOrEmpty(tmp / "rel/my game.pck.hashes");
  EXPECT_EQ(game->PCKHashes.URL, "http://127.0.0.1:8080/releases/my%20game.pck.hashes");
  EXPECT_EQ(game->PCKHashes.SHA256, Sha256Hex(hashesBytes));
  EXPECT_EQ(game->PCKHashes.Size, static_cast<int64_t>(hashesBytes.size()));
  auto hashes = ParsePackHashes(hashesBytes);
  ASSERT_TRUE(hashes.has_value()) << hashes.error().Message();
  EXPECT_EQ(hashes->PackSHA256, Sha256Hex(pack));
  // All 300000 bytes fit into one piece, so the only piece hash equals the digest of the whole
  // pack.
  EXPECT_EQ(hashes->PieceCount(), 1);
  EXPECT_EQ(hashes->Pieces[0], Sha256Hex(pack));
  // Launcher is optional and is dereferenced below, so the test has to stop here when it is
  // absent.
  ASSERT_TRUE((*m)->Launcher.has_value());
  EXPECT_EQ((*m)->Launcher->Version, "0.2.0");
  auto l = (*m)->Launcher->Platform("darwin_arm64");
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_EQ(l->URL, "http://127.0.0.1:8080/releases/launcher-bin");
  EXPECT_EQ(l->SHA256, Sha256Hex(launcher));
  EXPECT_EQ(l->Size, static_cast<int64_t>(launcher.size()));
}

TEST(ReleaseManifest, MinimalManifestHasNoEngineOrLauncher) {
  TempDir tmp;
  WriteFileOrDie(tmp / "out/game.pck", "pack");
  auto run = RunProcess({kTool, "manifest", "--out", tmp / "out/manifest.json", "--version", "1",
                         "--pck", tmp / "out/game.pck", "--platform", "test_key", "--no-index"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  auto m = ParseManifest(ReadFileOrEmpty(tmp / "out/manifest.json"), "http://h/out/manifest.json");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  auto p = (*m)->Platform("test_key");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->PCKURL, "http://h/out/game.pck");
  EXPECT_EQ(p->EngineURL, "");
  EXPECT_FALSE((*m)->Launcher.has_value());
  // Without --published-at the tool fills in a time itself, so only its presence can be checked.
  EXPECT_FALSE((*m)->PublishedAt.empty());
  // A default-built PackIndexRef is how the parsed manifest shows that no index was named.
  EXPECT_EQ(p->PCKIndex, PackIndexRef{}) << "--no-index";
  EXPECT_EQ(p->PCKHashes, PackIndexRef{}) << "--no-index";
  EXPECT_FALSE(test::PathExists(tmp / "out/game.pck.idx"));
}

TEST(ReleaseManifest, WritesEachMirrorInOrder) {
  TempDir tmp;
  WriteFileOrDie(tmp / "out/game.pck", "pack");
  auto run = RunProcess({kTool, "manifest", "--out", tmp / "out/manifest.json", "--version", "1",
                         "--pck", tmp / "out/game.pck", "--mirror", "http://127.0.0.1:8081/rel",
                         "--mirror=https://cdn.test/r/"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  auto m = ParseManifest(ReadFileOrEmpty(tmp / "out/manifest.json"), "http://h/out/manifest.json");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  // The first mirror was given without a final slash and gains one, so that a file name can be
  // appended directly. The second already had it and stays as it was.
  EXPECT_EQ((*m)->Mirrors,
            (std::vector<std::string>{"http://127.0.0.1:8081/rel/", "https://cdn.test/r/"}));
  // The run names no platform, so the single entry is taken from the map without relying on its
  // key.
  const PlatformArtifact& p = (*m)->Platforms.begin()->second;
  // The manifest's own host comes first, then the mirrors in command-line order.
  EXPECT_EQ((*m)->SourcesOf(p.PCKURL),
            (std::vector<std::string>{"http://h/out/game.pck", "http://127.0.0.1:8081/rel/game.pck",
                                      "https://cdn.test/r/game.pck"}));
  // The index file is offered by the mirrors too: one origin plus two mirrors makes 3.
  EXPECT_EQ((*m)->SourcesOf(p.PCKIndex.URL).size(), 3u);
}

TEST(ReleaseIndex, WritesTheIndexOfAPack) {
  TempDir tmp;
  const std::string pack = PatternedBytes(100000, 9);
  WriteFileOrDie(tmp / "game.pck", pack);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string out;
  };
  // The second case takes a detour through sub, a directory the test does not create. Both the
  // message and the file must use the plain path.
  const Case cases[] = {
      {"beside the pack", {}, tmp / "game.pck.idx"},
      {"where --out says", {"--out", tmp / "sub/../i"}, tmp / "i"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kTool, "index", tmp / "game.pck"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    auto run = RunProcess(argv);
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_NE(run.Out.find("wrote " + c.out), std::string::npos) << run.Out;
    auto index = ParseBlockIndex(ReadFileOrEmpty(c.out));
    ASSERT_TRUE(index.has_value()) << index.error().Message();
    EXPECT_EQ(index->PackSHA256, Sha256Hex(pack));
    EXPECT_EQ(index->BlockSize, 16384u);
    // 100000 bytes hold six full blocks of 16384, which is 98304, and a tail of 1696. The short
    // tail counts as a block, so there are 7.
    EXPECT_EQ(index->BlockCount(), 7);
  }
  struct Bad {
    const char* name;
    std::vector<std::string> args;
    int exit;
  };
  // A wrong number of packs is a usage error, 2. A pack that cannot be read, or an output that
  // would overwrite the pack, is a failure of the work itself, 1.
  const Bad bad[] = {
      {"no pack", {}, 2},
      {"two packs", {tmp / "game.pck", tmp / "game.pck"}, 2},
      {"missing pack", {tmp / "nope.pck"}, 1},
      {"out is the pack", {tmp / "game.pck", "--out", tmp / "game.pck"}, 1},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    std::vector<std::string> argv = {kTool, "index"};
    argv.insert(argv.end(), b.args.begin(), b.args.end());
    EXPECT_EQ(RunProcess(argv).ExitCode, b.exit);
  }
  // The last row named the pack as its own output, so its bytes are compared to show that the
  // refusal came before any write.
  EXPECT_EQ(ReadFileOrEmpty(tmp / "game.pck"), pack);
}

TEST(ReleaseTool, UsageErrorsExitTwo) {
  TempDir tmp;
  WriteFileOrDie(tmp / "game.pck", "pack");
  const std::string out = tmp / "rel/manifest.json";
  const std::string pck = tmp / "game.pck";
  // Each manifest row breaks one rule and is otherwise complete, so the exit code can be put down
  // to that rule. For example, 65536 is one above the highest port, and 12ab begins with digits
  // but is not a number as a whole.
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"no subcommand", {}},
      {"unknown subcommand", {"publish"}},
      {"missing --out", {"manifest", "--version", "1", "--pck", pck}},
      {"missing --version", {"manifest", "--out", out, "--pck", pck}},
      {"blank --version", {"manifest", "--out", out, "--version", "  ", "--pck", pck}},
      {"missing --pck", {"manifest", "--out", out, "--version", "1"}},
      {"unknown option", {"manifest", "--out", out, "--version", "1", "--pck", pck, "--x", "y"}},
      {"option without value", {"manifest", "--out", out, "--version", "1", "--pck"}},
      {"positional argument", {"manifest", "stray", "--out", out, "--version", "1", "--pck", pck}},
      {"port out of range",
       {"manifest", "--out", out, "--version", "1", "--pck", pck, "--server-port", "65536"}},
      {"port not a number",
       {"manifest", "--out", out, "--version", "1", "--pck", pck, "--server-port", "12ab"}},
      {"negative protocol",
       {"manifest", "--out", out, "--version", "1", "--pck", pck, "--protocol", "-1"}},
      {"launcher without version",
       {"manifest", "--out", out, "--version", "1", "--pck", pck, "--launcher", pck}},
      {"flag given a value",
       {"manifest", "--out", out, "--version", "1", "--pck", pck, "--no-index=yes"}},
      {"mirror without a value",
       {"manifest", "--out", out, "--version", "1", "--pck", pck, "--mirror"}},
      {"relative mirror",
       {"manifest", "--out", out, "--version", "1", "--pck", pck, "--mirror", "rel/"}},
      {"mirror of another scheme",
       {"manifest", "--out", out, "--version", "1", "--pck", pck, "--mirror", "ftp://m.test/"}},
      {"serve without --dir", {"serve"}},
      {"serve with bad port", {"serve", "--dir", tmp.Path(), "--port", "70000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = RunProcess(argv);
    EXPECT_EQ(run.ExitCode, 2) << c.name << ": " << run.Err;
    EXPECT_NE(run.Err.find("usage:"), std::string::npos) << c.name << ": " << run.Err;
    // The path is shared by all rows, so a manifest written by any of them would show here.
    // Arguments must be checked before output is made.
    EXPECT_FALSE(test::PathExists(out)) << c.name;
  }
}

// The version is the build's, the one the launcher of the same build reports.
TEST(ReleaseTool, VersionPrintsTheBuildsVersion) {
  auto run = RunProcess({kTool, "--version"});
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Out, "duskharbor-release v" + std::string(kLauncherVersion) + "\n");
  EXPECT_EQ(run.Err, "");
}

TEST(ReleaseTool, FailuresLeaveNoManifest) {
  TempDir tmp;
  WriteFileOrDie(tmp / "a/game.pck", "one");
  WriteFileOrDie(tmp / "b/game.pck", "two");
  const std::string out = tmp / "rel/manifest.json";
  // These command lines are well formed and fail only once the files are looked at. In the last
  // row both artifacts would be copied to rel/game.pck, where one would replace the other.
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"missing pack", {"--pck", tmp / "nope.pck"}},
      {"pack is a directory", {"--pck", tmp / "a"}},
      {"two artifacts with one file name",
       {"--pck", tmp / "a/game.pck", "--engine", tmp / "b/game.pck"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kTool, "manifest", "--out", out, "--version", "1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = RunProcess(argv);
    EXPECT_EQ(run.ExitCode, 1) << c.name << ": " << run.Err;
    EXPECT_FALSE(run.Err.empty()) << c.name;
    EXPECT_FALSE(test::PathExists(out)) << c.name;
    // The name clash must not leave a copied pack behind either, even though each file could be
    // copied on its own.
    EXPECT_FALSE(test::PathExists(tmp / "rel/game.pck")) << c.name;
  }
}

// A `serve` process for one test, stopped with SIGTERM at the end.
class ServeProcess {
 public:
  // Starts the server and waits up to 20 seconds for it to write its port. If none appears, port()
  // stays 0, so tests check for a port above 0 first and print the log when that fails.
  ServeProcess(const TempDir& tmp, const std::string& dir,
               const std::vector<std::string>& extraArgs = {})
      : portFile_(tmp / "port") {
    const std::string log = tmp / "serve.log";
    // Made before the fork: the child of a many-threaded process may not
    // allocate before it execs.
    std::vector<std::string> args = {kTool, "serve", "--dir", dir, "--port-file", portFile_};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // execv wants an array of char pointers ended by a null. The pointers lead into the strings of
    // args, which must not be changed or moved from here on.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Output and errors go through the same open file, so they share one write position and do
      // not overwrite each other in the log.
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execv(kTool.c_str(), argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and buffered output copied
      // from the parent, and 127 is the shell's code for a command that could not be run.
      _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string text = ReadFileOrEmpty(portFile_);
      // The file may be absent or still empty at first, and stoi would throw on an empty string.
      if (!text.empty()) {
        port_ = std::stoi(text);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    log_ = log;
  }
  ~ServeProcess() {
    // After a failed fork pid_ is -1, and kill would take that as every process it may signal. The
    // flag prevents signalling and waiting for a child that stop() has already reaped.
    if (pid_ > 0 && !stopped_) stop();
  }
  // Sends SIGTERM and returns the exit status (-1 when killed by a signal).
  int stop() {
    stopped_ = true;
    ::kill(pid_, SIGTERM);
    // waitpid blocks until the child is gone, so the log is complete and the port released when
    // stop() returns.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int port() const { return port_; }
  // Reads the file anew at each call, so it shows whatever the server has written so far.
  std::string log() const { return ReadFileOrEmpty(log_); }

 private:
  std::string portFile_;
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool stopped_ = false;
};

// The defaults carry meaning: status 0 means that the connection ended or timed out before a full
// header arrived, and contentLength -1 that the header named no length.
struct RawResponse {
  int status = 0;
  std::string headers;
  std::string body;
  long contentLength = -1;
};

// A minimal HTTP/1.1 client on one connection, so requests go out exactly as
// written (no client-side path clean-up) and keep-alive can be observed.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    // Close-on-exec keeps the socket out of programs started later, where a copy would hold the
    // connection open.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // A server that stops answering makes recv fail after 10 seconds, so the test fails instead of
    // hanging.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Sends one request and reads exactly one response. Bytes beyond it stay in buffer_ for the next
  // call, so requests on a connection must be made one after another. The body is measured by
  // Content-Length alone; without that header it counts as empty.
  RawResponse request(const std::string& method, const std::string& target,
                      const std::string& extraHeaders = "") {
    // The blank line that ends the header is added right after extraHeaders, so each extra header
    // has to bring its own \r\n.
    std::string req =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    RawResponse r;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return r;
    }
    // Keeps the line end of the last header, while the erase below takes the blank line as well:
    // end + 2 against end + 4.
    r.headers = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    // "HTTP/1.1 " is nine characters long, so the three-digit code starts at index 9.
    r.status = std::stoi(r.headers.substr(9, 3));
    // The name is matched with exactly this spelling and is 16 characters long with its colon and
    // space. stol stops at the line end.
    if (auto pos = r.headers.find("Content-Length: "); pos != std::string::npos) {
      r.contentLength = std::stol(r.headers.substr(pos + 16));
    }
    // A HEAD response names the length a GET would have but sends no body. Waiting for those bytes
    // would last until the receive timeout.
    size_t want =
        method == "HEAD" || r.contentLength < 0 ? 0 : static_cast<size_t>(r.contentLength);
    // If the connection ends early, the body stays shorter than contentLength and the caller's
    // comparison fails.
    while (buffer_.size() < want) {
      if (!fill()) break;
    }
    r.body = buffer_.substr(0, want);
    buffer_.erase(0, want);
    return r;
  }

  // True when the peer closed the connection (and sent nothing more).
  bool peerClosed() {
    char c;
    // recv gives 0 only for an orderly close. A connection that stays open runs into the timeout
    // and gives -1, which counts as not closed.
    return buffer_.empty() && ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  // Adds whatever one recv delivers, which may be part of a response. A close, a timeout and an
  // error all give false.
  bool fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// Serves rel while secret.txt lies one level above it, then tries to reach that file by dots, by
// encoded dots and by links. Nearly all requests share one connection, so each response, refusals
// included, must have the right length or the next one would be misread.
TEST(ReleaseServe, ServesFilesAndRefusesEverythingOutside) {
  TempDir tmp;
  // The odd size is no multiple of a power-of-two buffer, so sending has to deal with a short last
  // part.
  const std::string big = PatternedBytes(3 * 1024 * 1024 + 17, 7);
  WriteFileOrDie(tmp / "rel/game.pck", big);
  WriteFileOrDie(tmp / "rel/manifest.json", "{}\n");
  WriteFileOrDie(tmp / "rel/manifest.json.sig", "c2lnbmF0dXJl\n");
  WriteFileOrDie(tmp / "rel/sub/a b.txt", "spaced");
  WriteFileOrDie(tmp / "secret.txt", "do not serve");
  // Three kinds of link: escape leads to a file outside, up leads to the parent directory, and
  // alias.pck stays within rel. Only the last may be followed.
  ASSERT_EQ(::symlink((tmp / "secret.txt").c_str(), (tmp / "rel/escape").c_str()), 0);
  ASSERT_EQ(::symlink("..", (tmp / "rel/up").c_str()), 0);
  ASSERT_EQ(::symlink("game.pck", (tmp / "rel/alias.pck").c_str()), 0);

  ServeProcess server(tmp, tmp / "rel");
  ASSERT_GT(server.port(), 0) << server.log();
  EXPECT_NE(server.log().find("serving " + (tmp / "rel") +
                              " at http://127.0.0.1:" + std::to_string(server.port()) + "/"),
            std::string::npos)
      << server.log();

  // Several requests on one kept-alive connection.
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.connected());
  auto pack = conn.request("GET", "/game.pck");
  EXPECT_EQ(pack.status, 200) << pack.headers;
  EXPECT_EQ(pack.contentLength, static_cast<long>(big.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print three megabytes.
  EXPECT_TRUE(pack.body == big) << "body differs from the file";

  auto head = conn.request("HEAD", "/game.pck");
  EXPECT_EQ(head.status, 200);
  // Had the server sent a body here, its bytes would be taken for the start of the next response.
  EXPECT_EQ(head.contentLength, static_cast<long>(big.size()));

  // The query must be cut off before the file is looked up, since no file has that name.
  auto manifest = conn.request("GET", "/manifest.json?cache=1");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.body, "{}\n");
  EXPECT_NE(manifest.headers.find("Content-Type: application/json"), std::string::npos);

  // Paths that stay inside are served even with /./ or a doubled slash. Directories, the root
  // included, give 404, and leaving the tree gives 403. For example, /sub/../../secret.txt goes
  // down one level and up two, and /%2E%2E%2fsecret.txt becomes /../secret.txt once decoded, so
  // the check must follow decoding. A malformed escape or an encoded NUL gives 400.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // checked when status is 200
  } cases[] = {
      {"GET", "/sub/a%20b.txt", 200, "spaced"},
      {"GET", "/manifest.json.sig", 200, "c2lnbmF0dXJl\n"},
      {"GET", "/alias.pck", 200, nullptr},
      {"GET", "/./sub//a%20b.txt", 200, "spaced"},
      {"GET", "/missing.pck", 404, nullptr},
      {"GET", "/", 404, nullptr},
      {"GET", "/sub", 404, nullptr},
      {"GET", "/../secret.txt", 403, nullptr},
      {"GET", "/sub/../../secret.txt", 403, nullptr},
      {"GET", "/%2e%2e/secret.txt", 403, nullptr},
      {"GET", "/%2E%2E%2fsecret.txt", 403, nullptr},
      {"GET", "/escape", 403, nullptr},
      {"GET", "/up/secret.txt", 403, nullptr},
      {"GET", "/bad%zzescape", 400, nullptr},
      {"GET", "/nul%00byte", 400, nullptr},
      {"POST", "/game.pck", 405, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = conn.request(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << "\n" << r.headers;
    // alias.pck has no expected body in the table because it is the large file, which is compared
    // after the loop.
    if (c.status == 200 && c.body != nullptr) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    if (c.status != 200) {
      // The status alone is not enough: a refusal must not carry the text of the outside file in
      // its body.
      EXPECT_EQ(r.body.find("do not serve"), std::string::npos) << c.target;
    }
  }
  auto alias = conn.request("GET", "/alias.pck");
  EXPECT_TRUE(alias.body == big) << "a link inside the directory is served";

  // "Connection: close" is honoured.
  RawConnection once(server.port());
  ASSERT_TRUE(once.connected());
  auto last = once.request("GET", "/manifest.json", "Connection: close\r\n");
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.body, "{}\n");
  // request() has already taken the whole body, so an empty buffer and a recv of 0 mean that the
  // server closed right after it.
  EXPECT_TRUE(once.peerClosed());

  // Exit code 0 shows that the server handled SIGTERM and ended by itself; being killed by it
  // would give -1.
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// Checks that a limit on the sending rate slows the transfer without losing bytes or ending the
// connection.
TEST(ReleaseServe, PacedServingDeliversEverythingAtTheRate) {
  TempDir tmp;
  std::string body(100000, 'r');
  WriteFileOrDie(tmp / "rel/pack.bin", body);
  ServeProcess server(tmp, tmp / "rel", {"--rate", "400000"});
  ASSERT_GT(server.port(), 0) << server.log();
  RawConnection conn(server.port());
  // Started after connecting, so that connection time cannot help to reach the lower bound.
  auto start = std::chrono::steady_clock::now();
  RawResponse r = conn.request("GET", "/pack.bin");
  // request() returns once the whole body is in, so this spans the full transfer. 100000 / 400000
  // is 0.25 s, and the bound of 150 ms leaves room for a first part sent at once. There is no
  // upper bound, as a busy machine may take longer.
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == body);
  // 100 kB at 400 kB/s: the pacing alone takes about a quarter of a second.
  EXPECT_GE(elapsed, std::chrono::milliseconds(150));
  EXPECT_EQ(conn.request("HEAD", "/pack.bin").contentLength, 100000);  // still keeps alive
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
}  // namespace dh
