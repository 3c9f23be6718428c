#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/file_identity.h"
#include "platform/file_writers.h"
#include "update/digest/sha256.h"

namespace dh {

// The known-digest record: the SHA-256 of files the launcher hashed in full
// or wrote itself (the pack, the engine executable, the launcher's own
// build), each with the identity the file had then, so that a check, a
// status snapshot or a broadcast can take the digest of an unchanged file
// without reading it again. It is a file of its own in the install directory
// (file_name::kKnownDigests), written atomically; install_state.json is not
// touched.
//
// Threat model: the record saves reading a file that no process has changed;
// it does not stand up to someone who can write the install directory (who
// could change the record as easily as the pack). What a process can do to a
// file's bytes shows in its identity as follows, and the rule below takes
// each case into account:
//  - write, truncate, extend, punch or copy into the file: its modification
//    and status-change times move to the current time (a time can be set
//    back afterwards, the status-change time only moves on);
//  - put another file in its place (rename, link, copy to a new file): the
//    inode changes, or the times do;
//  - change it again within the timestamp granularity of the file system:
//    the times may not move, so a digest is trusted only for a file whose
//    times are strictly older than a time read from the record's own file
//    system before the digest was established (a "racily clean" file, whose
//    times are not older, is hashed again);
//  - write into a page of a shared writable mapping that is already dirty:
//    nothing moves until the page is written out (on some file systems
//    never), so a digest is recorded only when no process had the file open
//    for writing or mapped writable when the digest was established
//    (platform/file_writers.h); a later mapping's first write moves the
//    times;
//  - change a file the launcher has just written, before its times are
//    older than any stamp (within the clock's tick of its last write, or
//    moved again by the rename that installs it): the launcher's digest is
//    recorded only while a watch set as the download closed the file shows
//    that nobody has opened it for writing since (WriterWatch), and the
//    identity then is the one the download saw when it had flushed it.
struct KnownDigest {
  std::string Path;         // "path": the file's path as it was looked up
  FileIdentity Identity{};  // "device", "inode", "size", "modified_ns", "changed_ns"
  int64_t StampNs = 0;      // "stamp_ns": the record's file system's time, taken before
  std::string SHA256;       // "sha256": lower-case hex

  bool operator==(const KnownDigest&) const = default;
};

// True when `entry`'s digest stands for the file whose identity is `now`:
//  - every field of the identity is unchanged;
//  - the file lies on recordDevice, the file system the stamp was read from
//    (another file system may keep a coarser or another clock);
//  - both of its recorded times are strictly older than the stamp;
//  - the stamp is not later than nowNs, the current time (a clock that went
//    back could give a later change the recorded times).
bool KnownDigestHolds(const KnownDigest& entry, const FileIdentity& now, uint64_t recordDevice,
                      int64_t nowNs);

// The record at recordPath, read once at construction: a record that is
// missing, unreadable, larger than 64 KiB, not a regular file of this user,
// not in the launcher's format, or that holds an entry it cannot read, counts
// as empty ("hash everything"). Every change is written back at once, under a
// lock shared by all records of the process; a failure to write only loses
// the change.
class KnownDigests {
 public:
  explicit KnownDigests(std::string recordPath);

  // The digest and size of the file at path: the recorded digest when its
  // entry holds (KnownDigestHolds), otherwise hashFile's result, which is then
  // recorded when no process had the file open for writing and the file did
  // not change while it was read. Errors are hashFile's.
  Result<FileDigest> Digest(const std::string& path);
  // The entry for the file at path when it holds for the file as it is now
  // (KnownDigestHolds); nothing otherwise. Reads nothing of the file.
  std::optional<KnownDigest> Holding(const std::string& path) const;
  // Digest, but always reading every byte.
  Result<FileDigest> Rehash(const std::string& path);
  // Records SHA256 for the file at path, which the caller wrote itself and
  // knows to have held exactly those bytes when it set the watch `written`
  // on it. Waits up to maxWaitMs for the file system's clock to pass the
  // file's times. Records nothing when path no longer names the watched file
  // as it is now, when anybody opened it for writing since the watch was set
  // (or waits to), or when the clock did not pass.
  void Remember(const std::string& path, const std::string& sha256, const WriterWatch& written,
                int maxWaitMs = 50);

  // The entries as read (and as changed by this object since).
  const std::vector<KnownDigest>& Entries() const { return entries_; }

 private:
  Result<FileDigest> hashAndRecord(const std::string& path);
  void record(KnownDigest entry);

  std::string recordPath_;
  std::optional<uint64_t> recordDevice_;  // of the record as read
  std::vector<KnownDigest> entries_;
};

}  // namespace dh
