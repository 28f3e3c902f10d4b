#include "platform/Classes.h"

#include <gtest/gtest.h>

namespace {

struct LineCase {
  const char16_t* text;
  std::vector<std::u16string> lines;
  const char16_t* joined;
};

TEST(TStringsTest, TextSetterAndGetterFollowTheLineRules) {
  const LineCase cases[] = {
      {u"", {}, u""},
      {u"x", {u"x"}, u"x\r\n"},
      {u"x\r\n", {u"x"}, u"x\r\n"},
      {u"x\ny\rz", {u"x", u"y", u"z"}, u"x\r\ny\r\nz\r\n"},
      {u"x\n\ry", {u"x", u"", u"y"}, u"x\r\n\r\ny\r\n"},
      {u"\r\n\r\n", {u"", u""}, u"\r\n\r\n"},
      {u"a\0b", {std::u16string(u"a\0b", 3)}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.text)));
    TStrings sl;
    const std::u16string_view text = c.joined ? std::u16string_view(c.text) : std::u16string_view(c.text, 3);
    sl.SetTextStr(text);
    EXPECT_EQ(sl.Lines(), c.lines);
    if (c.joined) {
      EXPECT_EQ(sl.GetTextStr(), c.joined);
    }
  }
}

}  // namespace
