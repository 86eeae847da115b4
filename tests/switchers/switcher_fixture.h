#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// The signed stand-in ATEM add-on and its control and log files, and a stand-in for the ON AIR
// playout's two signals.

namespace switchertest {

// Signs the built add-on (once per build) and places it as "tavrin-atem-addon.so" in a folder of
// this process, which TAVRIN_SWITCHER_ADDON_DIR then names; the control and log files of the
// add-on are set up empty. Call before anything asks whether the add-on is installed.
bool installAtemAddon(QString* failure = nullptr);
// Points TAVRIN_SWITCHER_ADDON_DIR at an empty folder.
void leaveAtemAddonOut();

// Replaces the add-on's switches ("key=value" each).
void setControls(const QStringList& lines);
// The add-on's calls so far, one a line, without the thread.
QStringList calls();
// The thread of each call, in the same order.
QList<quintptr> callThreads();
void clearCalls();

// A private settings file named by TAVRIN_SWITCHER_SETTINGS_FILE.
QString useSettingsFile(const QString& name);

}  // namespace switchertest

// The two signals the switcher controller follows.
class StandInPlayout : public QObject {
    Q_OBJECT

Q_SIGNALS:
    void onAirChanged(bool onAir);
    void ftbChanged(bool active);
};
