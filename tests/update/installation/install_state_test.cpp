/*
 * Checks how the install state record is read from and written to install_state.json, then the
 * helpers for atomic writes, file tests, hashing and paths. The record tests go through an Updater
 * pointed at a scratch directory: they put exact bytes at InstallStatePath() and load them, or
 * save a state and compare the bytes on disk. Loading has three outcomes that the tests keep
 * apart: an error, success with a null pointer, and success with a state. Tests that touch the
 * disk each work in a TempDir of their own, so they share nothing and can run in any order.
 */
#include "update/installation/install_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/paths.h"
#include "base/text.h"
#include "platform/files.h"
#include "support/test_util.h"
#include "update/digest/sha256.h"
#include "update/updater.h"

namespace dh::test {
namespace {

// Absence is a success that holds a null pointer, so a caller has to test both the result and the
// pointer before reading a field.
TEST(InstallStateFile, MissingDirectoryAndFileIsNotAnError) {
  TempDir dir;
  auto u = Updater::NewUpdater("", dir / "not/there");
  auto s = u->LoadInstallState();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, nullptr);
}

// An empty object gives a non-null state with default fields, unlike a missing file, while text
// where a number belongs is an error and is not converted.
TEST(InstallStateFile, EmptyObjectAndBadTypes) {
  TempDir dir;
  auto u = Updater::NewUpdater("", dir.Path());
  WriteFileOrDie(u->InstallStatePath(), "{}");
  auto s = u->LoadInstallState();
  ASSERT_TRUE(s);
  ASSERT_NE(*s, nullptr);
  EXPECT_EQ(**s, InstallState{});

  WriteFileOrDie(u->InstallStatePath(), R"({"pck_size":"12"})");
  s = u->LoadInstallState();
  ASSERT_FALSE(s);
  // rfind with position 0 can match only at the start, so this is a prefix test; the detail after
  // the prefix is left open.
  EXPECT_EQ(s.error().Message().rfind("parse install_state.json: ", 0), 0u) << s.error().Message();
  EXPECT_NE(s.error().Cause(), nullptr);
}

TEST(InstallStateFile, ReadingRules) {
  struct Case {
    const char* name;
    std::string body;
    InstallState want;  // ignored when the file is unparsable
    bool parses = true;
  };
  const std::string a(64, 'a');
  // Expected states list their fields in the order of the "every field" case, version first and
  // installed_at last. The strings with a NUL are built with an explicit length or count, because
  // a plain literal would end at the NUL and the case would test nothing. 9223372036854775808 is
  // 2^63, one more than a signed 64-bit integer can hold.
  const Case cases[] = {
      {"top-level null", "null", {}},
      {"every field",
       R"({"version":"1","protocol_version":2,"platform":"p","pck_sha256":"d","pck_size":3,
           "engine_sha256":"e","engine_size":4,"executable":"x","installed_at":"t"})",
       {"1", 2, "p", "d", 3, "e", 4, "x", "t"}},
      {"later key wins",
       R"({"version":"1","version":"2","pck_size":5,"pck_size":6})",
       {"2", 0, "", "", 6, "", 0, "", ""}},
      {"later null empties the field",
       R"({"version":"1","version":null,"engine_size":9,
           "engine_size":null})",
       {}},
      {"keys without regard to letter case",
       R"({"VERSION":"1","Pck_Size":7,"ENGINE_SIZE":8})",
       {"1", 0, "", "", 7, "", 8, "", ""}},
      {"texts kept as written",
       R"({"version":" 1 ","executable":"\u00a0x"})",
       {" 1 ", 0, "", "", 0, "", 0, "\u00a0x", ""}},
      {"NUL and garbage after the value",
       R"({"version":"1"})" + std::string(1, '\0') + "garbage",
       {},
       false},
      {"NUL inside the white space", std::string("{} \0", 4), {}, false},
      {"byte-order mark", "\xEF\xBB\xBF{}", {}, false},
      {"trailing text", "{}x", {}, false},
      {"top-level number", "5", {}, false},
      {"size as text", R"({"pck_size":"12"})", {}, false},
      {"size beyond 64 bits", R"({"pck_size":9223372036854775808})", {}, false},
      {"version as a number", R"({"version":1})", {}, false},
  };
  TempDir dir;
  auto u = Updater::NewUpdater("", dir.Path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file under one Updater, so a load must read the disk again and
    // not answer from an earlier case.
    WriteFileOrDie(u->InstallStatePath(), c.body);
    auto s = u->LoadInstallState();
    if (!c.parses) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message().rfind("parse install_state.json: ", 0), 0u)
          << s.error().Message();
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    // This holds for a top-level null too: the file exists, so the result is a default state and
    // not the null pointer that stands for a missing file.
    ASSERT_NE(*s, nullptr);
    EXPECT_EQ(**s, c.want);
  }
}

