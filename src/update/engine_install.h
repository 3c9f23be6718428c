#pragma once

#include <string>

#include "base/error.h"

namespace dh {

// Puts a downloaded engine artifact in place: a ZIP archive is extracted into
// installDir, a single executable is moved to its name.
Result<void> installEngineArtifact(const std::string& downloadedPath, const std::string& engineURL,
                                   const std::string& installDir, const std::string& executable);
// Extracts an archive below destDir, refusing anything that would land or
// point outside it.
Result<void> extractZipSafe(const std::string& archivePath, const std::string& destDir);
// True when the file starts with the ZIP local-header signature.
bool hasZipMagic(const std::string& path);

}  // namespace dh
