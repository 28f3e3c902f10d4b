// SPDX-License-Identifier: MIT
// Child processes the program starts and must never be held by: programs run quietly and
// waited for within bounds, and forked helpers that answer in single bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/DescriptorWait.h"  // IWYU pragma: export (ReadByte's deadlines)

// A process id as the system gives it; 0 and below name no child.
using ProcessId = int;

// How a child ended.
struct ProcessEnd {
  bool exited = false;  // by exit, with code; otherwise by signal
  int code = 0;
  int signal = 0;
};

// The full path of program in the directories of PATH ("/usr/bin:/bin" when unset), as the
// first executable file found there; empty when there is none.
std::string FindInPath(const char* program);

// The process's environment as "NAME=value" strings, in its order.
std::vector<std::string> EnvironmentStrings();

// Starts program (a full path, no shell) with args after its name and the given environment.
// Its standard streams go to /dev/null, and SIGPIPE and SIGIO have their default actions in it,
// whatever this process did with them. Returns the child's id, or 0 with the errno value in
// error.
ProcessId SpawnQuiet(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& environment, int& error);

// Waits up to ms for the child pid to end and reaps it; true when it did, with how it ended in
// end. An ms of 0 only looks.
bool ReapWithin(ProcessId pid, int ms, ProcessEnd* end = nullptr);
// Waits, without a bound, for the child pid to end; false when it cannot be waited for.
bool WaitForEnd(ProcessId pid, ProcessEnd& end);
// Asks the process to end (SIGTERM).
void AskToEnd(ProcessId pid);
// Ends the process at once (SIGKILL).
void ForceEnd(ProcessId pid);

// The parent of process pid; 0 when it cannot be read.
ProcessId ParentOf(ProcessId pid);
// Whether process pid, or a process it started (up to four generations down), holds a socket.
bool HoldsSocket(ProcessId pid);

// Writes one byte to fd, as the body of a ByteChild answers.
void WriteByte(int fd, char c);

// A forked child process that answers its parent with single bytes on a pipe. The body runs in
// the child with the pipe's write end; its standard output and error go to /dev/null (a library
// it calls may complain, and the program's only output is its own). The child ends with its
// parent and leaves by _exit, so that nothing of the parent's state (stdio buffers, exit
// handlers) is run twice. Destroying the object kills the child and reaps it within a second;
// past that the zombie is left to the end of the process rather than held for.
class ByteChild {
 public:
  explicit ByteChild(const std::function<void(int out)>& body);
  ~ByteChild();
  ByteChild(const ByteChild&) = delete;
  ByteChild& operator=(const ByteChild&) = delete;

  // Whether the child runs; false when it could not be started.
  bool ok() const { return fd_ >= 0; }
  // The next byte, or -1 when none came before the deadline (of MonotonicMs), or -2 when the
  // child ended first or never ran.
  int ReadByte(int64_t deadline);

 private:
  ProcessId pid_ = -1;
  int fd_ = -1;
};
