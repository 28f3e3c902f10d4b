// SPDX-License-Identifier: MIT
#include "platform/CommandLine.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(CommandLineTest, EachArgvElementIsOneArgumentAndEmptyOnesVanish) {
  const struct {
    std::vector<const char*> argv;
    std::vector<std::u16string> params;  // argument 0 onwards
  } cases[] = {
      {{"/usr/bin/DaVozavev", "iqoeibzha1596", "/tmp/r.txt", "extra"},
       {u"/usr/bin/DaVozavev", u"iqoeibzha1596", u"/tmp/r.txt", u"extra"}},
      // Quotes, blanks and backslashes are part of the argument they are in.
      {{"p", "/tmp/q/q\"uote.txt"}, {u"p", u"/tmp/q/q\"uote.txt"}},
      {{"p", "it\"s here.txt"}, {u"p", u"it\"s here.txt"}},
      {{"p", "\"iqoeibzha1596\""}, {u"p", u"\"iqoeibzha1596\""}},
      {{"p", "/tmp/my report.txt", "tab\there", "a\\\"b c\""},
       {u"p", u"/tmp/my report.txt", u"tab\there", u"a\\\"b c\""}},
      {{"p", "\"\""}, {u"p", u"\"\""}},
      {{"p", "", "iqoeibzha1596", "", "r"}, {u"p", u"iqoeibzha1596", u"r"}},
      // An empty program name does not move the arguments.
      {{"", "iqoeibzha1596", "r"}, {u"", u"iqoeibzha1596", u"r"}},
      {{"p", "\xE3\x83\x90\xE3\x82\xB0.txt"}, {u"p", u"バグ.txt"}},
      {{"p", "r\xFF.txt"}, {u"p", u"r\xDCFF.txt"}},  // not UTF-8: kept, see FileSystemTest
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.params));
    const std::vector<std::u16string> params =
        ParamsFromArgv(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(params, c.params);
    for (size_t i = 0; i < c.params.size(); ++i)
      EXPECT_EQ(ParamStr(params, static_cast<int>(i)), c.params[i]);
    EXPECT_EQ(ParamStr(params, static_cast<int>(c.params.size())), u"");  // beyond the last
    EXPECT_EQ(ParamStr(params, -1), u"");
    EXPECT_EQ(ParamCount(params), c.params.empty() ? 0 : static_cast<int>(c.params.size()) - 1);
  }
}

}  // namespace
