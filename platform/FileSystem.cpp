// SPDX-License-Identifier: MIT
// File services over POSIX calls, with read leases standing in for "deny write" sharing.
#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/SysUtils.h"

namespace {

// Low surrogates U+DC80..U+DCFF stand for the bytes 0x80..0xFF of a name that is not UTF-8
// (see NativeNameToString). A decoded name never holds one of them after a high surrogate.
constexpr char16_t kEscapeBase = 0xDC00;
bool IsEscapedByte(char16_t c) { return c >= 0xDC80 && c <= 0xDCFF; }

// The path as the kernel takes it: UTF-8, with escaped bytes written back as they were. False
// for a path the kernel would silently shorten (a NUL) and for one holding any other unpaired
// surrogate, which has no byte form and must not turn into the name of another file (UTF-8
// encoding would write it as U+FFFD).
bool NativePath(std::u16string_view path, std::string& out, int& error) {
  out.clear();
  out.reserve(path.size());
  size_t plain = 0;  // start of the run not yet written
  for (size_t i = 0; i < path.size(); ++i) {
    const char16_t c = path[i];
    if (c == u'\0') {
      error = EINVAL;
      return false;
    }
    if (c < 0xD800 || c > 0xDFFF) continue;
    if (c <= 0xDBFF && i + 1 < path.size() && path[i + 1] >= 0xDC00 && path[i + 1] <= 0xDFFF) {
      ++i;
      continue;
    }
    if (!IsEscapedByte(c)) {
      error = EINVAL;
      return false;
    }
    out += Utf16ToUtf8(path.substr(plain, i - plain));
    out.push_back(static_cast<char>(c - kEscapeBase));
    plain = i + 1;
  }
  out += Utf16ToUtf8(path.substr(plain));
  return true;
}

// Length of the well-formed UTF-8 sequence at bytes[i], or 0 when there is none.
size_t Utf8SequenceAt(std::string_view bytes, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > bytes.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return len;
}

int OpenNative(const std::string& path, int flags, int& error) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) error = errno;
  return fd;
}

void NoteLeaseBreak(int) {}

// A lease break is signalled with SIGIO, whose default action ends the process. Breaks need no
// action here (the lease goes with the descriptor, which is closed right after reading), so the
// signal gets a handler that does nothing; one installed by someone else is left alone.
void KeepLeaseBreaksHarmless() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGIO, nullptr, &current) != 0) return;
    if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO)) return;
    struct sigaction sa {};
    sa.sa_handler = NoteLeaseBreak;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGIO, &sa, nullptr);
  });
}

// Is there an entry named like path's last component in its directory, and is it not a
// directory? Used when the path itself cannot be examined.
bool FoundInListing(const std::string& path) {
  std::string dir, name;
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    dir = ".";
    name = path;
  } else {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  if (name.empty() || name.find_first_of("*?") != std::string::npos) return false;
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false, isDir = false;
  while (dirent* e = readdir(d)) {
    if (name != e->d_name) continue;
    found = true;
    struct stat st {};
    if (e->d_type == DT_DIR)
      isDir = true;
    else if ((e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) &&
             fstatat(dirfd(d), e->d_name, &st, 0) == 0)
      isDir = S_ISDIR(st.st_mode);
    break;
  }
  closedir(d);
  return found && !isDir;
}

}  // namespace

std::u16string NativeNameToString(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t j = i;
    while (j < bytes.size()) {
      const size_t len = Utf8SequenceAt(bytes, j);
      if (len == 0) break;
      j += len;
    }
    out += Utf8ToUtf16(bytes.substr(i, j - i));
    if (j < bytes.size()) {
      out.push_back(static_cast<char16_t>(kEscapeBase + static_cast<unsigned char>(bytes[j])));
      ++j;
    }
    i = j;
  }
  return out;
}

