#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/manifest.h"

namespace dh {

// The file in the install directory (file_name::kReleaseRecord) remembers
// the newest signed release this installation accepted, so that a replayed
// older manifest (still validly signed) cannot roll players back to a build
// with known holes. Only a launcher built with a release key reads or writes
// it.

// The record's content: "published_at" and "version".
struct ReleaseRecord {
  std::string PublishedAt;  // the accepted manifest's published_at, trimmed
  std::string Version;      // its version label, for messages only
};

std::string EncodeReleaseRecordFile(const ReleaseRecord& r);
// Errors for text that is not a JSON object of the record's fields.
Result<ReleaseRecord> ParseReleaseRecordJson(std::string_view text);

// The record at path; nothing (and no error) when the file does not exist.
// An unreadable or unparsable file is an error naming the path: the
// installation refuses to guess what it accepted before.
Result<std::optional<ReleaseRecord>> LoadReleaseRecord(const std::string& path);

// The rollback rule for a manifest whose signature has been verified. Its
// published_at (trimmed) must be an RFC 3339 date and time, and must not be
// older than the recorded one; an equal time is accepted (the same release
// fetched again). When it is newer, or nothing is recorded, the record is
// replaced through a temporary file that is flushed and renamed (the install
// directory is created when missing). Calls in one process are serialised,
// so the record never moves back.
//
// Errors: "signed manifest has no valid published_at: %w", "rollback refused:
// ...", "release record: %w".
Result<void> AcceptSignedRelease(const std::string& recordPath, const Manifest& m);

}  // namespace dh
