// SPDX-License-Identifier: MIT
// Encoded words and charsets for header text. Header values are built from the bytes of the
// text in the message's charset, so that word splitting and the 75-character limit work on
// what the reader will decode.
#include "mail/IdCoderHeader.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "mail/IdCoderMIME.h"
#include "platform/SysUtils.h"

namespace {

struct CharsetRow {
  const char16_t* name;
  uint16_t codePage;
};

// IANA names and aliases with their Windows code pages. Pages Windows lacks keep the number
// the other platforms use for them, or 0; an unknown page falls back to the 8-bit encoding.
constexpr CharsetRow kCharsets[] = {
    {u"", 0},
    // ASCII
    {u"US-ASCII", 20127},
    {u"ANSI_X3.4-1968", 20127},
    {u"iso-ir-6", 20127},
    {u"ANSI_X3.4-1986", 20127},
    {u"ISO_646.irv:1991", 20127},
    {u"ISO646-US", 20127},
    {u"us", 20127},
    {u"IBM367", 20127},
    {u"cp367", 20127},
    {u"csASCII", 20127},
    {u"ASCII", 20127},
    // ISO-8859 family
    {u"ISO-8859-1", 28591},
    {u"ISO_8859-1:1987", 28591},
    {u"iso-ir-100", 28591},
    {u"ISO_8859-1", 28591},
    {u"latin1", 28591},
    {u"l1", 28591},
    {u"IBM819", 28591},
    {u"CP819", 28591},
    {u"csISOLatin1", 28591},
    {u"ISO-8859-2", 28592},
    {u"ISO_8859-2:1987", 28592},
    {u"iso-ir-101", 28592},
    {u"ISO_8859-2", 28592},
    {u"latin2", 28592},
    {u"l2", 28592},
    {u"csISOLatin2", 28592},
    {u"ISO-8859-3", 28593},
    {u"ISO_8859-3:1988", 28593},
    {u"iso-ir-109", 28593},
    {u"ISO_8859-3", 28593},
    {u"latin3", 28593},
    {u"l3", 28593},
    {u"csISOLatin3", 28593},
    {u"ISO-8859-4", 28594},
    {u"ISO_8859-4:1988", 28594},
    {u"iso-ir-110", 28594},
    {u"ISO_8859-4", 28594},
    {u"latin4", 28594},
    {u"l4", 28594},
    {u"csISOLatin4", 28594},
    {u"ISO-8859-5", 28595},
    {u"ISO_8859-5:1988", 28595},
    {u"iso-ir-144", 28595},
    {u"ISO_8859-5", 28595},
    {u"cyrillic", 28595},
    {u"csISOLatinCyrillic", 28595},
    {u"ISO-8859-6", 28596},
    {u"ISO_8859-6:1987", 28596},
    {u"iso-ir-127", 28596},
    {u"ISO_8859-6", 28596},
    {u"ECMA-114", 28596},
    {u"arabic", 28596},
    {u"csISOLatinArabic", 28596},
    {u"ASMO-708", 708},
    {u"ISO-8859-7", 28597},
    {u"ISO_8859-7:1987", 28597},
    {u"iso-ir-126", 28597},
    {u"ISO_8859-7", 28597},
    {u"ELOT_928", 28597},
    {u"ECMA-118", 28597},
    {u"greek", 28597},
    {u"greek8", 28597},
    {u"csISOLatinGreek", 28597},
    {u"ISO-8859-8", 28598},
    {u"ISO_8859-8:1988", 28598},
    {u"iso-ir-138", 28598},
    {u"ISO_8859-8", 28598},
    {u"hebrew", 28598},
    {u"csISOLatinHebrew", 28598},
    {u"ISO-8859-8-I", 38598},
    {u"ISO_8859-8-I", 38598},
    {u"csISO88598I", 38598},
    {u"ISO-8859-9", 28599},
    {u"ISO_8859-9:1989", 28599},
    {u"iso-ir-148", 28599},
    {u"ISO_8859-9", 28599},
    {u"latin5", 28599},
    {u"l5", 28599},
    {u"csISOLatin5", 28599},
    {u"ISO-8859-10", 28600},
    {u"iso-ir-157", 28600},
    {u"l6", 28600},
    {u"ISO_8859-10:1992", 28600},
    {u"csISOLatin6", 28600},
    {u"latin6", 28600},
    {u"ISO-8859-11", 874},
    {u"TIS-620", 874},
    {u"csTIS620", 874},
    {u"windows-874", 874},
    {u"ISO-8859-13", 28603},
    {u"csISO885913", 28603},
    {u"ISO-8859-14", 28604},
    {u"iso-ir-199", 28604},
    {u"ISO_8859-14:1998", 28604},
    {u"ISO_8859-14", 28604},
    {u"latin8", 28604},
    {u"iso-celtic", 28604},
    {u"l8", 28604},
    {u"ISO-8859-15", 28605},
    {u"ISO_8859-15", 28605},
    {u"Latin-9", 28605},
    {u"csISO885915", 28605},
    {u"ISO-8859-16", 28606},
    {u"iso-ir-226", 28606},
    {u"ISO_8859-16:2001", 28606},
    {u"ISO_8859-16", 28606},
    {u"latin10", 28606},
    {u"l10", 28606},
    {u"csISO885916", 28606},
    // Japanese
    {u"Shift_JIS", 932},
    {u"MS_Kanji", 932},
    {u"csShiftJIS", 932},
    {u"Windows-31J", 932},
    {u"csWindows31J", 932},
    {u"x-sjis", 932},
    {u"SJIS", 932},
    {u"EUC-JP", 51932},
    {u"Extended_UNIX_Code_Packed_Format_for_Japanese", 51932},
    {u"csEUCPkdFmtJapanese", 51932},
    {u"x-euc-jp", 51932},
    {u"ISO-2022-JP", 50220},
    {u"csISO2022JP", 50220},
    // Korean
    {u"EUC-KR", 51949},
    {u"csEUCKR", 51949},
    {u"ISO-2022-KR", 50225},
    {u"csISO2022KR", 50225},
    {u"KS_C_5601-1987", 949},
    {u"iso-ir-149", 949},
    {u"KS_C_5601-1989", 949},
    {u"KSC_5601", 949},
    {u"korean", 949},
    {u"csKSC56011987", 949},
    // Chinese
    {u"GB2312", 936},
    {u"csGB2312", 936},
    {u"GBK", 936},
    {u"CP936", 936},
    {u"MS936", 936},
    {u"windows-936", 936},
    {u"csGBK", 936},
    {u"GB18030", 54936},
    {u"csGB18030", 54936},
    {u"HZ-GB-2312", 52936},
    {u"Big5", 950},
    {u"csBig5", 950},
    {u"Big5-HKSCS", 950},
    {u"csBig5HKSCS", 950},
    {u"x-x-big5", 950},
    // Windows pages
    {u"windows-1250", 1250},
    {u"cswindows1250", 1250},
    {u"windows-1251", 1251},
    {u"cswindows1251", 1251},
    {u"windows-1252", 1252},
    {u"cswindows1252", 1252},
    {u"windows-1253", 1253},
    {u"cswindows1253", 1253},
    {u"windows-1254", 1254},
    {u"cswindows1254", 1254},
    {u"windows-1255", 1255},
    {u"cswindows1255", 1255},
    {u"windows-1256", 1256},
    {u"cswindows1256", 1256},
    {u"windows-1257", 1257},
    {u"cswindows1257", 1257},
    {u"windows-1258", 1258},
    {u"cswindows1258", 1258},
    // Cyrillic
    {u"KOI8-R", 20866},
    {u"csKOI8R", 20866},
    {u"KOI8-U", 21866},
    {u"csKOI8U", 21866},
    {u"IBM866", 866},
    {u"cp866", 866},
    {u"866", 866},
    {u"csIBM866", 866},
    // DOS and IBM pages
    {u"IBM437", 437},
    {u"cp437", 437},
    {u"437", 437},
    {u"csPC8CodePage437", 437},
    {u"IBM850", 850},
    {u"cp850", 850},
    {u"850", 850},
    {u"csPC850Multilingual", 850},
    {u"IBM852", 852},
    {u"cp852", 852},
    {u"852", 852},
    {u"csPCp852", 852},
    {u"IBM855", 855},
    {u"cp855", 855},
    {u"855", 855},
    {u"csIBM855", 855},
    {u"IBM857", 857},
    {u"cp857", 857},
    {u"857", 857},
    {u"csIBM857", 857},
    {u"IBM00858", 858},
    {u"CCSID00858", 858},
    {u"CP00858", 858},
    {u"PC-Multilingual-850+euro", 858},
    {u"csIBM00858", 858},
    {u"IBM860", 860},
    {u"cp860", 860},
    {u"860", 860},
    {u"csIBM860", 860},
    {u"IBM861", 861},
    {u"cp861", 861},
    {u"861", 861},
    {u"cp-is", 861},
    {u"csIBM861", 861},
    {u"IBM862", 862},
    {u"cp862", 862},
    {u"862", 862},
    {u"csPC862LatinHebrew", 862},
    {u"IBM863", 863},
    {u"cp863", 863},
    {u"863", 863},
    {u"csIBM863", 863},
    {u"IBM864", 864},
    {u"cp864", 864},
    {u"csIBM864", 864},
    {u"IBM865", 865},
    {u"cp865", 865},
    {u"865", 865},
    {u"csIBM865", 865},
    {u"IBM869", 869},
    {u"cp869", 869},
    {u"869", 869},
    {u"cp-gr", 869},
    {u"csIBM869", 869},
    {u"IBM037", 37},
    {u"cp037", 37},
    {u"ebcdic-cp-us", 37},
    {u"ebcdic-cp-ca", 37},
    {u"ebcdic-cp-wt", 37},
    {u"ebcdic-cp-nl", 37},
    {u"csIBM037", 37},
    {u"IBM500", 500},
    {u"CP500", 500},
    {u"ebcdic-cp-be", 500},
    {u"ebcdic-cp-ch", 500},
    {u"csIBM500", 500},
    {u"IBM1026", 1026},
    {u"CP1026", 1026},
    {u"csIBM1026", 1026},
    {u"IBM01140", 1140},
    {u"CCSID01140", 1140},
    {u"CP01140", 1140},
    {u"ebcdic-us-37+euro", 1140},
    {u"csIBM01140", 1140},
    // Macintosh
    {u"macintosh", 10000},
    {u"mac", 10000},
    {u"csMacintosh", 10000},
    // Unicode
    {u"UTF-7", 65000},
    {u"csUTF7", 65000},
    {u"UNICODE-1-1-UTF-7", 65000},
    {u"csUnicode11UTF7", 65000},
    {u"UTF-8", 65001},
    {u"csUTF8", 65001},
    {u"UTF-16", 1200},
    {u"csUTF16", 1200},
    {u"UTF-16LE", 1200},
    {u"csUTF16LE", 1200},
    {u"UTF-16BE", 1201},
    {u"csUTF16BE", 1201},
    {u"ISO-10646-UCS-2", 1200},
    {u"csUnicode", 1200},
    {u"UTF-32", 12000},
    {u"csUTF32", 12000},
    {u"UTF-32LE", 12000},
    {u"csUTF32LE", 12000},
    {u"UTF-32BE", 12001},
    {u"csUTF32BE", 12001},
    {u"UNICODE-1-1", 0},
    {u"csUnicode11", 0},
};

struct CharsetTable {
  std::vector<const char16_t*> names;
  std::vector<uint16_t> codePages;
  CharsetTable() {
    for (const auto& row : kCharsets) {
      names.push_back(row.name);
      codePages.push_back(row.codePage);
    }
  }
};

const CharsetTable& Table() {
  static const CharsetTable table;
  return table;
}

bool IsHeaderWhite(uint8_t b) { return b == 9 || b == 10 || b == 13 || b == 32; }

// Where a piece of encoded-word bytes may end: starts[i] is true when byte i begins a
// character (and at the end). UTF-8 is decided from the bytes; the UTF-16/32 pages by their
// unit size; other pages by converting each character on its own, which is exact for the
// stateless multibyte pages. A stateful page (ISO-2022-JP, UTF-7) carries a shift state from
// one character to the next, so the characters converted one by one do not add up to the
// bytes of the whole text; then stateful is set and the runs are cut in the text instead
// (EncodeRunText). starts then leaves every byte a boundary, for the fallback only.
std::vector<bool> CharacterStarts(const TIdBytes& buf, std::u16string_view text,
                                  std::u16string_view charset, bool& stateful) {
  stateful = false;
  const size_t n = buf.size();
  std::vector<bool> starts(n + 1, true);
  const uint16_t cp = CharsetToCodePage(charset);
  if (cp == 65001) {
    for (size_t i = 0; i < n; ++i) starts[i] = (buf[i] & 0xC0) != 0x80;
    return starts;
  }
  if (cp == 1200 || cp == 1201) {
    for (size_t i = 0; i < n; ++i) {
      if (i % 2) {
        starts[i] = false;
      } else if (i + 1 < n) {
        const auto unit = static_cast<uint16_t>(cp == 1200 ? (buf[i] | (buf[i + 1] << 8))
                                                           : ((buf[i] << 8) | buf[i + 1]));
        starts[i] = !(unit >= 0xDC00 && unit <= 0xDFFF);
      }
    }
    return starts;
  }
  if (cp == 12000 || cp == 12001) {
    for (size_t i = 0; i < n; ++i) starts[i] = i % 4 == 0;
    return starts;
  }
  const IIdTextEncoding enc = CharsetToEncoding(charset);
  std::vector<size_t> lengths;
  size_t total = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t len = (text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size()) ? 2 : 1;
    TIdBytes bytes;
    try {
      bytes = ToBytes(text.substr(i, len), enc);
    } catch (...) {
      return starts;
    }
    // Compared byte for byte, not only counted: a stateful page may reach the same count
    // with other bytes.
    if (total + bytes.size() > n ||
        !std::equal(bytes.begin(), bytes.end(), buf.begin() + static_cast<std::ptrdiff_t>(total))) {
      stateful = true;
      return starts;
    }
    lengths.push_back(bytes.size());
    total += bytes.size();
    i += len;
  }
  if (total != n) {
    stateful = true;
    return starts;
  }
  std::fill(starts.begin(), starts.end(), false);
  size_t p = 0;
  for (size_t len : lengths) {
    starts[p] = true;
    p += len;
  }
  starts[n] = true;
  return starts;
}

