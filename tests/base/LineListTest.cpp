// SPDX-License-Identifier: MIT
#include "base/LineList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/SysUtils.h"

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
    const std::u16string_view text =
        c.joined ? std::u16string_view(c.text) : std::u16string_view(c.text, 3);
    sl.SetTextStr(text);
    EXPECT_EQ(sl.Lines(), c.lines);
    if (c.joined) {
      EXPECT_EQ(sl.GetTextStr(), c.joined);
    }
  }
}

// The lines in one buffer with only some starts recorded must behave exactly as a vector of
// strings would, also across the 64-line blocks and once lines with breaks of their own turn
// every start into a recorded one. A seeded run of edits against such a vector.
TEST(TStringsTest, EditsBehaveAsOnAVectorOfLines) {
  for (const bool withBreaks : {false, true}) {
    SCOPED_TRACE(withBreaks ? "lines with breaks" : "plain lines");
    std::vector<std::u16string> model;
    TStrings sl;
    uint32_t seed = 12345;
    const auto next = [&seed](uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 8) % n;
    };
    const auto line = [&](int k) {
      std::u16string s = u"line" + std::u16string(next(5), u'x') + IntToStr(k);
      if (next(4) == 0) s.clear();
      if (withBreaks && next(50) == 0) s += next(2) ? u"\r\nin" : u"\n";
      return s;
    };
    for (int step = 0; step < 3000; ++step) {
      const int n = static_cast<int>(model.size());
      const uint32_t op = next(10);
      if (op < 4 || n == 0) {
        model.push_back(line(step));
        EXPECT_EQ(sl.Add(model.back()), n);
      } else if (op < 6) {
        const int i = static_cast<int>(next(static_cast<uint32_t>(n) + 1));
        const std::u16string s = line(step);
        model.insert(model.begin() + i, s);
        sl.Insert(i, s);
      } else if (op < 8) {
        const int i = static_cast<int>(next(static_cast<uint32_t>(n)));
        model.erase(model.begin() + i);
        sl.Delete(i);
      } else {
        const int i = static_cast<int>(next(static_cast<uint32_t>(n)));
        model[static_cast<size_t>(i)] = line(step);
        sl.Put(i, model[static_cast<size_t>(i)]);
      }
      ASSERT_EQ(sl.Count(), static_cast<int>(model.size())) << "step " << step;
      if (step % 97 == 0 || step > 2950) {
        ASSERT_EQ(sl.Lines(), model) << "step " << step;
        // Backwards, so that every lookup starts from a recorded start, not the last line.
        for (int i = sl.Count() - 1; i >= 0; i -= 7)
          ASSERT_EQ(sl.View(i), model[static_cast<size_t>(i)]) << "step " << step << " line " << i;
      }
    }
    size_t k = 0;
    for (const std::u16string_view view : sl.LineViews()) EXPECT_EQ(view, model[k++]);
    EXPECT_EQ(k, model.size());
    std::u16string joined;
    for (const auto& s : model) joined += s + u"\r\n";
    EXPECT_EQ(sl.GetTextStr(), joined);
    EXPECT_EQ(
        sl.IndexOf(model.back()),
        static_cast<int>(std::find(model.begin(), model.end(), model.back()) - model.begin()));
    const TStrings copy = sl;
    sl.Clear();
    EXPECT_EQ(sl.Count(), 0);
    EXPECT_EQ(sl.GetTextStr(), u"");
    EXPECT_EQ(copy.Lines(), model);
    EXPECT_THROW(copy.View(copy.Count()), std::out_of_range);
    EXPECT_THROW(copy.View(-1), std::out_of_range);
  }
}

