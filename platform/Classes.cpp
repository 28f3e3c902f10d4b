// Runtime containers: string lists and memory streams.
#include "platform/Classes.h"

#include <algorithm>
#include <cstring>

#include "platform/CodePages.h"
#include "platform/FileSystem.h"
#include "platform/SysUtils.h"
#include "platform/System.h"

TStrings::~TStrings() = default;

void TStrings::Put(int index, std::u16string s) {
  items_.at(static_cast<size_t>(index)) = std::move(s);
}

int TStrings::Add(std::u16string s) {
  items_.push_back(std::move(s));
  return Count() - 1;
}

void TStrings::Insert(int index, std::u16string s) {
  if (index < 0 || index > Count()) throw EArgumentException(u"List index out of bounds");
  items_.insert(items_.begin() + index, std::move(s));
}

void TStrings::Delete(int index) {
  if (index < 0 || index >= Count()) throw EArgumentException(u"List index out of bounds");
  items_.erase(items_.begin() + index);
}

void TStrings::Clear() { items_.clear(); }

void TStrings::AddStrings(const TStrings& other) {
  BeginUpdate();
  for (const auto& s : other.items_) Add(s);
  EndUpdate();
}

void TStrings::Assign(const TStrings& other) {
  if (&other == this) return;
  BeginUpdate();
  Clear();
  AddStrings(other);
  EndUpdate();
}

int TStrings::IndexOf(std::u16string_view s) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(items_[static_cast<size_t>(i)], s)) return i;
  return -1;
}

std::u16string TStrings::GetTextStr() const {
  size_t total = 0;
  for (const auto& s : items_) total += s.size() + 2;
  std::u16string r;
  r.reserve(total);
  for (const auto& s : items_) {
    r += s;
    r += u"\r\n";
  }
  return r;
}

void TStrings::SetTextStr(std::u16string_view text) {
  BeginUpdate();
  Clear();
  size_t p = 0;
  const size_t n = text.size();
  while (p < n) {
    size_t start = p;
    while (p < n && text[p] != u'\r' && text[p] != u'\n') ++p;
    Add(std::u16string(text.substr(start, p - start)));
    if (p < n && text[p] == u'\r') ++p;
    if (p < n && text[p] == u'\n') ++p;
  }
  EndUpdate();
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

// Holds a list's bulk update open for a scope, also when an exception passes.
class UpdateScope {
 public:
  explicit UpdateScope(TStrings& list) : list_(list) { list_.BeginUpdate(); }
  ~UpdateScope() { list_.EndUpdate(); }
  UpdateScope(const UpdateScope&) = delete;
  UpdateScope& operator=(const UpdateScope&) = delete;

 private:
  TStrings& list_;
};

// The rest of the stream in one buffer, read until its end: a pipe or a device reports no size,
// and a file may hold more than its size said. At most MaxLoadSize bytes are taken (the size is
// a signed 32-bit count); a stream that reports more is refused before memory is taken for it.
// A stream that turns out shorter than its size gives the bytes that were there.
std::string ReadRest(TStream& stream, const std::u16string* fileName) {
  const auto tooLarge = [&](int64_t size) {
    if (fileName)
      return EReadError(Format(u"ファイル %s は大きすぎて読み込めません (%d バイト、上限 %d バイト)",
                               {ExpandFileName(*fileName), size, TStringList::MaxLoadSize}));
    return EReadError(Format(u"読み込むデータが大きすぎます (%d バイト、上限 %d バイト)",
                             {size, TStringList::MaxLoadSize}));
  };
  const int64_t size = std::max<int64_t>(0, stream.Size() - stream.Position());
  if (size > TStringList::MaxLoadSize) throw tooLarge(size);
  constexpr int64_t kChunk = 1 << 20;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(size) + 1);
  int64_t done = 0;
  for (;;) {
    // One byte beyond the limit is enough to know the stream is too large.
    int64_t want = std::max<int64_t>(size - done, kChunk);
    want = std::min(want, TStringList::MaxLoadSize + 1 - done);
    if (bytes.size() < static_cast<size_t>(done + want)) bytes.resize(static_cast<size_t>(done + want));
    const int64_t n = stream.Read(bytes.data() + done, want);
    if (n <= 0) break;
    done += n;
    if (done > TStringList::MaxLoadSize) throw tooLarge(done);
  }
  bytes.resize(static_cast<size_t>(done));
  return bytes;
}

bool StartsWith(std::string_view bytes, std::string_view mark) {
  return bytes.size() >= mark.size() && bytes.substr(0, mark.size()) == mark;
}

std::u16string DecodeUtf16(std::string_view bytes, bool bigEndian) {
  std::u16string text(bytes.size() / 2, u'\0');  // an odd last byte is dropped
  for (size_t i = 0; i < text.size(); ++i) {
    const auto a = static_cast<unsigned char>(bytes[2 * i]);
    const auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
    text[i] = static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
  }
  return text;
}

}  // namespace

void TStringList::LoadFromFile(const std::u16string& fileName) {
  // The file is shared for reading only while it is read.
  TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromFileStream(stream);
}

void TStringList::LoadFromFileStream(TFileStream& stream) {
  const std::u16string& fileName = stream.FileName();
  std::string bytes;
  {
    // Where no lease keeps writers out, a report rewritten during the read would go out cut
    // short or mixed from two versions. A regular file whose size or times changed while it was
    // read (or that gave other than its size) is read once more; a second change fails the load.
    for (int attempt = 0;; ++attempt) {
      FileIdentity before, after;
      stream.Identity(before);
      bytes = ReadRest(stream, &fileName);
      if (!before.regular) break;
      stream.Identity(after);
      if (after == before && static_cast<int64_t>(bytes.size()) == before.size) break;
      if (attempt == 1)
        throw EReadError(Format(u"ファイル %s は読み込み中に変更されました。",
                                {ExpandFileName(fileName)}));
      bytes = std::string();
      stream.SetPosition(0);
    }
  }
  LoadFromBytes(bytes);
}

void TStringList::LoadFromStream(TStream& stream) { LoadFromBytes(ReadRest(stream, nullptr)); }

void TStringList::LoadFromBytes(std::string_view bytes) {
  UpdateScope update(*this);
  TTextEncoding encoding = TTextEncoding::teANSI;
  size_t markLength = 0;
  if (StartsWith(bytes, "\xEF\xBB\xBF")) {
    encoding = TTextEncoding::teUTF8;
    markLength = 3;
  } else if (StartsWith(bytes, "\xFF\xFE")) {
    encoding = TTextEncoding::teUnicode;
    markLength = 2;
  } else if (StartsWith(bytes, "\xFE\xFF")) {
    encoding = TTextEncoding::teBigEndianUnicode;
    markLength = 2;
  }
  encoding_ = encoding;
  const std::string_view rest = bytes.substr(markLength);
  std::u16string text;
  switch (encoding) {
    case TTextEncoding::teUTF8:
      if (!TryUtf8ToUtf16Strict(rest, text)) throw EEncodingError(kNoMapping);
      break;
    case TTextEncoding::teUnicode:
    case TTextEncoding::teBigEndianUnicode:
      if (rest.size() == 1) throw EEncodingError(kNoMapping);
      text = DecodeUtf16(rest, encoding == TTextEncoding::teBigEndianUnicode);
      break;
    case TTextEncoding::teANSI:
      text = MultiByteToWide(GetACP(), rest);
      break;
  }
  SetTextStr(text);
}
