#pragma once

#include <string>

#include "base/error.h"

namespace dh {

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
// made (engine_leftovers.h).
Result<void> extractZipSafe(const std::string& archivePath, const std::string& destDir,
                            const std::string& leftoverJournal = {});

}  // namespace dh
