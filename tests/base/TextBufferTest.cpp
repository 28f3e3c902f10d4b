// SPDX-License-Identifier: MIT
#include "base/TextBuffer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace {

// Random edits, the same on the buffer and on a std::u16string, with the inserted text often
// taken from the buffer itself (as the line list's Put and Insert may be handed a view of its
// own lines): the two must hold the same characters after every step.
TEST(TextBufferTest, EditsAgreeWithAStringIncludingTextTakenFromItself) {
  constexpr uint32_t kSeed = 20261213;
  std::mt19937 random(kSeed);
  TTextBuffer buffer;
  std::u16string model;
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE("seed " + std::to_string(kSeed) + ", step " + std::to_string(step));
    const size_t size = model.size();
    // The text to add: fresh characters, or a piece of the buffer's own.
    std::u16string fresh(random() % 40, u'a');
    for (char16_t& c : fresh) c = static_cast<char16_t>(u'a' + random() % 26);
    std::u16string_view text = fresh;
    std::u16string modelText = fresh;
    if (size > 0 && random() % 2) {
      const size_t from = random() % size;
      const size_t count = random() % (size - from + 1);
      text = std::u16string_view(buffer).substr(from, count);
      modelText = model.substr(from, count);
    }
    const size_t pos = size > 0 ? random() % (size + 1) : 0;
    const size_t count = random() % 30;
    switch (random() % 7) {
      case 0:
        buffer.append(text);
        model.append(modelText);
        break;
      case 1:
        buffer.replace(pos, count, text);
        model.replace(pos, count, modelText);
        break;
      case 2:
        buffer.insert(pos, text);
        model.insert(pos, modelText);
        break;
      case 3:
        buffer.erase(pos, count);
        model.erase(pos, count);
        break;
      case 4:
        buffer.push_back(u'\n');
        model.push_back(u'\n');
        break;
      case 5: {
        // Grown without writing, then written in part and cut back.
        const size_t n = random() % 50;
        const size_t wrote = n > 0 ? random() % n : 0;
        char16_t* at = buffer.Extend(n);
        for (size_t i = 0; i < wrote; ++i) at[i] = static_cast<char16_t>(u'A' + i % 26);
        buffer.Truncate(size + wrote);
        for (size_t i = 0; i < wrote; ++i) model.push_back(static_cast<char16_t>(u'A' + i % 26));
        break;
      }
      case 6:
        if (model.size() > 4000) {  // keep the cost of a step bounded
          buffer = TTextBuffer();
          model.clear();
        } else {
          TTextBuffer copy(buffer);
          buffer = std::move(copy);
        }
        break;
    }
    ASSERT_EQ(std::u16string_view(buffer), model);
    ASSERT_GE(buffer.capacity(), buffer.size());
  }
}

TEST(TextBufferTest, PositionsPastTheEndAndImpossibleSizesThrow) {
  TTextBuffer buffer;
  buffer.append(u"abc");
  EXPECT_THROW(buffer.replace(4, 0, u"x"), std::out_of_range);
  EXPECT_THROW(buffer.Extend(static_cast<size_t>(-1)), std::length_error);
  EXPECT_THROW(buffer.reserve(static_cast<size_t>(-1) / 2), std::length_error);
  // Nothing changed.
  EXPECT_EQ(std::u16string_view(buffer), u"abc");
  // An erase past the end takes what there is.
  buffer.erase(1, 100);
  EXPECT_EQ(std::u16string_view(buffer), u"a");
}

}  // namespace
