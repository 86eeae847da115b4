#pragma once

#include <QJsonObject>
#include <QWidget>

class QKeySequenceEdit;
class QLabel;
class QPushButton;
class QTableWidget;

// The shortcut keys page: two key editors per editable shortcut definition, in display order.
// Unlike the other pages it stores nothing until "Save and Apply", which validates the whole
// table and writes "shortcuts/bindings" through the settings replacement.

namespace tavrin {

// The operator's name of a shortcut definition key.
QString shortcutDisplayName(const QString& key);

class ShortcutSettingsPage : public QWidget {
    Q_OBJECT

public:
    explicit ShortcutSettingsPage(QWidget* parent = nullptr);

    void reloadShortcutEditors();
    void restoreDefaults();
    void saveShortcutSettings();
    void retranslate();

Q_SIGNALS:
    void shortcutsChanged();

protected:
    void changeEvent(QEvent* event) override;

private:
    void fill(const QJsonObject& bindings);
    void showStatus(const QString& text, bool error);

    QLabel* m_title = nullptr;
    QLabel* m_description = nullptr;
    QTableWidget* m_table = nullptr;
    QList<QKeySequenceEdit*> m_editors;  // two per row
    QLabel* m_status = nullptr;
    QPushButton* m_reset = nullptr;
    QPushButton* m_save = nullptr;
};

}  // namespace tavrin
