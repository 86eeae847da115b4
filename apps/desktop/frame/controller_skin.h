#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

class QApplication;
class QPalette;
class QWidget;

// The controller's look: one of three skins, each a set of style sheets compiled into the
// resources, an application palette and a flag that tells custom-painted widgets to draw their
// hardware look. Applied at start-up and from the settings dialog, without a restart.

namespace tavrin {

enum class ControllerSkinPalette {
    Base = 0,          // the application palette as it was at the first palette request
    MaterialDark = 1,  // dark blue-grey
    Classic = 2,       // grey; also the palette of every dialog of the program
};

struct ControllerSkinDefinition {
    QString key;
    QString displayName;  // English, for when the catalogue has no text for the key
    QStringList styleSheets;
    bool hardwareEffects = false;
    ControllerSkinPalette palette = ControllerSkinPalette::Base;
};

QPalette controllerSkinPalette(const QApplication& application, ControllerSkinPalette variant);

// The three skins in their fixed order; the first is the default.
const QList<ControllerSkinDefinition>& availableControllerSkins();
const ControllerSkinDefinition* controllerSkinDefinition(QStringView key);
QString defaultControllerSkinKey();

// The skin's name in the UI language ("settings.appearance.skin.*"), or its built-in English
// name when the catalogue has none.
QString controllerSkinDisplayText(const ControllerSkinDefinition& skin);

// "appearance/controllerSkin" when it names a skin exactly, else the default key.
QString configuredControllerSkinKey();
QString currentControllerSkinKey();
bool currentControllerSkinUsesHardwareEffects();

// Replaces palette, style sheet and the "controllerSkin*" application properties as a whole; on
// failure nothing changes and `error` holds a fixed English sentence.
bool applyControllerSkin(QApplication& application, QStringView key, QString* error = nullptr);
bool saveControllerSkinPreference(QStringView key, QString* error = nullptr);

// Makes a change of a boolean state property that the skins select on take effect.
void setControllerSkinProperty(QWidget* widget, const char* name, bool on);

}  // namespace tavrin
