// SPDX-License-Identifier: MIT
// The byte queue behind the input buffer and the write buffer of a connection: one growable
// array with a head index, so consuming from the front does not move the rest every time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "transport/IdGlobal.h"

class TIdBuffer;
using TIdBufferBytesRemoved = std::function<void(TIdBuffer* ASender, int32_t ABytes)>;

class TIdBuffer {
 public:
  // AGrowthFactor is the slack added on growth and the head distance that triggers compaction.
  // A buffer is a user of the socket stack while it exists.
  explicit TIdBuffer(int32_t AGrowthFactor = 2048);
  explicit TIdBuffer(TIdBufferBytesRemoved AOnBytesRemoved, int32_t AGrowthFactor = 2048);
  TIdBuffer(const TIdBuffer&) = delete;
  TIdBuffer& operator=(const TIdBuffer&) = delete;
  ~TIdBuffer();

  // Adds ALength bytes of ABytes from AOffset (negative ALength: to the end; never past it) at
  // ADestIndex from the head, or at the end when ADestIndex is -1 (or beyond the end).
  // Raises EIdTooMuchDataInBuffer when the queue would exceed 2147483647 bytes.
  void Write(const TIdBytes& ABytes, int32_t ADestIndex = -1);
  void Write(const TIdBytes& ABytes, int32_t ALength, int32_t AOffset, int32_t ADestIndex = -1);
  // Encodes the text (AByteEncoding, else the buffer's encoding, else the library default).
  void Write(std::u16string_view AString, IIdTextEncoding AByteEncoding = {},
             int32_t ADestIndex = -1);

  // Drops AByteCount bytes from the front (all when at least Size) and reports them.
  void Remove(int32_t AByteCount);
  // Position (from the head) of the first occurrence of ABytes at or after AStartPos; -1 when
  // none or the queue is empty. An empty pattern or a start outside the data raises
  // EIdException.
  int32_t IndexOf(const TIdBytes& ABytes, int32_t AStartPos = 0) const;
  // Moves AByteCount bytes (negative: all) from the head into VBytes (appended, or placed at
  // its start when AAppend is false). With AIndex >= 0 the bytes are copied from that
  // position and stay. Asking for more than there is raises EIdNotEnoughDataInBuffer.
  void ExtractToBytes(TIdBytes& VBytes, int32_t AByteCount = -1, bool AAppend = true,
                      int32_t AIndex = -1);
  // Takes AByteCount bytes (negative: all) off the front and decodes them.
  std::u16string ExtractToString(int32_t AByteCount = -1, IIdTextEncoding AByteEncoding = {});
  void Clear();
  // Moves the unconsumed bytes to the start of the array; may shrink the array.
  void CompactHead(bool ACanShrink = true);

  int32_t Size() const { return FSize; }
  int32_t Capacity() const { return static_cast<int32_t>(FBytes.size()); }
  // The unconsumed byte at AIndex (0 = head).
  uint8_t PeekByte(int32_t AIndex) const {
    return FBytes[static_cast<size_t>(FHeadIndex) + static_cast<size_t>(AIndex)];
  }
  IIdTextEncoding Encoding() const { return FByteEncoding; }
  void SetEncoding(IIdTextEncoding AValue) { FByteEncoding = std::move(AValue); }
  void SetOnBytesRemoved(TIdBufferBytesRemoved AValue) { FOnBytesRemoved = std::move(AValue); }

 private:
  TIdBytes FBytes;
  IIdTextEncoding FByteEncoding;
  int32_t FGrowthFactor;
  int32_t FHeadIndex = 0;
  TIdBufferBytesRemoved FOnBytesRemoved;
  int32_t FSize = 0;
};
