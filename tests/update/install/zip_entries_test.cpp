/*
 * Feeds extractZipSafe archives that are damaged or that misstate an entry's size, and checks what
 * is left on disk. A fault inside one entry fails the extraction there: entries before it stay,
 * and the bad one leaves neither its file nor a temporary one. A fault that keeps the archive from
 * opening leaves the destination as it was. The last test covers hasZipMagic, which judges a file
 * by its leading bytes alone.
 */
#include "update/install/zip_entries.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/install_tree.h"
#include "support/test_util.h"
#include "support/zip_builder.h"
#include "update/install/zip_extract.h"

namespace dh {
namespace {

using test::ExtractFixture;
using test::ListDir;
using test::PathExists;
using test::ReadFileOrEmpty;
using test::ReplaceAll;
using test::TempDir;
using test::UnixFile;
using test::UnixLink;
using test::WriteFileOrDie;
using test::ZipEntry;

// The CRC-32 covers the content, not the size the archive declares for it:
// both must hold, and an entry may not write more than it declared.
TEST(ExtractZipSafe, DeclaredSizeMustMatchTheContent) {
  // One repeated letter deflates to far fewer bytes than 100000, so the compressed length gives no
  // hint of the true size. The rows declare 10, 100001 and 0 instead.
  const std::string big = std::string(100000, 'z');
  struct Case {
    std::string label;
    ZipEntry entry;
    uint32_t declared;
    std::string wantError;  // "@INST@" expands
  } cases[] = {
      {"compressed, declared smaller", UnixFile("big", big), 10,
       "read @INST@/big: size mismatch: the archive declares 10 bytes, the entry holds more"},
      {"compressed, declared larger", UnixFile("big", big), 100001,
       "read @INST@/big: size mismatch: the archive declares 100001 bytes, the entry holds 100000"},
      {"compressed, declared empty", UnixFile("big", big), 0,
       "read @INST@/big: size mismatch: the archive declares 0 bytes, the entry holds more"},
      {"a link, declared smaller", UnixLink("l", "target/inside"), 6,
       "read @INST@/l: size mismatch: the archive declares 6 bytes, the entry holds more"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    ExtractFixture fx;
    c.entry.Deflate = true;
    test::BuildZipOrDie(fx.zip, {UnixFile("first", "1"), c.entry});
    // The archive is built correctly and patched afterwards, so the declared size is what is wrong
    // with it. The link text "target/inside", for instance, has 13 bytes but is declared as 6.
    test::SetDeclaredSizeOrDie(fx.zip, c.entry.Name, c.declared);
    auto r = extractZipSafe(fx.zip, fx.inst);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().Message(), ReplaceAll(c.wantError, "@INST@", fx.inst));
    }
    EXPECT_EQ(ListDir(fx.inst), std::vector<std::string>{"first"});
    fx.ExpectOutsideUntouched(c.label);
  }
}

TEST(ExtractZipSafe, CrcMismatchFailsAndLeavesNoTemporaryFile) {
  ExtractFixture fx;
  const std::string payload = "PAYLOAD-0123456789-abcdefghijklmnopqrstuvwxyz";
  test::BuildZipOrDie(fx.zip, {UnixFile("good", "fine"), UnixFile("bad", payload)});
  std::string bytes = ReadFileOrEmpty(fx.zip);
  auto pos = bytes.find(payload);
  ASSERT_NE(pos, std::string::npos);
  // Byte 10 of the payload is '2' (0x32) and becomes '3' (0x33). The length stays right, so the
  // checksum has to catch it. Finding the payload in the file at all needs the entry to be stored
  // uncompressed.
  bytes[pos + 10] ^= 0x01;
  WriteFileOrDie(fx.zip, bytes);

  auto r = extractZipSafe(fx.zip, fx.inst);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("CRC"), std::string::npos) << r.error().Message();
  // Entries before the failing one stay; the failing one leaves nothing.
  EXPECT_EQ(ListDir(fx.inst), std::vector<std::string>{"good"});
}

TEST(ExtractZipSafe, DamagedArchiveChangesNothing) {
  TempDir tmp;
  const std::string good = tmp / "good.zip";
  test::BuildZipOrDie(good, {UnixFile("f", std::string(4000, 'z'))});
  const std::string whole = ReadFileOrEmpty(good);
  // Half of a good archive lacks its end, where a zip keeps the directory of its entries, so it
  // cannot be opened although it still begins like one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not an archive", "hello, this is no archive"},
      {"truncated archive", whole.substr(0, whole.size() / 2)},
      {"empty file", ""},
  };
  for (const auto& [label, data] : cases) {
    SCOPED_TRACE(label);
    const std::string inst = tmp / ("inst-" + label);
    WriteFileOrDie(inst + "/existing", "old");
    WriteFileOrDie(tmp / "bad.zip", data);
    auto r = extractZipSafe(tmp / "bad.zip", inst);
    EXPECT_FALSE(r) << label;
    if (r) continue;
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(r.error().Message().rfind("open zip: ", 0), 0u)
        << label << ": " << r.error().Message();
    EXPECT_EQ(ListDir(inst), std::vector<std::string>{"existing"}) << label;
  }
  auto r = extractZipSafe(tmp / "missing.zip", tmp / "never");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("open zip: ", 0), 0u) << r.error().Message();
  EXPECT_FALSE(PathExists(tmp / "never"));
}

TEST(HasZipMagic, ChecksTheFirstFourBytes) {
  TempDir tmp;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"PK\x03", false},
      {std::string("PK\x03\x04", 4), true},
      {std::string("PK\x03\x05rest", 8), false},
      {std::string("PK\x03\x04rest", 8), true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = tmp / ("f" + std::to_string(i));
    WriteFileOrDie(path, cases[i].first);
    EXPECT_EQ(hasZipMagic(path), cases[i].second) << "case " << i;
  }
  // A missing file and a directory both give a plain false.
  EXPECT_FALSE(hasZipMagic(tmp / "missing"));
  EXPECT_FALSE(hasZipMagic(tmp.Path()));
}

}  // namespace
}  // namespace dh
