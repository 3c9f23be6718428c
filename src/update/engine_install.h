#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace dh {

// Puts a downloaded engine artifact in place: a ZIP archive is extracted into
// installDir, a single executable is moved to its name (SingleEngineName).
// Afterwards, also after a failure, no link an engine install made leads
// outside installDir: one that could (an earlier release's, whose path this
// one changed) is removed. Links the player made (every link not in the
// record of engine_links.h) are never removed, replaced or written through:
// an install that would have to fails, naming the link. An archive's
// temporary files are journalled in the install directory's engine marker
// (file_name::kEngineIncomplete) when one is there.
//
// Returns the executable to record for this engine: `executable` itself,
// except for a single file without one, whose installed name is returned, so
// that checks and launches look where it was put.
Result<std::string> installEngineArtifact(const std::string& downloadedPath,
                                          const std::string& engineURL,
                                          const std::string& installDir,
                                          const std::string& executable);
// The room installing a downloaded engine artifact takes at its height,
// beyond what the install directory holds now: for a ZIP archive its entries
// as they declare their sizes (the extraction holds each to it), written one
// after another, each beside the file it replaces until that file goes; for
// a single executable 0 (it is moved into place). An archive that cannot be
// read counts 0: the install then says what is wrong with it.
int64_t EngineInstallBytes(const std::string& downloadedPath, const std::string& engineURL,
                           const std::string& installDir);
// The name a single-file engine is installed under, relative to the install
// directory unless absolute: the manifest's executable, or when that is empty
// the last path element of the URL without its query and fragment (letter
// case kept, trailing slashes ignored). May be empty or unsafe; the install
// refuses such a name.
std::string SingleEngineName(const std::string& executable, const std::string& engineURL);

// Extracts an archive below destDir, refusing anything that would land or
// point outside it. Every entry must have the size and CRC-32 the archive
// declares. Each link it makes is recorded (engine_links.h) before it is
// made. On every way out, once anything was written, each recorded link is
// checked as the archive's own are, and one that could lead outside is
// removed. A link not recorded gives way to an entry only at the entry's own
// place and only when it leads nowhere outside; otherwise the entry fails
// with "zip entry %q: a link the launcher did not make is in the way: PATH
// (left in place)", except a directory entry at the link's place, which is
// then left as it is. When leftoverJournal names an existing file, the
// directory of every temporary file is appended to it before the file is
// made (see RemoveEngineInstallLeftovers).
Result<void> extractZipSafe(const std::string& archivePath, const std::string& destDir,
                            const std::string& leftoverJournal = {});
// True when the file starts with the ZIP local-header signature.
bool hasZipMagic(const std::string& path);

// After an engine install that did not finish (its marker is still in
// installDir): removes the temporary files ("<entry>.extract.tmp") in the
// directories its journal names, never through a link, and every link engine
// installs made that could lead outside installDir. Nothing happens without
// the marker.
// Failures are ignored: what cannot be removed now is tried again next time.
void RemoveEngineInstallLeftovers(const std::string& installDir);

}  // namespace dh
