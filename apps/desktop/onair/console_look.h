#pragma once

// The console widgets decide their hardware look while they paint, so a skin change shows at
// the next repaint without telling each widget.

#include "frame/controller_skin.h"

#include <QCoreApplication>
#include <QVariant>

namespace tavrin {

// The applied skin's hardware-look flag as the application carries it; the skin registry
// answers when no skin has been applied through the application yet.
inline bool consoleHardwareLook() {
    if (const QCoreApplication* application = QCoreApplication::instance()) {
        const QVariant flag = application->property("controllerSkinUsesHardwareEffects");
        if (flag.isValid())
            return flag.toBool();
    }
    return currentControllerSkinUsesHardwareEffects();
}

}  // namespace tavrin
