#pragma once

#include <string>
#include <string_view>

namespace dh {

// Names of the files the launcher keeps, relative to the directory they live
// in. Every unit that builds one of these paths takes the name from here.
namespace file_name {

// In the install directory.
inline constexpr std::string_view kPack = "duskharbor.pck";
inline constexpr std::string_view kInstallState = "install_state.json";
// Only in a build with a release key: the newest signed release accepted.
inline constexpr std::string_view kReleaseRecord = "release_record.json";
// The digests of files the launcher hashed or wrote, each with the identity
// the file had then (known_digest.h).
inline constexpr std::string_view kKnownDigests = ".duskharbor-digests.json";
// The block index of the installed pack, as its download fetched it: what
// the next check compares a new release's index with.
inline constexpr std::string_view kInstalledPackIndex = ".duskharbor-pck.idx";
// The piece hashes of the installed pack (pack_hashes.h), as its release
// published them; written through a temporary sibling.
inline constexpr std::string_view kPackHashes = ".duskharbor-pack.hashes";
// In the install directory unless --config names another path.
inline constexpr std::string_view kConfig = "launcher_config.json";
// An engine artifact being downloaded, in the install directory.
inline constexpr std::string_view kEngineDownload = ".engine.download.tmp";
// Appended to a file's path for the temporary sibling it is written through.
inline constexpr std::string_view kTempSuffix = ".tmp";
// Appended to an extracted file's path while it is being written.
inline constexpr std::string_view kExtractSuffix = ".extract.tmp";
// Present in the install directory while an engine is being put in place and
// until the install state records it: a run that was interrupted in between
// left an engine that is neither the old nor the new one.
inline constexpr std::string_view kEngineIncomplete = ".engine.incomplete";
// The links engine installs made, in the install directory (engine_links.h);
// written through a temporary sibling.
inline constexpr std::string_view kEngineLinks = ".engine.links";
// A launcher build being downloaded, beside the running launcher.
inline constexpr std::string_view kLauncherDownload = ".duskharbor-launcher.new.tmp";
// Appended to a partial download's path for the record that lets the next
// attempt continue it.
inline constexpr std::string_view kResumeSuffix = ".resume";
// Held by the windowed launcher of an installation while it runs, in the
// install directory; beside it the record another launcher reaches it by.
inline constexpr std::string_view kWindowLock = ".duskharbor-window.lock";
inline constexpr std::string_view kWindowRecord = ".duskharbor-window.json";
// Appended to a manifest's URL path for its detached signature.
inline constexpr std::string_view kSignatureSuffix = ".sig";
// Appended to a manifest's URL path for the revocation list of release keys;
// ".root-N" (N from 2) for the rotations of the root key.
inline constexpr std::string_view kRevocationSuffix = ".revoked";
// Appended to the launcher's path by earlier builds that kept a backup.
inline constexpr std::string_view kOldLauncherSuffix = ".old";
// The engine executable, relative to the install directory, when neither the
// manifest nor the install state names one.
inline constexpr std::string_view kDefaultEngineExecutable =
    "Duskharbor.app/Contents/MacOS/Duskharbor";

}  // namespace file_name

// True when `name`, the first element of a path below the install directory,
// names one of the launcher's own files there (the pack, the records, the
// known digests, the settings, their temporary siblings, the engine download, the markers and
// the lock files), or would name one on a case-insensitive volume: letters
// are compared after full case folding (CaseFold: "duskharbor.pc\u212A" is
// the pack, "in\uFB06all_state.json" the install state) or as EqualFold
// compares them, and default-ignorable code points are left out, as some
// macOS volumes do. An
// engine archive or a single-file engine must not take such a name.
bool IsLauncherFileName(std::string_view name);

}  // namespace dh
