/*
 * Shows shortcut bindings as a table of key editors and moves them between the widgets and a JSON
 * object. Loading stored bindings and restoring defaults both go through fill, which touches only
 * the editors. Saving collects the editors into a new object, validates it, merges it into a
 * settings snapshot and replaces the stored settings. Listeners get shortcutsChanged only after
 * that replacement succeeds. Rows follow the display order, and the flat editor list relies on
 * each row adding exactly two editors.
 */
#include "settings/shortcut_settings_page.h"

#include "frame/controller_settings_location.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "operations/shortcut_settings.h"
#include "settings/controller_settings_snapshot.h"
#include "settings/controller_settings_transfer.h"
#include "settings/settings_style.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QKeyEvent>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QVBoxLayout>

namespace tavrin {

namespace ss = shortcutSettings;

namespace {

void setPlaceholder(QKeySequenceEdit* editor) {
    // The placeholder belongs to the line edit inside the key editor, which has no setter for it;
    // if no such child is found, nothing happens.
    if (auto* line = editor->findChild<QLineEdit*>())
        line->setPlaceholderText(uiText("settings.shortcuts.placeholder"));
}

// Qt 6.4's key editor records up to four combinations; each new combination here replaces the
// one recorded before, so an editor holds exactly one.
class OneCombination : public QObject {
public:
    // The editor is also the QObject parent, so the filter is deleted together with it.
    explicit OneCombination(QKeySequenceEdit* editor) : QObject(editor), editor(editor) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == editor && event->type() == QEvent::KeyPress) {
            switch (static_cast<QKeyEvent*>(event)->key()) {
                // A modifier pressed alone does not start a new combination. Without these cases,
                // pressing Ctrl would already erase the recorded shortcut, even if no other key
                // followed.
                case Qt::Key_Shift:
                case Qt::Key_Control:
                case Qt::Key_Alt:
                case Qt::Key_Meta:
                case Qt::Key_AltGr:
                case Qt::Key_unknown:
                    break;
                default:
                    // With Ctrl+A recorded, pressing Ctrl+B first empties the editor, so the
                    // result is Ctrl+B and not the sequence "Ctrl+A, Ctrl+B".
                    if (!editor->keySequence().isEmpty()) {
                        editor->setKeySequence(QKeySequence());
                        setPlaceholder(editor);
                    }
            }
        }
        // The event is never consumed: the editor must still receive the key press to record it.
        return false;
    }

private:
    QKeySequenceEdit* editor;
};

QString definitionKey(int row) {
    // Two lookups: the display order turns a row into a definition index, and that index gives the
    // key. A row must therefore lie within the display order.
    return ss::definitions().at(ss::displayOrder().at(row)).key;
}

}  // namespace

QString shortcutDisplayName(const QString& key) {
    // The numbered actions share one translated pattern. The prefix has 10 characters, so
    // "SelectItem12" passes "12" to the pattern; "ActivatePlaylist" has 16.
    if (key.startsWith(QLatin1String("SelectItem")))
        return uiText("settings.shortcuts.SelectItem").arg(key.mid(10));
    if (key.startsWith(QLatin1String("ActivatePlaylist")))
        return uiText("settings.shortcuts.ActivatePlaylist").arg(key.mid(16));
    return uiText(("settings.shortcuts." + key).toUtf8().constData());
}

ShortcutSettingsPage::ShortcutSettingsPage(QWidget* parent) : QWidget(parent) {
    const SettingsPageHeader header = beginSettingsPage(this, "shortcutSettingsPage");
    QVBoxLayout* layout = header.layout;
    m_title = header.title;
    m_description = header.description;

    QVBoxLayout* card = addSettingsGroup(layout, "settings.category.shortcuts", true);
    const int rows = int(ss::displayOrder().size());
    m_table = new QTableWidget(rows, 3, this);
    m_table->setObjectName(QStringLiteral("shortcutBindingsTable"));
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->verticalHeader()->setDefaultSectionSize(scalePx(36));
    m_table->setSelectionMode(QAbstractItemView::NoSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    m_table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    for (int row = 0; row < rows; ++row) {
        auto* name = new QTableWidgetItem;
        name->setFlags(Qt::ItemIsEnabled);
        m_table->setItem(row, 0, name);
        for (int column = 1; column <= 2; ++column) {
            auto* editor = new QKeySequenceEdit(m_table);
            editor->setObjectName(
                QStringLiteral("shortcut_%1_%2").arg(definitionKey(row)).arg(column));
            // The clear button is how an operator leaves a slot without a shortcut; empty slots
            // are skipped when saving.
            editor->setClearButtonEnabled(true);
            editor->installEventFilter(new OneCombination(editor));
            // The editor puts its own placeholder back whenever it resets.
            connect(editor, &QKeySequenceEdit::keySequenceChanged, editor,
                    [editor] { setPlaceholder(editor); });
            connect(editor, &QKeySequenceEdit::editingFinished, editor,
                    [editor] { setPlaceholder(editor); });
            m_table->setCellWidget(row, column, editor);
            // Appending in row and column order gives the index 2 * row + column used elsewhere,
            // with column 0 or 1: row 3 owns editors 6 and 7. The table owns the widgets; the list
            // only refers to them.
            m_editors.append(editor);
        }
    }
    card->addWidget(m_table, 1);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("shortcutStatusLabel"));
    m_status->setWordWrap(true);
    setSettingsRole(m_status, "status");
    // Gives the property a defined value before the first polish, so selectors on it have
    // something to match.
    m_status->setProperty("error", false);
    card->addWidget(m_status);
    auto* buttons = new QHBoxLayout;
    m_reset = new QPushButton(this);
    m_reset->setObjectName(QStringLiteral("resetShortcutsButton"));
    buttons->addWidget(m_reset);
    buttons->addStretch();
    m_save = new QPushButton(this);
    m_save->setObjectName(QStringLiteral("saveShortcutsButton"));
    setSettingsRole(m_save, "primaryButton");
    buttons->addWidget(m_save);
    card->addLayout(buttons);

    connect(m_reset, &QPushButton::clicked, this, [this] { restoreDefaults(); });
    connect(m_save, &QPushButton::clicked, this, [this] { saveShortcutSettings(); });

    // Has to follow the creation of the table, editors and status label, since it fills the
    // editors and clears the status.
    reloadShortcutEditors();
    retranslate();
}

