#include "update/digest/known_digest.h"

// The known-digest record: reading it, the rule for trusting an entry, and
// establishing new entries.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/json_read.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/mutex.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/file_writers.h"
#include "platform/files.h"
#include "update/installation/file_names.h"

namespace dh {
namespace {

constexpr int64_t kMaxRecordBytes = 64 * 1024;
// Enough for the pack, the engine and the launcher of a few installs; the
// oldest entries go first.
constexpr size_t kMaxEntries = 16;
constexpr std::string_view kFormat = "duskharbor-known-digests";
constexpr int64_t kFormatVersion = 1;

// An entry as it is written: the identity's unsigned numbers keep their bits
// in signed 64-bit members.
struct EntryRecord {
  std::string Path;
  int64_t Device = 0;
  int64_t Inode = 0;
  int64_t Size = 0;
  int64_t ModifiedNs = 0;
  int64_t ChangedNs = 0;
  int64_t StampNs = 0;
  std::string SHA256;
};

const JsonFields<EntryRecord, 8> kEntryFields = {{
    {"path", &EntryRecord::Path},
    {"device", &EntryRecord::Device},
    {"inode", &EntryRecord::Inode},
    {"size", &EntryRecord::Size},
    {"modified_ns", &EntryRecord::ModifiedNs},
    {"changed_ns", &EntryRecord::ChangedNs},
    {"stamp_ns", &EntryRecord::StampNs},
    {"sha256", &EntryRecord::SHA256},
}};

EntryRecord toRecord(const KnownDigest& e) {
  return EntryRecord{.Path = e.Path,
                     .Device = static_cast<int64_t>(e.Identity.Device),
                     .Inode = static_cast<int64_t>(e.Identity.Inode),
                     .Size = e.Identity.Size,
                     .ModifiedNs = e.Identity.ModifiedNs,
                     .ChangedNs = e.Identity.ChangedNs,
                     .StampNs = e.StampNs,
                     .SHA256 = e.SHA256};
}

KnownDigest fromRecord(const EntryRecord& r) {
  return KnownDigest{.Path = r.Path,
                     .Identity = FileIdentity{.Device = static_cast<uint64_t>(r.Device),
                                              .Inode = static_cast<uint64_t>(r.Inode),
                                              .Size = r.Size,
                                              .ModifiedNs = r.ModifiedNs,
                                              .ChangedNs = r.ChangedNs},
                     .StampNs = r.StampNs,
                     .SHA256 = r.SHA256};
}

bool isDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// All records of the process are changed one at a time; the probe of
// fileSystemNow shares the temporary name with the record's atomic write.
Mutex& recordMutex() {
  static Mutex mu;
  return mu;
}

int64_t realtimeNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A time on the clock of the file system that holds recordPath: the times a
// file made there now is given. Called with recordMutex held.
struct FsTime {
  uint64_t device = 0;
  int64_t ns = 0;
};
Result<FsTime> fileSystemNow(const std::string& recordPath) {
  const std::string probe = recordPath + std::string(file_name::kTempSuffix);
  auto created = CreateFreshFile(probe, 0600);
  if (!created) return Fail(created.error());
  auto id = FileIdentityOf(created->get(), probe);
  (void)::unlink(probe.c_str());
  if (!id) return Fail(id.error());
  return FsTime{id->Device, std::max(id->ModifiedNs, id->ChangedNs)};
}

struct LoadedRecord {
  uint64_t device = 0;
  std::vector<KnownDigest> entries;
};

// The record at path, or nothing when it is missing or foreign in any way.
std::optional<LoadedRecord> loadRecord(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_size > kMaxRecordBytes) {
    return std::nullopt;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  auto v = ParseJson(text);
  if (!v || v->Type != JsonValue::Type::kObject) return std::nullopt;
  std::string format;
  int64_t version = 0;
  const JsonValue* items = nullptr;
  auto decoded = DecodeObject(*v, "known digests", {"format", "version", "entries"},
                              [&](size_t i, const JsonValue& val) -> Result<void> {
                                if (i == 0) return ReadString(val, "format", format);
                                if (i == 1) return ReadInt64(val, "version", version);
                                items = &val;
                                return Ok();
                              });
  if (!decoded || format != kFormat || version != kFormatVersion || items == nullptr ||
      items->Type != JsonValue::Type::kArray) {
    return std::nullopt;
  }
  LoadedRecord out;
  out.device = static_cast<uint64_t>(st.st_dev);
  for (const JsonValue& item : items->Items) {
    if (item.Type != JsonValue::Type::kObject) return std::nullopt;
    auto r = ReadJsonRecord(item, "known digest", kEntryFields);
    if (!r || r->Path.empty() || r->Size < 0 || !isDigest(r->SHA256)) return std::nullopt;
    out.entries.push_back(fromRecord(*r));
  }
  return out;
}

std::string encodeRecord(const std::vector<KnownDigest>& entries) {
  JsonWriter w(true);
  w.BeginObject();
  w.Field("format", kFormat);
  w.Field("version", kFormatVersion);
  w.Key("entries");
  w.BeginArray();
  for (const KnownDigest& e : entries) WriteJsonRecord(w, toRecord(e), kEntryFields);
  w.EndArray();
  w.EndObject();
  return w.Finish();
}

}  // namespace

bool KnownDigestHolds(const KnownDigest& entry, const FileIdentity& now, uint64_t recordDevice,
                      int64_t nowNs) {
  const FileIdentity& then = entry.Identity;
  return now == then && then.Device == recordDevice &&
         std::max(then.ModifiedNs, then.ChangedNs) < entry.StampNs && entry.StampNs <= nowNs;
}

KnownDigests::KnownDigests(std::string recordPath) : recordPath_(std::move(recordPath)) {
  if (auto loaded = loadRecord(recordPath_)) {
    recordDevice_ = loaded->device;
    entries_ = std::move(loaded->entries);
  }
}

std::optional<KnownDigest> KnownDigests::Holding(const std::string& path) const {
  if (!recordDevice_ || path.find('\0') != std::string::npos) return std::nullopt;
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const KnownDigest& e) { return e.Path == path; });
  if (it == entries_.end()) return std::nullopt;
  auto now = FileIdentityAt(path);
  if (!now || !KnownDigestHolds(*it, *now, *recordDevice_, realtimeNs())) return std::nullopt;
  return *it;
}

