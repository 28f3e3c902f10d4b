// Runtime containers: string lists and memory streams.
#include "platform/Classes.h"

#include <algorithm>
#include <cstring>

#include "platform/SysUtils.h"

TStrings::~TStrings() = default;

void TStrings::Put(int index, std::u16string s) { items_.at(static_cast<size_t>(index)) = std::move(s); }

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