const char kHex[] = "0123456789ABCDEF";

// The Q form of one byte.
void AppendQ(std::u16string& out, uint8_t b, const std::array<bool, 256>& special) {
  const bool literal =
      ((b >= 33 && b <= 60) || b == 62 || (b >= 64 && b <= 94) || (b >= 96 && b <= 126)) &&
      !special[b];
  if (b == 32) {
    out += u'_';
  } else if (literal) {
    out += static_cast<char16_t>(b);
  } else {
    out += u'=';
    out += static_cast<char16_t>(kHex[b >> 4]);
    out += static_cast<char16_t>(kHex[b & 15]);
  }
}

// The data of one encoded word holding bytes [p, p + n).
std::u16string WordData(const uint8_t* p, size_t n, char16_t e,
                        const std::array<bool, 256>& special) {
  std::u16string data;
  if (e == u'B' || e == u'b') {
    static const TIdEncoderMIME b64;
    std::string chars((n + 2) / 3 * 4, '\0');
    const size_t len = b64.InternalEncode(p, n, chars.data());
    data.assign(chars.begin(), chars.begin() + static_cast<std::ptrdiff_t>(len));
  } else {
    for (size_t i = 0; i < n; ++i) AppendQ(data, p[i], special);
  }
  return data;
}

// The most bytes a base64 piece may hold: the whole 3-byte groups that fit in 75 characters.
size_t MaxBase64Bytes(const std::u16string& begin) {
  const int64_t groups = (75 - static_cast<int64_t>(begin.size()) - 2) / 4;
  return static_cast<size_t>(std::max<int64_t>(groups, 1)) * 3;
}

