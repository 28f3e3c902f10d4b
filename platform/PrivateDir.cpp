// SPDX-License-Identifier: MIT
// The private directory over POSIX descriptors (openat and friends), flock and getrandom.
#include "platform/PrivateDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

// These are owner-only modes, and the umask can only narrow them further.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// The modification time is truncated to whole ms: 5 s and 999,999,999 ns give 5999.
int64_t StatMs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// mkdir -p for base; components that exist are taken as they are (links followed).
bool MakeBase(const std::string& base, int& error) {
  // Base must be absolute, because the loop creates prefixes from the root downward.
  if (base.empty() || base[0] != '/') {
    error = EINVAL;
    return false;
  }
  // Each pass creates the prefix up to the next slash: for /a/b it makes /a, then /a/b on the last
  // pass, where find gives npos and substr takes the whole string. With a trailing slash, that
  // last pass repeats the full path, which then already exists.
  for (size_t slash = base.find('/', 1);; slash = base.find('/', slash + 1)) {
    const std::string part = base.substr(0, slash);
    // EEXIST is accepted whatever the existing entry is. A file in place of base makes the open in
    // Open fail instead.
    if (mkdir(part.c_str(), kDirMode) != 0 && errno != EEXIST) {
      error = errno;
      return false;
    }
    if (slash == std::string::npos) return true;
  }
}

// Opens name under parent as a private directory of ours (creating it): see TPrivateDir::Open.
int OpenPrivateChild(int parent, const std::string& name, bool create, int& error) {
  // Only a single plain component is allowed, so openat stays inside parent.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    error = EINVAL;
    return -1;
  }
  // An existing entry is tolerated here; the checks on the opened descriptor decide whether it is
  // acceptable.
  if (create && mkdirat(parent, name.c_str(), kDirMode) != 0 && errno != EEXIST) {
    error = errno;
    return -1;
  }
  // O_NOFOLLOW refuses a final link and O_DIRECTORY refuses a non-directory. Every later check
  // uses this descriptor, so it applies to the very directory that is kept open.
  const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link where the directory should be: reported as such, whatever it points at.
    error = errno == ENOTDIR ? ELOOP : errno;
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = errno;
    close(fd);
    return -1;
  }
  // Ownership by the effective user is required even when the directory already existed.
  if (st.st_uid != geteuid()) {
    error = EPERM;
    close(fd);
    return -1;
  }
  // Any group or other bit (077) is cleared by setting 0700 on the opened directory itself.
  if ((st.st_mode & 077) != 0 && fchmod(fd, kDirMode) != 0) {
    error = errno;
    close(fd);
    return -1;
  }
  return fd;
}

// Loops over short writes and retries EINTR. Empty data returns true at once.
bool WriteAll(int fd, std::string_view data, int& error) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Walks down one level per subdir and closes each parent's descriptor once its child is opened or
// has failed, so only the deepest one is kept. With no subdirs, base itself is held.
std::unique_ptr<TPrivateDir> TPrivateDir::Open(const std::string& base,
                                               const std::vector<std::string>& subdirs, bool create,
                                               int& error) {
  if (create && !MakeBase(base, error)) return nullptr;
  // Base is opened without O_NOFOLLOW, so links along it are followed.
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  for (const std::string& sub : subdirs) {
    const int child = OpenPrivateChild(fd, sub, create, error);
    close(fd);
    if (child < 0) return nullptr;
    fd = child;
  }
  return std::unique_ptr<TPrivateDir>(new TPrivateDir(fd));
}

TPrivateDir::~TPrivateDir() {
  Unlock();
  close(FFd);
}

