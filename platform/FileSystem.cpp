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

#include "platform/SysUtils.h"

namespace {

// True when every surrogate in text is half of a pair.
bool WellFormedUtf16(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < 0xD800 || c > 0xDFFF) continue;
    if (c > 0xDBFF || i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
      return false;
    ++i;
  }
  return true;
}

// The path as the kernel takes it; false for a path the kernel would silently shorten (a NUL)
// and for one whose UTF-8 form would name another file (a lone surrogate would be written as
// U+FFFD).
bool NativePath(std::u16string_view path, std::string& out, int& error) {
  if (path.find(u'\0') != std::u16string_view::npos || !WellFormedUtf16(path)) {
    error = EINVAL;
    return false;
  }
  out = Utf16ToUtf8(path);
  return true;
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
      const std::string native = Utf16ToUtf8(path);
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
    default:
      return FoundInListing(Utf16ToUtf8(path));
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

int64_t FileSeekTo(int fd, int64_t offset, int whence, int& error) {
  const int w = whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET;
  const off_t r = ::lseek(fd, static_cast<off_t>(offset), w);
  if (r < 0) error = errno;
  return r;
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