// Encoded words for buf[from, to): base64 pieces of at most the whole 3-byte groups that fit
// in 75 characters, or Q pieces checked against the limit character by character; a piece
// never ends inside a character.
std::u16string EncodeRun(const TIdBytes& buf, size_t from, size_t to,
                         const std::vector<bool>& starts, const std::u16string& begin, char16_t e,
                         const std::array<bool, 256>& special) {
  static const std::u16string end = u"?=";
  std::u16string out;
  auto nextStart = [&](size_t p) {
    ++p;
    while (p < to && !starts[p]) ++p;
    return p;
  };
  if (e == u'B' || e == u'b') {
    const size_t maxBytes = MaxBase64Bytes(begin);
    size_t p = from;
    while (p < to) {
      size_t q = std::min(p + maxBytes, to);
      while (q > p && q < to && !starts[q]) --q;
      if (q == p) q = nextStart(p);  // one character larger than a word: kept whole
      if (!out.empty()) out += u"\r\n ";
      out += begin;
      out += WordData(buf.data() + p, q - p, e, special);
      out += end;
      p = q;
    }
    return out;
  }
  // Q
  std::u16string word;
  for (size_t p = from; p < to;) {
    const size_t q = nextStart(p);
    std::u16string piece;
    for (size_t i = p; i < q; ++i) AppendQ(piece, buf[i], special);
    if (!word.empty() && begin.size() + word.size() + piece.size() + end.size() > 75) {
      if (!out.empty()) out += u"\r\n ";
      out.append(begin).append(word).append(end);
      word.clear();
    }
    word += piece;
    p = q;
  }
  if (!word.empty()) {
    if (!out.empty()) out += u"\r\n ";
    out += begin + word + end;
  }
  return out;
}

