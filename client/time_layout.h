// Time layouts: a file name written as the reference moment Mon Jan 2 15:04:05 MST 2006, each
// part of which stands for that part of another moment, so that one layout names one file a
// day, an hour, ... The moment comes broken down, in whatever zone the caller chose.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace client {

// A moment broken down for layout formatting, in some zone.
struct LayoutTime {
  int year = 1970;
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int weekday = 4;  // 0 is Sunday
  int hour = 0;     // 0..23
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  std::string zone = "UTC";  // abbreviation; empty when unknown
  int offsetSeconds = 0;     // east of UTC
};

// `t` in the local zone of the process.
LayoutTime localLayoutTime(std::chrono::system_clock::time_point t);

// Replaces every form of the reference moment Mon Jan 2 15:04:05 MST 2006 (zone 7 hours west)
// found in `layout` by that part of `t`: 2006 06 January Jan 01 1 Monday Mon 02 2 _2 15 03 3 PM
// pm 04 4 05 5 .000/.999 (fraction, zeros kept/trimmed) MST -0700 -07:00 -07 -070000 -07:00:00
// and the same with Z (the letter Z for UTC). Everything else is copied.
std::string formatTimeLayout(std::string_view layout, const LayoutTime& t);

}  // namespace client