TEST(InstallStateFile, ExactBytesAndRoundTrip) {
  TempDir dir;
  // The test never creates "inst", so saving has to work when the install directory does not exist
  // yet.
  auto u = Updater::NewUpdater("", dir / "inst");
  InstallState s{"1.2.0", 3,  "darwin_arm64",        std::string(64, 'a'), 1024, "",
                 0,       "", "2026-01-31T09:05:00Z"};
  ASSERT_TRUE(u->SaveInstallState(s));
  // The empty engine digest, zero engine size and empty executable are left out altogether, and
  // the file ends in a newline.
  EXPECT_EQ(ReadFileOrEmpty(u->InstallStatePath()),
            "{\n"
            "  \"version\": \"1.2.0\",\n"
            "  \"protocol_version\": 3,\n"
            "  \"platform\": \"darwin_arm64\",\n"
            "  \"pck_sha256\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "  \"pck_size\": 1024,\n"
                "  \"installed_at\": \"2026-01-31T09:05:00Z\"\n"
                "}\n");
  s.EngineSHA256 = std::string(64, 'b');
  s.EngineSize = 77;
  s.Executable = "A&B.app/Contents/MacOS/<x>";
  ASSERT_TRUE(u->SaveInstallState(s));
  std::string text = ReadFileOrEmpty(u->InstallStatePath());
  EXPECT_NE(text.find("  \"engine_size\": 77,\n  \"executable\": "
                      "\"A\\u0026B.app/Contents/MacOS/\\u003cx\\u003e\",\n  \"installed_at\""),
            std::string::npos)
      << text;
  auto back = u->LoadInstallState();
  ASSERT_TRUE(back);
  // Equality here also shows that loading turns the escapes back into the original characters.
  EXPECT_EQ(**back, s);
}

TEST(AtomicWriteFile, ReplacesAndReusesStaleTemporary) {
  TempDir dir;
  const std::string path = dir / "f.json";
  WriteFileOrDie(path, "old");
  // The leftover is longer than the new content, so a temporary reused without being cut short
  // would leave its old tail after "new".
  WriteFileOrDie(path + ".tmp", "stale leftover that is longer");
  ASSERT_TRUE(atomicWriteFile(path, "new", 0644));
  EXPECT_EQ(ReadFileOrEmpty(path), "new");
  EXPECT_FALSE(PathExists(path + ".tmp"));
}

// Unlike saving the install state, the bare write does not create parent directories; the empty
// listing shows that no temporary was left either.
TEST(AtomicWriteFile, MissingDirectoryFailsAndCreatesNothing) {
  TempDir dir;
  auto r = atomicWriteFile(dir / "missing/f.json", "x", 0644);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kNotFound));
  EXPECT_TRUE(test::ListDir(dir.Path()).empty());
}

// The temporary sits beside the target, at target.tmp, so writing it succeeds and only the last
// step, the rename, fails. That is what exercises the cleanup.
TEST(AtomicWriteFile, FailedRenameRemovesTemporaryAndKeepsTarget) {
  TempDir dir;
  const std::string path = dir / "target";
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  WriteFileOrDie(path + "/inside", "keep");
  auto r = atomicWriteFile(path, "data", 0644);  // cannot rename a file over a non-empty directory
  ASSERT_FALSE(r);
  EXPECT_FALSE(PathExists(path + ".tmp"));
  EXPECT_EQ(ReadFileOrEmpty(path + "/inside"), "keep");
}