// Encoded words for a run of text in a stateful page. A slice of such bytes is no text on its
// own (the second half of a Japanese run lacks its shift sequence), and an encoded word must be
// readable by itself; so each piece is the text of whole characters, grown one character at a
// time and converted as a whole, as long as its encoded word stays within 75 characters.
std::u16string EncodeRunText(std::u16string_view run, const IIdTextEncoding& enc,
                             const std::u16string& begin, char16_t e,
                             const std::array<bool, 256>& special) {
  static const std::u16string end = u"?=";
  const bool base64 = e == u'B' || e == u'b';
  const size_t maxBytes = MaxBase64Bytes(begin);
  auto fits = [&](const TIdBytes& bytes) {
    if (base64) return bytes.size() <= maxBytes;
    return begin.size() + WordData(bytes.data(), bytes.size(), e, special).size() + end.size() <=
           75;
  };
  std::u16string out;
  size_t i = 0;
  while (i < run.size()) {
    TIdBytes piece;
    size_t j = i;
    while (j < run.size()) {
      const size_t next =
          j + ((run[j] >= 0xD800 && run[j] <= 0xDBFF && j + 1 < run.size()) ? 2 : 1);
      TIdBytes bytes = ToBytes(run.substr(i, next - i), enc);
      const bool fit = fits(bytes);
      if (!fit && j > i) break;
      piece = std::move(bytes);
      j = next;
      if (!fit) break;  // one character larger than a word: kept whole
    }
    if (!out.empty()) out += u"\r\n ";
    out += begin;
    out += WordData(piece.data(), piece.size(), e, special);
    out += end;
    i = j;
  }
  return out;
}

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// Decodes the data of one encoded word; false when it is not well-formed.
bool DecodeWordData(char16_t e, std::u16string_view data, TIdBytes& bytes) {
  bytes.clear();
  if (e == u'B' || e == u'b') return DecodeBase64(data, bytes, TIdBase64Mode::Strict);
  for (size_t i = 0; i < data.size(); ++i) {
    const char16_t c = data[i];
    if (c == u'_') {
      bytes.push_back(32);
    } else if (c == u'=') {
      if (i + 2 >= data.size()) return false;
      const int hi = HexValue(data[i + 1]), lo = HexValue(data[i + 2]);
      if (hi < 0 || lo < 0) return false;
      bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
      i += 2;
    } else if (c > 32 && c < 127) {
      bytes.push_back(static_cast<uint8_t>(c));
    } else {
      return false;
    }
  }
  return true;
}

