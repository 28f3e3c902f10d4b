// SPDX-License-Identifier: MIT
// Runtime containers: string lists and memory streams.
#include "platform/Classes.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

#include "platform/CodePages.h"
#include "platform/FileSystem.h"
#include "platform/MemoryAdvice.h"
#include "platform/SysUtils.h"
#include "platform/System.h"
#include "platform/TextKernels.h"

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
size_t FindLF(const std::u16string& text, size_t from) {
  if (from >= text.size()) return std::u16string::npos;
  const size_t at = TextKernels::FindLF(text.data() + from, text.size() - from);
  return at == TextKernels::kNoLF ? std::u16string::npos : from + at;
}

}  // namespace

const std::u16string& TStrings::TLineIterator::operator*() const {
  if (!filled_) {
    line_.assign(view());
    filled_ = true;
  }
  return line_;
}

std::u16string_view TStrings::TLineIterator::view() const {
  const size_t end = list_->LineEnd(index_, start_);
  return std::u16string_view(list_->text_).substr(start_, end - start_);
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
  for (; line < index; ++line) start = FindLF(text_, start) + 1;
  cursorLine_ = index;
  cursorStart_ = start;
  return start;
}

std::u16string_view TStrings::View(int index) const {
  if (index < 0 || index >= count_) OutOfBounds();
  const size_t start = LineStart(index);
  return std::u16string_view(text_).substr(start, LineEnd(index, start) - start);
}

void TStrings::MakeAllStartsKnown() {
  if (allStarts_) return;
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
  if (HasBreak(s)) MakeAllStartsKnown();
  const size_t start = text_.size();
  text_.append(s);
  text_.push_back(u'\n');
  if (allStarts_ || (count_ & ((1 << kBlockShift) - 1)) == 0) starts_.push_back(start);
  ++count_;
}

void TStrings::Put(int index, const std::u16string& s) {
  if (index < 0 || index >= count_) OutOfBounds();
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
  text_ = std::u16string();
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
  // The text of a large report is written from start to end right after this.
  AdviseLargePages(text_.data(), text_.capacity() * sizeof(char16_t));
}

void TStrings::EndLine() {
  if ((count_ & ((1 << kBlockShift) - 1)) == 0) starts_.push_back(lineStart_);
  text_.push_back(u'\n');
  ++count_;
  lineStart_ = text_.size();
}

void TStrings::AppendText(std::u16string_view piece) {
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
    text_.resize(w + (end - p));
    char16_t* const out = text_.data();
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
    text_.resize(w);
  }
  return p;
}

void TStrings::EndText() {
  // The last line has characters: no break ended it.
  if (text_.size() > lineStart_) EndLine();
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
  starts_.swap(other.starts_);
  std::swap(count_, other.count_);
  std::swap(allStarts_, other.allStarts_);
  ForgetCursor();
  other.ForgetCursor();
}

TStream::~TStream() = default;

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  const int64_t avail = Size() - pos_;
  const int64_t n = std::max<int64_t>(0, std::min(count, avail));
  if (n > 0) std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const auto end = static_cast<size_t>(pos_ + count);
  if (end > data_.size()) data_.resize(end);
  std::memcpy(data_.data() + pos_, buffer, static_cast<size_t>(count));
  pos_ += count;
  return count;
}

TFileStream::TFileStream(const std::u16string& fileName, uint16_t mode) : fileName_(fileName) {
  int error = 0;
  if (mode == fmCreate) {
    fd_ = CreateFileForWrite(fileName, error);
    if (fd_ < 0)
      throw EFCreateError(Format(u"ファイル %s を作成できません。 %s ",
                                 {ExpandFileName(fileName), SysErrorMessage(error)}));
    return;
  }
  const int access = mode & 0x3;
  const int share = mode & 0xF0;
  if (access == fmOpenRead && (share == fmShareDenyWrite || share == fmShareExclusive))
    fd_ = OpenFileDenyWrite(fileName, error);
  else
    fd_ = OpenFileAccess(fileName, access, error);
  if (fd_ < 0)
    throw EFOpenError(Format(u"ファイル %s は開けません。 %s ",
                             {ExpandFileName(fileName), SysErrorMessage(error)}));
}

TFileStream::~TFileStream() { FileClose(fd_); }

