#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/file_writers.h"
#include "update/digest/hashed_writer.h"
#include "update/fetch/download_sources.h"
#include "update/patch/block_index.h"
#include "update/transfer/download_job.h"

namespace dh {

// The destination file of one transfer and its resume record: what an
// earlier call left to continue, the file as it is written (hashed on the
// way by a HashedFileWriter), and the record that lets a later call continue
// it. The record names the source in use (sources.Current) and its
// validator.
class DownloadFile {
 public:
  DownloadFile(const DownloadJob& job, const TransferSources& sources)
      : job_(job), sources_(sources) {}

  // Called once a fresh file has been made (the index is kept beside it).
  std::function<void()> OnCreated;

  // The bytes of a partial file left by an earlier call for this very
  // artifact (the same digest and size, from whichever source), the
  // validators of its record given to the sources it names; 0 (and whatever
  // was there removed) otherwise.
  int64_t Kept(TransferSources& sources) const;
  // Opens the kept partial file and hashes its first `kept` bytes; with an
  // index, only the leading blocks that pass their check are kept. Returns
  // the bytes kept (0: the file was dropped, with the sources' validators).
  int64_t Reopen(int64_t kept, const BlockIndex* index, TransferSources& sources);

  // A fresh destination file, made once the first bytes are about to land;
  // with `record`, its resume record too. Nothing when one is open.
  Result<void> Ensure(bool record = true);
  Result<void> Put(const char* data, size_t len);
  Result<void> SaveRecord() const;
  // Flushes what was written and records it. A later call continues after
  // the bytes in the file whatever the record says (they are hashed again,
  // and checked block by block when there is an index), so the record is
  // written when the file is made and when a transfer stops, not while the
  // bytes flow.
  void Checkpoint();
  // Empties the open file, to be written again from its first byte.
  Result<void> Truncate();
  // Removes the file and its record: the transfer starts again from nothing.
  void Remove();
  // Closes the file after a failure; with `resumable`, checkpointed first.
  void CloseAfterFailure(bool resumable);

  // The digest of every byte written (or kept); the writer is done.
  Result<std::string> FinishWriting();
  // Closes the finished file.
  Result<void> Close();

  bool Open() const { return out_.valid(); }
  int Fd() const { return out_.get(); }
  int64_t Written() const { return written_; }

 private:
  int64_t drop(TransferSources& sources);
  // A writer for fd, which holds nothing yet that counts.
  void startWriting(int fd);

  const DownloadJob& job_;
  const TransferSources& sources_;
  UniqueFd out_;
  // Declared after out_: destroyed first, while its descriptor is still open.
  std::unique_ptr<HashedFileWriter> writer_;
  int64_t written_ = 0;
};

}  // namespace dh
