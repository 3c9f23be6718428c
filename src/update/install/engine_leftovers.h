#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace dh {

// What an engine install that did not finish leaves behind, and its removal.
//
// While an engine install runs, its marker (file_name::kEngineIncomplete) is
// in the install directory, and it doubles as the journal of the temporary
// files ("<entry>.extract.tmp") the extraction makes: each directory in which
// one is made is recorded before the first one there. A run killed in between
// leaves the journal behind with the marker, and the next update removes what
// it names, even when the next release has no entry at those places. Records
// are relative paths below the install directory, each ended by a NUL byte (a
// ZIP name has none).

// The writing side of the journal. Bookkeeping only: when the file is missing
// or cannot be written, nothing is recorded.
class LeftoverJournal {
 public:
  // An empty path records nothing. The file is opened at the first record,
  // never through a link, and only when it is a regular file.
  explicit LeftoverJournal(std::string path) : path_(std::move(path)) {}

  // Records the directory (elements below the install directory) once.
  void NoteDirectory(const std::vector<std::string>& dir);

 private:
  std::string path_;
  bool opened_ = false;
  UniqueFd fd_;
  std::set<std::string> noted_;
};

// After an engine install that did not finish (its marker is still in
// installDir): removes the temporary files ("<entry>.extract.tmp") in the
// directories its journal names, never through a link, and every link engine
// installs made that could lead outside installDir. Nothing happens without
// the marker.
// Failures are ignored: what cannot be removed now is tried again next time.
void RemoveEngineInstallLeftovers(const std::string& installDir);

}  // namespace dh
