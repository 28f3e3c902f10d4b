// SPDX-License-Identifier: MIT
// Byte queue with head index, slack growth and compaction.
#include "transport/IdBuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "transport/IdException.h"
#include "transport/IdStack.h"

TIdBuffer::TIdBuffer(int32_t AGrowthFactor) : TIdBuffer(TIdBufferBytesRemoved{}, AGrowthFactor) {}

TIdBuffer::TIdBuffer(TIdBufferBytesRemoved AOnBytesRemoved, int32_t AGrowthFactor)
    : FGrowthFactor(AGrowthFactor), FOnBytesRemoved(std::move(AOnBytesRemoved)) {
  // Each buffer takes a usage count on the stack for its lifetime, paired with DecUsage in the
  // destructor.
  TIdStack::IncUsage();
}

TIdBuffer::~TIdBuffer() { TIdStack::DecUsage(); }

void TIdBuffer::Write(const TIdBytes& ABytes, int32_t ADestIndex) {
  Write(ABytes, -1, 0, ADestIndex);
}

void TIdBuffer::Write(std::u16string_view AString, IIdTextEncoding AByteEncoding,
                      int32_t ADestIndex) {
  if (!AByteEncoding) AByteEncoding = FByteEncoding;
  Write(ToBytes(AString, AByteEncoding), ADestIndex);
}

void TIdBuffer::Write(const TIdBytes& ABytes, int32_t ALength, int32_t AOffset,
                      int32_t ADestIndex) {
  // A negative offset counts as 0 and a negative length means everything after the offset: 10
  // bytes, offset 4, length 100 gives n = 6.
  const int64_t available = static_cast<int64_t>(ABytes.size()) - std::max<int32_t>(AOffset, 0);
  int64_t n = ALength < 0 ? available : std::min<int64_t>(ALength, available);
  if (n <= 0) return;
  // The sum is taken in 64 bits, so the limit check cannot itself overflow.
  if (FSize + n > std::numeric_limits<int32_t>::max()) {
    throw EIdTooMuchDataInBuffer(RSTooMuchDataInBuffer);
  }
  const uint8_t* source = ABytes.data() + std::max<int32_t>(AOffset, 0);
  // An empty buffer takes the bytes as its whole storage, exactly sized, and ADestIndex plays no
  // part.
  if (FSize == 0) {
    FHeadIndex = 0;
    FBytes.assign(source, source + n);
    FSize = static_cast<int32_t>(n);
    return;
  }
  // Compacting first leaves all free room at the tail; growth adds FGrowthFactor slack, e.g. FSize
  // 5, n 10, factor 16 resizes to 31.
  CompactHead(false);
  if (static_cast<int64_t>(FBytes.size()) - FSize - FHeadIndex < n) {
    FBytes.resize(static_cast<size_t>(n + FSize + FGrowthFactor));
  }
  // An index outside 0..FSize-1 appends; any other index shifts the bytes from there up by n and
  // inserts in the gap.
  if (ADestIndex < 0 || ADestIndex >= FSize) {
    std::memcpy(FBytes.data() + FHeadIndex + FSize, source, static_cast<size_t>(n));
  } else {
    uint8_t* at = FBytes.data() + FHeadIndex + ADestIndex;
    std::memmove(at + n, at, static_cast<size_t>(FSize - ADestIndex));
    std::memcpy(at, source, static_cast<size_t>(n));
  }
  FSize += static_cast<int32_t>(n);
}

void TIdBuffer::Remove(int32_t AByteCount) {
  if (AByteCount < 0) return;
  // Progress counts the bytes that were really there, not an oversized request.
  const int32_t removed = std::min(AByteCount, FSize);
  // A request of FSize or more empties the buffer and frees its storage.
  if (AByteCount < FSize) {
    FHeadIndex += AByteCount;
    FSize -= AByteCount;
    // The head gap is only closed once it exceeds FGrowthFactor, so small reads do not move data
    // each time.
    if (FHeadIndex > FGrowthFactor) CompactHead(true);
  } else {
    Clear();
  }
  if (FOnBytesRemoved) FOnBytesRemoved(this, removed);
}