void ShortcutSettingsPage::fill(const QJsonObject& bindings) {
    for (int row = 0; row < m_table->rowCount(); ++row) {
        const QList<QKeySequence> keys = ss::sequences(bindings, ss::displayOrder().at(row));
        for (int column = 0; column < 2; ++column) {
            // value() yields an empty sequence when an action has fewer than two keys, which
            // clears the unused editor instead of leaving its previous content.
            m_editors.at(2 * row + column)->setKeySequence(keys.value(column));
            // Set explicitly because keySequenceChanged is not emitted when the new sequence
            // equals the current one.
            setPlaceholder(m_editors.at(2 * row + column));
        }
    }
}

void ShortcutSettingsPage::showStatus(const QString& text, bool error) {
    m_status->setText(text);
    m_status->setProperty("error", error);
    repolish(m_status);
}

void ShortcutSettingsPage::reloadShortcutEditors() {
    // Reads the file afresh, so edits that were not saved are discarded, along with any status
    // message.
    const QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    fill(ss::load(settings));
    showStatus(QString(), false);
}

void ShortcutSettingsPage::restoreDefaults() {
    fill(ss::defaults());
    // Nothing is stored at this point; the message tells the operator that the defaults still wait
    // for a save.
    showStatus(uiText("settings.shortcuts.pending"), false);
}

void ShortcutSettingsPage::saveShortcutSettings() {
    QJsonObject bindings;
    for (int row = 0; row < m_table->rowCount(); ++row) {
        QJsonArray keys;
        for (int column = 0; column < 2; ++column) {
            const QKeySequence key = m_editors.at(2 * row + column)->keySequence();
            // Empty slots are left out, so a key entered only in the second column becomes the
            // first element of the array. Portable text keeps the stored form independent of
            // language and platform.
            if (!key.isEmpty())
                keys.append(key.toString(QKeySequence::PortableText));
        }
        // An action without keys is still inserted, with an empty array, so that the object has an
        // entry for every row.
        bindings.insert(definitionKey(row), keys);
    }
    QString error = ss::validationError(bindings);
    if (!error.isEmpty()) {
        for (int row = 0; row < m_table->rowCount(); ++row)
            error.replace(definitionKey(row), shortcutDisplayName(definitionKey(row)));
        showStatus(uiText("settings.shortcuts.conflict").arg(error), true);
        // Leaves before the settings are opened; the editors keep the conflicting keys so the
        // operator can correct them.
        return;
    }
    QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    // The bindings are placed in a snapshot of the current settings because the call below takes a
    // whole set of values, not a single key.
    QJsonObject snapshot = controllerSettingsSnapshot(settings);
    snapshot.insert(QStringLiteral("shortcuts/bindings"), bindings);
    if (!replaceControllerSettings(settings, snapshot)) {
        showStatus(uiText("settings.manage.failed"), true);
        return;
    }
    showStatus(uiText("settings.shortcuts.saved"), false);
    // Comes last, so a receiver that reads the file again finds the new bindings.
    Q_EMIT shortcutsChanged();
}

void ShortcutSettingsPage::retranslate() {
    m_title->setText(uiText("settings.category.shortcuts"));
    m_description->setText(uiText("settings.shortcuts.description"));
    m_table->setHorizontalHeaderLabels({uiText("settings.shortcuts.action"),
                                        uiText("settings.shortcuts.key1"),
                                        uiText("settings.shortcuts.key2")});
    for (int row = 0; row < m_table->rowCount(); ++row) {
        const QString name = shortcutDisplayName(definitionKey(row));
        m_table->item(row, 0)->setText(name);
        for (int column = 0; column < 2; ++column) {
            QKeySequenceEdit* editor = m_editors.at(2 * row + column);
            // The editors have no visible label of their own, so the accessible name joins action
            // and column, ending in 1 or 2.
            editor->setAccessibleName(name + QStringLiteral(" %1").arg(column + 1));
            setPlaceholder(editor);
        }
    }
    m_reset->setText(uiText("settings.shortcuts.defaults"));
    m_save->setText(uiText("settings.shortcuts.save"));
}

void ShortcutSettingsPage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        retranslate();
}

}  // namespace tavrin
