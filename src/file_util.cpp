#include "file_util.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "utf8.h"

namespace dh {

// ---- paths ----

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

namespace {
std::string joinAll(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}
}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) { return joinAll({a, b}); }
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  return joinAll({a, b, c});
}
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c,
                     std::string_view d) {
  return joinAll({a, b, c, d});
}

std::string DirName(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, pos + 1));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(pos + 1));
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::vector<char> buf(PATH_MAX);
  if (getcwd(buf.data(), buf.size()) == nullptr) return Fail(Error::FromErrno("getwd", errno));
  return JoinPath(buf.data(), path);
}

namespace {

bool isUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    uint32_t cp;
    size_t n = DecodeUTF8(s, start, cp);
    if (n == 0 || !isUnicodeSpace(cp)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the previous code point.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    uint32_t cp;
    size_t n = DecodeUTF8(s, k, cp);
    if (n == 0 || k + n != end || !isUnicodeSpace(cp)) break;
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<void> MkdirAll(const std::string& path, unsigned mode) {
  if (path.empty()) return Ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno("mkdir " + path, ENOTDIR));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    auto r = MkdirAll(parent, mode);
    if (!r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another writer may have created it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno("mkdir " + path, err));
  }
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  UniqueFd f(fd);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read " + path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// ---- descriptors ----

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void> UniqueFd::close(std::string_view pathForErrors) {
  int fd = release();
  if (fd < 0) return Ok();
  if (::close(fd) != 0 && errno != EINTR) {
    return Fail(Error::FromErrno("close " + std::string(pathForErrors), errno));
  }
  return Ok();
}

Result<void> WriteAll(int fd, const void* data, size_t len, std::string_view pathForErrors) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write " + std::string(pathForErrors), errno));
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return Ok();
}

Result<void> syncFileDescriptor(int fd, std::string_view pathForErrors) {
#ifdef F_FULLFSYNC
  // Empties the drive's write cache too; some file systems refuse it.
  for (;;) {
    if (::fcntl(fd, F_FULLFSYNC) == 0) return Ok();
    if (errno != EINTR) break;
  }
#endif
  for (;;) {
    if (::fsync(fd) == 0) return Ok();
    if (errno != EINTR) return Fail(Error::FromErrno("sync " + std::string(pathForErrors), errno));
  }
}

Result<void> atomicWriteFile(const std::string& path, std::string_view data, unsigned mode) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::FromErrno("open " + tmp, errno));
  UniqueFd f(fd);
  auto fail = [&](Error e) -> Result<void> {
    f.reset();
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto r = WriteAll(f.get(), data.data(), data.size(), tmp); !r) return fail(r.error());
  if (auto r = syncFileDescriptor(f.get(), tmp); !r) return fail(r.error());
  if (auto r = f.close(tmp); !r) return fail(r.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(Error::FromErrno("rename " + tmp + " " + path, errno));
  }
  return Ok();
}

bool fileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

std::string HexEncode(const unsigned char* data, size_t len) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0xF];
  }
  return out;
}

namespace {
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
}  // namespace

Result<FileDigest> hashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  UniqueFd f(fd);
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(f.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256: cannot initialise digest");
  }
  // One fixed buffer: memory does not grow with the file.
  constexpr size_t kChunk = 256 * 1024;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(f.get(), buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read " + path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
    total += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &mdLen);
  return FileDigest{HexEncode(md, mdLen), total};
}

}  // namespace dh
