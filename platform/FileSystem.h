// SPDX-License-Identifier: MIT
// File services: attributes, the existence test, and opening a file for reading while others
// may not write it. Error numbers are errno values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Attribute bits as the callers test them.
constexpr uint32_t faDirectory = 0x10;
constexpr uint32_t faReparsePoint = 0x400;  // a symbolic link

// A file name as the system hands it over (bytes, normally UTF-8) as a string that the
// functions below turn back into exactly these bytes. A byte that is not part of well-formed
// UTF-8 becomes the unpaired surrogate U+DC80..U+DCFF (0x80..0xFF), so any existing name can be
// opened, whatever its bytes.
std::u16string NativeNameToString(std::string_view bytes);

// Reads the attributes of path without following a final symbolic link; a link to a directory
// carries faDirectory as well. Returns false with the errno value in error when the path cannot
// be examined. A path holding NUL, or an unpaired surrogate other than an escaped byte of
// NativeNameToString, fails with EINVAL rather than naming some other file.
bool GetFileAttributesOf(std::u16string_view path, uint32_t& attributes, int& error);

// True when path names something that is not a directory, following symbolic links: missing
// paths, a component that is not a directory and bad names give false; a path that cannot be
// examined (for example access denied) is looked up in its directory's listing.
bool FileExists(std::u16string_view path);

// Opens path for reading while others may read but not write it. Linux has no share modes, so
// this takes a read lease: the open fails with EBUSY while another process holds the file open
// for writing, and while the lease is held, others' opens for writing wait until it is released
// (closing the descriptor releases it). Where a lease cannot be taken (not the owner and no
// CAP_LEASE, not a regular file, a file system without leases) the file is opened without one.
// Returns the descriptor, or -1 with the errno value in error.
int OpenFileDenyWrite(std::u16string_view path, int& error);
// Creates or truncates path for writing. Returns the descriptor, or -1 with error set.
int CreateFileForWrite(std::u16string_view path, int& error);
// Opens path for appending, creating it (readable and writable by its owner only) when it is
// missing. Returns the descriptor, or -1 with error set.
int OpenFileForAppend(std::u16string_view path, int& error);
// The same for a log that must never hold up its writer: the descriptor stays non-blocking (a
// FIFO or a full pipe makes a write fail with EAGAIN instead of waiting). In a sticky directory
// that anyone may write to (/tmp), a symbolic link at path is followed only when it belongs to
// the user, so that nobody else can plant one there to have the log written elsewhere (the rule
// of the kernel's protected_symlinks, which not every system turns on); otherwise ELOOP.
int OpenFileForNonBlockingAppend(std::u16string_view path, int& error);
// Opens an existing file with the given access (0 read, 1 write, 2 both), no sharing rules.
int OpenFileAccess(std::u16string_view path, int access, int& error);

// Thin wrappers over a descriptor; they return -1 with error set on failure. Reads and writes
// retry interrupted calls and continue after short transfers until count bytes or the end.
int64_t FileReadAll(int fd, void* buffer, int64_t count, int& error);
int64_t FileWriteAll(int fd, const void* buffer, int64_t count, int& error);
// One write (retried only when interrupted): returns how many bytes were taken, possibly fewer
// than count, or -1 with error set (EAGAIN when a non-blocking descriptor cannot take any now).
int64_t FileWriteOnce(int fd, const void* buffer, int64_t count, int& error);
int64_t FileSeekTo(int fd, int64_t offset, int whence, int& error);  // whence 0/1/2
int64_t FileSizeOf(int fd, int& error);
// The size of the file path names (following links), without opening it: opening could wait
// for another process's lease. -1 with error set when it cannot be told.
int64_t FileSizeAt(std::u16string_view path, int& error);

// What tells one version of an open file from another: a rewrite in place changes the size or
// the modification and change times.
struct FileIdentity {
  bool regular = false;  // a regular file (not a pipe, device or socket)
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};
bool FileIdentityOf(int fd, FileIdentity& identity, int& error);
void FileClose(int fd);

// Full path of path resolved against the current directory (no link resolution).
std::u16string ExpandFileName(std::u16string_view path);
