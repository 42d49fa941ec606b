// The host's utility library: clock and calendar; the character sets are in HostSystem*.cpp.
#include "platform/HostUtil.h"

#include <atomic>
#include <ctime>
#include <limits>

#include "platform/HostSystem.h"

namespace {

// No fixed clock; no test fixes the clock that far in the past.
constexpr long kRealClock = std::numeric_limits<long>::min();
std::atomic<long> g_lFixedClock{kRealClock};

}  // namespace

long NowSeconds() {
  long fixed = g_lFixedClock.load();
  return fixed != kRealClock ? fixed : static_cast<long>(time(nullptr));
}

void SecondsToDate(long secs, HostDate* date) {
  if (date == nullptr) return;
  *date = HostDate{};
  time_t t = static_cast<time_t>(secs);
  struct tm fields {};
  if (!LocalCalendar(t, &fields)) return;
  date->nYear = static_cast<short>(fields.tm_year + 1900);
  date->nMonth = static_cast<short>(fields.tm_mon);
  date->nDay = static_cast<short>(fields.tm_mday);
  date->nHour = static_cast<short>(fields.tm_hour);
  date->nMinute = static_cast<short>(fields.tm_min);
  date->nSecond = static_cast<short>(fields.tm_sec);
}

void HostSetFixedClock(long secs) { g_lFixedClock.store(secs); }

void HostClearFixedClock() { g_lFixedClock.store(kRealClock); }
