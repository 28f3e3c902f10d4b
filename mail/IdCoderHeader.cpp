// SPDX-License-Identifier: MIT
// Encoded words and charsets for header text. Header values are built from the bytes of the
// text in the message's charset, so that word splitting and the 75-character limit work on
// what the reader will decode.
#include "mail/IdCoderHeader.h"

#include <algorithm>
#include <array>

#include "base/SysUtils.h"
#include "mail/IdCoderMIME.h"

namespace {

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

// The steps of EncodeHeader, in the order it takes them.
namespace {

// The bytes of a specials string; characters beyond one byte cannot match a byte.
std::array<bool, 256> SpecialBytes(std::u16string_view specials) {
  std::array<bool, 256> special{};
  for (char16_t c : specials)
    if (c < 256) special[c] = true;
  return special;
}

// The bytes a word may hold and still be written as it is: 32..126 outside the specials. Text
// that already holds encoded words has its "=" encoded too, so that a reader sees the text as
// typed rather than decoding it.
std::array<bool, 256> LiteralBytes(std::u16string_view text, const std::array<bool, 256>& special) {
  std::array<bool, 256> literal{};
  for (int b = 32; b <= 126; ++b) literal[static_cast<size_t>(b)] = true;
  if (DecodeHeader(text) != text) literal['='] = false;
  for (size_t b = 0; b < literal.size(); ++b) literal[b] = literal[b] && !special[b];
  return literal;
}

// A stretch of a header text's bytes: blanks, then a word (empty only at the very end).
struct Chunk {
  size_t wsStart, wordStart, wordEnd;
  bool encode;     // the word, or a line break in the blanks, must go into an encoded word
  bool lineBreak;  // the blanks hold a CR or LF
};

// buf cut into chunks, each word marked for encoding when it holds a byte that may not stand as
// it is.
std::vector<Chunk> SplitIntoChunks(const TIdBytes& buf, const std::array<bool, 256>& literal) {
  std::vector<Chunk> chunks;
  const size_t n = buf.size();
  for (size_t p = 0; p < n;) {
    Chunk c{p, 0, 0, false, false};
    for (; p < n && IsHeaderWhite(buf[p]); ++p)
      c.lineBreak = c.lineBreak || buf[p] == 13 || buf[p] == 10;
    c.wordStart = p;
    for (; p < n && !IsHeaderWhite(buf[p]); ++p) c.encode = c.encode || !literal[buf[p]];
    c.wordEnd = p;
    chunks.push_back(c);
  }
  return chunks;
}

// A line break left bare would end the header line there: the header block cuts its entries at
// line breaks, so the text after it would stand as a header line of its own (or as the empty
// line that ends the block). Blanks holding one are therefore encoded together with the words
// around them, and the break travels inside the encoded word.
void EncodeLineBreaks(std::vector<Chunk>& chunks) {
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (!chunks[i].lineBreak) continue;
    chunks[i].encode = true;
    if (i > 0) chunks[i - 1].encode = true;
  }
}

// Turns runs of a header text's bytes into encoded words. In a stateful page the run's text is
// found by decoding the bytes in front of it (a run begins and ends next to white space, where
// the page is back in its initial state); if the text does not convert back to the same bytes
// (a coder of its own, or a page that shifts around white space too), the bytes are cut as they
// are.
class RunEncoder {
 public:
  // buf and text must outlive the encoder.
  RunEncoder(const TIdBytes& buf, std::u16string_view text, std::u16string_view charset,
             char16_t encoding, const std::array<bool, 256>& special)
      : buf_(buf),
        text_(text),
        encoding_(encoding),
        special_(special),
        begin_(u"=?" + std::u16string(charset) + u"?" + std::u16string(1, encoding) + u"?") {
    bool stateful = false;
    starts_ = CharacterStarts(buf, text, charset, stateful);
    if (stateful) statefulEncoding_ = CharsetToEncoding(charset);
  }

  // buf[from, to) as encoded words joined by CR LF + space.
  std::u16string Encode(size_t from, size_t to) const {
    if (statefulEncoding_) {
      try {
        std::u16string_view run;
        if (StatefulRunText(from, to, run))
          return EncodeRunText(run, statefulEncoding_, begin_, encoding_, special_);
      } catch (...) {
        // Not convertible after all: the bytes as they are, below.
      }
    }
    return EncodeRun(buf_, from, to, starts_, begin_, encoding_, special_);
  }

 private:
  // The text of buf[from, to) when it converts back to exactly those bytes.
  bool StatefulRunText(size_t from, size_t to, std::u16string_view& run) const {
    const size_t k1 = statefulEncoding_->GetString(buf_.data(), static_cast<int32_t>(from)).size();
    const size_t k2 = statefulEncoding_->GetString(buf_.data(), static_cast<int32_t>(to)).size();
    if (k1 > k2 || k2 > text_.size()) return false;
    run = text_.substr(k1, k2 - k1);
    const TIdBytes again = ToBytes(run, statefulEncoding_);
    return again.size() == to - from &&
           std::equal(again.begin(), again.end(), buf_.begin() + static_cast<std::ptrdiff_t>(from));
  }

  const TIdBytes& buf_;
  std::u16string_view text_;
  char16_t encoding_;
  std::array<bool, 256> special_;
  std::u16string begin_;  // "=?charset?encoding?"
  std::vector<bool> starts_;
  IIdTextEncoding statefulEncoding_;  // set only for a stateful page
};

void AppendBytes(std::u16string& out, const TIdBytes& buf, size_t from, size_t to) {
  out.append(buf.begin() + static_cast<std::ptrdiff_t>(from),
             buf.begin() + static_cast<std::ptrdiff_t>(to));
}

// The header value: chunks not to encode as they are, each run of chunks to encode as encoded
// words. A run keeps the blanks in front of its first word outside, unless they hold a line
// break (only possible at the very start: otherwise the word before is in the run), and ends
// where the blanks of the next plain chunk begin.
std::u16string JoinChunks(const TIdBytes& buf, const std::vector<Chunk>& chunks,
                          const RunEncoder& encoder) {
  std::u16string result;
  bool inRun = false;
  size_t runStart = 0;
  for (const Chunk& c : chunks) {
    if (!c.encode) {
      if (inRun) result += encoder.Encode(runStart, c.wsStart);
      inRun = false;
      AppendBytes(result, buf, c.wsStart, c.wordEnd);
    } else if (!inRun) {
      inRun = true;
      if (c.lineBreak) {
        runStart = c.wsStart;
      } else {
        AppendBytes(result, buf, c.wsStart, c.wordStart);
        runStart = c.wordStart;
      }
    }
  }
  if (inRun) result += encoder.Encode(runStart, buf.size());
  return result;
}

}  // namespace

std::u16string EncodeHeader(std::u16string_view text, std::u16string_view specials,
                            char16_t headerEncoding, std::u16string_view charset) {
  if (text.empty()) return {};
  const TIdBytes buf = EncodeHeaderData(charset, text);
  if (headerEncoding == u'8') return std::u16string(buf.begin(), buf.end());
  const std::array<bool, 256> special = SpecialBytes(specials);
  std::vector<Chunk> chunks = SplitIntoChunks(buf, LiteralBytes(text, special));
  EncodeLineBreaks(chunks);
  const RunEncoder encoder(buf, text, charset, headerEncoding, special);
  return JoinChunks(buf, chunks, encoder);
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
    nameText = QuotedDisplayName(item.Name);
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