int64_t TFileStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int error = 0;
  const int64_t n = FileReadAll(fd_, buffer, count, error);
  if (n < 0) throw EReadError(Format(u"ストリームの読み込みエラー: %s", {SysErrorMessage(error)}));
  return n;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int error = 0;
  const int64_t n = FileWriteAll(fd_, buffer, count, error);
  if (n < 0) throw EWriteError(Format(u"ストリームの書き込みエラー: %s", {SysErrorMessage(error)}));
  return n;
}

int64_t TFileStream::Size() const {
  int error = 0;
  const int64_t n = FileSizeOf(fd_, error);
  if (n < 0) throw EReadError(Format(u"ストリームの読み込みエラー: %s", {SysErrorMessage(error)}));
  return n;
}

void TFileStream::Identity(FileIdentity& identity) const {
  int error = 0;
  if (!FileIdentityOf(fd_, identity, error))
    throw EReadError(Format(u"ストリームの読み込みエラー: %s", {SysErrorMessage(error)}));
}

int64_t TFileStream::Position() const {
  int error = 0;
  const int64_t n = FileSeekTo(fd_, 0, 1, error);
  return n < 0 ? 0 : n;
}

void TFileStream::SetPosition(int64_t pos) {
  int error = 0;
  FileSeekTo(fd_, pos < 0 ? 0 : pos, 0, error);
}

namespace {

const char16_t kNoMapping[] =
    u"Unicode 文字のマッピングがターゲットのマルチバイト コード ページに存在しません";

bool StartsWith(std::string_view bytes, std::string_view mark) {
  return bytes.size() >= mark.size() && bytes.substr(0, mark.size()) == mark;
}

EReadError TooLarge(const std::u16string* fileName, int64_t size) {
  if (fileName)
    return EReadError(Format(u"ファイル %s は大きすぎて読み込めません (%d バイト、上限 %d バイト)",
                             {ExpandFileName(*fileName), size, TStringList::MaxLoadSize}));
  return EReadError(Format(u"読み込むデータが大きすぎます (%d バイト、上限 %d バイト)",
                           {size, TStringList::MaxLoadSize}));
}

// Strict UTF-8 in pieces: a sequence cut by the end of a piece waits for the next one; any
// ill-formed sequence (also one cut off by the end of the text) fails the whole decode.
class Utf8StrictDecoder {
 public:
  void Decode(std::string_view bytes, std::u16string& out) {
    if (!pending_.empty()) {
      // Complete the cut sequence with the bytes it lacks; its lead byte is a valid one.
      const size_t need = SequenceLength(static_cast<unsigned char>(pending_[0])) - pending_.size();
      if (bytes.size() < need) {
        pending_.append(bytes);
        return;
      }
      pending_.append(bytes.substr(0, need));
      bytes.remove_prefix(need);
      AppendStrict(pending_, out);
      pending_.clear();
    }
    const size_t keep = CutTail(bytes);
    AppendStrict(bytes.substr(0, bytes.size() - keep), out);
    pending_.assign(bytes.substr(bytes.size() - keep));
  }
  void Finish() const {
    if (!pending_.empty()) throw EEncodingError(kNoMapping);
  }
  bool Pending() const { return !pending_.empty(); }

 private:
  // Runs of ASCII (most of a report) are widened directly, sixteen bytes at a time where the
  // machine allows; an ASCII byte never belongs to a multi-byte sequence, so the runs between
  // them decode on their own with the same verdict. No byte yields more than one UTF-16 unit
  // (four bytes yield two), so out is sized once for all of them and cut back at the end.
  static void AppendStrict(std::string_view bytes, std::u16string& out) {
    const size_t n = bytes.size();
    const size_t base = out.size();
    out.resize(base + n);
    char16_t* dst = out.data() + base;
    size_t w = 0;
    size_t i = 0;
    std::u16string text;
    while (i < n) {
      const size_t plain = TextKernels::WidenAscii(bytes.data() + i, n - i, dst + w);
      size_t j = i + plain;
      w += plain;
      i = j;
      while (j < n && static_cast<unsigned char>(bytes[j]) >= 0x80) ++j;
      if (j > i) {
        text.clear();
        if (!TryUtf8ToUtf16Strict(bytes.substr(i, j - i), text)) throw EEncodingError(kNoMapping);
        std::copy(text.begin(), text.end(), dst + w);
        w += text.size();
      }
      i = j;
    }
    out.resize(base + w);
  }
  // Bytes at the end that start a sequence this piece does not complete.
  static size_t CutTail(std::string_view bytes) {
    const size_t n = bytes.size();
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
      const auto c = static_cast<unsigned char>(bytes[n - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      return SequenceLength(c) > back ? back : 0;
    }
    return 0;
  }
  static size_t SequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
  }

