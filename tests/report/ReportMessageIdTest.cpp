// SPDX-License-Identifier: MIT
#include "report/ReportMessageId.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "base/SysUtils.h"

namespace {

TEST(ReportMessageIdTest, RandomHexInTheAccountsDomain) {
  const struct {
    const char16_t* account;
    const char* domain;
  } cases[] = {
      {u"reports@rozivedu3.example", "rozivedu3[.]example"},
      {u"\"a@b\"@Mail.Example-1.jp", "Mail[.]Example-1[.]jp"},
      // A build without a usable domain still gets an id of the right form.
      {u"reports", "davozavev[.]invalid"},
      {u"reports@", "davozavev[.]invalid"},
      {u"reports@[127.0.0.1]", "davozavev[.]invalid"},
      {u"reports@a..b", "davozavev[.]invalid"},
      {u"reports@a b", "davozavev[.]invalid"},
  };
  // For each account the id must match in full (regex_match fails on any extra character): "<", 32
  // lowercase hex digits, "@", the expected domain, ">". Dots in the domain are written [.] so
  // they match only a literal dot.
  for (const auto& c : cases) {
    const std::u16string id = NewReportMessageId(c.account);
    SCOPED_TRACE(Utf16ToUtf8(id));
    EXPECT_TRUE(std::regex_match(Utf16ToUtf8(id),
                                 std::regex(std::string("<[0-9a-f]{32}@") + c.domain + ">")));
    // A generated id must also pass the recogniser, so generator and checker agree on the form.
    EXPECT_TRUE(IsReportMessageId(id));
  }
}

// 128 random bits: ids never repeat, and every hex digit turns up in every place.
TEST(ReportMessageIdTest, NoTwoAlike) {
  // seen catches a repeat, because insert returns false in second when the id is already present.
  std::set<std::u16string> seen;
  std::set<char16_t> digits[32];
  for (int i = 0; i < 2000; ++i) {
    const std::u16string id = NewReportMessageId(u"r@x.example");
    EXPECT_TRUE(seen.insert(id).second);
    // Position p+1 skips the leading "<", so digits[p] collects the characters seen at hex place
    // p.
    for (size_t p = 0; p < 32; ++p) digits[p].insert(id[p + 1]);
  }
  // Over 2000 ids, each of the 32 places must have shown all 16 hex digits.
  for (const auto& d : digits) EXPECT_EQ(d.size(), 16u);
}

TEST(ReportMessageIdTest, RecognisesOnlyItsOwnForm) {
  const std::u16string hex = u"0123456789abcdef0123456789abcdef";
  const struct {
    std::u16string id;
    bool ok;
  } cases[] = {
      {u"<" + hex + u"@rozivedu3.example>", true},
      {u"<" + hex + u"@x>", true},
      {u"", false},
      {u"<" + hex + u"@>", false},
      {u"<" + hex + u"@rozivedu3.example", false},
      {hex + u"@rozivedu3.example>", false},
      {u"<" + hex.substr(1) + u"@rozivedu3.example>", false},
      {u"<" + hex + u"0@rozivedu3.example>", false},
      {u"<0123456789ABCDEF0123456789abcdef@rozivedu3.example>", false},
      {u"<" + hex + u"@rozivedu3.example.>", false},
      {u"<" + hex + u"@roz ivedu3.example>", false},
      {u"<" + hex + u"@rozivedu3.example>\n", false},
      {u"<" + hex + u"@rozivedu3.example>x", false},
      {u"<" + hex + u"@a@b>", false},
  };
  // The rejected cases cover a wrong digit count, uppercase hex, a missing bracket, trailing text
  // or a newline, a trailing dot, a space, and a second "@".
  for (const auto& c : cases) EXPECT_EQ(IsReportMessageId(c.id), c.ok) << Utf16ToUtf8(c.id);
}

}  // namespace
