// Runtime containers shared by every layer: string lists (report lines, message bodies, header
// lists, capability lines) and byte streams.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Ordered list of UTF-16 lines. Lines never hold the break characters themselves.
class TStrings {
 public:
  TStrings() = default;
  TStrings(const TStrings&) = default;
  TStrings& operator=(const TStrings&) = default;
  virtual ~TStrings();

  int Count() const { return static_cast<int>(items_.size()); }
  const std::u16string& operator[](int index) const { return items_.at(static_cast<size_t>(index)); }
  const std::u16string& Get(int index) const { return (*this)[index]; }
  virtual void Put(int index, std::u16string s);

  virtual int Add(std::u16string s);
  virtual void Insert(int index, std::u16string s);
  virtual void Delete(int index);
  virtual void Clear();
  void AddStrings(const TStrings& other);
  void Assign(const TStrings& other);
  // Index of the first line equal to s, ignoring the case of ASCII letters; -1 when none.
  int IndexOf(std::u16string_view s) const;

  // Every line followed by CR LF, the last one included; empty for an empty list.
  std::u16string GetTextStr() const;
  // Replaces the content with the lines of text: CR LF, a lone CR and a lone LF each end a
  // line; a break at the very end adds no empty line; NUL is an ordinary character.
  virtual void SetTextStr(std::u16string_view text);
  std::u16string Text() const { return GetTextStr(); }
  void SetText(std::u16string_view text) { SetTextStr(text); }

  // Bulk updates: change notifications are held back until the outermost EndUpdate.
  void BeginUpdate() { ++updateCount_; }
  void EndUpdate() {
    if (updateCount_ > 0) --updateCount_;
  }
  int UpdateCount() const { return updateCount_; }

  const std::vector<std::u16string>& Lines() const { return items_; }

 protected:
  std::vector<std::u16string> items_;
  int updateCount_ = 0;
};

// Sequential byte stream with a position.
class TStream {
 public:
  virtual ~TStream();
  // Reads up to count bytes; returns the number read (0 at the end).
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writes count bytes; returns the number written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  virtual int64_t Size() const = 0;
  virtual int64_t Position() const = 0;
  virtual void SetPosition(int64_t pos) = 0;
};

// Stream over an owned byte vector.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<uint8_t> bytes) : data_(std::move(bytes)) {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  int64_t Position() const override { return pos_; }
  void SetPosition(int64_t pos) override { pos_ = pos < 0 ? 0 : pos; }
  const std::vector<uint8_t>& Data() const { return data_; }
  void Clear() {
    data_.clear();
    pos_ = 0;
  }

 private:
  std::vector<uint8_t> data_;
  int64_t pos_ = 0;
};
