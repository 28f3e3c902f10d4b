// SPDX-License-Identifier: MIT
// Running programs from tests: a child process with captured output and a deadline, and a
// process that holds a file open for writing until released.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct ProcessResult {
  int exitCode = -1;      // -1 when the process did not exit normally
  bool timedOut = false;  // killed at the deadline
  std::string out, err;
  long long elapsedMs = 0;
};

// Runs argv[0] (a path) with argv, without a shell. env entries "NAME=value" are set and
// "NAME" alone is removed from the inherited environment. The child is killed after
// timeoutMs.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {}, int timeoutMs = 20000);

// The environment a child gets: this process's, with env entries "NAME=value" set and "NAME"
// alone removed.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& env);

// Another process that opens path for writing (without changing it) and keeps it open until
// this object is destroyed (or 60 s pass).
class WriterHold {
 public:
  explicit WriterHold(const std::string& path);
  ~WriterHold();
  WriterHold(const WriterHold&) = delete;
  WriterHold& operator=(const WriterHold&) = delete;
  bool ok() const { return ok_; }

 private:
  int pid_ = -1;
  int release_ = -1;
  bool ok_ = false;
};

// A fresh directory under the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes bytes to name inside the directory and returns the full path.
  std::string Write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};
