/*
 * Answers 0 to the two style hints that decide how a combo box opens its list, and passes every
 * other hint on to the wrapped style.
 */
#include "frame/plain_combo_popup_style.h"

namespace tavrin {

PlainComboPopupStyle::PlainComboPopupStyle(QStyle* base) : QProxyStyle(base) {}

int PlainComboPopupStyle::styleHint(StyleHint hint, const QStyleOption* option,
                                    const QWidget* widget, QStyleHintReturn* returnData) const {
    if (hint == QStyle::SH_ComboBox_Popup || hint == QStyle::SH_ComboBox_UseNativePopup)
        return 0;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

}  // namespace tavrin
