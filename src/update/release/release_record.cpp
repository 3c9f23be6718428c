#include "update/release/release_record.h"

#include <fcntl.h>

#include <functional>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/mutex.h"
#include "base/paths.h"
#include "base/rfc3339.h"
#include "base/text.h"
#include "platform/confined_tree.h"
#include "platform/files.h"
#include "update/installation/file_names.h"
#include "update/installation/update_lock.h"
#include "update/release/release_signature.h"

namespace dh {
namespace {

// Serialises load-compare-save so that two fetches in one process cannot
// leave the older of their releases recorded.
Mutex recordMu;

const JsonFields<ReleaseRecord, 5> kReleaseRecordFields = {{
    {"published_at", &ReleaseRecord::PublishedAt},
    {"version", &ReleaseRecord::Version},
    {"root_number", &ReleaseRecord::RootNumber, true},
    {"root", &ReleaseRecord::Root, true},
    {"revocation_list", &ReleaseRecord::RevocationList, true},
}};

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

// The record's trust, from builtinRoot when it names no root of its own.
Result<ReleaseTrust> trustOf(const std::string& recordPath, const ReleaseRecord& r,
                             std::string_view builtinRoot) {
  ReleaseTrust t;
  t.Root = std::string(builtinRoot);
  if (r.RootNumber != 0 || !r.Root.empty()) {
    auto root = ParseReleasePublicKey(r.Root);
    if (r.RootNumber < 2 || r.RootNumber > UINT32_MAX || !root) {
      return Fail(blockedBy(recordPath, "cannot be read", "",
                            Error("root " + Quote(r.Root) + " at number " +
                                  std::to_string(r.RootNumber) + " is no root of a chain")));
    }
    t.RootNumber = static_cast<uint32_t>(r.RootNumber);
    t.Root = std::move(*root);
  }
  if (!r.RevocationList.empty()) {
    auto bytes = DecodeBase64(r.RevocationList);
    if (!bytes) return Fail(blockedBy(recordPath, "cannot be read", "", bytes.error()));
    auto list = ParseRevocationList(*bytes);
    if (!list) return Fail(blockedBy(recordPath, "cannot be read", "", list.error()));
    t.Revoked = std::move(*list);
  }
  return t;
}

// Loads the record (none reads as an empty one) and lets `change` judge and
// alter it. When it changed something, the install directory (the record's,
// created when missing) is locked as for an update, the record loaded and
// changed once more under that lock, since a launcher in another process may
// have moved it meanwhile, and written through a temporary file that is
// flushed and renamed. Calls in one process are serialised.
Result<void> updateRecord(const std::string& recordPath,
                          const std::function<Result<bool>(ReleaseRecord&)>& change)
    DH_EXCLUDES(recordMu) {
  auto load = [&]() -> Result<ReleaseRecord> {
    auto loaded = LoadReleaseRecord(recordPath);
    if (!loaded) return Fail(blockedBy(recordPath, "cannot be read", "", loaded.error()));
    return loaded->value_or(ReleaseRecord{});
  };
  MutexLock lock(recordMu);
  auto first = load();
  if (!first) return Fail(first.error());
  auto changed = change(*first);
  if (!changed) return Fail(changed.error());
  if (!*changed) return Ok();

  const std::string dir = DirName(recordPath);
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(Error::Wrap("release record", r.error()));
  // Launchers in other processes write the same file through the same
  // temporary name: the install lock keeps them apart.
  auto held = LockDirectoryForUpdate(dir, kInstallLockName);
  if (!held) return Fail(Error::Wrap("release record", held.error()));
  auto again = load();
  if (!again) return Fail(again.error());
  changed = change(*again);
  if (!changed) return Fail(changed.error());
  if (!*changed) return Ok();

  // What an interrupted run left at the temporary name, a directory too, is
  // stale: nobody else writes there while the lock is held.
  const std::string tmp = recordPath + std::string(file_name::kTempSuffix);
  (void)ConfinedTree::RemoveTreeAt(AT_FDCWD, tmp, tmp);
  if (auto r = atomicWriteFile(recordPath, EncodeReleaseRecordFile(*again), 0644); !r) {
    return Fail(Error::Wrap("release record", r.error()));
  }
  return Ok();
}

// Records m (published at `published`) in r when the rollback rule lets it
// in and r does not hold it yet; an error when the rule refuses m or the
// record cannot be used.
Result<bool> recordRelease(const std::string& recordPath, ReleaseRecord& r, const Manifest& m,
                           const std::string& publishedAt, const Instant& published,
                           const Instant& latest, std::chrono::system_clock::time_point now) {
  if (!TrimSpace(r.PublishedAt).empty()) {
    auto before = ParseRFC3339(TrimSpace(r.PublishedAt));
    if (!before) {
      return Fail(blockedBy(recordPath, "cannot be read", "",
                            Error::Wrap("parse " + recordPath, before.error())));
    }
    if (*before > latest) {
      return Fail(blockedBy(recordPath, "holds a release from the future",
                            ", unless this machine's clock is wrong",
                            Error("published_at " + r.PublishedAt +
                                  " is more than 24 hours after this machine's clock (" +
                                  FormatRFC3339WholeSeconds(now) + ")")));
    }
    if (published < *before) {
      return Fail("rollback refused: manifest version " + Quote(m.Version) + " published at " +
                  publishedAt + " is older than version " + Quote(r.Version) + " published at " +
                  r.PublishedAt + ", which this installation accepted");
    }
    if (published == *before) {
      // Another build published at the very same moment could be an older
      // one: only the release itself, fetched again, passes.
      if (m.Version == r.Version) return false;
      return Fail("rollback refused: manifest version " + Quote(m.Version) + " published at " +
                  publishedAt + " has the publication time of version " + Quote(r.Version) +
                  ", which this installation accepted");
    }
  }
  r.PublishedAt = publishedAt;
  r.Version = m.Version;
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

Result<ReleaseTrust> LoadReleaseTrust(const std::string& recordPath, std::string_view builtinRoot) {
  auto loaded = LoadReleaseRecord(recordPath);
  if (!loaded) return Fail(blockedBy(recordPath, "cannot be read", "", loaded.error()));
  return trustOf(recordPath, loaded->value_or(ReleaseRecord{}), builtinRoot);
}

Result<void> RecordReleaseTrust(const std::string& recordPath, const ReleaseTrust& learnt) {
  return updateRecord(recordPath, [&](ReleaseRecord& r) -> Result<bool> {
    // The built-in root is never written: a record without one means it.
    auto held = trustOf(recordPath, r, "");
    if (!held) return Fail(held.error());
    bool changed = false;
    std::string root = held->Root;
    if (learnt.RootNumber > held->RootNumber) {
      r.RootNumber = learnt.RootNumber;
      r.Root = HexEncode(learnt.Root);
      root = learnt.Root;
      changed = true;
    }
    // A list counts for the root that signed it; one of an older root than
    // the record's (another launcher went further meanwhile) is left out.
    const bool rootsMatch = learnt.Revoked && (root.empty() || learnt.Revoked->RootKey == root);
    if (rootsMatch && Supersedes(held->Revoked, *learnt.Revoked)) {
      r.RevocationList = EncodeBase64(EncodeRevocationList(*learnt.Revoked));
      changed = true;
    }
    return changed;
  });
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
  Instant latest = InstantOf(now);
  latest.Seconds += std::chrono::seconds(kMaxPublishedAhead).count();
  if (*published > latest) {
    return Fail("published_at " + publishedAt +
                " is in the future: more than 24 hours after this machine's clock (" +
                FormatRFC3339WholeSeconds(now) + ")");
  }
  return updateRecord(recordPath, [&](ReleaseRecord& r) {
    return recordRelease(recordPath, r, m, publishedAt, *published, latest, now);
  });
}

}  // namespace dh
