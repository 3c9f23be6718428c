#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace dh {

// Puts a downloaded engine artifact in place: a ZIP archive is extracted into
// installDir (zip_extract.h), a single executable is moved to its name (SingleEngineName).
// Afterwards, also after a failure, no link an engine install made leads
// outside installDir: one that could (an earlier release's, whose path this
// one changed) is removed. Links the player made (every link not in the
// record of engine_links.h) are never removed, replaced or written through:
// an install that would have to fails, naming the link (install_links.h). An
// archive's temporary files are journalled in the install directory's engine
// marker (file_name::kEngineIncomplete) when one is there, for
// RemoveEngineInstallLeftovers (engine_leftovers.h).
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

}  // namespace dh
