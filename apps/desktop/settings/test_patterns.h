#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class QLabel;
class QListWidget;
class QPushButton;
class QSettings;

// The ordered list of registered test patterns ("testPatterns/entries") that fills the Tools
// menu. An entry is "builtin:<file name>" for a pattern shipped in the test-pattern folder, or a
// file path. Only these functions (and the settings transfer) touch the key.

namespace tavrin::testPatterns {

// True when the path's suffix is one of the accepted media suffixes; the file is not read.
bool supported(const QString& path);

// The file an entry stands for.
QString path(const QString& entry);

// The shipped test-pattern folder: share/tavrin/assets/testpatterns of the installation when
// its catalogue is there, else "assets/testpatterns" beside the program.
QString directory();

// The usable names of a catalogue file as entries, in its order; empty when it cannot be read.
QStringList readCatalog(const QString& catalogPath);

// The shipped catalogue's entries.
QStringList defaults();

// The stored list, or the defaults when nothing was ever stored (an empty stored list stays).
QStringList load();

// Stores the list; on a failed flush the previous value is put back and false returned.
bool save(const QStringList& entries);
bool save(QSettings& settings, const QStringList& entries);

}  // namespace tavrin::testPatterns

namespace tavrin {

// Settings page on which the operator adds, removes, reorders and restores test patterns. Each
// change is stored at once.
class TestPatternSettingsPage : public QWidget {
    Q_OBJECT

public:
    explicit TestPatternSettingsPage(QWidget* parent = nullptr);

    // Called after every stored change.
    void setChangeCallback(std::function<void()> callback);

    void reload();
    void retranslate();

    // Asks for files and registers them.
    void add();
    // Registers the chosen files: accepted ones are appended unless already listed (compared
    // without letter case); the rest are named in the status line.
    void addFiles(const QStringList& files);
    void remove();
    void move(int step);
    void restore();

    QStringList entries() const { return m_entries; }

private:
    bool commit(const QStringList& entries, int row);
    void updateButtons();

    std::function<void()> m_changed;
    QStringList m_entries;
    QLabel* m_title = nullptr;
    QLabel* m_description = nullptr;
    QListWidget* m_list = nullptr;
    QLabel* m_path = nullptr;
    QList<QPushButton*> m_buttons;  // add, remove, up, down, restore
    QLabel* m_status = nullptr;
};

}  // namespace tavrin
