/*
 * Turns an ordinary push button into the button of a plug-in slot and opens that slot's window.
 * bindVstButton attaches a Binding object that repaints the button through updateVstButton
 * whenever the plug-in service, the style or the language changes. The slot and the binding are
 * kept as properties on the button, so the free functions need nothing but the button itself.
 * showVstEditor works only for a button bound earlier.
 */
#include "audio_routing/vst_buttons.h"

#include "audio_routing/vst_service.h"
#include "audio_routing/vst_window.h"
#include "frame/ui_text.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QPushButton>
#include <QStyle>

namespace tavrin {
namespace {

// Indexed by the VstSlot value, so the order must follow the enum.
const char* const kSlotNames[3] = {"EDIT", "ITEM", "MASTER"};

const QString& activeSheet() {
    static const QString sheet = QStringLiteral(
        "QPushButton { background: #1b743b; color: white; border: 1px solid #5dc582; } "
        "QPushButton:focus { border: 1px solid #fff1a6; }");
    return sheet;
}

const QString& inactiveSheet() {
    static const QString sheet = QStringLiteral(
        "QPushButton { background: #353939; color: #eeeeee; border: 1px solid #6c7474; } "
        "QPushButton:disabled { color: #888888; } "
        "QPushButton:focus { border: 1px solid #fff1a6; }");
    return sheet;
}

// Lives as a child of its button: follows the plug-in service and the button's style and
// language changes, and holds the slot's window once it was opened.
class Binding : public QObject {
public:
    Binding(QPushButton* button, VstSlot slot) : QObject(button), button_(button), slot_(slot) {
        connect(VstService::instance(), &VstService::changed, this, [this] {
            update();
            // The window is hidden, not destroyed, so switching plug-ins on again can show the
            // same one.
            if (!vstModeEnabled() && window)
                window->hide();
        });
        button->installEventFilter(this);
    }

    VstSlot slot() const { return slot_; }

    void update() {
        // Setting the style sheet raises a style change of its own.
        if (updating_)
            return;
        updating_ = true;
        updateVstButton(button_);
        updating_ = false;
    }

    // Clears itself if the window is destroyed, for example together with its parent window;
    // showVstEditor then creates a new one.
    QPointer<VstWindow> window;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == button_
            && (event->type() == QEvent::StyleChange || event->type() == QEvent::LanguageChange))
            update();
        // The event is only observed; returning true would keep the button from handling its own
        // style or language change.
        return false;
    }

private:
    QPushButton* button_;
    VstSlot slot_;
    bool updating_ = false;
};

}  // namespace

bool bindVstButton(QPushButton* button, VstSlot slot) {
    if (!button)
        return false;
    // A second call only refreshes the button; it keeps the slot of the first binding.
    // dynamic_cast is used because Binding has no Q_OBJECT macro for qobject_cast.
    if (dynamic_cast<Binding*>(button->property("vstBinding").value<QObject*>()))
        return updateVstButton(button);
    auto* binding = new Binding(button, slot);
    // Must be set before the update below, which reads the slot from this property and leaves a
    // button without it untouched.
    button->setProperty("vstSlot", static_cast<int>(slot));
    button->setProperty("vstBinding", QVariant::fromValue<QObject*>(binding));
    return updateVstButton(button);
}

bool updateVstButton(QPushButton* button) {
    if (!button)
        return false;
    const QVariant slotValue = button->property("vstSlot");
    if (!slotValue.isValid())
        return false;
    const bool on = vstModeEnabled();
    const int slotIndex = slotValue.toInt();
    if (slotIndex < 0 || slotIndex > 2)
        return false;
    const VstSlot slot = VstSlot(slotIndex);
    const QString text = on ? QStringLiteral("VST") : QStringLiteral("EQ");
    if (button->text() != text)
        button->setText(text);
    VstService* service = VstService::instance();
    const bool active = on && service->active(slot);
    // On the first call both properties are unset and differ from any bool, so the button counts
    // as changed.
    const bool changed = button->property("vstMode") != QVariant(on)
                         || button->property("vstActive") != QVariant(active);
    button->setProperty("vstMode", on);
    button->setProperty("vstActive", active);

    const bool skinDrawsButtons =
        QCoreApplication::instance()
        && QCoreApplication::instance()->property("controllerSkinUsesHardwareEffects").toBool();
    // An empty sheet hands the look back to the application style, both when plug-ins are off and
    // when the skin draws the buttons itself.
    const QString sheet =
        on && !skinDrawsButtons ? (active ? activeSheet() : inactiveSheet()) : QString();
    // Compared first because setting a sheet restyles the button and raises another StyleChange,
    // even when the text is the same.
    if (button->styleSheet() != sheet) {
        button->setStyleSheet(sheet);
    } else if (changed) {
        // Property selectors of the skin apply only when the button is polished again.
        button->style()->unpolish(button);
        button->style()->polish(button);
        button->update();
    }
    // While plug-ins are off, the tool tip and accessible name are left as they are.
    if (on) {
        const QString tip = QLatin1String(kSlotNames[slotIndex]) + QStringLiteral(" VST3 / ")
                            + uiText(service->statusKey(slot).toLatin1().constData());
        if (button->toolTip() != tip)
            button->setToolTip(tip);
        if (button->accessibleName() != tip)
            button->setAccessibleName(tip);
    }
    return on;
}

bool showVstEditor(QPushButton* button, VstSlot slot) {
    if (!button || !vstModeEnabled())
        return false;
    auto* binding = dynamic_cast<Binding*>(button->property("vstBinding").value<QObject*>());
    if (!binding)
        return false;
    VstService* service = VstService::instance();
    service->activate(slot);
    if (!binding->window) {
        auto* window = new VstWindow(slot, button->window());
        binding->window = window;
        window->catalog();
        // Opening the first window starts a scan only if no catalogue was requested before, so the
        // windows of the other slots do not scan again.
        if (!service->catalogRequested())
            service->scan();
    }
    binding->window->showNormal();
    binding->window->raise();
    binding->window->activateWindow();
    return true;
}

}  // namespace tavrin
