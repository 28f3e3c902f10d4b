// SPDX-License-Identifier: MIT
// The character buffer under the line list.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

// A growable array of characters (UTF-16, or the UTF-8 bytes of a report held as it was read),
// like std::basic_string, with one thing that cannot do: it grows without writing the new
// characters first (Extend). A loaded report is decoded straight into the buffer a window at a
// time; with a string each window would first be filled with zeros, a pass over the whole text
// (up to 4 GiB) that only costs time.
template <class Char>
class TBasicTextBuffer {
 public:
  using View = std::basic_string_view<Char>;
  TBasicTextBuffer() = default;
  TBasicTextBuffer(const TBasicTextBuffer& other);
  TBasicTextBuffer& operator=(const TBasicTextBuffer& other);
  TBasicTextBuffer(TBasicTextBuffer&& other) noexcept { swap(other); }
  TBasicTextBuffer& operator=(TBasicTextBuffer&& other) noexcept {
    TBasicTextBuffer(std::move(other)).swap(*this);
    return *this;
  }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  const Char* data() const { return data_.get(); }
  Char* data() { return data_.get(); }
  operator View() const { return {data_.get(), size_}; }

  // Room for at least n characters in all.
  void reserve(size_t n);
  // Adds n characters whose values are the caller's to write, and returns where they start;
  // Truncate then cuts off what was not written. The pointer is valid until the next change.
  Char* Extend(size_t n);
  void Truncate(size_t n) {
    if (n < size_) size_ = n;
  }

  void push_back(Char c) {
    if (size_ == capacity_) Grow(size_ + 1);
    data_[size_++] = c;
  }
  void append(View s);
  // The characters [pos, pos + count) become s; the rest moves as needed.
  void replace(size_t pos, size_t count, View s);
  void insert(size_t pos, View s) { replace(pos, 0, s); }
  void erase(size_t pos, size_t count) { replace(pos, count, {}); }
  void swap(TBasicTextBuffer& other) noexcept;

 private:
  void Grow(size_t needed);

  std::unique_ptr<Char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The text of a line list.
using TTextBuffer = TBasicTextBuffer<char16_t>;
// The bytes of a report held in UTF-8 (see TStrings::HoldsUtf8).
using TByteBuffer = TBasicTextBuffer<char>;