// Finds the next well-formed encoded word at or after from: [start, end) and its decoding.
bool NextEncodedWord(std::u16string_view s, size_t from, size_t& start, size_t& end,
                     std::u16string& decoded) {
  for (size_t p = s.find(u"=?", from); p != std::u16string_view::npos; p = s.find(u"=?", p + 1)) {
    const size_t q1 = s.find(u'?', p + 2);
    if (q1 == std::u16string_view::npos) return false;
    if (q1 + 2 >= s.size() || s[q1 + 2] != u'?') continue;
    const char16_t e = s[q1 + 1];
    if (e != u'B' && e != u'b' && e != u'Q' && e != u'q') continue;
    const size_t q3 = s.find(u"?=", q1 + 3);
    if (q3 == std::u16string_view::npos) return false;
    std::u16string_view charset = s.substr(p + 2, q1 - p - 2);
    const std::u16string_view data = s.substr(q1 + 3, q3 - q1 - 3);
    bool ok = !charset.empty();
    for (char16_t c : charset) ok = ok && c > 32 && c < 127;
    for (char16_t c : data) ok = ok && c > 32 && c < 127;
    TIdBytes bytes;
    if (!ok || !DecodeWordData(e, data, bytes)) continue;
    charset = charset.substr(0, charset.find(u'*'));  // RFC 2231 language suffix
    decoded = BytesToString(bytes, CharsetToEncoding(charset));
    start = p;
    end = q3 + 2;
    return true;
  }
  return false;
}

}  // namespace

