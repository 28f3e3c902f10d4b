// SPDX-License-Identifier: MIT
// Loading a report from arbitrary bytes: the byte-order mark decides the encoding (UTF-8,
// UTF-16 LE, UTF-16 BE, in this order, else the ANSI page); UTF-8 behind its mark is strict,
// the ANSI page never fails; the lines follow from the decoded text by the line-break rules;
// a failed load leaves the list as it was.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "base/SysUtils.h"
#include "platform/CodePages.h"
#include "platform/TextFileLoad.h"

namespace {

// Strict UTF-8 to UTF-16: no overlong forms, no surrogates, nothing above U+10FFFF, no
// truncated sequence. False when the bytes are not UTF-8.
bool StrictUtf8(std::string_view s, std::u16string& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    uint32_t c;
    size_t n;
    if (b < 0x80) {
      c = b;
      n = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      c = b & 0x1F;
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      c = b & 0x0F;
      n = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      c = b & 0x07;
      n = 4;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto cb = static_cast<uint8_t>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF))) return false;
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // A mark from a short list now and then, so that every decoder is reached often.
  static const char* const kMarks[] = {"", "\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF",
                                       "\xFF\xFE\x00\x00"};
  std::string bytes = kMarks[in.ConsumeIntegralInRange<size_t>(0, 4)];
  const bool viaStream = in.ConsumeBool();
  bytes += in.ConsumeRemainingBytesAsString();

  TTextEncoding expectedEncoding = TTextEncoding::teANSI;
  size_t mark = 0;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    expectedEncoding = TTextEncoding::teUTF8;
    mark = 3;
  } else if (bytes.starts_with("\xFF\xFE")) {
    expectedEncoding = TTextEncoding::teUnicode;
    mark = 2;
  } else if (bytes.starts_with("\xFE\xFF")) {
    expectedEncoding = TTextEncoding::teBigEndianUnicode;
    mark = 2;
  }
  const std::string_view rest = std::string_view(bytes).substr(mark);
  std::u16string text;
  bool decodable = true;
  switch (expectedEncoding) {
    case TTextEncoding::teUTF8:
      decodable = StrictUtf8(rest, text);
      break;
    case TTextEncoding::teUnicode:
    case TTextEncoding::teBigEndianUnicode: {
      const bool be = expectedEncoding == TTextEncoding::teBigEndianUnicode;
      decodable = rest.size() != 1;
      for (size_t i = 0; i + 1 < rest.size(); i += 2) {
        const auto lo = static_cast<uint8_t>(rest[i + (be ? 1 : 0)]);
        const auto hi = static_cast<uint8_t>(rest[i + (be ? 0 : 1)]);
        text += static_cast<char16_t>(lo | (hi << 8));
      }
      break;
    }
    case TTextEncoding::teANSI:
      // The page's own table stands in for the system here; what is checked is that this
      // path never fails and splits like the others.
      text = MultiByteToWide(GetACP(), rest);
      break;
  }

  TStringList list;
  list.Add(u"kept");
  list.Add(u"as it was");
  const std::vector<std::u16string> before = list.Lines();
  try {
    if (viaStream) {
      TMemoryStream stream(std::vector<uint8_t>(bytes.begin(), bytes.end()));
      list.LoadFromStream(stream);
    } else {
      list.LoadFromBytes(bytes);
    }
    FUZZ_CHECK(decodable);
  } catch (const EEncodingError& e) {
    FUZZ_CHECK(!decodable);
    FUZZ_CHECK(e.Message() ==
               u"Unicode 文字のマッピングがターゲットのマルチバイト コード ページに存在しません");
    FUZZ_CHECK(list.Lines() == before);
    return 0;
  }
  FUZZ_CHECK(list.Encoding() == expectedEncoding);
  FUZZ_CHECK(list.Lines() == SplitLines(text));
  // Joined with CR LF and split again, the lines stay the same.
  TStringList again;
  again.SetTextStr(list.GetTextStr());
  FUZZ_CHECK(again.Lines() == list.Lines());
  return 0;
}
