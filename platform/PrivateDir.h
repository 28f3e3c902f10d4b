// SPDX-License-Identifier: MIT
// A directory only its owner can use, held open by descriptor: files in it are written durably
// (temporary name, fsync, rename, directory fsync) and opened without following links, so that
// another user can neither plant nor read anything there. Error numbers are errno values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TPrivateDir {
 public:
  // Opens base/sub[0]/sub[1]/..., creating what is missing when create is set (base with its
  // parents, 0700 as for a user's state directory); without it a missing one is ENOENT. Base may be
  // reached through links (a home directory often is); each of subdirs must be a real directory,
  // not a link, owned by the effective user and not open to group or others. A directory of ours
  // with wider permissions is narrowed to 0700. Null with error set when any of this fails (EPERM
  // for a foreign owner, ELOOP for a link).
  static std::unique_ptr<TPrivateDir> Open(const std::string& base,
                                           const std::vector<std::string>& subdirs, bool create,
                                           int& error);
  ~TPrivateDir();
  TPrivateDir(const TPrivateDir&) = delete;
  TPrivateDir& operator=(const TPrivateDir&) = delete;

  struct TEntry {
    std::string Name;
    int64_t Size = 0;
    int64_t ModifiedMs = 0;  // Unix time in ms
  };
  // The regular files directly in the directory (links and other kinds left out).
  std::vector<TEntry> List() const;

  // Writes name as data, readable and writable by its owner only: a temporary name
  // (tempPrefix + name) first, flushed, renamed over name, then the directory flushed. False
  // with error set (the temporary file removed) when any step fails.
  bool WriteDurably(const std::string& name, const std::string& tempPrefix, std::string_view data,
                    int& error) const;
  // Reads name whole, without following a link and only if it is a regular file of ours of at
  // most maxBytes. False with error set otherwise (EFBIG when larger).
  bool Read(const std::string& name, int64_t maxBytes, std::string& data, int& error) const;
  // Removes name (ENOENT counts as done) and flushes the directory.
  bool Remove(const std::string& name, int& error) const;
  // Renames from to to within the directory and flushes it.
  bool Rename(const std::string& from, const std::string& to, int& error) const;

  // Takes an exclusive lock on name (created 0600 when missing) without waiting. False with
  // error EWOULDBLOCK when another holder has it, with another error when it cannot be taken at
  // all (a read-only file system where it is missing, a file system without locks, something
  // else in its place). Released by Unlock or with the object.
  bool TryLock(const std::string& name, int& error);
  void Unlock();

 private:
  explicit TPrivateDir(int fd) : FFd(fd) {}
  bool SyncDir(int& error) const;
  int FFd;
  int FLockFd = -1;
};

// Unix time now, in ms.
int64_t UnixTimeMs();
// The process id, for names that must differ between processes.
int64_t CurrentProcessId();
// Bytes from the system's random source (an unpredictable name); false when none is available.
bool RandomBytes(void* buffer, size_t count);