std::span<const char16_t* const> IdCharsetNames() { return Table().names; }
std::span<const uint16_t> IdCharsetCodePages() { return Table().codePages; }

TIdCharSet FindCharset(std::u16string_view name) {
  const auto& names = Table().names;
  for (size_t i = 1; i < names.size(); ++i)
    if (SameText(names[i], name)) return static_cast<TIdCharSet>(i);
  return idcsINVALID;
}

uint16_t CharsetToCodePage(std::u16string_view name) {
  if (name.empty()) return 0;
  const TIdCharSet cs = FindCharset(name);
  if (cs != idcsINVALID) return Table().codePages[cs];
  static constexpr std::pair<const char16_t*, const char16_t*> kAliases[] = {
      {u"UTF7", u"UTF-7"},       {u"UTF8", u"UTF-8"},       {u"UTF16", u"UTF-16LE"},
      {u"UTF16LE", u"UTF-16LE"}, {u"UTF16BE", u"UTF-16BE"}, {u"UTF32", u"UTF-32LE"},
      {u"UTF32LE", u"UTF-32LE"}, {u"UTF32BE", u"UTF-32BE"},
  };
  for (const auto& [alias, target] : kAliases)
    if (SameText(alias, name)) return Table().codePages[FindCharset(target)];
  return 0;
}

IIdTextEncoding CharsetToEncoding(std::u16string_view name) {
  IIdTextEncoding result;
  const uint16_t cp = CharsetToCodePage(name);
  if (cp != 0) {
    try {
      result = IdTextEncoding(cp);
    } catch (...) {
      // A page the system lacks: the 8-bit encoding below.
    }
  }
  if (!result) result = IdTextEncoding_8Bit();
  return result;
}

TIdHeaderCoder::~TIdHeaderCoder() = default;

bool TIdHeaderCoderGeneric::CanHandle(std::u16string_view charset) const {
  return CharsetToEncoding(charset) != nullptr;
}

bool TIdHeaderCoderGeneric::Encode(std::u16string_view charset, std::u16string_view text,
                                   TIdBytes& bytes) const {
  try {
    bytes = ToBytes(text, CharsetToEncoding(charset));
    return true;
  } catch (...) {
    bytes.clear();
    return false;
  }
}

const TIdHeaderCoderGeneric& TIdHeaderCoderGeneric::Instance() {
  static const TIdHeaderCoderGeneric coder;
  return coder;
}

TIdHeaderEncodingNeededEvent GHeaderEncodingNeeded;

