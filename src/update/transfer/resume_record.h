#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dh {

// What a partial download needs to be continued later: kept beside the
// partial file (its path followed by ".resume") while the download is not
// complete. It names the artifact exactly, so that a partial of another
// release is never continued, and how many leading bytes of the partial file
// are known to be on disk as the server sent them.
struct ResumeRecord {
  std::string URL;        // "url": the artifact's URL, its credentials redacted (RedactURL)
  std::string SHA256;     // "sha256": the digest the whole artifact must have (lower case)
  int64_t Size = 0;       // "size": its published size; 0 when unknown
  std::string Validator;  // "validator": the server's ETag, else Last-Modified; may be empty
  int64_t GoodBytes = 0;  // "good_bytes": leading bytes flushed to disk

  bool operator==(const ResumeRecord&) const = default;
};

// partialPath + ".resume".
std::string ResumeRecordPath(std::string_view partialPath);

// The record beside partialPath; nothing (no error) when there is none or it
// cannot be read or parsed (it is then of no use).
std::optional<ResumeRecord> LoadResumeRecord(const std::string& partialPath);
// Writes it atomically beside partialPath, its URL passed through RedactURL:
// the record is a file like any other, never a place for credentials.
Result<void> SaveResumeRecord(const std::string& partialPath, const ResumeRecord& r);
// Removes the record (a missing one is fine).
void RemoveResumeRecord(const std::string& partialPath);

}  // namespace dh
