/*
 * Switches the application between its translation catalogues and keeps the choice in the
 * controller settings. initialize and setLanguage both go through applyLanguage, which loads the
 * catalogue, swaps the translator, emits languageChanged and then saves. They differ in one point:
 * initialize skips the save when the setting already holds the code.
 */
#include "frame/ui_language_manager.h"

#include "frame/controller_settings_location.h"
#include "frame/localized_text.h"
#include "frame/ui_text.h"

#include <QCoreApplication>
#include <QDebug>
#include <QTranslator>

namespace tavrin {

namespace {

const char kLanguageKey[] = "ui/language";

void setError(QString* error, const QString& text) {
    if (error)
        *error = text;
}

}  // namespace

const std::vector<UiLanguageDefinition>& availableUiLanguages() {
    static const std::vector<UiLanguageDefinition> languages{
        {UiLanguage::English, QStringLiteral("en"), QStringLiteral("English"),
         QStringLiteral(":/i18n/tavrin_en.qm")},
        {UiLanguage::Japanese, QStringLiteral("ja"), QStringLiteral("日本語"),
         QStringLiteral(":/i18n/tavrin_ja.qm")},
    };
    return languages;
}

UiLanguageManager::UiLanguageManager(QCoreApplication* application, QObject* parent)
    : QObject(parent), m_application(application) {}

UiLanguageManager::~UiLanguageManager() {
    if (m_application && m_translator)
        QCoreApplication::removeTranslator(m_translator);
    delete m_translator;
}

bool UiLanguageManager::initialize(QString* error) {
    // Every start would otherwise rewrite the settings file, and a start killed during that
    // write leaves it for the next one to clean up.
    const UiLanguage configured = configuredLanguage();
    if (applyLanguage(configured, Store::WhenChanged, error))
        return true;
    // The fallback is saved as well: the setting holds another code at this point, so "en"
    // replaces it and the next start begins with English.
    if (configured != UiLanguage::English)
        return applyLanguage(UiLanguage::English, Store::WhenChanged, error);
    // English was the language just tried, so there is nothing left to fall back to. If only the
    // save failed, English is installed all the same.
    return false;
}

bool UiLanguageManager::setLanguage(UiLanguage language, QString* error) {
    return applyLanguage(language, Store::Always, error);
}

bool UiLanguageManager::applyLanguage(UiLanguage language, Store store, QString* error) {
    const UiLanguageDefinition* row = definition(language);
    if (!row || !m_application) {
        setError(error, uiText("settings.language.unknown"));
        return false;
    }

    // Loaded before the old translator is touched, so a missing or unreadable catalogue leaves the
    // current language in place.
    auto* translator = new QTranslator;
    const bool loaded = translator->load(row->catalogPath);
    qInfo().noquote() << "READ_SOURCE translation" << row->catalogPath << "loaded=" << loaded;
    if (!loaded) {
        delete translator;
        setError(error,
                 LocalizedText("settings.language.load_failed").arg(row->catalogPath).resolve());
        return false;
    }

    if (m_translator) {
        QCoreApplication::removeTranslator(m_translator);
        delete m_translator;
    }
    m_translator = translator;
    QCoreApplication::installTranslator(m_translator);
    m_current = language;
    // Comes after the swap, so receivers already see the new translator and currentLanguage(), and
    // before the save, so they are told even if that fails.
    Q_EMIT languageChanged(language);

    // Compares the stored value itself and not configuredLanguage(), which reports English for an
    // unknown code and would leave that code in the file.
    const bool stored = store == Store::WhenChanged
                        && controllerSetting(QLatin1String(kLanguageKey)) == QVariant(row->code);
    if (!stored && !storeControllerSetting(QLatin1String(kLanguageKey), row->code)) {
        setError(error, settingsWriteFailedText(uiText("settings.language.save_failed")));
        return false;
    }
    // Clears the message of a failed first attempt when the fallback in initialize succeeds.
    if (error && !error->isEmpty())
        error->clear();
    return true;
}

UiLanguage UiLanguageManager::configuredLanguage() const {
    const QString code =
        controllerSetting(QLatin1String(kLanguageKey), QStringLiteral("en")).toString();
    for (const UiLanguageDefinition& row : availableUiLanguages()) {
        if (row.code == code)
            return row.language;
    }
    return UiLanguage::English;
}

// The pointer leads into the static table, so it stays valid for the rest of the run.
const UiLanguageDefinition* UiLanguageManager::definition(UiLanguage language) const {
    for (const UiLanguageDefinition& row : availableUiLanguages()) {
        if (row.language == language)
            return &row;
    }
    return nullptr;
}

UiLanguage UiLanguageManager::currentLanguage() const {
    return m_current;
}

}  // namespace tavrin
