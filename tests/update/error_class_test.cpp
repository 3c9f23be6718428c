/*
 * Feeds failure texts and Error values to the classifier and checks the class name that comes
 * back, plus the byte figures when a disk-space text carries them. One entry point takes an Error
 * and the other bare text, and the table of messages holds both to the same answer. Many texts
 * have a prefix or a URL in front, so a match has to work inside a longer message.
 */
#include "update/error_class.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace dh {
namespace {

// Several rows are near twins that must part. "manifest expired" is stale, but an expired key
// certificate behind "signature:" is refused. A missing duskharbor.pck is damaged, while "game
// pack not found" is other.
TEST(ErrorClass, NamesWhatAPlayerCanDoAboutAFailure) {
  struct Case {
    const char* message;
    const char* name;
  } cases[] = {
      {"fetch manifest: GET \"http://127.0.0.1:1/m.json\": Failed to connect to 127.0.0.1 port 1 "
       "after 0 ms: Couldn't connect to server",
       "offline"},
      {"fetch manifest: GET \"https://x.example/m.json\": Could not resolve host: x.example",
       "offline"},
      {"fetch manifest: GET \"https://x.example/m.json\": Connection timed out after 15001 "
       "milliseconds",
       "offline"},
      {"fetch manifest: HTTP 404 404 Not Found", "server"},
      {"launcher self-update failed: HTTP 404 404 Not Found for http://h/b", "server"},
      {"parse manifest JSON: unexpected end of input", "server"},
      {"fetch manifest: signature: does not verify with the release key", "refused"},
      {"fetch manifest: rollback refused: manifest version \"1.0\" published at ...", "refused"},
      {"fetch manifest: manifest expired at 2026-12-01T00:00:00Z; the release host may be serving "
       "a stale release",
       "stale"},
      {"fetch manifest: signature: release key certificate expired at 2026-12-01T00:00:00Z",
       "refused"},
      {"pack update failed: SHA-256 mismatch for pck: got aa, want bb", "damaged"},
      {"SHA-256 mismatch: local 0123456789ab != expected ba9876543210", "damaged"},
      {"duskharbor.pck not found in install directory", "damaged"},
      {"manifest URL is not configured", "other"},
      {"game pack not found", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(ClassifyError(Error(c.message)).Name, c.name);
    EXPECT_EQ(ClassifyErrorText(c.message).Name, c.name);
  }
}

TEST(ErrorClass, DiskAndPermissionFailuresByCodeOrTextWithTheFiguresWhenNamed) {
  ErrorClass room = ClassifyError(
      Error("pack update failed: not enough disk space in /d: 4,096.0 MB needed, 1,200.5 MB free"));
  EXPECT_EQ(room.Name, "disk_space");
  // 4096 * 1024 * 1024 is 4294967296, which does not fit in 32 bits, so the product starts from an
  // int64_t. The text writes the figure as 4,096.0, so the comma must not end the number.
  EXPECT_EQ(room.NeededBytes, int64_t{4096} * 1024 * 1024);
  EXPECT_EQ(room.FreeBytes, static_cast<int64_t>(1200.5 * 1024 * 1024));

  // The two figures are 4096 bytes apart and would both read 256.0 MB at one decimal, so the bytes
  // wording has to be parsed exactly as well.
  ErrorClass close = ClassifyErrorText(
      "not enough disk space in /d: 268,439,552 bytes needed, 268,435,456 bytes free");
  EXPECT_EQ(close.Name, "disk_space");
  EXPECT_EQ(close.NeededBytes, 268439552);
  EXPECT_EQ(close.FreeBytes, 268435456);

  ErrorClass full = ClassifyError(
      Error::Wrap("pack update failed", Error::FromErrno("write /d/duskharbor.pck.tmp", ENOSPC)));
  EXPECT_EQ(full.Name, "disk_space");
  // The errno names no amounts, and -1 stands for a figure that is not known.
  EXPECT_EQ(full.NeededBytes, -1);

  for (int code : {EACCES, EPERM, EROFS}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(
        ClassifyError(Error::Wrap("create install dir", Error::FromErrno("mkdir /d", code))).Name,
        "permission");
  }
  EXPECT_EQ(ClassifyError(Error("context canceled", ErrorKind::kCanceled)).Name, "other");
}

}  // namespace
}  // namespace dh
