// A broken-down moment for the time-layout tests, written as a date and a clock time.
#pragma once

#include <string>
#include <utility>

#include "client/time_layout.h"

namespace client::testing {

inline LayoutTime at(int year, int month, int day, int weekday, int hour, int minute, int second,
                     int nanosecond = 0, std::string zone = "UTC", int offsetSeconds = 0) {
  return LayoutTime{year,   month,  day,        weekday,         hour,
                    minute, second, nanosecond, std::move(zone), offsetSeconds};
}

}  // namespace client::testing
