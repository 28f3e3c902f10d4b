// SPDX-License-Identifier: MIT
#include "base/TextBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace {

// The largest count whose bytes a size_t holds.
template <class Char>
constexpr size_t kMaxChars = static_cast<size_t>(-1) / sizeof(Char) / 2;

template <class Char>
void Copy(Char* to, const Char* from, size_t n) {
  if (n > 0) std::memmove(to, from, n * sizeof(Char));
}

}  // namespace

template <class Char>
TBasicTextBuffer<Char>::TBasicTextBuffer(const TBasicTextBuffer& other) {
  reserve(other.size_);
  Copy(data_.get(), other.data_.get(), other.size_);
  size_ = other.size_;
}

template <class Char>
TBasicTextBuffer<Char>& TBasicTextBuffer<Char>::operator=(const TBasicTextBuffer& other) {
  if (this != &other) TBasicTextBuffer(other).swap(*this);
  return *this;
}

template <class Char>
void TBasicTextBuffer<Char>::reserve(size_t n) {
  if (n <= capacity_) return;
  if (n > kMaxChars<Char>) throw std::length_error("text buffer too large");
  // Left uninitialised: only characters below size_ are ever read.
  std::unique_ptr<Char[]> bigger(new Char[n]);
  Copy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = n;
}

template <class Char>
void TBasicTextBuffer<Char>::Grow(size_t needed) {
  if (needed > kMaxChars<Char>) throw std::length_error("text buffer too large");
  // Doubling, so that adding a character at a time costs amortised constant time.
  reserve(std::max(needed, std::min(kMaxChars<Char>, std::max<size_t>(2 * capacity_, 16))));
}

template <class Char>
Char* TBasicTextBuffer<Char>::Extend(size_t n) {
  if (n > kMaxChars<Char> - size_) throw std::length_error("text buffer too large");
  if (size_ + n > capacity_) Grow(size_ + n);
  Char* at = data_.get() + size_;
  size_ += n;
  return at;
}

template <class Char>
void TBasicTextBuffer<Char>::append(View s) {
  // s may lie in this buffer: take its place before a reallocation can move it.
  const size_t n = s.size();
  if (n == 0) return;
  if (size_ + n <= capacity_) {
    Copy(data_.get() + size_, s.data(), n);
    size_ += n;
    return;
  }
  TBasicTextBuffer grown;
  grown.reserve(std::max(size_ + n, std::min(kMaxChars<Char>, 2 * capacity_)));
  Copy(grown.data_.get(), data_.get(), size_);
  Copy(grown.data_.get() + size_, s.data(), n);
  grown.size_ = size_ + n;
  swap(grown);
}

template <class Char>
void TBasicTextBuffer<Char>::replace(size_t pos, size_t count, View s) {
  if (pos > size_) throw std::out_of_range("text buffer position");
  count = std::min(count, size_ - pos);
  const size_t tail = size_ - pos - count;
  if (s.size() > kMaxChars<Char> - (size_ - count))
    throw std::length_error("text buffer too large");
  const size_t newSize = size_ - count + s.size();
  // Built anew when it must grow or when s lies in this buffer, so that s is never
  // overwritten before it is copied.
  const Char* begin = data_.get();
  const bool inside = size_ > 0 && s.data() >= begin && s.data() < begin + size_;
  if (newSize > capacity_ || inside) {
    TBasicTextBuffer built;
    built.reserve(std::max(
        newSize, newSize > capacity_ ? std::min(kMaxChars<Char>, 2 * capacity_) : capacity_));
    Copy(built.data_.get(), begin, pos);
    Copy(built.data_.get() + pos, s.data(), s.size());
    Copy(built.data_.get() + pos + s.size(), begin + pos + count, tail);
    built.size_ = newSize;
    swap(built);
    return;
  }
  Copy(data_.get() + pos + s.size(), begin + pos + count, tail);
  Copy(data_.get() + pos, s.data(), s.size());
  size_ = newSize;
}

template <class Char>
void TBasicTextBuffer<Char>::swap(TBasicTextBuffer& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
}

template class TBasicTextBuffer<char16_t>;
template class TBasicTextBuffer<char>;
