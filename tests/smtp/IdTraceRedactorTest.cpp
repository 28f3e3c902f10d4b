// SPDX-License-Identifier: MIT
#include "smtp/IdTraceRedactor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/SysUtils.h"

namespace {

// The redaction on its own: pieces of a secret, however they are cut, mixed or escaped, become
// "<redacted>"; the cut of a long line comes after it and never splits the marker.
TEST(TraceRedactorTest, PiecesCutsControlsAndEscapes) {
  const std::u16string x4094(4094, u'x');
  const std::u16string x4096(4096, u'x');
  struct Case {
    const char* name;
    std::vector<std::u16string> secrets;
    std::u16string text;
    size_t max;
    std::u16string expected;
  } const cases[] = {
      {"echo in clear",
       {u"trelb5830"},
       u"535 which is trelb5830: wrong",
       SIZE_MAX,
       u"535 which is <redacted>: wrong"},
      {"base64 form", {u"dHJlbGI1ODMw"}, u"x dHJlbGI1ODMw y", SIZE_MAX, u"x <redacted> y"},
      {"first piece of the base64 form",
       {u"dHJlbGI1ODMw"},
       u"S: dHJlbG",
       SIZE_MAX,
       u"S: <redacted>"},
      {"piece of 4 at the end",
       {u"trelb5830"},
       u"b5830 and 5830.",
       SIZE_MAX,
       u"<redacted> and <redacted>."},
      {"3 characters are no piece", {u"trelb5830"}, u"tre 830", SIZE_MAX, u"tre 830"},
      {"control byte inside",
       {u"trelb5830"},
       u"trelb\x01"
       u"5830!",
       SIZE_MAX,
       u"<redacted>!"},
      {"control bytes every 3 characters",
       {u"trelb5830"},
       u"tre\x01lb5\x7f"
       u"830",
       SIZE_MAX,
       u"<redacted>"},
      {"invisible format characters",
       {u"trelb5830"},
       u"tre\u200blb5\ufeff"
       u"830",
       SIZE_MAX,
       u"<redacted>"},
      // Every code point that shows nothing: isolates, the Mongolian vowel separator, the
      // combining grapheme joiner, variation selectors (also the supplementary ones), tag
      // characters, Hangul fillers, musical format characters (outside the BMP as pairs).
      {"isolates between every character",
       {u"trelb5830"},
       u"t\u2066r\u2067e\u2068l\u2069b5830",
       SIZE_MAX,
       u"<redacted>"},
      {"other default-ignorable code points",
       {u"trelb5830"},
       u"tr\u180Ee\u034Fl\uFE0Fb\U000E0041"
       u"5\U000E0100"
       u"8\u3164"
       u"3\U0001D173"
       u"0",
       SIZE_MAX,
       u"<redacted>"},
      {"a visible character outside the BMP still breaks a run",
       {u"trelb5830"},
       u"tre\U0001F600lb5",
       SIZE_MAX,
       u"tre\U0001F600lb5"},
      {"controls elsewhere shown",
       {u"trelb5830"},
       u"\x1b[2J trelb5830 \x07",
       SIZE_MAX,
       u"\\x1B[2J <redacted> \\x07"},
      {"repeated and overlapping echoes merge",
       {u"trelb5830"},
       u"trelb5830trelb5830",
       SIZE_MAX,
       u"<redacted>"},
      {"echo across the cut", {u"trelb5830"}, x4094 + u"trelb5830yyy", 4096, x4094 + u"<redacted>"},
      {"cut before the echo", {u"trelb5830"}, x4096 + u"trelb5830", 4096, x4096},
      {"escaped form spelling a secret", {u"\\x07z"}, u"a\x07z", SIZE_MAX, u"a<redacted>"},
      {"short secret hidden whole", {u"ab1"}, u"xab1y ab", SIZE_MAX, u"x<redacted>y ab"},
      {"no secret: only escaping", {}, u"a\rb", SIZE_MAX, u"a\\x0Db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdTraceRedactor redactor;
    for (const auto& secret : c.secrets) redactor.AddSecret(secret);
    EXPECT_EQ(Utf16ToUtf8(redactor.Redact(c.text, c.max)), Utf16ToUtf8(c.expected));
  }
}

}  // namespace
