// An I/O handler over a byte sink, for tests and benchmarks of what the library writes: it
// keeps (or only counts) every byte, records the size of each transport write, and can fail
// a chosen write the way a reset connection does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transport/IdIOHandler.h"
#include "transport/IdStack.h"

class SinkIOHandler : public TIdIOHandler {
 public:
  explicit SinkIOHandler(TComponent* owner) : TIdIOHandler(owner) {}

  // false: bytes are counted, not kept (benchmarks).
  bool KeepBytes = true;
  // The transport write with this 1-based number fails with a connection reset; 0: none.
  int FailAtWrite = 0;

  std::string Bytes;
  std::vector<int32_t> WriteSizes;
  int64_t ByteCount = 0;

  int32_t ReadDataFromSource(TIdBytes&) override { return 0; }
  int32_t WriteDataToTarget(const TIdBytes& buffer, int32_t offset, int32_t length) override {
    if (FailAtWrite > 0 && static_cast<int>(WriteSizes.size()) + 1 == FailAtWrite) {
      WriteSizes.push_back(-1);
      return -1;
    }
    WriteSizes.push_back(length);
    ByteCount += length;
    if (KeepBytes) Bytes.append(reinterpret_cast<const char*>(buffer.data()) + offset, length);
    return length;
  }
  bool SourceIsAvailable() override { return Opened(); }
  int32_t CheckForError(int32_t) override { return Id_WSAECONNRESET; }
  void RaiseError(int32_t error) override {
    throw EIdSocketError(error, u"Socket Error # " + IntToStr(error));
  }
  void CheckForDisconnect(bool raise, bool) override {
    if (FClosedGracefully && raise) throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
  }
};