  std::string pending_;
};

// UTF-16 in pieces: a byte left over from one piece pairs with the first of the next; an odd
// last byte of the text is dropped.
class Utf16Decoder {
 public:
  explicit Utf16Decoder(bool bigEndian) : bigEndian_(bigEndian) {}
  void Decode(std::string_view bytes, std::u16string& out) {
    if (bytes.empty()) return;
    if (hasOdd_) {
      out.push_back(Unit(odd_, bytes[0]));
      bytes.remove_prefix(1);
      hasOdd_ = false;
    }
    const size_t units = bytes.size() / 2;
    const size_t at = out.size();
    out.resize(at + units);
    for (size_t i = 0; i < units; ++i) out[at + i] = Unit(bytes[2 * i], bytes[2 * i + 1]);
    if (bytes.size() % 2) {
      odd_ = bytes.back();
      hasOdd_ = true;
    }
  }

 private:
  char16_t Unit(char first, char second) const {
    const auto a = static_cast<unsigned char>(first);
    const auto b = static_cast<unsigned char>(second);
    return static_cast<char16_t>(bigEndian_ ? (a << 8) | b : (b << 8) | a);
  }
  bool bigEndian_;
  bool hasOdd_ = false;
  char odd_ = 0;
};

}  // namespace

// Reads with read until it gives 0, in pieces of LoadChunkSize, decoding each piece into the
// lines as it comes: the bytes are never whole in memory, and the text is built once, in the
// list's own buffer. sizeHint (the size the source reported) sizes that buffer up front.
void TStringList::LoadPieces(const std::function<int64_t(char*, int64_t)>& read,
                             const std::u16string* fileName, int64_t sizeHint) {
  if (sizeHint > MaxLoadSize) throw TooLarge(fileName, sizeHint);
  TStringList loaded;
  std::string chunk(static_cast<size_t>(LoadChunkSize), '\0');
  int64_t total = 0;
  const auto readChunk = [&]() -> std::string_view {
    const int64_t want = std::min(LoadChunkSize, MaxLoadSize + 1 - total);
    int64_t got = 0;
    while (got < want) {
      const int64_t n = read(chunk.data() + got, want - got);
      if (n <= 0) break;
      got += n;
    }
    total += got;
    if (total > MaxLoadSize) throw TooLarge(fileName, total);
    return std::string_view(chunk.data(), static_cast<size_t>(got));
  };

  std::string_view piece = readChunk();
  TTextEncoding encoding = TTextEncoding::teANSI;
  size_t markLength = 0;
  if (StartsWith(piece, "\xEF\xBB\xBF")) {
    encoding = TTextEncoding::teUTF8;
    markLength = 3;
  } else if (StartsWith(piece, "\xFF\xFE")) {
    encoding = TTextEncoding::teUnicode;
    markLength = 2;
  } else if (StartsWith(piece, "\xFE\xFF")) {
    encoding = TTextEncoding::teBigEndianUnicode;
    markLength = 2;
  }
  piece.remove_prefix(markLength);

  // The most characters the text can take: one per byte (half that for UTF-16), and an LF
  // after a last line that has no break. Pages never touched cost no memory.
  const auto bytes = static_cast<size_t>(std::max<int64_t>(sizeHint, total));
  const bool wide =
      encoding == TTextEncoding::teUnicode || encoding == TTextEncoding::teBigEndianUnicode;
  loaded.BeginText(wide ? bytes / 2 + 2 : bytes + 2);

  Utf8StrictDecoder utf8;
  Utf16Decoder utf16(encoding == TTextEncoding::teBigEndianUnicode);
  std::unique_ptr<TMultiByteDecoder> ansi;
  if (encoding == TTextEncoding::teANSI) ansi = std::make_unique<TMultiByteDecoder>(GetACP());
  std::u16string text;
  // UTF-8 (marked, or the system's code page): ASCII and well-formed sequences of two and
  // three bytes, all of a report in Japanese or a Latin script, go into the lines straight from
  // the bytes; only the rest passes through the decoder: the run of bytes of sequences where
  // the lines stopped, and the byte after it. An ASCII byte is never part of a sequence, so the
  // decoder sees the same sequences as it would in the whole, and one cut off by an ASCII byte
  // is found broken there; a sequence left open at the end of a piece waits in the decoder,
  // which then takes the start of the next piece.
  const bool utf8Runs = encoding == TTextEncoding::teUTF8 || (ansi && ansi->CodePage() == 65001);
  const auto decodeRuns = [&](std::string_view run, auto& decoder) {
    for (size_t p = 0; p < run.size();) {
      if (!decoder.Pending()) {
        p += loaded.AppendUtf8Text(run.substr(p));
        if (p == run.size()) break;
      }
      size_t q = p + 1;
      while (q < run.size() && static_cast<unsigned char>(run[q]) >= 0x80) ++q;
      if (q < run.size()) ++q;
      text.clear();
      decoder.Decode(run.substr(p, q - p), text);
      loaded.AppendText(text);
      text.clear();
      p = q;
    }
  };
  int64_t restBytes = 0;
  while (!piece.empty()) {
    restBytes += static_cast<int64_t>(piece.size());
    text.clear();
    switch (encoding) {
      case TTextEncoding::teUTF8:
        decodeRuns(piece, utf8);
        break;
      case TTextEncoding::teUnicode:
      case TTextEncoding::teBigEndianUnicode:
        utf16.Decode(piece, text);
        break;
      case TTextEncoding::teANSI:
        if (utf8Runs)
          decodeRuns(piece, *ansi);
        else
          ansi->Decode(piece, text);
        break;
    }
    loaded.AppendText(text);
    piece = readChunk();
  }
  text.clear();
  if (encoding == TTextEncoding::teUTF8) utf8.Finish();
  if (wide && restBytes == 1) throw EEncodingError(kNoMapping);
  if (ansi) ansi->Finish(text);
  loaded.AppendText(text);
  loaded.EndText();

  encoding_ = encoding;
  SwapLines(loaded);
}

