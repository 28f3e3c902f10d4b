// SPDX-License-Identifier: MIT
#include "report/OutboxItem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Each case is serialized, parsed back and compared whole, so any field the writer drops or alters
// shows up as a mismatch.
TEST(OutboxItemTest, RoundTrips) {
  // The third case gives its length, 12, because the literal holds a NUL, where the string would
  // otherwise stop; the emoji counts as two UTF-16 units. The fourth uses the largest values that
  // are read back: a 15-digit time and the int32 maximum (one digit more or one attempt more is
  // refused below).
  const TOutboxItem cases[] = {
      TOutboxItem{},
      {1765600000000, 1, 1765600000000, u"EIdConnectException", u"接続できません", u"a\n", u""},
      // Every kind of line the loader can produce: empty ones, a lone ".", surrogate pairs,
      // unpaired surrogates, NUL.
      {1, 7, 2, u"c", u"", std::u16string(u"\n.\n\U0001F600\n\xD800x\n\0z\n", 12), u""},
      {999999999999999, 2147483647, 999999999999999, u"x", u"y", u"\n\n", u""},
      {5, 1, 5, u"c", u"m", u"a\n", u"<0123456789abcdef0123456789abcdef@rozivedu3.example>"},
  };
  for (const TOutboxItem& item : cases) {
    TOutboxItem parsed;
    ASSERT_TRUE(ParseOutboxItem(SerializeOutboxItem(item), parsed));
    EXPECT_EQ(parsed, item);
  }
}

// The failure fields are one line each: what would break the header is made harmless.
TEST(OutboxItemTest, FailureFieldsBecomeOneLine) {
  // The CR LF pairs, the lone LF and the unpaired low surrogate are the cases that the one-line
  // rule has to handle.
  TOutboxItem item{5, 1, 5, u"E\r\nX", u"421 busy\r\nlast: 1\n\xDC00", u"", u""};
  TOutboxItem parsed;
  ASSERT_TRUE(ParseOutboxItem(SerializeOutboxItem(item), parsed));
  // Each CR and each LF becomes one space, so "\r\n" turns into two spaces and the length stays
  // the same.
  EXPECT_EQ(parsed.LastFailureClass, u"E  X");
  // The unpaired surrogate comes back as U+FFFD, the replacement character.
  EXPECT_EQ(parsed.LastFailure, u"421 busy  last: 1 \xFFFD");
  EXPECT_EQ(parsed.ReportText, u"");
  item.LastFailure = std::u16string(2000, u'x');
  ASSERT_TRUE(ParseOutboxItem(SerializeOutboxItem(item), parsed));
  // A failure text of 2000 characters is cut to 500.
  EXPECT_EQ(parsed.LastFailure.size(), 500u);
}

