// SPDX-License-Identifier: MIT
#include "mail/IdCoderMIME.h"
#include "support/ReferenceBase64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A fixed seed gives the same bytes on every run; each byte is the low eight bits of one draw.
std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Widens each char to one UTF-16 unit, which is enough for the ASCII that base64 produces.
std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST(TIdEncoderMIMETest, KnownVectorsAndRandomData) {
  const std::pair<const char*, const char16_t*> vectors[] = {
      {"", u""},
      {"f", u"Zg=="},
      {"fo", u"Zm8="},
      {"foo", u"Zm9v"},
      {"foob", u"Zm9vYg=="},
      {"fooba", u"Zm9vYmE="},
      {"foobar", u"Zm9vYmFy"},
      {"user", u"dXNlcg=="},
  };
  TIdEncoderMIME enc;
  for (const auto& [in, out] : vectors) EXPECT_EQ(enc.EncodeBytes(Bytes(in)), out) << in;
  // Sizes 1 to 5 cover every padding case, 57 and 58 sit at one message line's worth, and the last
  // two span many groups; each size seeds its own data.
  for (size_t n : {1u, 2u, 3u, 4u, 5u, 57u, 58u, 1000u, 65537u}) {
    const auto data = RandomBytes(n, static_cast<unsigned>(n));
    EXPECT_EQ(enc.EncodeBytes(data), U(ReferenceBase64(data))) << n;
  }
  const std::vector<uint8_t> all = [] {
    std::vector<uint8_t> v;
    for (int i = 0; i < 256; ++i) v.push_back(static_cast<uint8_t>(i));
    return v;
  }();
  EXPECT_EQ(enc.EncodeBytes(all), U(ReferenceBase64(all)));
}

TEST(TIdEncoderMIMETest, StringFormUsesOneBytePerCharacterUnlessTold) {
  TIdEncoderMIME enc;
  EXPECT_EQ(enc.Encode(u"user"), u"dXNlcg==");
  EXPECT_EQ(enc.Encode(u""), u"");
  EXPECT_EQ(enc.Encode(u"\u00E9"), u"6Q==");  // 8-bit: one byte 0xE9
  EXPECT_EQ(enc.Encode(u"\u65E5"), u"Pw==");  // beyond 8 bits: "?"
  EXPECT_EQ(enc.Encode(u"\u00E9", IdTextEncoding_UTF8()), u"w6k=");
  // Long input stays on one line.
  EXPECT_EQ(enc.Encode(std::u16string(100, u'a')).find(u'\n'), std::u16string::npos);
}

// Encode(s, count) reads from the current position and moves it on. From position 2, three bytes
// give "foo" and leave position 5. A count of 100 stops at the end with "bar", at the end nothing
// is left, and -1 reads all that remains.
TEST(TIdEncoderMIMETest, StreamFormTakesCountFromThePosition) {
  TIdEncoderMIME enc;
  TMemoryStream s(Bytes("xxfoobar"));
  s.SetPosition(2);
  EXPECT_EQ(enc.Encode(s, 3), u"Zm9v");
  EXPECT_EQ(s.Position(), 5);
  EXPECT_EQ(enc.Encode(s, 100), u"YmFy");
  EXPECT_EQ(enc.Encode(s), u"");
  s.SetPosition(2);
  EXPECT_EQ(enc.Encode(s, -1), u"Zm9vYmFy");
  // Larger than one internal block: the blocks must join without padding in between.
  const auto big = RandomBytes(3 * 16384 * 2 + 7, 9);
  TMemoryStream bs(big);
  EXPECT_EQ(enc.Encode(bs), U(ReferenceBase64(big)));
}