void TIdHeaderCoderList::Add(const TIdHeaderCoder& coder) {
  if (std::find(FCoders.begin(), FCoders.end(), &coder) == FCoders.end()) FCoders.push_back(&coder);
}

const TIdHeaderCoder* TIdHeaderCoderList::ByCharSet(std::u16string_view charset) const {
  for (auto it = FCoders.rbegin(); it != FCoders.rend(); ++it)
    if ((*it)->CanHandle(charset)) return *it;
  return nullptr;
}

TIdBytes TIdHeaderCoderList::EncodeData(std::u16string_view charset,
                                        std::u16string_view text) const {
  TIdBytes bytes;
  if (const TIdHeaderCoder* coder = ByCharSet(charset)) {
    if (!coder->Encode(charset, text, bytes)) bytes.clear();
    return bytes;
  }
  if (GHeaderEncodingNeeded && GHeaderEncodingNeeded(charset, text, bytes)) return bytes;
  throw EIdHeaderEncodeError(Format(RSHeaderEncodeError, {charset}));
}

TIdHeaderCoderList& GHeaderCoderList() {
  static TIdHeaderCoderList list = [] {
    TIdHeaderCoderList l;
    l.Add(TIdHeaderCoderGeneric::Instance());
    return l;
  }();
  return list;
}

void RegisterHeaderCoder(const TIdHeaderCoder& coder) { GHeaderCoderList().Add(coder); }

const TIdHeaderCoder* HeaderCoderByCharSet(std::u16string_view charset) {
  return GHeaderCoderList().ByCharSet(charset);
}

TIdBytes EncodeHeaderData(std::u16string_view charset, std::u16string_view text) {
  return GHeaderCoderList().EncodeData(charset, text);
}

