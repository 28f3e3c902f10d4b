// SPDX-License-Identifier: MIT
// The line list shared by every layer: report lines, message bodies, header lists, capability
// lines.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/TextBuffer.h"

// Ordered list of UTF-16 lines. Lines never hold the break characters themselves.
//
// The lines are kept in one buffer, each followed by one LF: a list of a million lines is one
// allocation, not a million, and its text can be handed over without a copy. While no line holds a
// CR or LF of its own (always so for lists filled by the text setter or by loading), only the start
// of every 64th line is recorded and the others are found by their CR LF; otherwise the start of
// every line is kept.
//
// A report loaded from UTF-8 is held compact (HoldsUtf8): as the UTF-8 bytes of its lines, each
// followed by one LF, with the same index of line starts (in bytes), so that it is held once in
// the bytes it was read in, not a second time as UTF-16 twice their size (the compact strings of
// JEP 254 and PEP 393). Its lines then have their UTF-16 form made when asked for: walking with
// Lines() decodes each line into the iterator; any call that hands out a view into the list's
// UTF-16 text (View, HeldText, LineViews) or changes the list first widens the whole list to
// UTF-16 once, for good. Such a list never holds an unpaired surrogate (UTF-8 cannot), so the
// two forms carry the same text.
class TStrings {
 public:
  // Walks the lines in order. Each line is handed out as a string owned by the iterator and
  // reused for the next line, so a walk allocates only for the longest line; view() gives the
  // line without copying (of a list that holds UTF-8: the line decoded into the iterator, valid
  // until it moves on). Valid while the list is not changed or widened.
  class TLineIterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::u16string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::u16string*;
    using reference = const std::u16string&;

    TLineIterator() = default;
    const std::u16string& operator*() const;
    const std::u16string* operator->() const { return &**this; }
    std::u16string_view view() const;
    // The line's UTF-8 as the list holds it, when it HoldsUtf8(); empty otherwise.
    std::string_view utf8() const;
    TLineIterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(const TLineIterator& other) const { return index_ == other.index_; }
    // The iterator n lines further on (found from the list's recorded starts).
    TLineIterator operator+(difference_type n) const;

