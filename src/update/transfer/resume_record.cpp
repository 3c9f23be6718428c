/*
 * Keeps the record that lets a partial download continue in a small JSON file beside it, one field
 * table serving both reading and writing so that the two agree on the keys.
 */
#include "update/transfer/resume_record.h"

#include <unistd.h>

#include "base/json_read.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "net/url_redaction.h"
#include "platform/files.h"
#include "update/installation/file_names.h"

namespace dh {
namespace {

const JsonFields<ResumeRecord, 5> kResumeFields = {{
    {"url", &ResumeRecord::URL},
    {"sha256", &ResumeRecord::SHA256},
    {"size", &ResumeRecord::Size},
    {"validator", &ResumeRecord::Validator},
    {"good_bytes", &ResumeRecord::GoodBytes},
}};

}  // namespace

std::string ResumeRecordPath(std::string_view partialPath) {
  return std::string(partialPath) + std::string(file_name::kResumeSuffix);
}

// Each step that fails ends in nothing, so a caller can't tell a damaged record from a missing
// one. Negative counts are refused here, so callers never see one.
std::optional<ResumeRecord> LoadResumeRecord(const std::string& partialPath) {
  auto data = ReadRecordFile(ResumeRecordPath(partialPath));
  if (!data) return std::nullopt;
  auto v = ParseJson(*data);
  if (!v) return std::nullopt;
  auto r = ReadJsonRecord(*v, "ResumeRecord", kResumeFields);
  if (!r || r->GoodBytes < 0 || r->Size < 0) return std::nullopt;
  return *r;
}

// The redaction works on a copy, so the caller's record keeps its full URL. Where redaction
// changed something, a record loaded later differs from the one passed in here.
Result<void> SaveResumeRecord(const std::string& partialPath, const ResumeRecord& r) {
  ResumeRecord stored = r;
  stored.URL = RedactURL(r.URL);
  JsonWriter w(true);
  WriteJsonRecord(w, stored, kResumeFields);
  return atomicWriteFile(ResumeRecordPath(partialPath), w.Finish(), 0644);
}

void RemoveResumeRecord(const std::string& partialPath) {
  (void)::unlink(ResumeRecordPath(partialPath).c_str());
}

}  // namespace dh