// Breaks are searched several characters at a time: a break at every place within and across
// those blocks, at the very end, and characters that only look like one in part (U+0D0A, U+0A0D
// and U+300D hold a CR's or LF's byte; U+000C and U+000E lie beside them) split as one by one.
TEST(TStringsTest, BreaksFoundAtEveryPlaceInALine) {
  const std::u16string filler = u"ab\u0D0Acd\u0A0Def\u300Dgh\u000Cij\u000Ekl\u200Dmnopq";
  for (const std::u16string brk : {u"\r", u"\n", u"\r\n"}) {
    for (size_t at = 0; at <= filler.size(); ++at) {
      // The first line ends at `at`, the rest of the filler (if any) is the second.
      std::u16string text = filler.substr(0, at) + brk + filler.substr(at);
      SCOPED_TRACE(testing::PrintToString(text));
      std::vector<std::u16string> lines = {filler.substr(0, at)};
      if (at < filler.size()) lines.push_back(filler.substr(at));
      TStrings set;
      set.SetText(text);
      EXPECT_EQ(set.Lines(), lines);
      // Lines handed over keep themselves and their joined text.
      TStrings taken;
      taken.Add(u"old");
      TStrings given = set;
      taken.TakeLines(given);
      EXPECT_EQ(taken.Lines(), lines);
      EXPECT_EQ(taken.GetTextStr(), set.GetTextStr());
      EXPECT_EQ(given.Count(), 0);
    }
  }
}

// Lines are held with one break character each; what the list gives back is still every line
// followed by CR LF, also where a line holds a break of its own (which the held text cannot
// tell from a line end, so the list says so). Lines handed to another list move with their
// breaks, and the list they came from is left empty and usable.
TEST(TStringsTest, LinesHandedOverKeepTheirTextAndBreaks) {
  struct Edit {
    const char* name;
    void (*apply)(TStrings&);
    std::vector<std::u16string> lines;
  };
  const Edit edits[] = {
      {"set", [](TStrings& l) { l.SetText(u"x\ny\rz\r\n\n"); }, {u"x", u"y", u"z", u""}},
      {"added with LF", [](TStrings& l) { l.Add(u"a\nb"); }, {u"x", u"a\nb"}},
      {"added with CR LF", [](TStrings& l) { l.Add(u"a\r\n"); }, {u"x", u"a\r\n"}},
      {"inserted with LF", [](TStrings& l) { l.Insert(0, u"\n"); }, {u"\n", u"x"}},
      {"put with LF", [](TStrings& l) { l.Put(0, u"\n\n"); }, {u"\n\n"}},
      {"deleted after",
       [](TStrings& l) {
         l.Add(u"y");
         l.Delete(0);
       },
       {u"y"}},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    TStrings list;
    list.Add(u"x");
    e.apply(list);
    ASSERT_EQ(list.Lines(), e.lines);
    std::u16string joined;
    for (const auto& line : e.lines) joined += line + u"\r\n";
    EXPECT_EQ(list.GetTextStr(), joined);
    bool ownBreak = false;
    for (const auto& line : e.lines)
      ownBreak |= line.find_first_of(u"\r\n") != std::u16string::npos;
    if (ownBreak) {
      EXPECT_TRUE(list.LinesHoldBreaks());
    }
    if (!list.LinesHoldBreaks()) {
      std::u16string held;
      for (const auto& line : e.lines) held += line + u"\n";
      EXPECT_EQ(list.HeldText(), held);
    }
    const bool holds = list.LinesHoldBreaks();
    TStrings body;
    body.Add(u"old");
    body.TakeLines(list);
    EXPECT_EQ(body.Lines(), e.lines);
    EXPECT_EQ(body.GetTextStr(), joined);
    EXPECT_EQ(body.LinesHoldBreaks(), holds);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.GetTextStr(), u"");
    list.Add(u"again");
    EXPECT_EQ(list.GetTextStr(), u"again\r\n");
  }
  // Many lines handed over: each is still found by index, from the recorded starts.
  TStrings many;
  std::u16string expected;
  for (int i = 0; i < 1000; ++i) {
    many.Add(IntToStr(i));
    expected += IntToStr(i) + u"\r\n";
  }
  TStrings body;
  body.TakeLines(many);
  ASSERT_EQ(body.Count(), 1000);
  EXPECT_EQ(body.View(999), u"999");
  EXPECT_EQ(body.View(64), u"64");
  EXPECT_EQ(body.Text(), expected);
}

}  // namespace
