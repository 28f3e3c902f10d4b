// SPDX-License-Identifier: MIT
// The transcript against a server that tries to get a secret into it: random secrets, then
// server and client bytes in which the secret, its base64 form and pieces of both are embedded,
// split over lines and writes, mixed with control and invisible characters, pushed across the
// cut of a long line, and repeated in the outcome. Whatever comes, no line of the file may show
// a piece of 4 or more characters of the password or of its base64 form (all of it, when it is
// shorter) outside "<redacted>", nor the user name's base64 form whole, and every line must
// start with its time stamp.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "base/SysUtils.h"
#include "mail/IdCoderMIME.h"
#include "smtp/IdSMTPTrace.h"
#include "smtp/IdTraceFile.h"

namespace {

// A secret drawn from a palette that reaches the interesting paths: letters and digits, base64
// and escape characters, controls, and characters outside ASCII.
std::u16string Secret(FuzzedDataProvider& in, size_t maxChars) {
  static const std::u16string_view kPalette =
      u"abtrel5830XYZ+/=\\x<>: \x01\x07\x1b\u00e9\u3042\u200b";
  std::u16string s;
  const size_t n = in.ConsumeIntegralInRange<size_t>(1, maxChars);
  while (s.size() < n && in.remaining_bytes() > 0)
    s += kPalette[in.ConsumeIntegral<uint8_t>() % kPalette.size()];
  return s.empty() ? std::u16string(u"trelb5830") : s;
}

// s with characters a reader does not see put in at random places.
std::u16string Interleave(FuzzedDataProvider& in, std::u16string_view s) {
  static const std::u16string_view kInvisible = u"\x01\x1b\x7f\u0085\u200b\ufeff";
  std::u16string out;
  for (const char16_t c : s) {
    out += c;
    if (in.ConsumeBool()) out += kInvisible[in.ConsumeIntegral<uint8_t>() % kInvisible.size()];
  }
  return out;
}

// A piece of the secret (or all of it), possibly with invisible characters mixed in.
std::u16string PieceOf(FuzzedDataProvider& in, const std::u16string& s) {
  const size_t from = in.ConsumeIntegralInRange<size_t>(0, s.size() - 1);
  const size_t length = in.ConsumeIntegralInRange<size_t>(1, s.size() - from);
  const std::u16string piece = s.substr(from, length);
  return in.ConsumeBool() ? Interleave(in, piece) : piece;
}

// What the oracle may not find: the pieces that must never be shown.
std::vector<std::u16string> Pieces(const std::u16string& s) {
  std::vector<std::u16string> pieces;
  const size_t length = std::min<size_t>(4, s.size());
  for (size_t i = 0; i + length <= s.size(); ++i) pieces.push_back(s.substr(i, length));
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/TraceRedactionFuzz.XXXXXX";
    const char* made = mkdtemp(tmpl);
    FUZZ_CHECK(made != nullptr);
    return std::string(made);
  }();
  const std::string path = dir + "/trace.log";
  ::unlink(path.c_str());

  FuzzedDataProvider in(data, size);
  const std::u16string password = Secret(in, 24);
  const std::u16string user = Secret(in, 24);
  const std::u16string password64 = TIdEncoderMIME().Encode(password);
  const std::u16string user64 = TIdEncoderMIME().Encode(user);
  const bool longLines = in.ConsumeBool();

  {
    auto trace = MakeComponent<TIdSMTPTrace>(TIdTraceFile::Open(Utf8ToUtf16(path)));
    // What the client tells the trace before the first byte goes out.
    trace->AddSecret(password);
    trace->AddSecret(password64);
    trace->AddPayload(user64);
    while (in.remaining_bytes() > 0) {
      const uint8_t op = in.ConsumeIntegral<uint8_t>();
      std::u16string text;
      switch (op % 8) {
        case 0:
          text = PaletteText(in, 24);
          break;
        case 1:
          text = PieceOf(in, password);
          break;
        case 2:
          text = PieceOf(in, password64);
          break;
        case 3:
          text = in.ConsumeBool() ? user64 : user;
          break;
        case 4:
          text = u"\r\n" + std::u16string(in.ConsumeBool() ? u"334 " : u"535-");
          break;
        case 5:
          // Filler that brings the secret to the cut of a long line.
          if (longLines) text = std::u16string(in.ConsumeIntegralInRange<size_t>(0, 4200), u'x');
          break;
        case 6:
          text = u"\r\n";
          break;
        default:
          text = Interleave(in, password);
          break;
      }
      const std::string bytes = Utf8Of(text);
      TIdBytes buffer(bytes.begin(), bytes.end());
      if (op & 8) {
        trace->Send(buffer);
      } else {
        trace->Receive(buffer);
      }
      if ((op & 0xF0) == 0xF0)
        trace->Failed(std::runtime_error(Utf16ToUtf8(u"refused: " + text + password)));
    }
    trace->Disconnect();
    trace->Failed(std::runtime_error(Utf16ToUtf8(u"end: " + password + u" " + password64)));
  }

  std::ifstream file(path, std::ios::binary);
  std::stringstream all;
  all << file.rdbuf();
  std::vector<std::u16string> forbidden = Pieces(password);
  for (auto& p : Pieces(password64)) forbidden.push_back(std::move(p));
  std::istringstream lines(all.str());
  for (std::string raw; std::getline(lines, raw);) {
    // "YYYY-MM-DD hh:mm:ss.mmm +hh:mm " (31 characters): the time stamp is not the server's.
    FUZZ_CHECK(raw.size() >= 31 && raw[4] == '-' && raw[10] == ' ' && raw[19] == '.' &&
               raw[23] == ' ' && raw[30] == ' ');
    std::u16string text = Utf8ToUtf16(raw.substr(31));
    // Outside the markers, nothing of a secret.
    for (size_t at = text.find(u"<redacted>"); at != std::u16string::npos;
         at = text.find(u"<redacted>"))
      text.replace(at, 10, u"\n");
    for (const auto& piece : forbidden) {
      if (text.find(piece) != std::u16string::npos) {
        Dump("secret", password);
        Dump("piece", piece);
        Dump("line", text);
        FUZZ_CHECK(!"a piece of a secret reached the file");
      }
    }
    FUZZ_CHECK(text.find(user64) == std::u16string::npos);
  }
  return 0;
}
