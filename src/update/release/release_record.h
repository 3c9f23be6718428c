#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/release/manifest.h"
#include "update/release/release_trust.h"

namespace dh {

// The file in the install directory (file_name::kReleaseRecord) remembers
// the newest signed release this installation accepted, so that a replayed
// older manifest (still validly signed) cannot roll players back to a build
// with known holes. Only a launcher built with a release key reads or writes
// it.

// The record's content: "published_at" and "version" of the newest release
// accepted, and what the launcher learnt of its keys: the newest root it
// reached by rotation and the newest revocation list it saw (release_trust.h).
// Neither ever goes back.
struct ReleaseRecord {
  std::string PublishedAt;     // the accepted manifest's published_at, trimmed; empty: none yet
  std::string Version;         // its version label
  int64_t RootNumber = 0;      // "root_number": the root's place in the chain; 0: the built-in one
  std::string Root;            // "root": that root's public key (hexadecimal); empty: built-in
  std::string RevocationList;  // "revocation_list": the list's bytes in base64; empty: none
};

// The launcher's trust as the record holds it.
struct ReleaseTrust {
  uint32_t RootNumber = 1;                    // the built-in root is 1
  std::string Root;                           // raw public key
  std::optional<dh::RevocationList> Revoked;  // the newest list seen, of any root
};

// The trust the record at path holds, starting from builtinRoot (raw) when
// it holds none. Errors as for AcceptSignedRelease's unusable record.
Result<ReleaseTrust> LoadReleaseTrust(const std::string& recordPath, std::string_view builtinRoot);

// Records what a fetch learnt, when it is newer than what the record holds: a
// root further down the chain, a revocation list of the same root with a
// higher number or of a newer root. Written like the release, under the
// install lock and checked again under it; nothing is written (and no lock
// taken) when nothing is newer.
Result<void> RecordReleaseTrust(const std::string& recordPath, const ReleaseTrust& learnt);

// How far a signed manifest's published_at may lie ahead of the machine's
// clock (clocks drift, and publishers sign a little ahead of a release).
inline constexpr std::chrono::hours kMaxPublishedAhead{24};

std::string EncodeReleaseRecordFile(const ReleaseRecord& r);
// Errors for text that is not a JSON object of the record's fields.
Result<ReleaseRecord> ParseReleaseRecordJson(std::string_view text);

// The record at path; nothing (and no error) when the file does not exist.
// An unreadable or unparsable file is an error naming the path: the
// installation refuses to guess what it accepted before.
Result<std::optional<ReleaseRecord>> LoadReleaseRecord(const std::string& path);

// The rollback rule for a manifest whose signature has been verified, at the
// machine's time `now`. Its published_at (trimmed) must be an RFC 3339 date
// and time no more than kMaxPublishedAhead after now, and must not be older
// than the recorded one; the recorded time itself must not lie that far
// ahead either. The same time is accepted only with the same version (the
// same release fetched again). When the time is newer, or nothing is
// recorded, the record is replaced through a temporary file that is flushed
// and renamed, with the install directory (the record's directory, created
// when missing) locked as for an update, and checked once more under that
// lock. Calls in one process are serialised, and so are writers in several
// processes, so the record never moves back. The caller must not hold the
// install directory's lock itself.
//
// Errors: "signed manifest has no valid published_at: %w", "published_at %s
// is in the future: ...", "rollback refused: ...", "release record: %w"
// (naming the file to remove when the record cannot be read or lies in the
// future), and the lock's "another launcher is updating DIR" behind
// "release record: ".
Result<void> AcceptSignedRelease(const std::string& recordPath, const Manifest& m,
                                 std::chrono::system_clock::time_point now);

}  // namespace dh
