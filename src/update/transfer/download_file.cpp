#include "update/transfer/download_file.h"

// The partial file of a download and its resume record.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/paths.h"
#include "base/text.h"
#include "net/url_redaction.h"
#include "platform/files.h"
#include "update/transfer/resume_record.h"

namespace dh {
namespace {

// Partial files are read back in pieces of this size (or of a block).
constexpr size_t kCopyChunk = 1 << 14;

}  // namespace

int64_t DownloadFile::Kept(TransferSources& sources) const {
  const DownloadRequest& req = job_.Req;
  auto record = LoadResumeRecord(req.DestPath);
  struct stat st {};
  bool isFile = ::lstat(req.DestPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
  // The digest and size name the artifact, whatever URL reaches it now.
  bool same = record && isFile && ToLowerASCII(record->SHA256) == job_.ExpectedSHA &&
              record->Size == std::max<int64_t>(req.ExpectedSize, 0);
  if (!same) {
    if (record) {
      RemoveResumeRecord(req.DestPath);
      (void)::unlink(req.DestPath.c_str());
    }
    return 0;
  }
  // A validator is the word of the source that gave it (the record keeps its
  // URL without credentials); another source's bytes are judged by block
  // checks and the digest instead.
  for (size_t i = 0; i < sources.All.Count(); ++i) {
    if (record->URL == RedactURL(sources.All.URL(i))) {
      sources.All.SetValidator(i, record->Validator);
    }
  }
  int64_t size = st.st_size;
  if (req.ExpectedSize > 0) size = std::min(size, req.ExpectedSize);
  return size;
}

int64_t DownloadFile::Reopen(int64_t kept, const BlockIndex* index, TransferSources& sources) {
  const std::string& path = job_.Req.DestPath;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return drop(sources);
  // What was opened is taken as it is now: a file with a second name, made
  // since it was looked at, is another file's content and never written.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    fd.reset();
    return drop(sources);
  }
  if (index != nullptr) kept -= kept % index->BlockSize;
  startWriting(fd.get());
  std::unique_ptr<char[]> buf(
      new char[std::max<size_t>(kCopyChunk, index != nullptr ? index->BlockSize : 0)]);
  int64_t at = 0;
  while (at < kept) {
    size_t want = index != nullptr ? index->BlockSize : kCopyChunk;
    want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), kept - at));
    ssize_t n = ::pread(fd.get(), buf.get(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (index != nullptr) {
      int64_t block = at / index->BlockSize;
      if (static_cast<size_t>(n) != want ||
          StrongBlockHash(buf.get(), want) != index->Strong[block]) {
        break;
      }
    }
    writer_->HashKept(buf.get(), static_cast<size_t>(n));
    at += n;
  }
  if (at == 0 || ::ftruncate(fd.get(), at) != 0) {
    writer_.reset();
    fd.reset();
    return drop(sources);
  }
  out_ = std::move(fd);
  written_ = at;
  return at;
}

int64_t DownloadFile::drop(TransferSources& sources) {
  RemoveResumeRecord(job_.Req.DestPath);
  (void)::unlink(job_.Req.DestPath.c_str());
  writer_.reset();
  written_ = 0;
  sources.All.ClearValidators();
  return 0;
}

Result<void> DownloadFile::SaveRecord() const {
  const size_t current = sources_.Current;
  return SaveResumeRecord(job_.Req.DestPath,
                          ResumeRecord{.URL = sources_.All.URL(current),
                                       .SHA256 = job_.ExpectedSHA,
                                       .Size = std::max<int64_t>(job_.Req.ExpectedSize, 0),
                                       .Validator = sources_.All.Validator(current),
                                       .GoodBytes = written_});
}

void DownloadFile::Checkpoint() {
  if (!out_.valid()) return;
  if (writer_ && !writer_->Flush()) return;
  if (SyncFileDescriptor(out_.get(), job_.Req.DestPath)) (void)SaveRecord();
}

void DownloadFile::startWriting(int fd) {
  writer_.reset();
  writer_ = std::make_unique<HashedFileWriter>(fd, job_.Req.DestPath);
}

Result<void> DownloadFile::Ensure(bool record) {
  if (out_.valid()) return Ok();
  const std::string& path = job_.Req.DestPath;
  if (auto r = MkdirAll(DirName(path), 0755); !r) return r;
  // A fresh file, so a link or second name planted at the temporary name
  // never redirects the download onto another file.
  auto created = CreateFreshFile(path, 0644);
  if (!created) return Fail(created.error());
  out_ = std::move(*created);
  written_ = 0;
  startWriting(out_.get());
  if (OnCreated) OnCreated();
  if (record) return SaveRecord();
  return Ok();
}

Result<void> DownloadFile::Put(const char* data, size_t len) {
  if (auto r = writer_->Append(data, len); !r) return r;
  written_ += static_cast<int64_t>(len);
  return Ok();
}

Result<void> DownloadFile::Truncate() {
  writer_.reset();
  if (::ftruncate(out_.get(), 0) != 0) {
    return Fail(Error::FromErrno("truncate " + job_.Req.DestPath, errno));
  }
  written_ = 0;
  startWriting(out_.get());
  return Ok();
}

void DownloadFile::Remove() {
  writer_.reset();
  out_.reset();
  RemoveResumeRecord(job_.Req.DestPath);
  (void)::unlink(job_.Req.DestPath.c_str());
  written_ = 0;
}

void DownloadFile::CloseAfterFailure(bool resumable) {
  if (!out_.valid()) return;
  if (resumable) Checkpoint();
  writer_.reset();
  (void)out_.close(job_.Req.DestPath);
}

Result<std::string> DownloadFile::FinishWriting() {
  auto digest = writer_->Finish();
  writer_.reset();
  return digest;
}

Result<void> DownloadFile::Close() { return out_.close(job_.Req.DestPath); }

}  // namespace dh
