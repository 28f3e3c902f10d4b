// SPDX-License-Identifier: MIT
// The character buffer under the line list.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

// A growable array of UTF-16 characters, like std::u16string, with one thing that cannot do:
// it grows without writing the new characters first (Extend). A loaded report is decoded
// straight into the buffer a window at a time; with a string each window would first be
// filled with zeros, a pass over the whole text (up to 4 GiB) that only costs time.
class TTextBuffer {
 public:
  TTextBuffer() = default;
  TTextBuffer(const TTextBuffer& other);
  TTextBuffer& operator=(const TTextBuffer& other);
  TTextBuffer(TTextBuffer&& other) noexcept { swap(other); }
  TTextBuffer& operator=(TTextBuffer&& other) noexcept {
    TTextBuffer(std::move(other)).swap(*this);
    return *this;
  }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  const char16_t* data() const { return data_.get(); }
  char16_t* data() { return data_.get(); }
  operator std::u16string_view() const { return {data_.get(), size_}; }

  // Room for at least n characters in all.
  void reserve(size_t n);
  // Adds n characters whose values are the caller's to write, and returns where they start;
  // Truncate then cuts off what was not written. The pointer is valid until the next change.
  char16_t* Extend(size_t n);
  void Truncate(size_t n) {
    if (n < size_) size_ = n;
  }

  void push_back(char16_t c) {
    if (size_ == capacity_) Grow(size_ + 1);
    data_[size_++] = c;
  }
  void append(std::u16string_view s);
  // The characters [pos, pos + count) become s; the rest moves as needed.
  void replace(size_t pos, size_t count, std::u16string_view s);
  void insert(size_t pos, std::u16string_view s) { replace(pos, 0, s); }
  void erase(size_t pos, size_t count) { replace(pos, count, {}); }
  void swap(TTextBuffer& other) noexcept;

 private:
  void Grow(size_t needed);

  std::unique_ptr<char16_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};
