// SPDX-License-Identifier: MIT
// The line list: one buffer of lines, each followed by LF, found by their LF or by the starts
// recorded for them.
#include "base/LineList.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/SysUtils.h"
#include "base/TextKernels.h"

TStrings::~TStrings() = default;

namespace {

// Length of the run from text's start in which no character is CR or LF.
size_t PlainRun(std::u16string_view text) {
  return TextKernels::PlainRun(text.data(), text.size());
}

bool HasBreak(std::u16string_view s) { return PlainRun(s) != s.size(); }

[[noreturn]] void OutOfBounds() { throw std::out_of_range("List index out of bounds"); }

// Position of the first LF in text from `from` on (npos when none). Lines are found by their
// LF, so this runs over every character of a list walked line by line.
size_t FindLF(std::u16string_view text, size_t from) {
  if (from >= text.size()) return std::u16string::npos;
  const size_t at = TextKernels::FindLF(text.data() + from, text.size() - from);
  return at == TextKernels::kNoLF ? std::u16string::npos : from + at;
}

// Position of the first LF in held UTF-8 from `from` on (npos when none).
size_t FindByteLF(std::string_view bytes, size_t from) {
  if (from >= bytes.size()) return std::string_view::npos;
  const void* at = std::memchr(bytes.data() + from, '\n', bytes.size() - from);
  return at ? static_cast<size_t>(static_cast<const char*>(at) - bytes.data())
            : std::string_view::npos;
}

// Decodes bytes[0, n), well-formed UTF-8 (as a list that holds UTF-8 has it), into out, which
// has room for n characters; returns the characters written.
size_t DecodeWellFormed(const char* bytes, size_t n, char16_t* out) {
  size_t p = 0;
  size_t w = 0;
  while (p < n) {
    size_t wrote = 0;
    p += TextKernels::Utf8LineToUtf16(bytes + p, n - p, out + w, wrote);
    w += wrote;
    if (p == n) break;
    const auto lead = static_cast<unsigned char>(bytes[p]);
    if (lead < 0x80) {
      // CR or LF: the kernel stops at them.
      out[w++] = lead;
      ++p;
    } else if (lead >= 0xF0 && n - p >= 4) {
      // A four-byte sequence: a surrogate pair.
      const char32_t cp = (char32_t{lead & 0x07u} << 18) |
                          (char32_t{static_cast<unsigned char>(bytes[p + 1]) & 0x3Fu} << 12) |
                          (char32_t{static_cast<unsigned char>(bytes[p + 2]) & 0x3Fu} << 6) |
                          char32_t{static_cast<unsigned char>(bytes[p + 3]) & 0x3Fu};
      out[w++] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out[w++] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      p += 4;
    } else {
      // Not well-formed after all: what the lenient decoder makes of the rest.
      const std::u16string rest = Utf8ToUtf16(std::string_view(bytes + p, n - p));
      std::copy(rest.begin(), rest.end(), out + w);
      return w + rest.size();
    }
  }
  return w;
}

}  // namespace

const std::u16string& TStrings::TLineIterator::operator*() const {
  if (!filled_) {
    if (list_->compact_)
      list_->DecodeHeld(start_, list_->LineEnd(index_, start_), line_);
    else
      line_.assign(view());
    filled_ = true;
  }
  return line_;
}

std::u16string_view TStrings::TLineIterator::view() const {
  if (list_->compact_) return **this;
  const size_t end = list_->LineEnd(index_, start_);
  return std::u16string_view(list_->text_).substr(start_, end - start_);
}

std::string_view TStrings::TLineIterator::utf8() const {
  if (!list_->compact_) return {};
  const size_t end = list_->LineEnd(index_, start_);
  return std::string_view(list_->bytes_).substr(start_, end - start_);
}

TStrings::TLineIterator& TStrings::TLineIterator::operator++() {
  start_ = list_->LineEnd(index_, start_) + 1;
  ++index_;
  filled_ = false;
  return *this;
}

