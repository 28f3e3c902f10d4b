// SPDX-License-Identifier: MIT
// The report message with an arbitrary subject, sender name and body, written to a test
// transport as in the DATA phase: only CR LF line ends, no line that is a lone ".", exactly
// the eight header fields, a subject that decodes back, and base64 body lines that decode to
// the body's UTF-8 text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "HeaderCheck.h"
#include "mail/IdCoderHeader.h"
#include "mail/IdMessage.h"
#include "mail/IdMessageWriter.h"
#include "report/Unit_Mail.h"
#include "support/ScriptedIOHandler.h"

namespace {

std::string DecodeBase64(std::string_view s) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    const int v = Base64DigitValue(c);
    FUZZ_CHECK(v >= 0);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool tz = [] { return setenv("TZ", "JST-9", 1) == 0; }();
  FUZZ_CHECK(tz);
  FuzzedDataProvider in(data, size);
  const std::u16string subject = PaletteText(in, 150);
  const std::u16string name = PaletteText(in, 40);
  const std::u16string body = PaletteText(in, 400);

  auto msg = MakeComponent<TIdMessage>();
  BuildReportMessage(*msg, name, u"reports@rozivedu3.example", u"support@rozivedu3.example",
                     subject, u"<0123456789abcdef0123456789abcdef@rozivedu3.example>");
  msg->Body().SetText(body);
  msg->SetDate(EncodeDateTime(2026, 12, 8, 20, 53, 46, 0));
  auto io = MakeComponent<TScriptedIOHandler>();
  io->Open();
  TIdMessageWriter(*io, nullptr).SendMsg(*msg, false);
  const std::string wire = io->Written();

  // Line structure.
  std::vector<std::string> lines;
  size_t p = 0;
  while (p < wire.size()) {
    const size_t e = wire.find("\r\n", p);
    FUZZ_CHECK(e != std::string::npos);
    const std::string line = wire.substr(p, e - p);
    FUZZ_CHECK(line.find('\r') == std::string::npos && line.find('\n') == std::string::npos);
    FUZZ_CHECK(line != ".");
    lines.push_back(line);
    p = e + 2;
  }
  // The header block: fields and their continuation lines up to the empty line.
  size_t i = 0;
  std::vector<std::string> names;
  std::u16string subjectValue;
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    const std::string& line = lines[i];
    if (line[0] == ' ' || line[0] == '\t') {
      FUZZ_CHECK(!names.empty());
      if (names.back() == "Subject")
        subjectValue += u"\r\n" + std::u16string(line.begin(), line.end());
      continue;
    }
    // "Name: value", or "Name:" when the value was folded onto the next line.
    const size_t colon = line.find(':');
    FUZZ_CHECK(colon != std::string::npos);
    names.push_back(line.substr(0, colon));
    if (names.back() == "Subject")
      subjectValue.assign(line.begin() + static_cast<std::ptrdiff_t>(colon) + 1, line.end());
  }
  FUZZ_CHECK(i < lines.size());
  if (names.size() != 8 - subject.empty())
    Dump("header block",
         std::u16string(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                         wire.size(), wire.find("\r\n\r\n")))));
  // An empty subject leaves its field out.
  std::vector<std::string> expectedNames{
      "From", "Subject",    "To",          "Content-Type", "Content-Transfer-Encoding",
      "Date", "Message-ID", "MIME-Version"};
  if (subject.empty()) expectedNames.erase(expectedNames.begin() + 1);
  FUZZ_CHECK(names == expectedNames);
  CheckEncodedValue(subjectValue, u"");
  const std::u16string decodedSubject = DecodeHeader(Unfold(subjectValue));
  // Folding moves blanks: it drops them (and TABs) at the ends and in runs where it folds,
  // and a fold after a comma adds one. Compared without blanks.
  auto squeeze = [](std::u16string_view t) {
    std::u16string r;
    for (char16_t c : t)
      if (c != u' ' && c != u'\t') r += c;
    return r;
  };
  if (squeeze(decodedSubject) != squeeze(subject)) {
    Dump("subject", subject);
    Dump("written", subjectValue);
    Dump("decoded", decodedSubject);
    FUZZ_CHECK(!"the subject does not decode back");
  }
  // The body: base64 lines of at most 76 characters that decode to the lines' UTF-8 text,
  // each line followed by CR LF.
  std::string encoded;
  for (++i; i < lines.size(); ++i) {
    FUZZ_CHECK(lines[i].size() <= 76);
    encoded += lines[i];
  }
  std::string expected;
  for (const auto& line : SplitLines(body)) expected += Utf8Of(line) + "\r\n";
  FUZZ_CHECK(DecodeBase64(encoded) == expected);
  return 0;
}