void TIdBuffer::CompactHead(bool ACanShrink) {
  if (FHeadIndex <= 0) return;
  std::memmove(FBytes.data(), FBytes.data() + FHeadIndex, static_cast<size_t>(FSize));
  FHeadIndex = 0;
  // Storage shrinks to FSize plus FGrowthFactor only when the spare room exceeds the factor.
  if (ACanShrink && static_cast<int64_t>(FBytes.size()) - FSize > FGrowthFactor) {
    FBytes.resize(static_cast<size_t>(FSize) + static_cast<size_t>(FGrowthFactor));
  }
}

int32_t TIdBuffer::IndexOf(const TIdBytes& ABytes, int32_t AStartPos) const {
  // An empty buffer returns -1 before the pattern or start position are checked.
  if (FSize == 0) return -1;
  if (ABytes.empty()) throw EIdException(RSBufferMissingTerminator);
  if (AStartPos < 0 || AStartPos >= FSize) throw EIdException(RSBufferInvalidStartPos);
  const int32_t m = static_cast<int32_t>(ABytes.size());
  const uint8_t* data = FBytes.data() + FHeadIndex;
  const uint8_t first = ABytes[0];
  for (int32_t p = AStartPos; p + m <= FSize; ++p) {
    // The last possible match starts at FSize - m, so memchr scans FSize - m - p + 1 bytes: FSize
    // 10, m 3, p 0 covers starts 0..7.
    const void* hit = std::memchr(data + p, first, static_cast<size_t>(FSize - m - p) + 1);
    if (hit == nullptr) return -1;
    p = static_cast<int32_t>(static_cast<const uint8_t*>(hit) - data);
    if (std::memcmp(data + p, ABytes.data(), static_cast<size_t>(m)) == 0) return p;
  }
  return -1;
}

void TIdBuffer::ExtractToBytes(TIdBytes& VBytes, int32_t AByteCount, bool AAppend, int32_t AIndex) {
  // A negative count means everything from AIndex (or from the head); with AIndex 0 or more the
  // bytes are copied without being removed.
  if (AByteCount < 0) AByteCount = AIndex >= 0 ? std::max(FSize - AIndex, 0) : FSize;
  if (AByteCount == 0) return;
  const int64_t from = AIndex >= 0 ? AIndex : 0;
  if (from + AByteCount > FSize) throw EIdNotEnoughDataInBuffer(RSNotEnoughDataInBuffer);
  const uint8_t* source = FBytes.data() + FHeadIndex + from;
  if (AAppend) {
    VBytes.insert(VBytes.end(), source, source + AByteCount);
  } else {
    // Without append VBytes is only grown, never shrunk, so bytes past AByteCount keep their old
    // values.
    if (VBytes.size() < static_cast<size_t>(AByteCount)) VBytes.resize(AByteCount);
    std::memcpy(VBytes.data(), source, static_cast<size_t>(AByteCount));
  }
  if (AIndex < 0) Remove(AByteCount);
}

std::u16string TIdBuffer::ExtractToString(int32_t AByteCount, IIdTextEncoding AByteEncoding) {
  if (AByteCount < 0) AByteCount = FSize;
  if (AByteCount == 0) return {};
  if (!AByteEncoding) AByteEncoding = FByteEncoding;
  TIdBytes bytes;
  // The bytes are removed from the buffer, as ExtractToBytes does without an index.
  ExtractToBytes(bytes, AByteCount);
  return BytesToString(bytes, AByteEncoding);
}

void TIdBuffer::Clear() {
  // Swapping with an empty vector releases the capacity, which clear() would keep.
  TIdBytes().swap(FBytes);
  FHeadIndex = 0;
  FSize = 0;
}
