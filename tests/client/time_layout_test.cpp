// Time layouts: every form of the reference moment against known moments, plain text that
// only looks like a form, and the local breakdown with its zone.
#include "client/time_layout.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>
#include <utility>

#include "tests/client/layout_time_at.h"

namespace {

using std::chrono::milliseconds;

using client::testing::at;

TEST(TimeLayout, EveryFormAgainstKnownMoments) {
  // The reference moment itself: Monday 2 January 2006 15:04:05 MST, 7 hours west of UTC.
  const auto ref = at(2006, 1, 2, 1, 15, 4, 5, 123456789, "MST", -7 * 3600);
  // 31 January 2024 00:00:00 UTC, a Wednesday.
  const auto midnight = at(2024, 1, 31, 3, 0, 0, 0, 0);
  // 9 September 2009 13:07:09.120 in a zone 5:30 east, a Wednesday.
  const auto east = at(2009, 9, 9, 3, 13, 7, 9, 120000000, "IST", 5 * 3600 + 30 * 60);
  // A zone 3:30 west and an offset with seconds, without a name.
  const auto west = at(2023, 12, 5, 2, 12, 30, 59, 5, "NST", -(3 * 3600 + 30 * 60));
  const auto odd = at(1900, 6, 1, 5, 23, 59, 59, 999999999, "", 1172);
  struct Case {
    const char* layout;
    const client::LayoutTime& t;
    const char* want;
  };
  const Case cases[] = {
      {"2006-01-02 15:04:05", ref, "2006-01-02 15:04:05"},
      {"Monday Mon January Jan 1 2 _2 3 03 PM pm 4 5 06", ref,
       "Monday Mon January Jan 1 2  2 3 03 PM pm 4 5 06"},
      {"MST -0700 -07:00 -07 -070000 -07:00:00", ref, "MST -0700 -07:00 -07 -070000 -07:00:00"},
      {"Z0700 Z07:00 Z07 Z070000 Z07:00:00", ref, "-0700 -07:00 -07 -070000 -07:00:00"},
      {".000|.000000000|.999|.0|.9", ref, ".123|.123456789|.123|.1|.1"},
      {"./snmp-20060102.log", midnight, "./snmp-20240131.log"},
      {"3 03 PM pm 15", midnight, "12 12 AM am 00"},
      {"Mon Monday Jan January _2|2|02 06", midnight, "Wed Wednesday Jan January 31|31|31 24"},
      {"Z07:00 Z0700 Z07 -07:00 MST", midnight, "Z Z Z +00:00 UTC"},
      {"Mon, _2 Jan 2006 3:4:5 pm", east, "Wed,  9 Sep 2009 1:7:9 pm"},
      {"January 1/2 03:04:05 PM", east, "September 9/9 01:07:09 PM"},
      {"05.000 05.999999 05.000000 .9", east, "09.120 09.12 09.120000 .1"},
      {"-0700 -07:00 Z07:00:00 -07 MST", east, "+0530 +05:30 +05:30:00 +05 IST"},
      {"-07:00 Z0700 -07", west, "-03:30 -0330 -03"},
      {"15:04:05.999 .000", west, "12:30:59 .000"},  // nothing left to show: no point either
      {"-070000 -07:00:00 MST", odd, "+001932 +00:19:32 +0019"},
      {"2006 06 Monday .999999999 .0000000000", odd, "1900 00 Friday .999999999 .999999999"},
      // Plain text stays: words that merely start like a form, and "_2006" as text and year.
      {"Janet Month MSTX _2006", midnight, "Janet Month UTCX _2024"},
      {"snmp.log", midnight, "snmp.log"},
      {".01 x.5", midnight, ".01 x.0"},  // not fractions: a digit follows, or not 0 or 9
      {"", midnight, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client::formatTimeLayout(c.layout, c.t), c.want) << c.layout;
  }
}

TEST(TimeLayout, LocalTimeCarriesTheZoneAndItsOffset) {
  const char* oldTz = ::getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  struct Case {
    const char* tz;
    const char* zone;
    int offset;
    int hour;
    int day;
  };
  const Case cases[] = {{"UTC0", "UTC", 0, 0, 31},
                        {"<+0530>-5:30", "+0530", 19800, 5, 31},
                        {"EST5", "EST", -5 * 3600, 19, 30}};
  // 31 January 2024 00:00:00.25 UTC.
  const auto t = std::chrono::system_clock::from_time_t(1706659200) + milliseconds(250);
  for (const Case& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    client::LayoutTime lt = client::localLayoutTime(t);
    EXPECT_EQ(lt.zone, c.zone) << c.tz;
    EXPECT_EQ(lt.offsetSeconds, c.offset) << c.tz;
    EXPECT_EQ(lt.hour, c.hour) << c.tz;
    EXPECT_EQ(lt.day, c.day) << c.tz;
    EXPECT_EQ(lt.month, 1);
    EXPECT_EQ(lt.nanosecond, 250000000);
  }
  if (oldTz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