TStrings::TLineIterator TStrings::TLineIterator::operator+(difference_type n) const {
  const int index = index_ + static_cast<int>(n);
  if (index < 0 || index > list_->Count()) OutOfBounds();
  return TLineIterator(list_, index, index < list_->Count() ? list_->LineStart(index) : 0);
}

std::vector<std::u16string> TStrings::TLineRange::ToVector() const {
  std::vector<std::u16string> lines;
  lines.reserve(size());
  for (auto it = begin(); it != end(); ++it) lines.emplace_back(it.view());
  return lines;
}

TStrings::TLineIterator TStrings::LinesBegin() const { return TLineIterator(this, 0, 0); }

size_t TStrings::LineEnd(int index, size_t start) const {
  if (compact_) return FindByteLF(bytes_, start);
  if (allStarts_)
    return (index + 1 < count_ ? starts_[static_cast<size_t>(index) + 1] : text_.size()) - 1;
  // No line holds an LF of its own: the first LF from the start ends the line.
  return FindLF(text_, start);
}

size_t TStrings::LineStart(int index) const {
  if (allStarts_) return starts_[static_cast<size_t>(index)];
  const int first = index & ~((1 << kBlockShift) - 1);
  int line = first;
  size_t start = starts_[static_cast<size_t>(index >> kBlockShift)];
  if (cursorLine_ >= first && cursorLine_ <= index) {
    line = cursorLine_;
    start = cursorStart_;
  }
  for (; line < index; ++line) start = NextStart(start);
  cursorLine_ = index;
  cursorStart_ = start;
  return start;
}

size_t TStrings::NextStart(size_t start) const {
  return (compact_ ? FindByteLF(bytes_, start) : FindLF(text_, start)) + 1;
}

void TStrings::DecodeHeld(size_t start, size_t end, std::u16string& line) const {
  line.resize(end - start);
  line.resize(DecodeWellFormed(bytes_.data() + start, end - start, line.data()));
}

void TStrings::WidenHeld() const {
  // Every byte gives at most one character. The line being loaded (from lineStart_ on) is
  // decoded apart, to find where it starts in characters.
  TTextBuffer wide;
  const size_t n = bytes_.size();
  const size_t split = std::min(lineStart_, n);
  char16_t* const out = wide.Extend(n);
  const size_t head = DecodeWellFormed(bytes_.data(), split, out);
  const size_t all = head + DecodeWellFormed(bytes_.data() + split, n - split, out + head);
  wide.Truncate(all);
  text_.swap(wide);
  bytes_ = TByteBuffer();
  compact_ = false;
  lineStart_ = head;
  // The recorded starts anew, in characters.
  ForgetCursor();
  starts_.clear();
  size_t start = 0;
  for (int line = 0; line < count_; ++line) {
    if ((line & ((1 << kBlockShift) - 1)) == 0) starts_.push_back(start);
    start = FindLF(text_, start) + 1;
  }
}

std::u16string_view TStrings::View(int index) const {
  if (index < 0 || index >= count_) OutOfBounds();
  Widen();
  const size_t start = LineStart(index);
  return std::u16string_view(text_).substr(start, LineEnd(index, start) - start);
}

void TStrings::MakeAllStartsKnown() {
  if (allStarts_) return;
  Widen();
  std::vector<size_t> all;
  all.reserve(static_cast<size_t>(count_));
  size_t start = 0;
  for (int i = 0; i < count_; ++i) {
    all.push_back(start);
    start = FindLF(text_, start) + 1;
  }
  starts_ = std::move(all);
  allStarts_ = true;
  ForgetCursor();
}