// Each line holds 57 bytes, which is 19 groups of three and so 76 characters. The 58th byte starts
// a line of its own, padded to 4 characters.
TEST(TIdMessageEncoderMIMETest, LinesOf76Characters) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    std::vector<std::u16string> lines;
  };
  const auto b57 = RandomBytes(57, 1), b58 = RandomBytes(58, 2);
  const Case cases[] = {
      {"empty body gives no line", {}, {}},
      {"CR LF", Bytes("\r\n"), {u"DQo="}},
      {"abc CR LF", Bytes("abc\r\n"), {u"YWJjDQo="}},
      {"57 bytes fill one line", b57, {U(ReferenceBase64(b57))}},
      {"58 bytes spill 4 characters",
       b58,
       {U(ReferenceBase64({b58.begin(), b58.begin() + 57})), U(ReferenceBase64({b58.back()}))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TMemoryStream src(c.body);
    src.SetPosition(src.Size());  // the encoder rewinds by itself
    TStrings lines;
    TIdMessageEncoderMIME().Encode(src, lines);
    // An empty body gives an empty list, not one empty line.
    EXPECT_EQ(lines.Lines(), c.lines);
  }
  EXPECT_EQ(b58.size(), 58u);
}

TEST(TIdMessageEncoderMIMETest, StreamFormMatchesTheLines) {
  // Spans several pieces of the stream form, with a short last line.
  const auto body = RandomBytes(57 * TIdMessageEncoderMIME::kLinesPerPiece * 3 + 100, 5);
  TMemoryStream src(body);
  TStrings lines;
  TIdMessageEncoderMIME().Encode(src, lines);
  // (n + 56) / 57 rounds up. The body is 3 × kLinesPerPiece full lines plus 100 bytes, and those
  // 100 make one more full line and one of 43 bytes.
  ASSERT_EQ(lines.Count(), static_cast<int>((body.size() + 56) / 57));
  std::u16string joined;
  for (const auto& l : lines.Lines()) {
    ASSERT_LE(l.size(), 76u);
    joined += l;
  }
  // The joined lines must equal one unbroken encoding, so no padding may appear before the last
  // line.
  EXPECT_EQ(joined, U(ReferenceBase64(body)));

  TMemoryStream out;
  // src is reused after the first call has read it to its end; this works only because the encoder
  // starts from the stream's beginning.
  TIdMessageEncoderMIME().Encode(src, out);
  const auto& d = out.Data();
  // The stream bytes must match the lines joined by Text(), line ends included, and
  // EncodedLinesSize must predict their exact count.
  EXPECT_EQ(U(std::string(d.begin(), d.end())), lines.Text());
  EXPECT_EQ(d.size(), TIdMessageEncoderMIME::EncodedLinesSize(body.size()));
}

// The two callers of the decoder differ on text that is not pure base64: an encoded word is
// rejected, a server's challenge is read past its blanks and line ends.
TEST(DecodeBase64Test, StrictRejectsWhatLenientSkips) {
  const struct {
    std::u16string_view text;
    TIdBase64Mode mode;
    bool ok;
    std::string bytes;
  } rows[] = {
      {u"", TIdBase64Mode::Strict, true, ""},
      {u"aGVsbG8=", TIdBase64Mode::Strict, true, "hello"},
      {u"aGVsbA==", TIdBase64Mode::Strict, true, "hell"},
      {u"aGVsbG8", TIdBase64Mode::Strict, true, "hello"},
      {u"aGV sbG8=", TIdBase64Mode::Strict, false, "he"},
      {u"aGVsbA==x", TIdBase64Mode::Strict, false, "hell"},
      {u"aGV sbG8=", TIdBase64Mode::Lenient, true, "hello"},
      // "=" ends a line's data, not the whole text; the bits carry over the line break.
      {u"aGVs=junk\nbG8=", TIdBase64Mode::Lenient, true, "hello"},
      {u"\u00e9aGVsbG8", TIdBase64Mode::Lenient, true, "hello"},
  };
  // The bytes are checked even when decoding fails: a failed strict decode keeps what it read
  // before the fault, "he" before the blank and "hell" before the trailing x. Strict accepts
  // missing padding. Lenient skips blanks, characters outside base64 such as é, and the text after
  // "=" up to the line end.
  for (const auto& row : rows) {
    TIdBytes bytes;
    EXPECT_EQ(DecodeBase64(row.text, bytes, row.mode), row.ok)
        << std::string(row.text.begin(), row.text.end());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), row.bytes)
        << std::string(row.text.begin(), row.text.end());
  }
}

}  // namespace
