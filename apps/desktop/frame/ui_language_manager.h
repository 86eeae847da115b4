#pragma once

#include <QObject>
#include <QString>

#include <vector>

class QCoreApplication;
class QTranslator;

namespace tavrin {

enum class UiLanguage { English = 0, Japanese = 1 };

struct UiLanguageDefinition {
    UiLanguage language;
    QString code;         // stored in "ui/language"
    QString nativeName;   // shown in the settings dialog
    QString catalogPath;  // resource path of the compiled catalogue
};

// The two available languages, English first. Built once; lives until the process ends.
const std::vector<UiLanguageDefinition>& availableUiLanguages();

// Owns the current UI language: installs its catalogue in the application, stores the choice in
// the settings file and announces every change. GUI thread only.
class UiLanguageManager : public QObject {
    Q_OBJECT

public:
    // `application` is not owned and may be null (then no language can be set).
    explicit UiLanguageManager(QCoreApplication* application, QObject* parent = nullptr);
    ~UiLanguageManager() override;

    // Applies the configured language, falling back once to English. The choice is stored only
    // when the settings file does not hold it already.
    bool initialize(QString* error = nullptr);

    // Loads, installs, announces and saves `language`, even when it is already the current one.
    // False with `error` when the language is unknown or its catalogue cannot be loaded (nothing
    // changes), or when the choice cannot be saved (the language stays changed for this run).
    bool setLanguage(UiLanguage language, QString* error = nullptr);

    // The language stored in the settings file; English for a missing or unknown code.
    UiLanguage configuredLanguage() const;

    // The table row of `language`, or null for a value without a row.
    const UiLanguageDefinition* definition(UiLanguage language) const;

    // The last language installed; English until the first success.
    UiLanguage currentLanguage() const;

Q_SIGNALS:
    void languageChanged(tavrin::UiLanguage language);

private:
    enum class Store { Always, WhenChanged };
    bool applyLanguage(UiLanguage language, Store store, QString* error);

    QCoreApplication* m_application = nullptr;
    QTranslator* m_translator = nullptr;
    UiLanguage m_current = UiLanguage::English;
};

}  // namespace tavrin