// Records the block starts after block (whose own start is still right) anew.
void TStrings::RecountFromBlock(size_t block) {
  ForgetCursor();
  if (count_ == 0) {
    starts_.clear();
    return;
  }
  starts_.resize(std::min(block + 1, starts_.size()));
  if (starts_.empty()) starts_.push_back(0);
  size_t start = starts_.back();
  for (int line = static_cast<int>((starts_.size() - 1) << kBlockShift) + 1; line < count_;
       ++line) {
    start = FindLF(text_, start) + 1;
    if ((line & ((1 << kBlockShift) - 1)) == 0) starts_.push_back(start);
  }
}

void TStrings::AppendLine(std::u16string_view s) {
  Widen();
  if (HasBreak(s)) MakeAllStartsKnown();
  const size_t start = text_.size();
  text_.append(s);
  text_.push_back(u'\n');
  if (allStarts_ || (count_ & ((1 << kBlockShift) - 1)) == 0) starts_.push_back(start);
  ++count_;
}

void TStrings::Put(int index, const std::u16string& s) {
  if (index < 0 || index >= count_) OutOfBounds();
  Widen();
  if (HasBreak(s)) MakeAllStartsKnown();
  const size_t start = LineStart(index);
  const size_t length = LineEnd(index, start) - start;
  text_.replace(start, length, s);
  const size_t first =
      allStarts_ ? static_cast<size_t>(index) + 1 : (static_cast<size_t>(index) >> kBlockShift) + 1;
  for (size_t k = first; k < starts_.size(); ++k) starts_[k] = starts_[k] - length + s.size();
  ForgetCursor();
}

int TStrings::Add(const std::u16string& s) {
  AppendLine(s);
  return Count() - 1;
}

void TStrings::Insert(int index, std::u16string s) {
  if (index < 0 || index > Count()) throw EArgumentException(u"List index out of bounds");
  if (index == count_) {
    AppendLine(s);
    return;
  }
  Widen();
  if (HasBreak(s)) MakeAllStartsKnown();
  const size_t start = LineStart(index);
  s.push_back(u'\n');
  text_.insert(start, s);
  ++count_;
  if (allStarts_) {
    starts_.insert(starts_.begin() + index, start);
    for (size_t k = static_cast<size_t>(index) + 1; k < starts_.size(); ++k) starts_[k] += s.size();
  } else {
    RecountFromBlock(static_cast<size_t>(index) >> kBlockShift);
  }
}

void TStrings::Delete(int index) {
  if (index < 0 || index >= Count()) throw EArgumentException(u"List index out of bounds");
  Widen();
  const size_t start = LineStart(index);
  const size_t length = LineEnd(index, start) - start + 1;
  text_.erase(start, length);
  --count_;
  if (allStarts_) {
    starts_.erase(starts_.begin() + index);
    for (size_t k = static_cast<size_t>(index); k < starts_.size(); ++k) starts_[k] -= length;
    ForgetCursor();
  } else {
    RecountFromBlock(static_cast<size_t>(index) >> kBlockShift);
  }
}

void TStrings::Clear() {
  // Fresh objects, so that the memory of a large list is given back at once.
  text_ = TTextBuffer();
  bytes_ = TByteBuffer();
  compact_ = false;
  starts_ = std::vector<size_t>();
  count_ = 0;
  allStarts_ = false;
  skipLF_ = false;
  lineStart_ = 0;
  ForgetCursor();
}

void TStrings::AddStrings(const TStrings& other) {
  // By index with a copy of each line: other may be this list, whose buffer grows meanwhile.
  const int n = other.Count();
  for (int i = 0; i < n; ++i) AppendLine(std::u16string(other.View(i)));
}

void TStrings::Assign(const TStrings& other) {
  if (&other == this) return;
  Clear();
  AddStrings(other);
}

int TStrings::IndexOf(std::u16string_view s) const {
  int i = 0;
  for (auto it = Lines().begin(); i < Count(); ++it, ++i)
    if (SameText(it.view(), s)) return i;
  return -1;
}

void TStrings::BeginText(size_t reserveChars) {
  Clear();
  text_.reserve(reserveChars);
}