bool GetFileAttributesOf(std::u16string_view path, uint32_t& attributes, int& error) {
  std::string native;
  if (!NativePath(path, native, error)) return false;
  struct stat st {};
  if (lstat(native.c_str(), &st) != 0) {
    error = errno;
    return false;
  }
  attributes = 0;
  if (S_ISLNK(st.st_mode)) {
    attributes |= faReparsePoint;
    struct stat target {};
    if (stat(native.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) attributes |= faDirectory;
  } else if (S_ISDIR(st.st_mode)) {
    attributes |= faDirectory;
  }
  return true;
}

bool FileExists(std::u16string_view path) {
  uint32_t attributes = 0;
  int error = 0;
  if (GetFileAttributesOf(path, attributes, error)) {
    if (attributes & faReparsePoint) {
      if (attributes & faDirectory) return false;
      // The link is followed by opening it; a target that someone holds exclusively (a write
      // lease: the non-blocking open reports it at once) still exists.
      std::string native;
      if (!NativePath(path, native, error)) return false;
      const int fd = OpenNative(native, O_RDONLY | O_NONBLOCK, error);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      return error == EWOULDBLOCK;
    }
    return (attributes & faDirectory) == 0;
  }
  switch (error) {
    case ENOENT:        // file not found
    case ENOTDIR:       // path not found: a component is not a directory
    case ENAMETOOLONG:  // invalid name
    case EINVAL:
      return false;
    default: {
      std::string native;
      return NativePath(path, native, error) && FoundInListing(native);
    }
  }
}

int OpenFileDenyWrite(std::u16string_view path, int& error) {
  std::string native;
  if (!NativePath(path, native, error)) return -1;
  KeepLeaseBreaksHarmless();
  // Non-blocking, so that a write lease held elsewhere fails the open at once instead of
  // waiting out the lease-break time, and so that a FIFO does not wait for a writer.
  const int fd = OpenNative(native, O_RDONLY | O_NONBLOCK, error);
  if (fd < 0) {
    if (error == EWOULDBLOCK) error = EBUSY;
    return -1;
  }
  if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0 && errno == EAGAIN) {
    // Someone holds the file open for writing.
    ::close(fd);
    error = EBUSY;
    return -1;
  }
  // Other lease failures (EACCES, EINVAL...) leave a plain open: the best this system allows.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

int CreateFileForWrite(std::u16string_view path, int& error) {
  std::string native;
  if (!NativePath(path, native, error)) return -1;
  return OpenNative(native, O_WRONLY | O_CREAT | O_TRUNC, error);
}

int64_t FileSizeAt(std::u16string_view path, int& error) {
  std::string native;
  if (!NativePath(path, native, error)) return -1;
  struct stat st {};
  if (::stat(native.c_str(), &st) != 0) {
    error = errno;
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

int OpenFileForAppend(std::u16string_view path, int& error) {
  std::string native;
  if (!NativePath(path, native, error)) return -1;
  // Non-blocking for the open only: a FIFO without a reader fails at once instead of holding
  // the program.
  int fd;
  do {
    fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

int OpenFileForNonBlockingAppend(std::u16string_view path, int& error) {
  std::string native;
  if (!NativePath(path, native, error)) return -1;
  const size_t slash = native.rfind('/');
  const std::string dir =
      slash == std::string::npos ? std::string(".") : native.substr(0, slash == 0 ? 1 : slash);
  const std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
  if (name.empty()) {
    error = EISDIR;
    return -1;
  }
  // The link's directory is held open, so that the checks below and the open see the same one.
  int dirfd;
  do {
    dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dirfd < 0 && errno == EINTR);
  if (dirfd < 0) {
    error = errno;
    return -1;
  }
  struct stat dirStat {};
  const bool shared = fstat(dirfd, &dirStat) == 0 && (dirStat.st_mode & S_ISVTX) != 0 &&
                      (dirStat.st_mode & S_IWOTH) != 0;
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK;
  const auto openAt = [&](int extra) {
    int fd;
    do {
      fd = ::openat(dirfd, name.c_str(), flags | extra, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  int fd = openAt(shared ? O_NOFOLLOW : 0);
  if (fd < 0 && shared && errno == ELOOP) {
    // The sticky bit keeps others from replacing a link of the user's own, so it is safe to
    // follow; one of anybody else's is refused.
    struct stat linkStat {};
    if (fstatat(dirfd, name.c_str(), &linkStat, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(linkStat.st_mode) && linkStat.st_uid == geteuid()) {
      fd = openAt(0);
    } else {
      errno = ELOOP;
    }
  }
  error = fd < 0 ? errno : 0;
  ::close(dirfd);
  return fd;
}

int OpenFileAccess(std::u16string_view path, int access, int& error) {
  std::string native;
  if (!NativePath(path, native, error)) return -1;
  const int flags = access == 1 ? O_WRONLY : access == 2 ? O_RDWR : O_RDONLY;
  return OpenNative(native, flags, error);
}

int64_t FileReadAll(int fd, void* buffer, int64_t count, int& error) {
  int64_t done = 0;
  auto* p = static_cast<char*>(buffer);
  while (done < count) {
    const size_t chunk = static_cast<size_t>(std::min<int64_t>(count - done, 1 << 30));
    const ssize_t r = ::read(fd, p + done, chunk);
    if (r < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return -1;
    }
    if (r == 0) break;
    done += r;
  }
  return done;
}

int64_t FileWriteAll(int fd, const void* buffer, int64_t count, int& error) {
  int64_t done = 0;
  const auto* p = static_cast<const char*>(buffer);
  while (done < count) {
    const size_t chunk = static_cast<size_t>(std::min<int64_t>(count - done, 1 << 30));
    const ssize_t r = ::write(fd, p + done, chunk);
    if (r < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return -1;
    }
    done += r;
  }
  return done;
}

int64_t FileWriteOnce(int fd, const void* buffer, int64_t count, int& error) {
  const size_t chunk = static_cast<size_t>(std::min<int64_t>(count, 1 << 30));
  ssize_t r;
  do {
    r = ::write(fd, buffer, chunk);
  } while (r < 0 && errno == EINTR);
  if (r < 0) error = errno;
  return r;
}

int64_t FileSeekTo(int fd, int64_t offset, int whence, int& error) {
  const int w = whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET;
  const off_t r = ::lseek(fd, static_cast<off_t>(offset), w);
  if (r < 0) error = errno;
  return r;
}

bool FileIdentityOf(int fd, FileIdentity& identity, int& error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = errno;
    return false;
  }
  identity.regular = S_ISREG(st.st_mode);
  identity.device = st.st_dev;
  identity.inode = st.st_ino;
  identity.size = st.st_size;
  identity.modifiedNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  identity.changedNs = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return true;
}

int64_t FileSizeOf(int fd, int& error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = errno;
    return -1;
  }
  return st.st_size;
}

void FileClose(int fd) {
  if (fd >= 0) ::close(fd);
}

std::u16string ExpandFileName(std::u16string_view path) {
  std::u16string full;
  if (path.empty() || path[0] != u'/') {
    std::vector<char> cwd(PATH_MAX);
    if (getcwd(cwd.data(), cwd.size())) full = Utf8ToUtf16(cwd.data());
    full += u'/';
  }
  full += path;
  // Lexical clean-up as a full-path lookup would do: no ".", "..", or doubled separators.
  std::vector<std::u16string> parts;
  size_t i = 0;
  while (i <= full.size()) {
    size_t j = full.find(u'/', i);
    if (j == std::u16string::npos) j = full.size();
    const std::u16string part = full.substr(i, j - i);
    if (part == u"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::u16string out;
  for (const auto& p : parts) out += u"/" + p;
  return out.empty() ? u"/" : out;
}
