// SPDX-License-Identifier: MIT
// UTF-8 in pieces. Only the bytes next to a cut need care: a sequence the piece leaves open is
// held back and completed with the continuation bytes the next piece starts with. Since a
// decoder never carries a sequence across a byte that cannot continue it, nor beyond the length
// its lead byte gives, decoding the pieces so cut gives what decoding the whole would.
#include "base/Utf8PieceDecoder.h"

#include <algorithm>

#include "base/SysUtils.h"
#include "base/TextKernels.h"

namespace {

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

size_t Utf8SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

size_t Utf8CutTail(std::string_view bytes) {
  const size_t n = bytes.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return Utf8SequenceLength(c) > back ? back : 0;
  }
  return 0;
}

void TUtf8PieceDecoder::Decode(std::string_view bytes, std::u16string& out) {
  if (!pending_.empty()) {
    // The held-back sequence takes the continuation bytes it still lacks; it is decoded on its
    // own once it has them all, or once a byte that cannot continue it follows.
    const size_t need =
        Utf8SequenceLength(static_cast<unsigned char>(pending_[0])) - pending_.size();
    size_t k = 0;
    while (k < need && k < bytes.size() && IsContinuation(bytes[k])) ++k;
    pending_.append(bytes.substr(0, k));
    bytes.remove_prefix(k);
    if (k < need && bytes.empty()) return;
    AppendRuns(pending_, out);
    pending_.clear();
  }
  const size_t keep = Utf8CutTail(bytes);
  AppendRuns(bytes.substr(0, bytes.size() - keep), out);
  pending_.assign(bytes.substr(bytes.size() - keep));
}

void TUtf8PieceDecoder::Finish(std::u16string& out) {
  if (pending_.empty()) return;
  if (strict_) throw EEncodingError(kNoMappingMessage);
  out += Utf8ToUtf16(pending_);
  pending_.clear();
}

// Runs of ASCII (most of a report) are widened directly, sixteen bytes at a time where the
// machine allows; an ASCII byte never belongs to a multi-byte sequence, so the runs between
// them decode on their own with the same result.
void TUtf8PieceDecoder::AppendRuns(std::string_view bytes, std::u16string& out) const {
  const size_t n = bytes.size();
  if (!strict_) {
    // Lenient text is appended run by run: sizing out for every byte up front would cost a
    // fill of three times the characters that a text in Japanese yields.
    for (size_t i = 0; i < n;) {
      size_t j = i;
      while (j < n && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
      const size_t at = out.size();
      out.resize(at + (j - i));
      TextKernels::WidenAscii(bytes.data() + i, j - i, out.data() + at);
      i = j;
      while (j < n && static_cast<unsigned char>(bytes[j]) >= 0x80) ++j;
      if (j > i) out += Utf8ToUtf16(bytes.substr(i, j - i));
      i = j;
    }
    return;
  }
  // Strict: no byte yields more than one UTF-16 unit (four bytes yield two), so out is sized
  // once for all of them and cut back at the end.
  const size_t base = out.size();
  out.resize(base + n);
  char16_t* dst = out.data() + base;
  size_t w = 0;
  size_t i = 0;
  std::u16string text;
  while (i < n) {
    const size_t plain = TextKernels::WidenAscii(bytes.data() + i, n - i, dst + w);
    i += plain;
    w += plain;
    size_t j = i;
    while (j < n && static_cast<unsigned char>(bytes[j]) >= 0x80) ++j;
    if (j > i) {
      if (!TryUtf8ToUtf16Strict(bytes.substr(i, j - i), text)) {
        out.resize(base);
        throw EEncodingError(kNoMappingMessage);
      }
      std::copy(text.begin(), text.end(), dst + w);
      w += text.size();
    }
    i = j;
  }
  out.resize(base + w);
}
