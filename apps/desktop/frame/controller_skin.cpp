#include "frame/controller_skin.h"

#include "frame/controller_settings_location.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"

#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QPalette>
#include <QStyle>
#include <QWidget>

#include <mutex>

namespace tavrin {
namespace {

const QString kSettingsKey = QStringLiteral("appearance/controllerSkin");
const QString kSkinRoot = QStringLiteral(":/tavrin/apps/desktop/skins/");

QString g_appliedKey = QStringLiteral("hardware");

struct PaletteEntry {
    QPalette::ColorRole role;
    const char* materialDark;
    const char* classic;
};

// Set for every colour group, in this order.
constexpr PaletteEntry kAllGroups[] = {
    {QPalette::Window, "#111318", "#292828"},
    {QPalette::WindowText, "#E3E2E8", "#FFFFFF"},
    {QPalette::Base, "#1B1D23", "#2E2E2E"},
    {QPalette::AlternateBase, "#24262D", "#383838"},
    {QPalette::ToolTipBase, "#2F3038", "#444444"},
    {QPalette::ToolTipText, "#E3E2E8", "#FFFFFF"},
    {QPalette::Text, "#E3E2E8", "#FFFFFF"},
    {QPalette::Button, "#2F3038", "#D9D9D9"},
    {QPalette::ButtonText, "#E3E2E8", "#141414"},
    {QPalette::BrightText, "#FFFFFF", "#FFFFFF"},
    {QPalette::Light, "#5F636D", "#A6A6A6"},
    {QPalette::Midlight, "#3A3C44", "#4F4F4F"},
    {QPalette::Mid, "#45474F", "#555555"},
    {QPalette::Dark, "#0B0D12", "#181818"},
    {QPalette::Shadow, "#000000", "#000000"},
    {QPalette::Highlight, "#0B57D0", "#2964A3"},
    {QPalette::HighlightedText, "#FFFFFF", "#FFFFFF"},
    {QPalette::Link, "#A8C7FA", "#66CD66"},
    {QPalette::LinkVisited, "#C4B5FD", "#D2724B"},
    {QPalette::PlaceholderText, "#8E9099", "#BBBBBB"},
};

// Then for the disabled group only.
constexpr PaletteEntry kDisabledGroup[] = {
    {QPalette::WindowText, "#73757E", "#8A8A8A"}, {QPalette::Text, "#73757E", "#8A8A8A"},
    {QPalette::ButtonText, "#73757E", "#B0B0B0"}, {QPalette::Button, "#202127", "#555555"},
    {QPalette::Base, "#17191E", "#2E2E2E"},       {QPalette::Highlight, "#34363D", "#444444"},
};

const QPalette& basePalette(const QApplication& application) {
    static std::once_flag once;
    static QPalette* palette = nullptr;
    std::call_once(once, [&] { palette = new QPalette(application.palette()); });
    return *palette;
}

QString skinSheet(const char* folder) {
    return kSkinRoot + QLatin1String(folder) + QStringLiteral("/controller.qss");
}

QString textIdOf(const QString& key) {
    QString id = QStringLiteral("settings.appearance.skin.") + key;
    return id.replace(QLatin1Char('-'), QLatin1Char('_'));
}

}  // namespace

QPalette controllerSkinPalette(const QApplication& application, ControllerSkinPalette variant) {
    QPalette palette = basePalette(application);
    if (variant != ControllerSkinPalette::MaterialDark && variant != ControllerSkinPalette::Classic)
        return palette;
    const bool classic = variant == ControllerSkinPalette::Classic;
    for (const PaletteEntry& entry : kAllGroups)
        palette.setBrush(QPalette::All, entry.role,
                         QColor(QLatin1String(classic ? entry.classic : entry.materialDark)));
    for (const PaletteEntry& entry : kDisabledGroup)
        palette.setBrush(QPalette::Disabled, entry.role,
                         QColor(QLatin1String(classic ? entry.classic : entry.materialDark)));
    return palette;
}

const QList<ControllerSkinDefinition>& availableControllerSkins() {
    // Function-local statics are initialised once, thread-safely.
    static const QList<ControllerSkinDefinition> skins{
        {QStringLiteral("hardware"),
         QStringLiteral("Studio Hardware"),
         {skinSheet("hardware")},
         true,
         ControllerSkinPalette::Base},
        {QStringLiteral("material-dark"),
         QStringLiteral("Material Dark"),
         {skinSheet("material-dark")},
         false,
         ControllerSkinPalette::MaterialDark},
        // The classic skin builds on the full widget coverage of material-dark and overrides
        // presentation only.
        {QStringLiteral("tavrin-clasic"),
         QStringLiteral("Tavrin Classic"),
         {skinSheet("material-dark"), skinSheet("tavrin-clasic")},
         false,
         ControllerSkinPalette::Classic},
    };
    return skins;
}

const ControllerSkinDefinition* controllerSkinDefinition(QStringView key) {
    for (const ControllerSkinDefinition& skin : availableControllerSkins()) {
        if (skin.key == key)
            return &skin;
    }
    return nullptr;
}

QString defaultControllerSkinKey() {
    return availableControllerSkins().constFirst().key;
}

QString controllerSkinDisplayText(const ControllerSkinDefinition& skin) {
    const QByteArray id = textIdOf(skin.key).toUtf8();
    const QString text = uiText(id.constData());
    return text == QLatin1String(id) || text.isEmpty() ? skin.displayName : text;
}

QString configuredControllerSkinKey() {
    const QString key = controllerSetting(kSettingsKey).toString();
    return controllerSkinDefinition(key) ? key : defaultControllerSkinKey();
}

QString currentControllerSkinKey() {
    return g_appliedKey;
}

bool currentControllerSkinUsesHardwareEffects() {
    const ControllerSkinDefinition* skin = controllerSkinDefinition(g_appliedKey);
    return skin && skin->hardwareEffects;
}

bool applyControllerSkin(QApplication& application, QStringView key, QString* error) {
    const ControllerSkinDefinition* skin = controllerSkinDefinition(key);
    if (!skin) {
        if (error)
            *error = QStringLiteral("Unknown Controller skin: %1").arg(key);
        return false;
    }

    QString joined;
    for (const QString& path : skin->styleSheets) {
        QFile file(path);
        const bool opened = file.open(QIODevice::ReadOnly | QIODevice::Text);
        qInfo().noquote() << "READ_SOURCE skin" << path << "opened=" << opened;
        if (!opened) {
            if (error)
                *error = QStringLiteral("Could not load Controller skin: %1 (%2)").arg(key, path);
            return false;
        }
        if (!joined.isEmpty())
            joined += QLatin1Char('\n');
        joined += QString::fromUtf8(file.readAll());
    }

    g_appliedKey = skin->key;
    application.setProperty("controllerSkinKey", skin->key);
    application.setProperty("controllerSkinUsesHardwareEffects", skin->hardwareEffects);
    QApplication::setPalette(controllerSkinPalette(application, skin->palette));
    application.setProperty("controllerUnscaledStyleSheet", joined);
    application.setStyleSheet(scaledStyleSheet(joined));
    // Custom-painted widgets read the hardware flag while they paint.
    for (QWidget* widget : QApplication::allWidgets())
        widget->update();
    if (error && !error->isEmpty())
        error->clear();
    return true;
}

bool saveControllerSkinPreference(QStringView key, QString* error) {
    if (!controllerSkinDefinition(key)) {
        if (error)
            *error = QStringLiteral("Unknown Controller skin: %1").arg(key);
        return false;
    }
    if (!storeControllerSetting(kSettingsKey, key.toString())) {
        if (error)
            *error = settingsWriteFailedText(
                QStringLiteral("Could not save the Controller skin setting."));
        return false;
    }
    if (error && !error->isEmpty())
        error->clear();
    return true;
}

void setControllerSkinProperty(QWidget* widget, const char* name, bool on) {
    if (!widget || widget->property(name) == QVariant(on))
        return;
    widget->setProperty(name, on);
    // Style sheets match properties only when a widget is polished; descendant selectors can
    // depend on the property too.
    QStyle* style = widget->style();
    const QList<QWidget*> children = widget->findChildren<QWidget*>();
    style->unpolish(widget);
    style->polish(widget);
    for (QWidget* child : children) {
        child->style()->unpolish(child);
        child->style()->polish(child);
    }
    widget->update();
}

}  // namespace tavrin