TEST(FileExists, FilesDirectoriesAndLinks) {
  TempDir dir;
  WriteFileOrDie(dir / "Game.app/Contents/MacOS/Game", "#!/bin/sh\n", 0755);
  // A relative link target is resolved from the directory that holds the link, so "nowhere"
  // dangles and the next link reaches the executable.
  ASSERT_EQ(::symlink("nowhere", (dir / "broken").c_str()), 0);
  ASSERT_EQ(::symlink("Game.app/Contents/MacOS/Game", (dir / "link").c_str()), 0);
  // Only something that resolves to a file counts: links are followed, and a directory does not
  // pass even though it exists.
  EXPECT_FALSE(fileExists(dir / "Game.app"));
  EXPECT_TRUE(fileExists(dir / "Game.app/Contents/MacOS/Game"));
  EXPECT_FALSE(fileExists(dir / "broken"));
  EXPECT_TRUE(fileExists(dir / "link"));
  EXPECT_FALSE(fileExists(dir / "missing"));
}

TEST(HashFile, DigestsAndErrors) {
  TempDir dir;
  WriteFileOrDie(dir / "empty", "");
  auto d = hashFile(dir / "empty");
  ASSERT_TRUE(d);
  // The well-known SHA-256 of zero bytes: an empty file has a digest and is not an error.
  EXPECT_EQ(d->SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(d->Size, 0);

  // The extra 17 bytes make the size 3,145,745, which is odd, so reading in chunks of an even size
  // ends with a short one that must still be hashed and counted.
  std::string big(3 * 1024 * 1024 + 17, 'x');  // spans several read chunks
  WriteFileOrDie(dir / "big", big);
  d = hashFile(dir / "big");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->SHA256, test::Sha256Hex(big));
  EXPECT_EQ(d->Size, static_cast<int64_t>(big.size()));

  auto missing = hashFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_FALSE(hashFile(dir.Path()));  // a directory cannot be read
}

// Cleaning is worked out from the text alone, as none of these paths need exist. Going up past the
// root stays at "/", whereas a relative path keeps what it cannot cancel: "a/../.." becomes "..".
TEST(Paths, CleanAndJoin) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},          {"a//b/./c/", "a/b/c"}, {"/../a", "/a"},
               {"a/../..", ".."},  {"/a/b/../../..", "/"}, {"./x", "x"},
               {"a/b/../c", "a/c"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  // Doubled slashes at a seam collapse to one, and an empty first part adds no leading slash, so a
  // relative path stays relative.
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("/home/u", "Library", "Application Support", "DuskharborForge"),
            "/home/u/Library/Application Support/DuskharborForge");
  // The leading bytes are U+2003 and the trailing ones U+00A0, so Unicode blanks are trimmed like
  // ASCII ones, while the blank between x and y stays.
  EXPECT_EQ(TrimSpace("\xe2\x80\x83 x y\t\n\xc2\xa0"), "x y");
  // Malformed or over-long sequences are not white space, even when their
  // payload bits spell a blank.
  for (std::string raw : {"\xc2 x", "\xc0\xa0x", "\xe0\x80\xa0x", "x\xc0\xa0", "x\xed\xa0\x80"}) {
    // Only the added ASCII blanks may go. For example, the bytes C0 A0 carry the payload 0x20, a
    // space, but in a two-byte form that UTF-8 forbids, so they must survive at either end.
    EXPECT_EQ(TrimSpace(" " + raw + " "), raw) << raw;
  }
  EXPECT_EQ(DirName("/a/b/c"), "/a/b");
  EXPECT_EQ(BaseName("/a/b/c"), "c");
}

}  // namespace
}  // namespace dh::test