TEST(OutboxItemTest, RefusesWhatTheWriterDoesNotWrite) {
  // The report "ab\n" is three UTF-16 units, so it takes 6 bytes. Cutting those off leaves the
  // header with its blank line.
  const std::string good = SerializeOutboxItem({10, 1, 10, u"c", u"m", u"ab\n", u""});
  const std::string header = good.substr(0, good.size() - 6);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"cut in the header", good.substr(0, 30)},
      {"cut in the report", good.substr(0, good.size() - 1)},
      {"padded", good + "x"},
      {"odd report length",
       header.substr(0, header.find("report-bytes")) + "report-bytes 7\n\na\0b\0\n\0x"s},
      {"other version", "DaVozavev-outbox 3" + good.substr(18)},
      {"Message-ID of another form",
       [&] {
         std::string s = good;
         // Inserts the text just after "message-id ", which is 11 characters long, so the item
         // gets an ID that is not of the form the writer makes.
         s.replace(s.find("message-id ") + 11, 0, "<x@y>");
         return s;
       }()},
      {"earlier version with a Message-ID", "DaVozavev-outbox 1" + good.substr(18)},
      {"leading zero", "DaVozavev-outbox 1\nfirst-attempt 010" + good.substr(35)},
      {"sign", "DaVozavev-outbox 1\nfirst-attempt +10" + good.substr(35)},
      {"too many digits", "DaVozavev-outbox 1\nfirst-attempt 1000000000000000" + good.substr(35)},
      {"attempts beyond int32", "DaVozavev-outbox 1\nfirst-attempt 10\nattempts 2147483648\n" +
                                    good.substr(good.find("last-attempt"))},
      {"fields swapped", "DaVozavev-outbox 1\nattempts 1\nfirst-attempt 10\n" +
                             good.substr(good.find("last-attempt"))},
      {"control character in a field", header.substr(0, header.find("last-failure m")) +
                                           "last-failure m\t\nreport-bytes 6\n\na\0b\0\n\0"s},
      {"report without its last line end",
       header.substr(0, header.find("report-bytes")) + "report-bytes 4\n\na\0b\0"s},
      {"report with a CR",
       header.substr(0, header.find("report-bytes")) + "report-bytes 4\n\n\r\0\n\0"s},
      {"CR LF line ends",
       [&] {
         std::string s = good;
         // Only the first line end becomes CR LF; that one CR is enough to refuse the item.
         s.replace(s.find('\n'), 1, "\r\n");
         return s;
       }()},
  };
  // Pins the offsets that the cases splice at. 18 ends the version line, 35 ends "first-attempt
  // 10", and 48 ends the empty message-id line.
  ASSERT_EQ(good.substr(0, 48), "DaVozavev-outbox 2\nfirst-attempt 10\nmessage-id \n");
  for (const auto& c : cases) {
    TOutboxItem item;
    EXPECT_FALSE(ParseOutboxItem(c.bytes, item)) << c.name;
  }
  TOutboxItem item;
  // The untouched bytes still parse, so each refusal above comes from its own change.
  EXPECT_TRUE(ParseOutboxItem(good, item));
}

// Items kept before reports had a Message-ID are still sent: they read with none, and are
// written again in today's form once they have one.
TEST(OutboxItemTest, ReadsItemsKeptWithoutAMessageId) {
  // Version 1 items have no message-id line. The 6 report bytes are "ab\n" in little-endian
  // UTF-16.
  const std::string earlier =
      "DaVozavev-outbox 1\nfirst-attempt 10\nattempts 1\nlast-attempt 10\nlast-class c\n"
      "last-failure m\nreport-bytes 6\n\na\0b\0\n\0"s;
  TOutboxItem item;
  ASSERT_TRUE(ParseOutboxItem(earlier, item));
  EXPECT_EQ(item, (TOutboxItem{10, 1, 10, u"c", u"m", u"ab\n", u""}));
  item.MessageId = u"<00000000000000000000000000000000@rozivedu3.example>";
  const std::string now = SerializeOutboxItem(item);
  // Using rfind with position 0 is a test that the string starts with the given text.
  EXPECT_EQ(now.rfind("DaVozavev-outbox 2\nfirst-attempt 10\n"
                      "message-id <00000000000000000000000000000000@rozivedu3.example>\n",
                      0),
            0u);
  TOutboxItem again;
  ASSERT_TRUE(ParseOutboxItem(now, again));
  EXPECT_EQ(again, item);
}

// The version an item announces, so that one of a newer program can be told from a damaged one.
TEST(OutboxItemTest, TheAnnouncedVersion) {
  const struct {
    std::string bytes;
    int64_t version;
  } cases[] = {
      {SerializeOutboxItem({10, 1, 10, u"c", u"m", u"a\n", u""}), kOutboxItemVersion},
      {"DaVozavev-outbox 1\nfirst-attempt 10\n", 1},
      {"DaVozavev-outbox 17\nanything", 17},
      {"DaVozavev-outbox 3", 0},
      {"DaVozavev-outbox x\n", 0},
      {"DaVozavev-outbox \n", 0},
      {"\x7f"
       "ELF",
       0},
      {"", 0},
  };
  // The number is read only from a complete first line made of digits. A missing line end, a
  // non-digit or an empty number gives 0, and the rest of the bytes are not looked at.
  for (const auto& c : cases) EXPECT_EQ(OutboxItemVersion(c.bytes), c.version) << c.bytes;
}

}  // namespace