void TStringList::LoadFromFile(const std::u16string& fileName) {
  // The file is shared for reading only while it is read.
  TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromFileStream(stream);
}

void TStringList::LoadFromFileStream(TFileStream& stream) {
  const std::u16string& fileName = stream.FileName();
  const auto read = [&](char* buffer, int64_t count) { return stream.Read(buffer, count); };
  const auto changedWhileRead = [&] {
    return EReadError(
        Format(u"ファイル %s は読み込み中に変更されました。", {ExpandFileName(fileName)}));
  };
  // Where no lease keeps writers out, a report rewritten during the read would go out cut
  // short or mixed from two versions. A regular file whose size or times changed while it was
  // read (or that gave other than its size) is read once more; a second change fails the load.
  // A decoding failure may come from such a mix, so it counts only for a file that held still.
  for (int attempt = 0;; ++attempt) {
    FileIdentity before, after;
    stream.Identity(before);
    if (!before.regular) {
      LoadPieces(read, &fileName, 0);
      return;
    }
    TStringList loaded;
    int64_t total = 0;
    const auto counted = [&](char* buffer, int64_t count) {
      const int64_t n = stream.Read(buffer, count);
      total += std::max<int64_t>(n, 0);
      return n;
    };
    bool failed = false;
    try {
      loaded.LoadPieces(counted, &fileName, before.size);
    } catch (const EEncodingError&) {
      stream.Identity(after);
      if (after == before) throw;
      failed = true;
    }
    if (!failed) stream.Identity(after);
    // Files of /proc and /sys say size 0 and hold text: with the identity unchanged, what
    // they gave is what they hold.
    if (!failed && after == before && (total == before.size || before.size == 0)) {
      // The writer seen at work in the first read may only be between its truncation and its
      // new text: what the second read saw must also be what the file still holds a moment on.
      if (attempt == 1) {
        Sleep(ChangeSettleMs);
        FileIdentity settled;
        stream.Identity(settled);
        if (!(settled == before)) throw changedWhileRead();
      }
      encoding_ = loaded.encoding_;
      SwapLines(loaded);
      return;
    }
    if (attempt == 1) throw changedWhileRead();
    stream.SetPosition(0);
  }
}

void TStringList::LoadFromStream(TStream& stream) {
  LoadPieces([&](char* buffer, int64_t count) { return stream.Read(buffer, count); }, nullptr,
             std::max<int64_t>(0, stream.Size() - stream.Position()));
}

void TStringList::LoadFromBytes(std::string_view bytes) {
  size_t done = 0;
  LoadPieces(
      [&](char* buffer, int64_t count) {
        const size_t n = std::min(bytes.size() - done, static_cast<size_t>(count));
        std::memcpy(buffer, bytes.data() + done, n);
        done += n;
        return static_cast<int64_t>(n);
      },
      nullptr, static_cast<int64_t>(bytes.size()));
}