void TStrings::EndLine() {
  if ((count_ & ((1 << kBlockShift) - 1)) == 0) starts_.push_back(lineStart_);
  ++count_;
  if (compact_) {
    bytes_.push_back('\n');
    lineStart_ = bytes_.size();
  } else {
    text_.push_back(u'\n');
    lineStart_ = text_.size();
  }
}

void TStrings::BeginBytes(size_t reserveBytes) {
  Clear();
  compact_ = true;
  bytes_.reserve(reserveBytes);
}

std::pair<void*, size_t> TStrings::ReservedBlock() {
  if (compact_) return {bytes_.data(), bytes_.capacity()};
  return {text_.data(), text_.capacity() * sizeof(char16_t)};
}

void TStrings::AppendHeldUtf8(std::string_view utf8) {
  const size_t n = utf8.size();
  size_t p = 0;
  if (skipLF_ && n > 0) {
    if (utf8[0] == '\n') p = 1;
    skipLF_ = false;
  }
  while (p < n) {
    size_t q = p;
    while (q < n && utf8[q] != '\r' && utf8[q] != '\n') ++q;
    bytes_.append(utf8.substr(p, q - p));
    if (q == n) break;
    EndLine();
    size_t r = q + 1;
    if (utf8[q] == '\r') {
      if (r == n)
        skipLF_ = true;
      else if (utf8[r] == '\n')
        ++r;
    }
    p = r;
  }
}

size_t TStrings::AppendUtf8Bytes(std::string_view bytes) {
  // Widened meanwhile (see AppendText): the bytes are decoded as before.
  if (!compact_) return AppendUtf8Text(bytes);
  const size_t n = bytes.size();
  size_t p = 0;
  if (skipLF_ && n > 0 && bytes[0] == '\n') p = 1;
  if (n > 0) skipLF_ = false;
  // The bytes are checked a window at a time by the kernel that decodes them for a list of
  // UTF-16 (into a small buffer that stays in the cache, then dropped), and those it takes
  // are held as they are: the same bytes are taken and left to the decoder as AppendUtf8Text
  // takes and leaves.
  constexpr size_t kWindow = 4096;
  char16_t scratch[kWindow];
  while (p < n) {
    const size_t end = p + std::min(kWindow, n - p);
    size_t wrote = 0;
    const size_t took = TextKernels::Utf8LineToUtf16(bytes.data() + p, end - p, scratch, wrote);
    bytes_.append(bytes.substr(p, took));
    p += took;
    if (p == end) continue;
    if (bytes[p] != '\r' && bytes[p] != '\n') {
      // A sequence cut by the window's end goes on in the next window; anything else is the
      // decoder's.
      if (end - p >= 4 || end == n) break;
      continue;
    }
    // A line ends at p: CR LF, a lone CR and a lone LF are one break each; the empty lines
    // after it are taken here, without the kernel (a report of them has a line a byte or two).
    do {
      EndLine();
      if (bytes[p++] == '\r') {
        if (p == n)
          skipLF_ = true;
        else if (bytes[p] == '\n')
          ++p;
      }
    } while (p < n && (bytes[p] == '\n' || bytes[p] == '\r'));
  }
  return p;
}

void TStrings::AppendText(std::u16string_view piece) {
  if (compact_) {
    // Text from a decoder: its UTF-8 (the decoders of UTF-8 never give an unpaired surrogate,
    // which UTF-8 cannot hold; should one come, the list is widened instead).
    bool paired = true;
    for (size_t i = 0; i < piece.size() && paired; ++i) {
      const char16_t c = piece[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < piece.size() && piece[i + 1] >= 0xDC00 &&
          piece[i + 1] <= 0xDFFF)
        ++i;
      else if (c >= 0xD800 && c <= 0xDFFF)
        paired = false;
    }
    if (paired) {
      AppendHeldUtf8(Utf16ToUtf8(piece));
      return;
    }
    Widen();
  }
  const size_t n = piece.size();
  size_t p = 0;
  if (skipLF_ && n > 0) {
    if (piece[0] == u'\n') p = 1;
    skipLF_ = false;
  }
  while (p < n) {
    const size_t q = p + PlainRun(piece.substr(p));
    text_.append(piece.substr(p, q - p));
    if (q == n) break;
    // A line ends at q: CR LF, a lone CR and a lone LF are one break each.
    EndLine();
    size_t r = q + 1;
    if (piece[q] == u'\r') {
      if (r == n)
        skipLF_ = true;
      else if (piece[r] == u'\n')
        ++r;
    }
    p = r;
  }
}

