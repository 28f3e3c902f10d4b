// SPDX-License-Identifier: MIT
// An I/O handler over a script of byte chunks, for testing the buffered I/O without sockets:
// each raw read takes the next step (bytes, end of stream, silence, error), and each raw write
// is recorded separately. Waits never block: silence is a time-out at once.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "transport/IdIOHandler.h"
#include "transport/IdStack.h"

class TScriptedIOHandler : public TIdIOHandler {
 public:
  // A Data step is consumed from its front across as many reads as needed; error is used only by
  // Error steps.
  struct Step {
    enum Kind { Data, Eof, Silence, Error } kind;
    std::string bytes;
    int32_t error = 0;
  };

  explicit TScriptedIOHandler(TComponent* owner) : TIdIOHandler(owner) {}
  ~TScriptedIOHandler() override { sourceOpen = false; }

  // Each builder returns *this, so a script chains in one expression, e.g. io->Data("220
  // ok\r\n").Eof().
  TScriptedIOHandler& Data(std::string bytes) {
    script.push_back({Step::Data, std::move(bytes)});
    return *this;
  }
  // The bytes one at a time.
  TScriptedIOHandler& Trickle(const std::string& bytes) {
    for (char c : bytes) Data(std::string(1, c));
    return *this;
  }
  TScriptedIOHandler& Eof() {
    script.push_back({Step::Eof, {}});
    return *this;
  }
  TScriptedIOHandler& Silence() {
    script.push_back({Step::Silence, {}});
    return *this;
  }
  TScriptedIOHandler& ReadError(int32_t error) {
    script.push_back({Step::Error, {}, error});
    return *this;
  }
  std::string Written() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }

  std::deque<Step> script;
  std::vector<std::string> writes;
  std::vector<int32_t> waits;  // the time-out of every readiness wait
  // Set by Open and cleared by Close; Readable raises a graceful close while it is false.
  bool sourceOpen = false;
  int32_t maxWriteChunk = 0;    // > 0: the transport takes at most this many bytes per write
  int32_t failWriteNumber = 0;  // > 0: this write (1-based) fails with writeError
  int32_t writeError = Id_WSAECONNRESET;

  // An empty script reads as end of stream. When the buffer is smaller than a step, the rest of
  // the step waits for the next read: with a 4-byte buffer and step "abcdef", the read returns 4
  // and leaves "ef".
  int32_t ReadDataFromSource(TIdBytes& VBuffer) override {
    if (script.empty()) return 0;
    Step& step = script.front();
    if (step.kind == Step::Eof) {
      script.pop_front();
      return 0;
    }
    if (step.kind == Step::Error) {
      lastError_ = step.error;
      script.pop_front();
      return -1;
    }
    const size_t n = std::min(VBuffer.size(), step.bytes.size());
    std::copy(step.bytes.begin(), step.bytes.begin() + static_cast<long>(n), VBuffer.begin());
    step.bytes.erase(0, n);
    if (step.bytes.empty()) script.pop_front();
    return static_cast<int32_t>(n);
  }
  // writeCount_ counts every call, including the failing one, so failWriteNumber 2 fails the
  // second call. maxWriteChunk makes short writes: with ALength 10 and a chunk of 4, only 4 bytes
  // are recorded and 4 returned, leaving the caller to write the rest.
  int32_t WriteDataToTarget(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) override {
    ++writeCount_;
    if (failWriteNumber > 0 && writeCount_ == failWriteNumber) {
      lastError_ = writeError;
      return -1;
    }
    const int32_t n = maxWriteChunk > 0 ? std::min(maxWriteChunk, ALength) : ALength;
    writes.emplace_back(ABuffer.begin() + AOffset, ABuffer.begin() + AOffset + n);
    return n;
  }
  bool SourceIsAvailable() override { return sourceOpen; }
  // Errors that end the connection, and time-outs, come back as values; every other error is
  // raised through GStack.
  int32_t CheckForError(int32_t ALastResult) override {
    if (ALastResult != Id_SOCKET_ERROR) return ALastResult;
    if (SocketErrors::EndsConnection(lastError_) || lastError_ == Id_WSAETIMEDOUT) {
      return lastError_;
    }
    GStack->RaiseSocketError(lastError_);
    return lastError_;
  }
  void RaiseError(int32_t AError) override { GStack->RaiseSocketError(AError); }
  // After a graceful close the source is closed too; the exception is raised only once buffered
  // input is used up, or when the buffer is ignored.
  void CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) override {
    bool disconnected;
    if (FClosedGracefully) {
      if (sourceOpen) Close();
      disconnected = true;
    } else {
      disconnected = !sourceOpen;
    }
    if (disconnected && (InputBufferIsEmpty() || AIgnoreBuffer) && ARaiseExceptionIfDisconnected) {
      RaiseConnClosedGracefully();
    }
  }
  // Records every wait's time-out. A Silence step is consumed and reported as not readable at
  // once, so no test ever sleeps.
  bool Readable(int32_t AMSec) override {
    waits.push_back(AMSec);
    if (!sourceOpen) RaiseConnClosedGracefully();
    if (script.empty()) return false;
    if (script.front().kind == Step::Silence) {
      script.pop_front();
      return false;
    }
    return true;
  }
  void Open() override {
    TIdIOHandler::Open();
    sourceOpen = true;
  }
  void Close() override {
    sourceOpen = false;
    TIdIOHandler::Close();
  }

  using TIdIOHandler::ReadFromSource;
  using TIdIOHandler::WriteDirect;

 private:
  // Set by a failing read or write and read by CheckForError.
  int32_t lastError_ = 0;
  int32_t writeCount_ = 0;
};
