#include "audio_routing/vst_buttons.h"

#include "frame/controller_skin.h"

#include <QPushButton>

namespace tavrin {

void bindVstButton(QPushButton* button, VstSlot slot) {
    if (!button)
        return;
    button->setProperty("vstSlot", static_cast<int>(slot));
    if (!button->property("vstBinding").value<QObject*>()) {
        // Keeps the slot's binding alive as long as the button; the plug-in service will hang
        // its change notifications on it.
        auto* binding = new QObject(button);
        button->setProperty("vstBinding", QVariant::fromValue<QObject*>(binding));
    }
    updateVstButton(button);
}

bool showVstEditor(QPushButton*, VstSlot) {
    return false;
}

bool updateVstButton(QPushButton* button) {
    if (!button || !button->property("vstSlot").isValid())
        return false;
    const QString text = QStringLiteral("EQ");
    if (button->text() != text)
        button->setText(text);
    setControllerSkinProperty(button, "vstMode", false);
    setControllerSkinProperty(button, "vstActive", false);
    if (!button->styleSheet().isEmpty())
        button->setStyleSheet(QString());
    return false;
}

}  // namespace tavrin