// Failing to open or read the directory yields an empty or partial list, not an error.
std::vector<TPrivateDir::TEntry> TPrivateDir::List() const {
  std::vector<TEntry> entries;
  // A descriptor of its own: the directory stream moves its offset.
  const int fd = openat(FFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return entries;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return entries;
  }
  while (const dirent* e = readdir(dir)) {
    struct stat st {};
    // Each name is examined relative to FFd without following links, so links, directories, "."
    // and ".." drop out. An entry removed since readdir is skipped.
    if (fstatat(FFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    entries.push_back({e->d_name, static_cast<int64_t>(st.st_size), StatMs(st)});
  }
  // This also closes the duplicate descriptor; FFd stays open.
  closedir(dir);
  return entries;
}

bool TPrivateDir::SyncDir(int& error) const {
  if (fsync(FFd) != 0) {
    error = errno;
    return false;
  }
  return true;
}

bool TPrivateDir::WriteDurably(const std::string& name, const std::string& tempPrefix,
                               std::string_view data, int& error) const {
  const std::string temp = tempPrefix + name;
  // With O_EXCL, a temporary name that already exists fails with EEXIST instead of being reused.
  const int fd =
      openat(FFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    error = errno;
    return false;
  }
  // The first failing step sets error and later steps are skipped. Close still runs, so the
  // descriptor is never left open.
  bool ok = WriteAll(fd, data, error);
  if (ok && fsync(fd) != 0) {
    error = errno;
    ok = false;
  }
  if (close(fd) != 0 && ok) {
    error = errno;
    ok = false;
  }
  // Name changes only here, replacing any old file whole.
  if (ok && renameat(FFd, temp.c_str(), FFd, name.c_str()) != 0) {
    error = errno;
    ok = false;
  }
  if (!ok) {
    // The result is ignored, so error keeps the first failure.
    unlinkat(FFd, temp.c_str(), 0);
    return false;
  }
  // The directory fsync makes the rename durable. If it fails, false is returned although name
  // already holds the new data.
  return SyncDir(error);
}

bool TPrivateDir::Read(const std::string& name, int64_t maxBytes, std::string& data,
                       int& error) const {
  // Non-blocking, so that a FIFO planted under the name cannot hold the run.
  const int fd = openat(FFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (!ok) error = errno;
  // Anything other than a regular file of the effective user is EPERM, including a FIFO the
  // non-blocking open let through.
  if (ok && (!S_ISREG(st.st_mode) || st.st_uid != geteuid())) {
    error = EPERM;
    ok = false;
  }
  // The fstat size bounds the buffer: a file that shrinks ends early, and anything it grows by is
  // not read.
  if (ok && st.st_size > maxBytes) {
    error = EFBIG;
    ok = false;
  }
  if (ok) {
    data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        ok = false;
        break;
      }
      // End of file came before st_size; keep what was read.
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
  }
  close(fd);
  return ok;
}

bool TPrivateDir::Remove(const std::string& name, int& error) const {
  // The directory is flushed even when name was already missing.
  if (unlinkat(FFd, name.c_str(), 0) != 0 && errno != ENOENT) {
    error = errno;
    return false;
  }
  return SyncDir(error);
}

bool TPrivateDir::Rename(const std::string& from, const std::string& to, int& error) const {
  if (renameat(FFd, from.c_str(), FFd, to.c_str()) != 0) {
    error = errno;
    return false;
  }
  return SyncDir(error);
}

bool TPrivateDir::TryLock(const std::string& name, int& error) {
  // A lock this object already holds is dropped first, even if the new attempt fails.
  Unlock();
  int fd = openat(FFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  // On a read-only file system an existing lock file can still be locked for reading.
  if (fd < 0 && errno == EROFS) fd = openat(FFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  // LOCK_NB makes a lock held elsewhere fail at once instead of waiting.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno;
    close(fd);
    return false;
  }
  FLockFd = fd;
  return true;
}

void TPrivateDir::Unlock() {
  if (FLockFd >= 0) close(FLockFd);  // closing releases the lock
  FLockFd = -1;
}

// This is wall-clock time, so it jumps when the clock is set. Milliseconds are truncated as in
// StatMs.
int64_t UnixTimeMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t CurrentProcessId() { return static_cast<int64_t>(getpid()); }

bool RandomBytes(void* buffer, size_t count) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (count > 0) {
    // GRND_NONBLOCK fails with EAGAIN rather than waiting for an uninitialised pool.
    const ssize_t n = getrandom(p, count, GRND_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    // Any failure or zero return gives false, possibly with the buffer partly filled.
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}
