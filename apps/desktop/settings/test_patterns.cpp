/*
 * Keeps the ordered test-pattern list in the controller settings file and runs the page that edits
 * it. Entries come from the stored key, or from the shipped catalogue while that key is missing,
 * and path() turns each into a file. The page's editing methods change a copy of m_entries and
 * pass it to commit(), which saves it, reloads the page from the settings and then runs the change
 * callback. Rows of m_list and entries of m_entries share one order, so a row number indexes both.
 */
#include "settings/test_patterns.h"

#include "frame/controller_settings_location.h"
#include "frame/file_dialogs.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "settings/settings_style.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QLoggingCategory>
#include <QPushButton>
#include <QSet>
#include <QSettings>
#include <QVBoxLayout>

namespace tavrin::testPatterns {

namespace {

const QString kEntriesKey = QStringLiteral("testPatterns/entries");
const QString kBuiltinPrefix = QStringLiteral("builtin:");

// Built on the first call and shared afterwards. The suffixes must be lower case, because
// supported() lowers the path's suffix before the lookup.
const QSet<QString>& suffixes() {
    static const QSet<QString> accepted{"mp4", "mov",  "mkv", "webm", "avi", "mxf",  "m4v",
                                        "mpg", "mpeg", "ts",  "png",  "jpg", "jpeg", "wav",
                                        "mp3", "flac", "aac", "m4a",  "ogg", "aif",  "aiff"};
    return accepted;
}

}  // namespace

// Only the part after the last dot counts: "clip.v2.MP4" gives "mp4" and is accepted, while a name
// without a dot gives an empty suffix and is refused.
bool supported(const QString& path) {
    return suffixes().contains(QFileInfo(path).suffix().toLower());
}

// "builtin:bars.png" becomes directory() + "/media/bars.png". Stored built-in entries hold no
// folder, so they still resolve when the installation moves.
QString path(const QString& entry) {
    if (entry.startsWith(kBuiltinPrefix))
        return directory() + QStringLiteral("/media/") + entry.mid(kBuiltinPrefix.size());
    return entry;
}

QString directory() {
    const QDir program(QCoreApplication::applicationDirPath());
    const QString installed =
        QDir::cleanPath(program.filePath(QStringLiteral("../share/tavrin/assets/testpatterns")));
    // The catalogue file decides, not the folder. The fallback below is returned without a check,
    // so readCatalog() has to cope with a missing file.
    if (QFileInfo::exists(installed + QStringLiteral("/catalog.json")))
        return installed;
    return program.filePath(QStringLiteral("assets/testpatterns"));
}

QStringList readCatalog(const QString& catalogPath) {
    QFile file(catalogPath);
    const bool opened = file.open(QIODevice::ReadOnly);
    qInfo().noquote() << "READ_SOURCE test-pattern-catalog" << catalogPath
                      << (QStringLiteral("opened=") + (opened ? "true" : "false"));
    QStringList entries;
    if (!opened)
        return entries;
    // Malformed JSON or a top level that is not an array yields an empty array here, so the result
    // is an empty list rather than an error.
    const QJsonArray names = QJsonDocument::fromJson(file.readAll()).array();
    for (const QJsonValue& value : names) {
        const QString name = value.toString();
        // A value that is not a string converts to an empty one and is skipped. A name with a
        // folder part is skipped too: "a/b.png" has the file name "b.png", which differs.
        if (name.isEmpty() || QFileInfo(name).fileName() != name)
            continue;
        entries.append(kBuiltinPrefix + name);
    }
    return entries;
}

QStringList defaults() {
    return readCatalog(directory() + QStringLiteral("/catalog.json"));
}

QStringList load() {
    const QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    // Testing for the key, not for an empty value, keeps the defaults from returning after the
    // operator has removed the last entry. The defaults are not written here, so the list follows
    // the catalogue until the first save.
    if (settings.contains(kEntriesKey))
        return settings.value(kEntriesKey).toStringList();
    return defaults();
}

bool save(const QStringList& entries) {
    QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    return save(settings, entries);
}

bool save(QSettings& settings, const QStringList& entries) {
    if (!settings.isWritable())
        return false;
    // Both are read before the overwrite, since the rollback below has to tell a missing key from
    // a stored empty list.
    const bool existed = settings.contains(kEntriesKey);
    const QVariant previous = settings.value(kEntriesKey);
    settings.setValue(kEntriesKey, entries);
    // setValue() alone changes only memory; the write error shows up in status() after the sync.
    settings.sync();
    if (settings.status() == QSettings::NoError)
        return true;
    // Without this the unsaved list would stay in the settings object and a later sync could still
    // write it. A key that did not exist is removed again, so load() goes on using the defaults.
    if (existed)
        settings.setValue(kEntriesKey, previous);
    else
        settings.remove(kEntriesKey);
    settings.sync();
    return false;
}

}  // namespace tavrin::testPatterns

