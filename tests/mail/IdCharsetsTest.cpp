// SPDX-License-Identifier: MIT
#include "mail/IdCharsets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <utility>

namespace {

// Each spelling must give its own page, so aliases such as latin1, utf8 and UTF7 share a page with
// the full name. The plain UTF16 and UTF32 forms take the little-endian pages 1200 and 12000.
// Unknown names, the empty name and UNICODE-1-1 give 0.
TEST(CharsetTest, NamesAndAliasesGiveTheirCodePages) {
  const std::pair<const char16_t*, uint16_t> cases[] = {
      {u"US-ASCII", 20127},    {u"iso-8859-1", 28591},  {u"latin1", 28591},
      {u"ISO-8859-15", 28605}, {u"ISO-2022-JP", 50220}, {u"Shift_JIS", 932},
      {u"EUC-JP", 51932},      {u"csEUCKR", 51949},     {u"KOI8-R", 20866},
      {u"KOI8-U", 21866},      {u"windows-1251", 1251}, {u"Windows-1252", 1252},
      {u"GB2312", 936},        {u"GBK", 936},           {u"Big5", 950},
      {u"UTF-7", 65000},       {u"UTF-8", 65001},       {u"utf8", 65001},
      {u"UTF7", 65000},        {u"UTF16", 1200},        {u"UTF-16LE", 1200},
      {u"UTF16BE", 1201},      {u"UTF-16BE", 1201},     {u"UTF32", 12000},
      {u"UTF32BE", 12001},     {u"UTF-32BE", 12001},    {u"UTF-32LE", 12000},
      {u"UNICODE-1-1", 0},     {u"no-such-charset", 0}, {u"", 0},
  };
  for (const auto& [name, cp] : cases) EXPECT_EQ(CharsetToCodePage(name), cp) << cp;
  // The name and page tables run in parallel, and their first entry pairs an empty name with page
  // 0.
  EXPECT_EQ(IdCharsetNames()[0], std::u16string_view(u""));
  EXPECT_EQ(IdCharsetCodePages()[0], 0);
  EXPECT_EQ(IdCharsetNames().size(), IdCharsetCodePages().size());
}

}  // namespace
