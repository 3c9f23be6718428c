#pragma once

// The volumes that refused a whole-file clone in this process, shared by the
// clone code of each system (file_clone_*.cpp); not for other callers.

namespace dh {

// Whether the volume holding the file open at fd refused a clone already.
bool CloneRefusedOn(int fd);
// Remembers that the volume holding the file open at fd refused a clone.
void RefuseClonesOn(int fd);

}  // namespace dh