size_t TStrings::AppendUtf8Text(std::string_view bytes) {
  const size_t n = bytes.size();
  size_t p = 0;
  if (skipLF_ && n > 0 && bytes[0] == '\n') p = 1;
  if (n > 0) skipLF_ = false;
  // The text grows by a window at a time, room for each byte of it as a character (sequences
  // and breaks only take less), filled through a cursor and cut back after: not once a line,
  // and not by the whole rest when the text taken is short (as before a character this leaves
  // to the decoder).
  size_t window = 64;
  bool stopped = false;
  while (p < n && !stopped) {
    const size_t end = p + std::min(window, n - p);
    window = std::min<size_t>(window * 2, 1 << 16);
    size_t w = text_.size();
    char16_t* const out = text_.Extend(end - p) - w;
    while (p < end) {
      // A block at a time where the machine allows: ASCII sixteen bytes, Japanese four
      // characters. w grows no faster than p, so the room left is end - p.
      size_t wrote = 0;
      p += TextKernels::Utf8LineToUtf16(bytes.data() + p, end - p, out + w, wrote);
      w += wrote;
      if (p == end) break;
      if (bytes[p] != '\r' && bytes[p] != '\n') {
        // A sequence cut by the window's end goes on in the next window; anything else is
        // the decoder's.
        if (end - p >= 4 || end == n) stopped = true;
        break;
      }
      // A line ends at p: CR LF, a lone CR and a lone LF are one break each.
      if ((count_ & ((1 << kBlockShift) - 1)) == 0) starts_.push_back(lineStart_);
      out[w++] = u'\n';
      ++count_;
      lineStart_ = w;
      if (bytes[p++] == '\r') {
        if (p == n)
          skipLF_ = true;
        else if (bytes[p] == '\n')
          ++p;
      }
    }
    text_.Truncate(w);
  }
  return p;
}

void TStrings::EndText() {
  // The last line has characters: no break ended it.
  if ((compact_ ? bytes_.size() : text_.size()) > lineStart_) EndLine();
  skipLF_ = false;
}

void TStrings::SetTextStr(std::u16string_view text) {
  // The exact size first, so that the buffer is taken once: every line's characters and LF.
  size_t size = 0;
  for (size_t p = 0; p < text.size();) {
    size_t q = p + PlainRun(text.substr(p));
    size += q - p + 1;
    if (q < text.size() && text[q] == u'\r') ++q;
    if (q < text.size() && text[q] == u'\n') ++q;
    p = q;
  }
  BeginText(size);
  AppendText(text);
  EndText();
}

std::u16string TStrings::GetTextStr() const {
  std::u16string text;
  text.reserve(text_.size() + static_cast<size_t>(count_));
  for (const std::u16string_view line : LineViews()) {
    text.append(line);
    text.append(u"\r\n");
  }
  return text;
}

void TStrings::TakeLines(TStrings& other) {
  if (&other == this) return;
  Clear();
  SwapLines(other);
}

void TStrings::SwapLines(TStrings& other) noexcept {
  text_.swap(other.text_);
  bytes_.swap(other.bytes_);
  std::swap(compact_, other.compact_);
  starts_.swap(other.starts_);
  std::swap(count_, other.count_);
  std::swap(allStarts_, other.allStarts_);
  ForgetCursor();
  other.ForgetCursor();
}