namespace tavrin {

TestPatternSettingsPage::TestPatternSettingsPage(QWidget* parent) : QWidget(parent) {
    const SettingsPageHeader header = beginSettingsPage(this, "testPatternSettingsPage");
    QVBoxLayout* layout = header.layout;
    m_title = header.title;
    m_description = header.description;

    QVBoxLayout* group = addSettingsGroup(layout, "menu.tools.test_pattern", true);
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("testPatternList"));
    group->addWidget(m_list, 1);
    m_path = new QLabel(this);
    m_path->setWordWrap(true);
    m_path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setSettingsRole(m_path, "description");
    group->addWidget(m_path);

    auto* buttons = new QHBoxLayout;
    // The order fixes the indexes used by the connections below and by updateButtons(): 0 add, 1
    // remove, 2 up, 3 down, 4 restore. Each id is also the text id that retranslate() looks up.
    for (const char* id : {"test_patterns.add", "test_patterns.remove", "test_patterns.up",
                           "test_patterns.down", "test_patterns.restore"}) {
        auto* button = new QPushButton(this);
        button->setObjectName(QString::fromLatin1(id));
        button->setProperty("textId", QString::fromLatin1(id));
        buttons->addWidget(button);
        m_buttons.append(button);
    }
    group->addLayout(buttons);
    m_status = new QLabel(this);
    m_status->setWordWrap(true);
    setSettingsRole(m_status, "status");
    group->addWidget(m_status);

    connect(m_list, &QListWidget::currentRowChanged, this, [this] { updateButtons(); });
    connect(m_buttons[0], &QPushButton::clicked, this, [this] { add(); });
    connect(m_buttons[1], &QPushButton::clicked, this, [this] { remove(); });
    connect(m_buttons[2], &QPushButton::clicked, this, [this] { move(-1); });
    connect(m_buttons[3], &QPushButton::clicked, this, [this] { move(1); });
    connect(m_buttons[4], &QPushButton::clicked, this, [this] { restore(); });

    reload();
    retranslate();
}

void TestPatternSettingsPage::setChangeCallback(std::function<void()> callback) {
    m_changed = std::move(callback);
}

// Rebuilds every row, which drops the selection; commit() selects a row again afterwards.
void TestPatternSettingsPage::reload() {
    m_entries = testPatterns::load();
    m_list->clear();
    for (const QString& entry : std::as_const(m_entries)) {
        const QString file = testPatterns::path(entry);
        auto* item = new QListWidgetItem(QFileInfo(file).fileName(), m_list);
        item->setToolTip(QDir::toNativeSeparators(file));
    }
    // Called directly because filling the list need not change the current row, and then no signal
    // would update the buttons.
    updateButtons();
}

void TestPatternSettingsPage::retranslate() {
    retranslateSettingsGroups(this);
    m_title->setText(uiText("menu.tools.test_pattern"));
    m_list->setAccessibleName(uiText("menu.tools.test_pattern"));
    m_description->setText(uiText("test_patterns.description"));
    for (QPushButton* button : std::as_const(m_buttons))
        button->setText(uiText(button->property("textId").toString().toLatin1().constData()));
}

