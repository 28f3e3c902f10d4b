// SPDX-License-Identifier: MIT
// Runtime basics: exception root, UTF conversions, trimming, integer parsing and Format.
#include "base/SysUtils.h"

#include <vector>

// Keeps the UTF-16 message and its UTF-8 form for what(). The constructor is noinline so that it
// stays a call of its own; __builtin_return_address(0) then gives the point in the code that built
// the exception, not a point in whatever function it would be inlined into.
__attribute__((noinline)) Exception::Exception(std::u16string message)
    : message_(std::move(message)),
      what_(Utf16ToUtf8(message_)),
      raiseAddress_(__builtin_return_address(0)) {}

Exception::~Exception() = default;

void Exception::SetMessage(std::u16string message) {
  // Both forms are set again, so what() always matches the current message.
  message_ = std::move(message);
  what_ = Utf16ToUtf8(message_);
}

namespace {

void AppendUtf16(std::u16string& out, char32_t cp) {
  // Code points below 0x10000 are one unit. Larger ones become a surrogate pair. For example,
  // U+1F600 gives 0xF600 after the subtraction, which is split into 0xD83D and 0xDE00.
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Decodes one UTF-8 sequence at bytes[i]. Returns the number of bytes consumed; cp receives the
// code point, or U+FFFD with ok=false for a maximal invalid subpart (at least one byte).
size_t DecodeUtf8At(std::string_view bytes, size_t i, char32_t& cp, bool& ok) {
  // Callers must pass i < bytes.size(). lo and hi narrow the range of the first continuation byte
  // only: E0 needs A0 or more (no overlong forms), ED stops at 9F (no surrogates), F0 needs 90 or
  // more, and F4 stops at 8F (nothing above U+10FFFF).
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  ok = false;
  cp = 0xFFFD;
  if (b0 < 0x80) {
    cp = b0;
    ok = true;
    return 1;
  }
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5–FF and stray continuation bytes are invalid leads. Each one costs a single byte.
    cp = 0xFFFD;
    return 1;
  }
  size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= bytes.size()) {
      cp = 0xFFFD;
      return j - i;
    }
    const auto b = static_cast<unsigned char>(bytes[j]);
    const unsigned char l = (k == 0) ? lo : 0x80;
    const unsigned char h = (k == 0) ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is not counted, so the next call starts on it. For example, E2 28
      // consumes one byte and then decodes 0x28 as '('.
      cp = 0xFFFD;
      return j - i;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  ok = true;
  return j - i;
}

// Every control character, NUL included, is trimmed along with the space.
bool IsTrimmed(char16_t c) { return c <= 32; }

}  // namespace

std::u16string Utf8ToUtf16(std::string_view bytes) {
  std::u16string out;
  // Each byte yields at most one UTF-16 unit, because a four-byte sequence gives two units, so
  // this reserve is enough.
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    bool ok;
    i += DecodeUtf8At(bytes, i, cp, ok);
    // Each invalid subpart appends a single U+FFFD, so decoding goes on after bad input.
    AppendUtf16(out, cp);
  }
  return out;
}

bool TryUtf8ToUtf16Strict(std::string_view bytes, std::u16string& out) {
  out.clear();
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    bool ok;
    i += DecodeUtf8At(bytes, i, cp, ok);
    if (!ok) {
      // On failure the output is emptied, so callers never see a partial decode.
      out.clear();
      return false;
    }
    AppendUtf16(out, cp);
  }
  return true;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = ReadCodePoint(text, i);
    // An unpaired surrogate cannot be written in UTF-8, so it is written as U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // For example, U+00E9 gives C3 A9 here.
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::u16string Trim(std::u16string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsTrimmed(s[b])) ++b;
  while (e > b && IsTrimmed(s[e - 1])) --e;
  return std::u16string(s.substr(b, e - b));
}

std::u16string TrimLeft(std::u16string_view s) {
  size_t b = 0;
  while (b < s.size() && IsTrimmed(s[b])) ++b;
  return std::u16string(s.substr(b));
}

std::u16string TrimRight(std::u16string_view s) {
  size_t e = s.size();
  while (e > 0 && IsTrimmed(s[e - 1])) --e;
  return std::u16string(s.substr(0, e));
}

std::u16string UpperCase(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return r;
}

std::u16string LowerCase(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return r;
}

