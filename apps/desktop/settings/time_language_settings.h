#pragma once

#include <QWidget>

class QComboBox;
class QFontComboBox;
class QLabel;
class QPushButton;
class QSpinBox;

// The language and time page: the display language, switched at once through the language
// manager, and the time displays ("time/timeZone", "time/remainingTotal", "time/fontFamily",
// "time/fontSize"), saved on every change.

namespace tavrin {

class UiLanguageManager;

class TimeLanguageSettingsPage : public QWidget {
    Q_OBJECT

public:
    // The manager is not owned and may be null; the language selector then stays as built.
    explicit TimeLanguageSettingsPage(UiLanguageManager* languageManager,
                                      QWidget* parent = nullptr);

    void reloadTimeSettings();
    void saveTimeSettings();
    void applySelectedLanguage();
    // Puts the selector on the manager's language without switching anything.
    void selectCurrentLanguage();
    void setTimeSynchronizationState(bool inProgress, const QString& text);
    void retranslate();

Q_SIGNALS:
    void timeSettingsChanged(bool remainingDefaultChanged);
    void timeSynchronizationRequested();

protected:
    void changeEvent(QEvent* event) override;

private:
    void showTimeStatus(const QString& text, bool error);

    UiLanguageManager* m_languageManager = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_description = nullptr;
    QLabel* m_languageDescription = nullptr;
    QLabel* m_languageLabel = nullptr;
    QComboBox* m_language = nullptr;
    QLabel* m_languageStatus = nullptr;
    QLabel* m_zoneLabel = nullptr;
    QComboBox* m_zone = nullptr;
    QPushButton* m_sync = nullptr;
    QLabel* m_remainingLabel = nullptr;
    QComboBox* m_remaining = nullptr;
    QLabel* m_fontLabel = nullptr;
    QFontComboBox* m_font = nullptr;
    QLabel* m_sizeLabel = nullptr;
    QSpinBox* m_size = nullptr;
    QLabel* m_timeStatus = nullptr;
};

}  // namespace tavrin
