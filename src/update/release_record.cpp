#include "update/release_record.h"

#include <mutex>

#include "base/json_read.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/paths.h"
#include "base/rfc3339.h"
#include "base/text.h"
#include "platform/files.h"

namespace dh {
namespace {

// Serialises load-compare-save so that two fetches in one process cannot
// leave the older of their releases recorded.
std::mutex recordMu;

const JsonFields<ReleaseRecord, 2> kReleaseRecordFields = {{
    {"published_at", &ReleaseRecord::PublishedAt},
    {"version", &ReleaseRecord::Version},
}};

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
  if (v->type != JsonValue::Type::kObject) return Fail("expected a JSON object");
  return ReadJsonRecord(*v, "ReleaseRecord", kReleaseRecordFields);
}

Result<std::optional<ReleaseRecord>> LoadReleaseRecord(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) {
    if (data.error().Is(ErrorKind::kNotFound)) return std::optional<ReleaseRecord>();
    return Fail(data.error());
  }
  auto parsed = ParseReleaseRecordJson(*data);
  if (!parsed) return Fail(Error::Wrap("parse " + path, parsed.error()));
  return std::optional<ReleaseRecord>(std::move(*parsed));
}

Result<void> AcceptSignedRelease(const std::string& recordPath, const Manifest& m) {
  const std::string publishedAt = TrimSpace(m.PublishedAt);
  if (publishedAt.empty()) {
    return Fail(Error::Wrap("signed manifest has no valid published_at",
                            Error("published_at is missing or empty")));
  }
  auto published = ParseRFC3339(publishedAt);
  if (!published) {
    return Fail(Error::Wrap("signed manifest has no valid published_at", published.error()));
  }

  std::lock_guard lock(recordMu);
  auto loaded = LoadReleaseRecord(recordPath);
  if (!loaded) return Fail(Error::Wrap("release record", loaded.error()));
  if (*loaded) {
    const ReleaseRecord& prev = **loaded;
    auto before = ParseRFC3339(TrimSpace(prev.PublishedAt));
    if (!before) {
      return Fail(
          Error::Wrap("release record", Error::Wrap("parse " + recordPath, before.error())));
    }
    if (*published < *before) {
      return Fail("rollback refused: manifest version " + Quote(m.Version) + " published at " +
                  publishedAt + " is older than version " + Quote(prev.Version) + " published at " +
                  prev.PublishedAt + ", which this installation accepted");
    }
    if (!(*before < *published)) return Ok();  // the same time: nothing to record
  }

  ReleaseRecord next{publishedAt, m.Version};
  if (auto r = MkdirAll(DirName(recordPath), 0755); !r) {
    return Fail(Error::Wrap("release record", r.error()));
  }
  if (auto r = atomicWriteFile(recordPath, EncodeReleaseRecordFile(next), 0644); !r) {
    return Fail(Error::Wrap("release record", r.error()));
  }
  return Ok();
}

}  // namespace dh
