#pragma once

// A stand-in for tavrin-audio-devices written by the test: a shell script in a folder of its own
// that counts its runs and prints whatever the test put into its output file. Runs can be held
// until the test releases them.

#include <QString>
#include <QTemporaryDir>

namespace audiorouting_test {

class ListerStub {
public:
    ListerStub();
    QString directory() const { return dir_.path(); }
    // What the next runs print (as they are) and exit with.
    void setOutput(const QByteArray& line, int exitCode = 0);
    // Holds every run before it prints until release().
    void hold();
    void release();
    // Replaces the script by one that sleeps `seconds` before printing.
    void sleepFirst(int seconds);
    int runs() const;

private:
    void writeScript(const QByteArray& preamble);
    QTemporaryDir dir_;
};

// One line of lister output for `devices` given as id, name, id, name...
QByteArray listing(const QStringList& idsAndNames, const QString& defaultId);

}  // namespace audiorouting_test
