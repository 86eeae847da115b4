/*
 * Passes id and count to qtTrId, which searches the installed translators.
 */
#include "frame/ui_text.h"

#include <QCoreApplication>

namespace tavrin {

QString uiText(const char* id, int n) {
    return qtTrId(id, n);
}

}  // namespace tavrin
