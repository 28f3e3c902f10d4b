#include "platform/CommandLine.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct SplitCase {
  const char16_t* line;
  std::vector<std::u16string> args;  // argument 0 onwards
};

TEST(CommandLineTest, SplitsByBlanksQuotesAndEmptyPairs) {
  const SplitCase cases[] = {
      {u"prog", {u"prog"}},
      {u"prog iqoeibzha1596 C:/r.txt extra", {u"prog", u"iqoeibzha1596", u"C:/r.txt", u"extra"}},
      {u"  prog\t\x01tok\r\npath  ", {u"prog", u"tok", u"path"}},
      {u"prog \"iqoeibzha1596\" \"/tmp/my report.txt\"",
       {u"prog", u"iqoeibzha1596", u"/tmp/my report.txt"}},
      {u"prog \"\" tok path", {u"prog", u"tok", u"path"}},  // an empty quoted argument vanishes
      {u"prog \"\"\"\" tok", {u"prog", u"tok"}},
      {u"prog ab\"c d\"e f", {u"prog", u"abc de", u"f"}},  // quotes open stretches mid-token
      {u"prog a\\\"b c\"", {u"prog", u"a\\b c"}},          // no escape character
      {u"prog \"open to the end", {u"prog", u"open to the end"}},
      {u"prog \"", {u"prog", u""}},  // a lone quote is a token of its own
      {u"\"C:/Program Files/p.exe\" x", {u"C:/Program Files/p.exe", u"x"}},
      {u"prog \"\"x", {u"prog", u"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.line)));
    for (size_t i = 0; i < c.args.size(); ++i)
      EXPECT_EQ(ParamStr(c.line, static_cast<int>(i)), c.args[i]);
    EXPECT_EQ(ParamStr(c.line, static_cast<int>(c.args.size())), u"");  // beyond the last
    EXPECT_EQ(ParamCount(c.line), static_cast<int>(c.args.size()) - 1);
  }
  EXPECT_EQ(ParamStr(u"", 0), u"");
  EXPECT_EQ(ParamCount(u""), 0);
}

TEST(CommandLineTest, RebuildsArgvSoThatSplittingGivesItBack) {
  const struct {
    std::vector<const char*> argv;
    const char16_t* line;
    std::vector<std::u16string> args;  // what splitting yields
  } cases[] = {
      {{"/usr/bin/DaVozavev", "iqoeibzha1596", "/tmp/r.txt"},
       u"/usr/bin/DaVozavev iqoeibzha1596 /tmp/r.txt",
       {u"/usr/bin/DaVozavev", u"iqoeibzha1596", u"/tmp/r.txt"}},
      {{"p", "/tmp/my report.txt", "tab\there"},
       u"p \"/tmp/my report.txt\" \"tab\there\"",
       {u"p", u"/tmp/my report.txt", u"tab\there"}},
      {{"p", "", "x"}, u"p \"\" x", {u"p", u"x"}},  // an empty argument is skipped like ""
      {{"p", "\xE3\x83\x90\xE3\x82\xB0.txt"}, u"p バグ.txt", {u"p", u"バグ.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.line)));
    const std::u16string line = BuildCommandLine(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(line, c.line);
    for (size_t i = 0; i < c.args.size(); ++i)
      EXPECT_EQ(ParamStr(line, static_cast<int>(i)), c.args[i]);
  }
}

}  // namespace
