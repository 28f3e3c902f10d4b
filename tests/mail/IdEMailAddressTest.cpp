// SPDX-License-Identifier: MIT
#include "mail/IdEMailAddress.h"

#include <gtest/gtest.h>

#include "base/SysUtils.h"

#include <utility>
#include <vector>

namespace {

using NameAddr = std::pair<std::u16string, std::u16string>;

// Flattens a list into (name, address) pairs so that whole lists compare in one check.
std::vector<NameAddr> ItemsOf(const TIdEMailAddressList& list) {
  std::vector<NameAddr> r;
  for (int i = 0; i < list.Count(); ++i) r.emplace_back(list[i].Name, list[i].Address);
  return r;
}

TEST(TIdEMailAddressListTest, EMailAddressesParsesListTexts) {
  struct Case {
    const char16_t* text;
    std::vector<NameAddr> items;
  };
  // Group names and parenthesised comments are dropped, empty entries are skipped, and commas
  // inside quotes do not split an entry.
  const Case cases[] = {
      {u"support@rozivedu3.example", {{u"", u"support@rozivedu3.example"}}},
      {u"   support@rozivedu3.example", {{u"", u"support@rozivedu3.example"}}},
      {u"John Doe <jd@x.com>, b@y.com", {{u"John Doe", u"jd@x.com"}, {u"", u"b@y.com"}}},
      {u"Team: a@x.com, b@y.com;", {{u"", u"a@x.com"}, {u"", u"b@y.com"}}},
      {u", ,", {}},
      {u"", {}},
      {u"  \t ", {}},
      {u"\"Doe, John\" <jd@x.com>", {{u"Doe, John", u"jd@x.com"}}},
      {u"\"Doe, John\" <jd@x.com>, c@z.org", {{u"Doe, John", u"jd@x.com"}, {u"", u"c@z.org"}}},
      {u"a@x.com (Ann, Sales), b@y.com", {{u"", u"a@x.com"}, {u"", u"b@y.com"}}},
      {u"a@x.com,,b@y.com", {{u"", u"a@x.com"}, {u"", u"b@y.com"}}},
      // An escaped astral character stays whole (both halves of its surrogate pair).
      {u"\"\\\U0001F600x\" <a@b.c>, d@e.f", {{u"\U0001F600x", u"a@b.c"}, {u"", u"d@e.f"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.text)));
    TIdEMailAddressList list;
    // A stale item is added first, so each case also shows that SetEMailAddresses replaces the
    // list rather than adding to it.
    list.Add().Address = u"left over";
    list.SetEMailAddresses(c.text);
    EXPECT_EQ(ItemsOf(list), c.items);
  }
}

TEST(TIdEMailAddressItemTest, TextParsesOneAddress) {
  struct Case {
    const char16_t* text;
    const char16_t* name;
    const char16_t* address;
  };
  const Case cases[] = {
      {u"jd@x.com", u"", u"jd@x.com"},
      {u"  jd@x.com  ", u"", u"jd@x.com"},
      {u"John Doe <jd@x.com>", u"John Doe", u"jd@x.com"},
      {u"<jd@x.com>", u"", u"jd@x.com"},
      {u"\"Doe, John\" <jd@x.com>", u"Doe, John", u"jd@x.com"},
      {u"jd@x.com (John Doe)", u"", u"jd@x.com"},
      // An "@" in front of a bracketed address belongs to the display name.
      {u"a@b <c@d>", u"a@b", u"c@d"},
      // Escaped quote inside a quoted name.
      {u"\"a\\\"b\" <x@y.z>", u"a\"b", u"x@y.z"},
      // A name with unescaped quotes inside its quotes stays whole.
      {u"\"John \"Johnny\" Doe\" <x@y.z>", u"John \"Johnny\" Doe", u"x@y.z"},
      // Text glued to an opening quote is kept.
      {u"ab\"cd\" <x@y>", u"abcd", u"x@y"},
      {u"\"a\\\U0001F600b\" <x@y.z>", u"a\U0001F600b", u"x@y.z"},
      {u"Name (comment) <x@y>", u"Name", u"x@y"},
      {u"plainword", u"", u"plainword"},
      {u"", u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.text)));
    // The item starts with old values so that the empty text shows both fields being cleared. Text
    // without angle brackets, such as plainword, becomes the address.
    TIdEMailAddressItem item(u"old", u"old@x");
    item.SetText(c.text);
    EXPECT_EQ(item.Name, c.name);
    EXPECT_EQ(item.Address, c.address);
  }
}

// GetText leaves a plain name bare, quotes one with a comma, and escapes quote and backslash;
// reading that text back must restore both name and address.
TEST(TIdEMailAddressItemTest, TextRoundTripsNamesThatNeedQuoting) {
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"RoZivedu3", u"RoZivedu3 <a@b.c>"},
      {u"Doe, John", u"\"Doe, John\" <a@b.c>"},
      {u"a\"b\\c", u"\"a\\\"b\\\\c\" <a@b.c>"},
  };
  for (const auto& [name, text] : cases) {
    TIdEMailAddressItem item(name, u"a@b.c");
    EXPECT_EQ(item.GetText(), text);
    TIdEMailAddressItem back;
    back.SetText(item.GetText());
    EXPECT_EQ(back.Name, name);
    EXPECT_EQ(back.Address, u"a@b.c");
  }
  // A nameless item gives just its address.
  EXPECT_EQ(TIdEMailAddressItem(u"", u"a@b.c").GetText(), u"a@b.c");
}

TEST(TIdEMailAddressListTest, AddItemsCopiesAndListTextJoins) {
  TIdEMailAddressList a, b;
  a.SetEMailAddresses(u"x@y.z, Ann <ann@y.z>");
  b.AddItems(a);
  // Adding a list to itself doubles it, from two items to four, without repeating the newly added
  // ones.
  b.AddItems(b);
  ASSERT_EQ(b.Count(), 4);
  // The items are copies, so changing a afterwards leaves b untouched.
  a[0].Address = u"changed";
  EXPECT_EQ(b[0].Address, u"x@y.z");
  EXPECT_EQ(b.GetEMailAddresses(), u"x@y.z, Ann <ann@y.z>, x@y.z, Ann <ann@y.z>");
  // Index 4 equals Count, one past the last item, and throws.
  EXPECT_THROW(b.Items(4), EArgumentException);
}

}  // namespace
