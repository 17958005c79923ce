/*
 * Formats a time by example: a layout holds pieces of the sample moment Mon Jan 2 15:04:05 2006 in
 * zone -0700, and each recognised piece is replaced by the matching value. formatTimeLayout walks
 * the layout once, asking chunkAt what stands at each position; appendValue writes the value, and
 * unrecognised text is copied as it is. Output is not scanned again, so inserted digits cannot be
 * taken for layout pieces. localLayoutTime supplies the local calendar fields in the ranges that
 * the table lookups and the padding rely on.
 */
#include "client/time_layout.h"

#include <ctime>

namespace client {
namespace {

constexpr const char* LONG_MONTHS[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};
constexpr const char* LONG_DAYS[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// The parts of a layout that stand for a value of the time.
enum class Std {
  None,
  LongYear,
  Year,
  LongMonth,
  Month,
  ZeroMonth,
  NumMonth,
  LongWeekDay,
  WeekDay,
  ZeroDay,
  Day,
  UnderDay,
  Hour,
  ZeroHour12,
  Hour12,
  PM,
  pm,
  ZeroMinute,
  Minute,
  ZeroSecond,
  Second,
  FracZeros,
  FracNines,
  TZ,
  NumTZ,
  NumColonTZ,
  NumShortTZ,
  NumSecondsTZ,
  NumColonSecondsTZ,
  // appendZone tells the Z forms from the signed ones by comparing with this member, so these must
  // stay together at the end of the list.
  IsoTZ,
  IsoColonTZ,
  IsoShortTZ,
  IsoSecondsTZ,
  IsoColonSecondsTZ,
};

struct Chunk {
  Std std = Std::None;
  size_t len = 1;  // bytes of the layout taken
};

// Needs i <= s.size(): the unsigned subtraction would otherwise wrap and let the length test pass.
bool startsWith(std::string_view s, size_t i, std::string_view p) {
  return s.size() - i >= p.size() && s.compare(i, p.size(), p) == 0;
}

bool lowerAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= 'a' && s[i] <= 'z'; }
bool digitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Zone forms after the leading '-' or 'Z', longest first.
Chunk zoneChunk(std::string_view s, size_t i, bool iso) {
  struct Form {
    std::string_view text;
    Std num, isoStd;
  };
  // Were "07" tried first, "-0700" would give only the hours and leave "00" as text.
  static constexpr Form forms[] = {
      {"070000", Std::NumSecondsTZ, Std::IsoSecondsTZ},
      {"07:00:00", Std::NumColonSecondsTZ, Std::IsoColonSecondsTZ},
      {"0700", Std::NumTZ, Std::IsoTZ},
      {"07:00", Std::NumColonTZ, Std::IsoColonTZ},
      {"07", Std::NumShortTZ, Std::IsoShortTZ},
  };
  for (const Form& f : forms) {
    if (startsWith(s, i + 1, f.text)) return {iso ? f.isoStd : f.num, f.text.size() + 1};
  }
  return {};
}

// What stands at position i of the layout.
Chunk chunkAt(std::string_view s, size_t i) {
  switch (s[i]) {
    case 'J':
      if (startsWith(s, i, "January")) return {Std::LongMonth, 7};
      // The full name is tried first, and a short one followed by a lower-case letter is left as
      // text, so "Janet" stays whole.
      if (startsWith(s, i, "Jan") && !lowerAt(s, i + 3)) return {Std::Month, 3};
      break;
    case 'M':
      if (startsWith(s, i, "Monday")) return {Std::LongWeekDay, 6};
      if (startsWith(s, i, "Mon") && !lowerAt(s, i + 3)) return {Std::WeekDay, 3};
      if (startsWith(s, i, "MST")) return {Std::TZ, 3};
      break;
    case '0':
      if (i + 1 < s.size() && s[i + 1] >= '1' && s[i + 1] <= '6') {
        static constexpr Std zeroForms[] = {Std::ZeroMonth,  Std::ZeroDay,    Std::ZeroHour12,
                                            Std::ZeroMinute, Std::ZeroSecond, Std::Year};
        // The second digit picks the entry: "01" gives index 0, the month, and "06" gives index 5,
        // the two-digit year.
        return {zeroForms[s[i + 1] - '1'], 2};
      }
      break;
    case '1':
      if (startsWith(s, i, "15")) return {Std::Hour, 2};
      // A lone digit from 1 to 5 counts as a piece even inside a plain name, so in March "log1"
      // becomes "log3".
      return {Std::NumMonth, 1};
    case '2':
      if (startsWith(s, i, "2006")) return {Std::LongYear, 4};
      return {Std::Day, 1};
    case '_':
      // "_2006" is a literal underscore before the year, not a padded day.
      if (startsWith(s, i, "_2") && !startsWith(s, i, "_2006")) return {Std::UnderDay, 2};
      break;
    case '3':
      return {Std::Hour12, 1};
    case '4':
      return {Std::Minute, 1};
    case '5':
      return {Std::Second, 1};
    case 'P':
      if (startsWith(s, i, "PM")) return {Std::PM, 2};
      break;
    case 'p':
      if (startsWith(s, i, "pm")) return {Std::pm, 2};
      break;
    case '-':
      return zoneChunk(s, i, false);
    case 'Z':
      return zoneChunk(s, i, true);
    case '.':
      // A run of zeros or nines that is not followed by another digit.
      if (i + 1 < s.size() && (s[i + 1] == '0' || s[i + 1] == '9')) {
        size_t j = i + 1;
        while (j < s.size() && s[j] == s[i + 1]) ++j;
        // The length includes the dot: ".000" gives 4, while ".001" is no fraction and its dot is
        // copied.
        if (!digitAt(s, j)) return {s[i + 1] == '0' ? Std::FracZeros : Std::FracNines, j - i};
      }
      break;
    default:
      break;
  }
  return {};
}

// The width is a minimum: 7 at width 2 gives "07", and 12345 at width 4 stays whole. The minus
// sign is not counted, so -5 at width 2 gives "-05".
void appendInt(std::string& out, long v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// The offset is in seconds east of UTC. For -12600, 12600 / 3600 is 3 and 12600 / 60 % 60 is 30,
// giving "-0330" or "-03:30". The parts come from the absolute value, since the minutes of a
// negative offset would otherwise carry a minus sign of their own.
void appendZone(std::string& out, Std std, int offset) {
  const bool iso = std >= Std::IsoTZ;
  if (iso && offset == 0) {
    out += 'Z';
    return;
  }
  const bool colon = std == Std::NumColonTZ || std == Std::NumColonSecondsTZ ||
                     std == Std::IsoColonTZ || std == Std::IsoColonSecondsTZ;
  const bool shortForm = std == Std::NumShortTZ || std == Std::IsoShortTZ;
  const bool seconds = std == Std::NumSecondsTZ || std == Std::NumColonSecondsTZ ||
                       std == Std::IsoSecondsTZ || std == Std::IsoColonSecondsTZ;
  out += offset < 0 ? '-' : '+';
  const int abs = offset < 0 ? -offset : offset;
  appendInt(out, abs / 3600, 2);
  if (!shortForm) {
    if (colon) out += ':';
    appendInt(out, abs / 60 % 60, 2);
  }
  if (seconds) {
    if (colon) out += ':';
    appendInt(out, abs % 60, 2);
  }
}

// Pads to nine digits before cutting, because leading zeros carry the value: 50000000 with 3
// digits gives ".050", or ".05" when trimmed. A fraction trimmed to nothing writes no dot either.
// Needs nanosecond from 0 to 999999999, since a tenth character would make the padding length
// wrap.
void appendFraction(std::string& out, int nanosecond, size_t digits, bool trim) {
  if (digits > 9) digits = 9;
  std::string nine = std::to_string(nanosecond);
  nine.insert(0, 9 - nine.size(), '0');
  nine.resize(digits);
  if (trim) {
    while (!nine.empty() && nine.back() == '0') nine.pop_back();
    if (nine.empty()) return;
  }
  out += '.';
  out += nine;
}

// Needs month from 1 to 12 and weekday from 0 to 6, with Sunday as 0: both index the name tables
// unchecked.
void appendValue(std::string& out, Chunk c, const LayoutTime& t) {
  const int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
  switch (c.std) {
    case Std::None:
      break;
    case Std::LongYear:
      appendInt(out, t.year, 4);
      break;
    case Std::Year:
      appendInt(out, t.year % 100, 2);
      break;
    case Std::LongMonth:
      out += LONG_MONTHS[t.month - 1];
      break;
    case Std::Month:
      out.append(LONG_MONTHS[t.month - 1], 3);
      break;
    case Std::ZeroMonth:
      appendInt(out, t.month, 2);
      break;
    case Std::NumMonth:
      appendInt(out, t.month, 0);
      break;
    case Std::LongWeekDay:
      out += LONG_DAYS[t.weekday];
      break;
    case Std::WeekDay:
      out.append(LONG_DAYS[t.weekday], 3);
      break;
    case Std::ZeroDay:
      appendInt(out, t.day, 2);
      break;
    case Std::Day:
      appendInt(out, t.day, 0);
      break;
    case Std::UnderDay:
      if (t.day < 10) out += ' ';
      appendInt(out, t.day, 0);
      break;
    case Std::Hour:
      appendInt(out, t.hour, 2);
      break;
    case Std::ZeroHour12:
      appendInt(out, hour12, 2);
      break;
    case Std::Hour12:
      appendInt(out, hour12, 0);
      break;
    case Std::PM:
      out += t.hour >= 12 ? "PM" : "AM";
      break;
    case Std::pm:
      out += t.hour >= 12 ? "pm" : "am";
      break;
    case Std::ZeroMinute:
      appendInt(out, t.minute, 2);
      break;
    case Std::Minute:
      appendInt(out, t.minute, 0);
      break;
    case Std::ZeroSecond:
      appendInt(out, t.second, 2);
      break;
    case Std::Second:
      appendInt(out, t.second, 0);
      break;
    case Std::FracZeros:
      appendFraction(out, t.nanosecond, c.len - 1, false);
      break;
    case Std::FracNines:
      appendFraction(out, t.nanosecond, c.len - 1, true);
      break;
    case Std::TZ:
      if (!t.zone.empty()) {
        out += t.zone;
      } else {
        appendZone(out, Std::NumTZ, t.offsetSeconds);  // no name known: -0700 form
      }
      break;
    // Only the zone forms get here; a new Std member without a case of its own would be written as
    // a zone offset.
    default:
      appendZone(out, c.std, t.offsetSeconds);
      break;
  }
}

}  // namespace

LayoutTime localLayoutTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  // duration_cast rounds towards zero: half a second before 1970 gives 0, which is corrected to -1
  // and leaves 500000000 nanoseconds. Without this step the nanosecond field would be negative.
  if (secs > since) secs -= seconds(1);  // floor for moments before 1970
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  LayoutTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.weekday = tm.tm_wday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  // A leap second, which tm_sec may report as 60, is shown as 59.
  lt.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  lt.nanosecond = static_cast<int>(duration_cast<nanoseconds>(since - secs).count());
  lt.zone = tm.tm_zone ? tm.tm_zone : "";
  lt.offsetSeconds = static_cast<int>(tm.tm_gmtoff);
  return lt;
}

// On 5 March 2024 "snmp-20060102.log" gives "snmp-20240305.log": the '-' is copied because no zone
// form follows it.
std::string formatTimeLayout(std::string_view layout, const LayoutTime& t) {
  std::string out;
  out.reserve(layout.size() + 16);
  for (size_t i = 0; i < layout.size();) {
    Chunk c = chunkAt(layout, i);
    if (c.std == Std::None) {
      out += layout[i++];
      continue;
    }
    appendValue(out, c, t);
    i += c.len;
  }
  return out;
}

}  // namespace client