   private:
    friend class TStrings;
    TLineIterator(const TStrings* list, int index, size_t start)
        : list_(list), index_(index), start_(start) {}
    const TStrings* list_ = nullptr;
    int index_ = 0;
    size_t start_ = 0;
    mutable std::u16string line_;
    mutable bool filled_ = false;
  };
  class TLineRange {
   public:
    TLineIterator begin() const { return list_->LinesBegin(); }
    TLineIterator end() const { return TLineIterator(list_, list_->Count(), 0); }
    size_t size() const { return static_cast<size_t>(list_->Count()); }
    std::vector<std::u16string> ToVector() const;
    operator std::vector<std::u16string>() const { return ToVector(); }
    friend bool operator==(const TLineRange& a, const std::vector<std::u16string>& b) {
      return a.ToVector() == b;
    }
    friend bool operator==(const TLineRange& a, const TLineRange& b) {
      return a.ToVector() == b.ToVector();
    }

   private:
    friend class TStrings;
    friend class TLineViewRange;
    explicit TLineRange(const TStrings* list) : list_(list) {}
    const TStrings* list_;
  };

  // The lines in order as views into the list's buffer: no copy at all. Valid while the list is
  // not changed. For walking a large list (the message writer over the body). A list that
  // holds UTF-8 is widened first.
  class TLineViewRange {
   public:
    class iterator {
     public:
      using iterator_category = std::input_iterator_tag;
      using value_type = std::u16string_view;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = std::u16string_view;
      iterator() = default;
      std::u16string_view operator*() const { return it_.view(); }
      iterator& operator++() {
        ++it_;
        return *this;
      }
      void operator++(int) { ++it_; }
      bool operator==(const iterator& other) const { return it_ == other.it_; }

     private:
      friend class TLineViewRange;
      explicit iterator(TLineIterator it) : it_(std::move(it)) {}
      TLineIterator it_;
    };
    iterator begin() const { return iterator(TLineRange(list_).begin()); }
    iterator end() const { return iterator(TLineRange(list_).end()); }

   private:
    friend class TStrings;
    explicit TLineViewRange(const TStrings* list) : list_(list) {}
    const TStrings* list_;
  };

  TStrings() = default;
  TStrings(const TStrings&) = default;
  TStrings& operator=(const TStrings&) = default;
  virtual ~TStrings();

  int Count() const { return count_; }
  // Line index (a copy); std::out_of_range when there is no such line.
  std::u16string operator[](int index) const { return std::u16string(View(index)); }
  std::u16string Get(int index) const { return (*this)[index]; }
  // Line index without copying: valid until the list changes. std::out_of_range when there is
  // no such line.
  std::u16string_view View(int index) const;
  virtual void Put(int index, const std::u16string& s);

  virtual int Add(const std::u16string& s);
  virtual void Insert(int index, std::u16string s);
  virtual void Delete(int index);
  virtual void Clear();
  void AddStrings(const TStrings& other);
  void Assign(const TStrings& other);
  // Index of the first line equal to s, ignoring the case of ASCII letters; -1 when none.
  int IndexOf(std::u16string_view s) const;

  // Every line followed by CR LF, the last one included; empty for an empty list.
  std::u16string GetTextStr() const;
  // The lines as the list holds them, each followed by one LF, without copying: valid until
  // the list changes. Every LF in it ends a line unless LinesHoldBreaks(); bulk readers (the
  // message writer) take it when that is false and walk the lines otherwise.
  // A list that holds UTF-8 is widened first.
  std::u16string_view HeldText() const {
    Widen();
    return text_;
  }
  // Whether some line may hold a CR or LF of its own (put there with Add, Insert or Put).
  bool LinesHoldBreaks() const { return allStarts_; }
  // Whether the lines are held as UTF-8 (a report loaded from UTF-8): HeldUtf8() then gives
  // them, each followed by one LF, in well-formed UTF-8, and no line holds a break of its own.
  bool HoldsUtf8() const { return compact_; }
  // The lines' UTF-8, each followed by one LF, while HoldsUtf8(); empty otherwise. Valid until
  // the list changes or is widened.
  std::string_view HeldUtf8() const {
    return compact_ ? std::string_view(bytes_) : std::string_view();
  }
  // Makes the list hold UTF-16 (nothing when it does): after this, HeldText and every view
  // cost nothing more. A list is not for readers on several threads at once.
  void Widen() const {
    if (compact_) WidenHeld();
  }
  // Replaces the content with the lines of text: CR LF, a lone CR and a lone LF each end a
  // line; a break at the very end adds no empty line; NUL is an ordinary character.
  virtual void SetTextStr(std::u16string_view text);
  std::u16string Text() const { return GetTextStr(); }
  void SetText(std::u16string_view text) { SetTextStr(text); }
  // Replaces the lines with other's, taking its storage: other is left empty. The same lines
  // as SetText(other.GetTextStr()) gives when no line of other holds a CR or LF, without the
  // joined text ever being built.
  void TakeLines(TStrings& other);

  TLineRange Lines() const { return TLineRange(this); }
  TLineViewRange LineViews() const {
    Widen();
    return TLineViewRange(this);
  }

 protected:
  // Incremental text setter for text that arrives in pieces (loading): BeginText clears the
  // list, AppendText splits each piece by the setter's rules, EndText closes the last line.
  void BeginText(size_t reserveChars);
  void AppendText(std::u16string_view piece);
  // AppendText for the leading UTF-8 of bytes, split and decoded in one pass; returns how many
  // bytes it took. It takes ASCII and well-formed sequences of two and three bytes, and stops
  // at anything else (a four-byte sequence, anything ill-formed, a sequence cut by the end of
  // bytes), which the caller's strict decoder is to judge.
  size_t AppendUtf8Text(std::string_view bytes);
  // BeginText for a list that holds UTF-8 (HoldsUtf8): reserveBytes for its bytes. AppendText
  // then takes decoded text as before (held as its UTF-8), and AppendUtf8Bytes the bytes as
  // AppendUtf8Text takes them, held as they are.
  void BeginBytes(size_t reserveBytes);
  size_t AppendUtf8Bytes(std::string_view bytes);
  // The block that BeginText or BeginBytes reserved, in bytes, which the appends that follow
  // fill from its start: for a loader to tell the system how that memory is about to be used.
  std::pair<void*, size_t> ReservedBlock();
  void EndText();
  // Exchanges the lines with other.
  void SwapLines(TStrings& other) noexcept;

 private:
  static constexpr int kBlockShift = 6;  // a recorded start every 64 lines

  TLineIterator LinesBegin() const;
  size_t LineStart(int index) const;
  // Start of the line after the one that starts at start.
  size_t NextStart(size_t start) const;
  // Decodes the held UTF-8 of [start, end) into line.
  void DecodeHeld(size_t start, size_t end, std::u16string& line) const;
  void WidenHeld() const;
  // AppendText's line splitting over well-formed UTF-8 that goes into the held bytes as it is.
  void AppendHeldUtf8(std::string_view utf8);
  // End of line index (where its LF is), given its start.
  size_t LineEnd(int index, size_t start) const;
  void AppendLine(std::u16string_view s);
  void EndLine();
  void MakeAllStartsKnown();
  void RecountFromBlock(size_t block);
  void ForgetCursor() const { cursorLine_ = -1; }

  // Every line followed by one LF. Held with one break character, not the joined text's two,
  // so that a report of short lines (up to one line per byte) takes no more characters than
  // it has bytes.
  // Mutable, as are bytes_ and compact_: a list that holds UTF-8 is widened by readers that ask
  // for its UTF-16 (Widen), which changes how the lines are held, not what they are.
  mutable TTextBuffer text_;
  // While compact_, the lines are held here as UTF-8 instead (text_ is empty), and starts_ and
  // the cursor count bytes.
  mutable TByteBuffer bytes_;
  mutable bool compact_ = false;
  int count_ = 0;
  // allStarts_: the start of every line; otherwise the start of lines 0, 64, 128...
  mutable std::vector<size_t> starts_;
  bool allStarts_ = false;
  // The last line looked up, so that walking the list by index finds each line from the last.
  // Lookups therefore change it: a list is not for readers on several threads at once.
  mutable int cursorLine_ = -1;
  mutable size_t cursorStart_ = 0;
  // Incremental setter state: a CR ended the last piece (its LF may start the next one), and
  // where the current line starts (it has characters when the text goes on past that).
  bool skipLF_ = false;
  mutable size_t lineStart_ = 0;
};
