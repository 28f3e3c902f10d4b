// SPDX-License-Identifier: MIT
#include "platform/DateUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// EncodeDateTime counts days from 1899-12-30, with the time of day as a fraction. So 1900-01-01 at
// noon is 2 days plus 0.5, giving 2.5. DayOfWeek numbers Sunday as 0: 1970-01-01, a Thursday,
// gives 4.
TEST(DateUtilsTest, EncodeDecodeRoundTrip) {
  EXPECT_EQ(EncodeDateTime(1899, 12, 30, 0, 0, 0, 0), 0.0);
  EXPECT_EQ(EncodeDateTime(1900, 1, 1, 12, 0, 0, 0), 2.5);
  const struct {
    int y, mo, d, h, mi, s, ms, dow;
  } cases[] = {{2026, 12, 8, 20, 53, 46, 0, 2},
               {2000, 2, 29, 23, 59, 59, 999, 2},
               {1970, 1, 1, 0, 0, 0, 1, 4},
               {1899, 12, 30, 6, 0, 0, 0, 6}};
  for (const auto& c : cases) {
    const TDateTimeParts p = DecodeDateTime(EncodeDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms));
    EXPECT_EQ(p.Year, c.y);
    EXPECT_EQ(p.Month, c.mo);
    EXPECT_EQ(p.Day, c.d);
    EXPECT_EQ(p.Hour, c.h);
    EXPECT_EQ(p.Minute, c.mi);
    EXPECT_EQ(p.Second, c.s);
    EXPECT_EQ(p.Millisecond, c.ms);
    EXPECT_EQ(p.DayOfWeek, c.dow);
  }
}

TEST(DateUtilsTest, ZoneOffsetFollowsTZ) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  // In a POSIX TZ string a positive offset lies west of UTC. Local time here is UTC minus 5:30, so
  // the offset is -19800 seconds.
  setenv("TZ", "XST+5:30", 1);
  EXPECT_EQ(LocalUtcOffsetSeconds(), -(5 * 3600 + 30 * 60));
  setenv("TZ", "UTC0", 1);
  EXPECT_EQ(LocalUtcOffsetSeconds(), 0);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
}

// LC_ALL wins over LC_CTYPE, which wins over LANG. Only the part before '.' or '@' is returned,
// and with none of the three set the result is "C".
TEST(DateUtilsTest, LocaleNamePrecedence) {
  const char* vars[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  std::string saved[3];
  bool had[3];
  for (int i = 0; i < 3; ++i) {
    const char* v = std::getenv(vars[i]);
    had[i] = v != nullptr;
    if (v) saved[i] = v;
    // All three are cleared first so values from the environment cannot decide the first
    // expectations.
    unsetenv(vars[i]);
  }
  EXPECT_EQ(SystemLocaleName(), "C");
  setenv("LANG", "ru_RU.KOI8-R", 1);
  EXPECT_EQ(SystemLocaleName(), "ru_RU");
  setenv("LC_CTYPE", "zh_TW.Big5", 1);
  EXPECT_EQ(SystemLocaleName(), "zh_TW");
  setenv("LC_ALL", "ja_JP.UTF-8@x", 1);
  EXPECT_EQ(SystemLocaleName(), "ja_JP");
  // Each variable is restored, or unset again if it was absent.
  for (int i = 0; i < 3; ++i) {
    if (had[i])
      setenv(vars[i], saved[i].c_str(), 1);
    else
      unsetenv(vars[i]);
  }
}

}  // namespace