void TestPatternSettingsPage::add() {
    const QStringList files = tavrin::getOpenFileNames(this, uiText("test_patterns.add"), QString(),
                                                       uiText("test_patterns.filter"));
    if (files.isEmpty())
        return;
    addFiles(files);
}

void TestPatternSettingsPage::addFiles(const QStringList& files) {
    QStringList working = m_entries;
    QStringList rejected;
    for (const QString& file : files) {
        const QFileInfo info(file);
        if (!info.isFile() || !info.isReadable() || !testPatterns::supported(info.fileName())) {
            rejected.append(info.fileName());
            continue;
        }
        // The canonical path resolves links and "..", so one file reached by two routes is
        // recognised as the same.
        const QString canonical = info.canonicalFilePath();
        bool listed = false;
        // Searching the working copy also catches duplicates within the current choice.
        for (const QString& entry : std::as_const(working)) {
            const QString existing = QFileInfo(testPatterns::path(entry)).canonicalFilePath();
            // An entry whose file is missing has an empty canonical path and cannot match.
            if (!existing.isEmpty() && existing.compare(canonical, Qt::CaseInsensitive) == 0) {
                listed = true;
                break;
            }
        }
        if (!listed)
            working.append(canonical);
    }
    commit(working, working.size() - 1);
    // Set after commit(), because a successful commit clears the status line.
    if (!rejected.isEmpty())
        m_status->setText(
            uiText("test_patterns.rejected").arg(rejected.join(QStringLiteral(", "))));
}

void TestPatternSettingsPage::remove() {
    const int row = m_list->currentRow();
    if (row < 0 || row >= m_entries.size())
        return;
    QStringList working = m_entries;
    working.removeAt(row);
    // The selection stays on the same row, now the next entry. Removing row 2 of 3 selects min(2,
    // 1) = 1; removing the only entry gives -1, no selection.
    commit(working, std::min(row, static_cast<int>(working.size()) - 1));
}

void TestPatternSettingsPage::move(int step) {
    const int row = m_list->currentRow();
    const int target = row + step;
    // The row needs its own test: with nothing selected, -1 + 1 gives target 0, which looks valid.
    if (row < 0 || row >= m_entries.size() || target < 0 || target >= m_entries.size())
        return;
    QStringList working = m_entries;
    working.swapItemsAt(row, target);
    commit(working, target);
}

// Appends the missing catalogue entries and leaves the operator's entries and order alone, so the
// current row stays valid. Entries are compared as text.
void TestPatternSettingsPage::restore() {
    QStringList working = m_entries;
    for (const QString& entry : testPatterns::defaults()) {
        if (!working.contains(entry))
            working.append(entry);
    }
    commit(working, m_list->currentRow());
}

// On failure neither m_entries nor the list has changed, because callers pass a copy. The callback
// runs last, when entries() already returns the new list.
bool TestPatternSettingsPage::commit(const QStringList& entries, int row) {
    if (!testPatterns::save(entries)) {
        m_status->setText(settingsWriteFailedText(uiText("test_patterns.save_failed")));
        return false;
    }
    reload();
    m_list->setCurrentRow(row >= 0 && row < m_list->count() ? row : -1);
    m_status->clear();
    if (m_changed)
        m_changed();
    return true;
}

// With three entries and row 2 selected, up is enabled and down is not, since 2 < 2 fails.
void TestPatternSettingsPage::updateButtons() {
    const int row = m_list->currentRow();
    const bool current = row >= 0 && row < m_entries.size();
    m_path->setText(current ? QDir::toNativeSeparators(testPatterns::path(m_entries[row]))
                            : QString());
    m_buttons[1]->setEnabled(current);
    m_buttons[2]->setEnabled(current && row > 0);
    m_buttons[3]->setEnabled(current && row < m_entries.size() - 1);
    m_buttons[0]->setEnabled(true);
    m_buttons[4]->setEnabled(true);
}

}  // namespace tavrin