std::u16string DecodeHeader(std::u16string_view header) {
  std::u16string out;
  size_t p = 0;
  bool lastWasWord = false;
  size_t start = 0, end = 0;
  std::u16string decoded;
  while (NextEncodedWord(header, p, start, end, decoded)) {
    const std::u16string_view between = header.substr(p, start - p);
    bool blank = true;
    for (char16_t c : between)
      blank = blank && (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n');
    if (!(lastWasWord && blank)) out += between;
    out += decoded;
    lastWasWord = true;
    p = end;
  }
  out += header.substr(p);
  return out;
}

std::u16string EncodeHeader(std::u16string_view text, std::u16string_view specials,
                            char16_t headerEncoding, std::u16string_view charset) {
  if (text.empty()) return {};
  const TIdBytes buf = EncodeHeaderData(charset, text);
  if (headerEncoding == u'8') return std::u16string(buf.begin(), buf.end());

  std::array<bool, 256> plain{};
  for (int b = 32; b <= 126; ++b) plain[static_cast<size_t>(b)] = true;
  // Text that already holds encoded words: its "=" is encoded too, so that a reader sees the
  // text as typed rather than decoding it.
  if (DecodeHeader(text) != text) plain['='] = false;
  std::array<bool, 256> special{};
  for (char16_t c : specials)
    if (c < 256) special[c] = true;
  auto needsEncoding = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      if (!plain[buf[i]] || special[buf[i]]) return true;
    return false;
  };

  const std::u16string begin =
      u"=?" + std::u16string(charset) + u"?" + std::u16string(1, headerEncoding) + u"?";
  bool stateful = false;
  const std::vector<bool> starts = CharacterStarts(buf, text, charset, stateful);
  const IIdTextEncoding statefulEncoding = stateful ? CharsetToEncoding(charset) : nullptr;
  // buf[from, to) as encoded words. In a stateful page the run's text is found by decoding the
  // bytes in front of it (a run begins and ends next to white space, where the page is back in
  // its initial state); if the text does not convert back to the same bytes (a coder of its
  // own, or a page that shifts around white space too), the bytes are cut as they are.
  auto encodeRun = [&](size_t from, size_t to) {
    if (statefulEncoding) {
      try {
        const size_t k1 =
            statefulEncoding->GetString(buf.data(), static_cast<int32_t>(from)).size();
        const size_t k2 = statefulEncoding->GetString(buf.data(), static_cast<int32_t>(to)).size();
        if (k1 <= k2 && k2 <= text.size()) {
          const std::u16string_view run = text.substr(k1, k2 - k1);
          const TIdBytes again = ToBytes(run, statefulEncoding);
          if (again.size() == to - from &&
              std::equal(again.begin(), again.end(),
                         buf.begin() + static_cast<std::ptrdiff_t>(from)))
            return EncodeRunText(run, statefulEncoding, begin, headerEncoding, special);
        }
      } catch (...) {
        // Not convertible after all: the bytes as they are, below.
      }
    }
    return EncodeRun(buf, from, to, starts, begin, headerEncoding, special);
  };
  // Chunks: blanks, then a word (empty only at the very end).
  struct Chunk {
    size_t wsStart, wordStart, wordEnd;
    bool encode;
    bool lineBreak;  // the blanks hold a CR or LF
  };
  std::vector<Chunk> chunks;
  const size_t n = buf.size();
  for (size_t p = 0; p < n;) {
    Chunk c{p, 0, 0, false, false};
    for (; p < n && IsHeaderWhite(buf[p]); ++p)
      c.lineBreak = c.lineBreak || buf[p] == 13 || buf[p] == 10;
    c.wordStart = p;
    while (p < n && !IsHeaderWhite(buf[p])) ++p;
    c.wordEnd = p;
    c.encode = c.wordStart < c.wordEnd && needsEncoding(c.wordStart, c.wordEnd);
    chunks.push_back(c);
  }
  // A line break left bare would end the header line there: the header block cuts its
  // entries at line breaks, so the text after it would stand as a header line of its own (or
  // as the empty line that ends the block). Blanks holding one are therefore encoded together
  // with the words around them, and the break travels inside the encoded word.
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (!chunks[i].lineBreak) continue;
    chunks[i].encode = true;
    if (i > 0) chunks[i - 1].encode = true;
  }
  std::u16string result;
  bool inRun = false;
  size_t runStart = 0;
  for (const Chunk& c : chunks) {
    if (c.encode) {
      if (!inRun) {
        inRun = true;
        if (c.lineBreak) {
          runStart = c.wsStart;  // only at the very start: otherwise the word before is in a run
        } else {
          result.append(buf.begin() + static_cast<std::ptrdiff_t>(c.wsStart),
                        buf.begin() + static_cast<std::ptrdiff_t>(c.wordStart));
          runStart = c.wordStart;
        }
      }
    } else {
      if (inRun) {
        result += encodeRun(runStart, c.wsStart);
        inRun = false;
      }
      result.append(buf.begin() + static_cast<std::ptrdiff_t>(c.wsStart),
                    buf.begin() + static_cast<std::ptrdiff_t>(c.wordEnd));
    }
  }
  if (inRun) result += encodeRun(runStart, n);
  return result;
}

std::u16string EncodeAddressItem(TIdEMailAddressItem& item, char16_t headerEncoding,
                                 std::u16string_view charset, bool useAddressForMissingName) {
  if (useAddressForMissingName && item.Name.empty()) item.Name = item.Address;
  if (item.Name.empty()) return item.Address;
  bool needsEncoding = false;
  for (char16_t c : item.Name) needsEncoding = needsEncoding || c < 32 || c > 126;
  std::u16string nameText;
  if (needsEncoding) {
    nameText = EncodeHeader(item.Name, csAddressSpecials, headerEncoding, charset);
  } else {
    nameText = u"\"";
    for (char16_t c : item.Name) {
      if (c == u'\\' || c == u'"') nameText += u'\\';
      nameText += c;
    }
    nameText += u'"';
  }
  return Format(u"%s <%s>", {nameText, item.Address});
}

std::u16string EncodeAddress(TIdEMailAddressList& list, char16_t headerEncoding,
                             std::u16string_view charset, bool useAddressForMissingName) {
  std::u16string r;
  for (int i = 0; i < list.Count(); ++i) {
    if (i > 0) r += u", ";
    r += EncodeAddressItem(list[i], headerEncoding, charset, useAddressForMissingName);
  }
  return r;
}