Result<FileDigest> KnownDigests::Digest(const std::string& path) {
  if (auto held = Holding(path)) return FileDigest{held->SHA256, held->Identity.Size};
  return hashAndRecord(path);
}

Result<FileDigest> KnownDigests::Rehash(const std::string& path) { return hashAndRecord(path); }

Result<FileDigest> KnownDigests::hashAndRecord(const std::string& path) {
  // A path the system cannot open as a regular file gets hashFile's error;
  // a file on another file system than the record could never be trusted.
  struct stat st {
  }, dir{};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode) || ::stat(DirName(recordPath_).c_str(), &dir) != 0 ||
      st.st_dev != dir.st_dev) {
    return hashFile(path);
  }
  // Read before the file is looked at: whatever changes it from here on
  // gives it times no older than this.
  std::optional<FsTime> stamp;
  {
    MutexLock lock(recordMutex());
    if (auto t = fileSystemNow(recordPath_)) stamp = *t;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno("open " + path, errno));
  auto before = FileIdentityOf(fd.get(), path);
  // Nobody may hold it open for writing from here on while it is read.
  const FileWriters writers = FileWritersOf(fd.get());
  auto digest = HashOpenFile(fd.get(), path);
  if (!digest) return digest;
  auto after = FileIdentityOf(fd.get(), path);
  if (stamp && before && after && *before == *after && after->Size == digest->Size &&
      writers == FileWriters::kNone && before->Device == stamp->device &&
      std::max(before->ModifiedNs, before->ChangedNs) < stamp->ns) {
    record(KnownDigest{
        .Path = path, .Identity = *before, .StampNs = stamp->ns, .SHA256 = digest->SHA256});
  }
  return digest;
}

void KnownDigests::Remember(const std::string& path, const std::string& sha256,
                            const WriterWatch& written, int maxWaitMs) {
  if (path.find('\0') != std::string::npos || !isDigest(sha256)) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxWaitMs);
  for (;;) {
    std::optional<FsTime> stamp;
    {
      MutexLock lock(recordMutex());
      if (auto t = fileSystemNow(recordPath_)) stamp = *t;
    }
    if (!stamp) return;
    auto now = FileIdentityAt(path);
    auto watched = FileIdentityOf(written.Fd(), path);
    if (!now || !watched || *now != *watched || now->Device != stamp->device) return;
    if (std::max(now->ModifiedNs, now->ChangedNs) < stamp->ns) {
      // Nobody wrote it from the watch on to the stamp: every later change
      // gives it times no older than the stamp.
      if (!written.Undisturbed()) return;
      record(KnownDigest{.Path = path, .Identity = *now, .StampNs = stamp->ns, .SHA256 = sha256});
      return;
    }
    // The file changed within the clock's last tick; the next one is near.
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void KnownDigests::record(KnownDigest entry) {
  MutexLock lock(recordMutex());
  // What is on disk now, so that entries written meanwhile (by another
  // object or process) are kept; those of another file system are of no use.
  std::vector<KnownDigest> entries;
  if (auto loaded = loadRecord(recordPath_)) entries = std::move(loaded->entries);
  const uint64_t device = entry.Identity.Device;
  std::erase_if(entries, [&](const KnownDigest& e) {
    return e.Path == entry.Path || e.Identity.Device != device;
  });
  entries.push_back(std::move(entry));
  if (entries.size() > kMaxEntries) {
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const KnownDigest& a, const KnownDigest& b) { return a.StampNs > b.StampNs; });
    entries.resize(kMaxEntries);
  }
  if (!atomicWriteFile(recordPath_, encodeRecord(entries), 0644)) return;
  entries_ = std::move(entries);
  recordDevice_ = device;
}

}  // namespace dh
