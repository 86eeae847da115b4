#pragma once

#include <QFont>
#include <QTimeZone>

// Readers of the time settings shared by the ON AIR panel and the playlist clock row. Each call
// opens the one settings file again, so a change saved by the settings dialog is seen at once.

namespace tavrin {

// "time/remainingTotal" (default false): the REMAIN timer shows the total of the play sequence.
bool savedRemainingTotal();

// The current-time clock font: the system fixed-pitch font, the family of "time/fontFamily"
// when set, "time/fontSize" (default 12) limited to 8...48 points, weight 600.
QFont savedClockFont();

// The zone of "time/timeZone" (default "Asia/Tokyo"); the system zone when the value is empty or
// names no zone the time-zone database knows.
QTimeZone savedClockTimeZone();

}  // namespace tavrin
