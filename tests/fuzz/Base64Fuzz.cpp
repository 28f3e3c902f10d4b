// SPDX-License-Identifier: MIT
// Base64 of arbitrary bytes: the plain encoder, the body encoder's 76-character lines (as a
// list and as the byte stream written to the wire). An independent decoder must give the
// input back, and the layout must be exact.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "base/LineList.h"
#include "mail/IdCoderMIME.h"
#include "platform/Streams.h"

namespace {

// Strict decoding of one padded base64 text; aborts on anything malformed.
std::vector<uint8_t> Decode(std::string_view s) {
  FUZZ_CHECK(s.size() % 4 == 0);
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + static_cast<size_t>(k)];
      if (c == '=') {
        FUZZ_CHECK(last && k >= 2);
        ++pad;
        v[k] = 0;
      } else {
        FUZZ_CHECK(pad == 0);
        v[k] = Base64DigitValue(c);
        FUZZ_CHECK(v[k] >= 0);
      }
    }
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
    // The bits that padding leaves over are zero (canonical form).
    if (pad == 1) FUZZ_CHECK((n & 0xFF) == 0);
    if (pad == 2) FUZZ_CHECK((n & 0xFFFF) == 0);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input(data, data + size);

  // One string, no line breaks.
  static const TIdEncoderMIME encoder;
  const std::u16string plain = encoder.EncodeBytes(input);
  FUZZ_CHECK(plain.size() == (size + 2) / 3 * 4);
  FUZZ_CHECK(Decode(std::string(plain.begin(), plain.end())) == input);

  // Body lines: every line 76 characters but the last, which holds the rest; together they
  // decode to the input. An empty body gives no line.
  TMemoryStream source(input);
  TStrings lines;
  TIdMessageEncoderMIME body;
  body.Encode(source, lines);
  FUZZ_CHECK(static_cast<size_t>(lines.Count()) == (size + 56) / 57);
  std::string joined;
  for (int i = 0; i < lines.Count(); ++i) {
    const std::u16string& line = lines[i];
    FUZZ_CHECK(line.size() <= 76);
    if (i + 1 < lines.Count()) FUZZ_CHECK(line.size() == 76);
    joined.append(line.begin(), line.end());
  }
  FUZZ_CHECK(Decode(joined) == input);

  // The wire form: the same lines, each followed by CR LF.
  TMemoryStream source2(input);
  TMemoryStream wire;
  body.Encode(source2, wire);
  std::string expected;
  for (int i = 0; i < lines.Count(); ++i) {
    const std::u16string_view line = lines.View(i);
    expected.append(line.begin(), line.end());
    expected += "\r\n";
  }
  const std::vector<uint8_t>& bytes = wire.Data();
  FUZZ_CHECK(std::string(bytes.begin(), bytes.end()) == expected);
  return 0;
}