// Only ASCII letters are folded: "abc" equals "ABC", but "é" and "É" differ.
bool SameText(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

bool StartsText(std::u16string_view prefix, std::u16string_view s) {
  return s.size() >= prefix.size() && SameText(prefix, s.substr(0, prefix.size()));
}

std::u16string IntToStr(int64_t value) {
  // The digits and '-' from to_string are ASCII, so widening each char is exact.
  const std::string a = std::to_string(value);
  return std::u16string(a.begin(), a.end());
}

bool TryStrToInt(std::u16string_view s, int32_t& value) {
  size_t i = 0, n = s.size();
  while (i < n && s[i] == u' ') ++i;
  while (n > i && s[n - 1] == u' ') --n;
  bool neg = false;
  if (i < n && (s[i] == u'+' || s[i] == u'-')) {
    neg = s[i] == u'-';
    ++i;
  }
  int base = 10;
  // Both '$' and "0x" select hex, and they may follow a sign.
  if (i < n && s[i] == u'$') {
    base = 16;
    ++i;
  } else if (i + 1 < n && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  if (i >= n) return false;
  int64_t v = 0;
  for (; i < n; ++i) {
    const char16_t c = s[i];
    int d;
    if (c >= u'0' && c <= u'9') {
      d = c - u'0';
    } else if (base == 16 && c >= u'a' && c <= u'f') {
      d = c - u'a' + 10;
    } else if (base == 16 && c >= u'A' && c <= u'F') {
      d = c - u'A' + 10;
    } else {
      return false;
    }
    v = v * base + d;
    // This running bound keeps v from overflowing. Decimal allows 2147483648 so that "-2147483648"
    // parses; a positive "2147483648" passes this check and fails on the range check further down.
    // Hex allows up to 0xFFFFFFFF, which the cast turns into -1.
    if (v > (base == 16 ? 0xFFFFFFFFLL : 2147483648LL)) return false;
  }
  if (neg) v = -v;
  if (base == 10 && (v > 2147483647LL || v < -2147483648LL)) return false;
  value = static_cast<int32_t>(v);
  return true;
}

int32_t StrToIntDef(std::u16string_view s, int32_t def) {
  int32_t v;
  // Any string TryStrToInt rejects, the empty string included, gives def.
  return TryStrToInt(s, v) ? v : def;
}

std::u16string Format(std::u16string_view fmt, std::initializer_list<FormatArg> args) {
  std::u16string out;
  // Each directive takes the next argument in order; "%%" takes none.
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    const char16_t c = fmt[i];
    if (c != u'%') {
      out.push_back(c);
      continue;
    }
    // A lone '%' at the end of fmt throws.
    if (++i >= fmt.size()) throw EConvertError(u"Format string ends in %");
    if (fmt[i] == u'%') {
      out.push_back(u'%');
      continue;
    }
    bool left = false;
    if (fmt[i] == u'-') {
      left = true;
      ++i;
    }
    int width = -1, prec = -1;
    // The width and precision are read as unsigned decimal digits; '.' with no digits after it
    // means precision 0.
    auto readNum = [&](int& into) {
      if (i < fmt.size() && fmt[i] >= u'0' && fmt[i] <= u'9') {
        into = 0;
        while (i < fmt.size() && fmt[i] >= u'0' && fmt[i] <= u'9')
          into = into * 10 + (fmt[i++] - u'0');
      }
    };
    readNum(width);
    if (i < fmt.size() && fmt[i] == u'.') {
      ++i;
      prec = 0;
      readNum(prec);
    }
    if (i >= fmt.size()) throw EConvertError(u"Format directive incomplete");
    const char16_t conv = fmt[i];
    if (next == args.end()) throw EConvertError(u"Format argument missing");
    const FormatArg& a = *next++;
    std::u16string piece;
    auto digits = [](uint64_t v, unsigned base, bool upper) {
      std::u16string d;
      do {
        const unsigned r = static_cast<unsigned>(v % base);
        d.insert(d.begin(),
                 static_cast<char16_t>(r < 10 ? u'0' + r : (upper ? u'A' : u'a') + r - 10));
        v /= base;
      } while (v != 0);
      return d;
    };
    switch (conv) {
      case u's':
      case u'S':
        if (a.kind() != FormatArg::Kind::Text) throw EConvertError(u"Format %s needs a text");
        piece = std::u16string(a.text());
        // For text, the precision cuts the string to that many characters.
        if (prec >= 0 && static_cast<size_t>(prec) < piece.size()) piece.resize(prec);
        break;
      case u'd':
      case u'D':
      case u'u':
      case u'U': {
        if (a.kind() == FormatArg::Kind::Text) throw EConvertError(u"Format %d needs a number");
        // Only %d or %D of a signed argument prints a minus sign.
        const bool isSigned = (conv == u'd' || conv == u'D') && a.kind() == FormatArg::Kind::Signed;
        const int64_t sv = a.asSigned();
        const bool neg = isSigned && sv < 0;
        // Subtracting in uint64_t gives the magnitude even for INT64_MIN, whose negation as
        // int64_t would overflow.
        std::u16string d = digits(neg ? 0 - static_cast<uint64_t>(sv) : a.asUnsigned(), 10, false);
        // The zero padding goes before the sign is added, so %.3d of -5 gives "-005".
        if (prec >= 0 && d.size() < static_cast<size_t>(prec)) d.insert(0, prec - d.size(), u'0');
        piece = neg ? u"-" + d : d;
        break;
      }
      case u'x':
      case u'X': {
        if (a.kind() == FormatArg::Kind::Text) throw EConvertError(u"Format %x needs a number");
        uint64_t v = a.asUnsigned();
        // A signed value that fits in 32 bits prints as its 32-bit pattern, so -1 gives FFFFFFFF.
        if (a.kind() == FormatArg::Kind::Signed && a.asSigned() >= INT32_MIN &&
            a.asSigned() <= INT32_MAX)
          v = static_cast<uint32_t>(a.asSigned());
        // The runtime writes hexadecimal digits in upper case whatever the directive's case.
        std::u16string d = digits(v, 16, true);
        if (prec >= 0 && d.size() < static_cast<size_t>(prec)) d.insert(0, prec - d.size(), u'0');
        piece = d;
        break;
      }
      case u'p':
      case u'P': {
        std::u16string d = digits(a.asUnsigned(), 16, true);
        // %p always gives sixteen hex digits, zero-padded on the left.
        if (d.size() < 16) d.insert(0, 16 - d.size(), u'0');
        piece = d;
        break;
      }
      default:
        throw EConvertError(u"Format directive not supported");
    }
    // The width pads with spaces and never cuts. For example, %5d of 42 gives "   42", and %-5d
    // gives "42   ".
    if (width > 0 && piece.size() < static_cast<size_t>(width)) {
      if (left)
        piece.append(width - piece.size(), u' ');
      else
        piece.insert(0, width - piece.size(), u' ');
    }
    out += piece;
  }
  return out;
}
