// SPDX-License-Identifier: MIT
#include "platform/TextBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace {

// The largest count whose bytes a size_t holds.
constexpr size_t kMaxChars = static_cast<size_t>(-1) / sizeof(char16_t) / 2;

void Copy(char16_t* to, const char16_t* from, size_t n) {
  if (n > 0) std::memmove(to, from, n * sizeof(char16_t));
}

}  // namespace

TTextBuffer::TTextBuffer(const TTextBuffer& other) {
  reserve(other.size_);
  Copy(data_.get(), other.data_.get(), other.size_);
  size_ = other.size_;
}

TTextBuffer& TTextBuffer::operator=(const TTextBuffer& other) {
  if (this != &other) TTextBuffer(other).swap(*this);
  return *this;
}

void TTextBuffer::reserve(size_t n) {
  if (n <= capacity_) return;
  if (n > kMaxChars) throw std::length_error("text buffer too large");
  // Left uninitialised: only characters below size_ are ever read.
  std::unique_ptr<char16_t[]> bigger(new char16_t[n]);
  Copy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = n;
}

void TTextBuffer::Grow(size_t needed) {
  if (needed > kMaxChars) throw std::length_error("text buffer too large");
  // Doubling, so that adding a character at a time costs amortised constant time.
  reserve(std::max(needed, std::min(kMaxChars, std::max<size_t>(2 * capacity_, 16))));
}

char16_t* TTextBuffer::Extend(size_t n) {
  if (n > kMaxChars - size_) throw std::length_error("text buffer too large");
  if (size_ + n > capacity_) Grow(size_ + n);
  char16_t* at = data_.get() + size_;
  size_ += n;
  return at;
}

void TTextBuffer::append(std::u16string_view s) {
  // s may lie in this buffer: take its place before a reallocation can move it.
  const size_t n = s.size();
  if (n == 0) return;
  if (size_ + n <= capacity_) {
    Copy(data_.get() + size_, s.data(), n);
    size_ += n;
    return;
  }
  TTextBuffer grown;
  grown.reserve(std::max(size_ + n, std::min(kMaxChars, 2 * capacity_)));
  Copy(grown.data_.get(), data_.get(), size_);
  Copy(grown.data_.get() + size_, s.data(), n);
  grown.size_ = size_ + n;
  swap(grown);
}

void TTextBuffer::replace(size_t pos, size_t count, std::u16string_view s) {
  if (pos > size_) throw std::out_of_range("text buffer position");
  count = std::min(count, size_ - pos);
  const size_t tail = size_ - pos - count;
  if (s.size() > kMaxChars - (size_ - count)) throw std::length_error("text buffer too large");
  const size_t newSize = size_ - count + s.size();
  // Built anew when it must grow or when s lies in this buffer, so that s is never
  // overwritten before it is copied.
  const char16_t* begin = data_.get();
  const bool inside = size_ > 0 && s.data() >= begin && s.data() < begin + size_;
  if (newSize > capacity_ || inside) {
    TTextBuffer built;
    built.reserve(
        std::max(newSize, newSize > capacity_ ? std::min(kMaxChars, 2 * capacity_) : capacity_));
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

void TTextBuffer::swap(TTextBuffer& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
}
