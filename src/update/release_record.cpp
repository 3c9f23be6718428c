#include "update/release_record.h"

#include <fcntl.h>

#include <mutex>

#include "base/json_read.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/paths.h"
#include "base/rfc3339.h"
#include "base/text.h"
#include "platform/confined_tree.h"
#include "platform/files.h"
#include "update/file_names.h"
#include "update/update_lock.h"

namespace dh {
namespace {

// Serialises load-compare-save so that two fetches in one process cannot
// leave the older of their releases recorded.
std::mutex recordMu;

const JsonFields<ReleaseRecord, 2> kReleaseRecordFields = {{
    {"published_at", &ReleaseRecord::PublishedAt},
    {"version", &ReleaseRecord::Version},
}};

Instant instantOf(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  return Instant{secs.count(), static_cast<int32_t>((ns - secs).count())};
}

// A record that blocks every release: the message says which file to remove
// and what it is for, since nobody else will.
Error blockedBy(const std::string& recordPath, std::string_view why, std::string_view unless,
                Error cause) {
  return Error::Wrap("release record",
                     Error::Wrap(recordPath + " " + std::string(why) +
                                     " (remove it to accept releases again" + std::string(unless) +
                                     "; it only keeps the newest signed release accepted, so that "
                                     "older ones are refused)",
                                 std::move(cause)));
}

// Whether m (published at `published`) must be recorded: false when the record
// already holds this release; an error when the rule refuses m or the record
// cannot be used.
Result<bool> needsRecording(const std::string& recordPath, const Manifest& m,
                            std::string_view publishedAt, const Instant& published,
                            const Instant& latest, std::chrono::system_clock::time_point now) {
  auto loaded = LoadReleaseRecord(recordPath);
  if (!loaded) return Fail(blockedBy(recordPath, "cannot be read", "", loaded.error()));
  if (!*loaded) return true;
  const ReleaseRecord& prev = **loaded;
  auto before = ParseRFC3339(TrimSpace(prev.PublishedAt));
  if (!before) {
    return Fail(blockedBy(recordPath, "cannot be read", "",
                          Error::Wrap("parse " + recordPath, before.error())));
  }
  if (*before > latest) {
    return Fail(blockedBy(recordPath, "holds a release from the future",
                          ", unless this machine's clock is wrong",
                          Error("published_at " + prev.PublishedAt +
                                " is more than 24 hours after this machine's clock (" +
                                FormatRFC3339WholeSeconds(now) + ")")));
  }
  if (published < *before) {
    return Fail("rollback refused: manifest version " + Quote(m.Version) + " published at " +
                std::string(publishedAt) + " is older than version " + Quote(prev.Version) +
                " published at " + prev.PublishedAt + ", which this installation accepted");
  }
  if (published == *before) {
    // Another build published at the very same moment could be an older
    // one: only the release itself, fetched again, passes.
    if (m.Version == prev.Version) return false;
    return Fail("rollback refused: manifest version " + Quote(m.Version) + " published at " +
                std::string(publishedAt) + " has the publication time of version " +
                Quote(prev.Version) + ", which this installation accepted");
  }
  return true;
}

}  // namespace

std::string EncodeReleaseRecordFile(const ReleaseRecord& r) {
  JsonWriter w(true);
  WriteJsonRecord(w, r, kReleaseRecordFields);
  return w.Finish();
}

Result<ReleaseRecord> ParseReleaseRecordJson(std::string_view text) {
  auto v = ParseJson(text);
  if (!v) return Fail(v.error());
  // A null document would read as an empty record; the file is always an object.
  if (v->Type != JsonValue::Type::kObject) return Fail("expected a JSON object");
  return ReadJsonRecord(*v, "ReleaseRecord", kReleaseRecordFields);
}

Result<std::optional<ReleaseRecord>> LoadReleaseRecord(const std::string& path) {
  auto data = ReadRecordFile(path);
  if (!data) {
    if (data.error().Is(ErrorKind::kNotFound)) return std::optional<ReleaseRecord>();
    return Fail(data.error());
  }
  auto parsed = ParseReleaseRecordJson(*data);
  if (!parsed) return Fail(Error::Wrap("parse " + path, parsed.error()));
  return std::optional<ReleaseRecord>(std::move(*parsed));
}

Result<void> AcceptSignedRelease(const std::string& recordPath, const Manifest& m,
                                 std::chrono::system_clock::time_point now) {
  const std::string publishedAt = TrimSpace(m.PublishedAt);
  if (publishedAt.empty()) {
    return Fail(Error::Wrap("signed manifest has no valid published_at",
                            Error("published_at is missing or empty")));
  }
  auto published = ParseRFC3339(publishedAt);
  if (!published) {
    return Fail(Error::Wrap("signed manifest has no valid published_at", published.error()));
  }
  // A release from the future would outrank every real one to come, and
  // nothing remote could take it back.
  Instant latest = instantOf(now);
  latest.Seconds += std::chrono::seconds(kMaxPublishedAhead).count();
  if (*published > latest) {
    return Fail("published_at " + publishedAt +
                " is in the future: more than 24 hours after this machine's clock (" +
                FormatRFC3339WholeSeconds(now) + ")");
  }

  std::lock_guard lock(recordMu);
  auto first = needsRecording(recordPath, m, publishedAt, *published, latest, now);
  if (!first) return Fail(first.error());
  if (!*first) return Ok();

  const std::string dir = DirName(recordPath);
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(Error::Wrap("release record", r.error()));
  // Launchers in other processes write the same file through the same
  // temporary name: the install lock keeps them apart, and the record is
  // judged again under it, since one of them may have moved it meanwhile.
  auto held = LockDirectoryForUpdate(dir, kInstallLockName);
  if (!held) return Fail(Error::Wrap("release record", held.error()));
  auto again = needsRecording(recordPath, m, publishedAt, *published, latest, now);
  if (!again) return Fail(again.error());
  if (!*again) return Ok();

  ReleaseRecord next{publishedAt, m.Version};
  // What an interrupted run left at the temporary name, a directory too, is
  // stale: nobody else writes there while the lock is held.
  const std::string tmp = recordPath + std::string(file_name::kTempSuffix);
  (void)ConfinedTree::RemoveTreeAt(AT_FDCWD, tmp, tmp);
  if (auto r = atomicWriteFile(recordPath, EncodeReleaseRecordFile(next), 0644); !r) {
    return Fail(Error::Wrap("release record", r.error()));
  }
  return Ok();
}

}  // namespace dh
