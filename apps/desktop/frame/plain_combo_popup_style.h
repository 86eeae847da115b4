#pragma once

#include <QProxyStyle>

// The application style: the platform's own style, except that combo boxes open their list as
// a plain drop-down list instead of a menu-like popup.

namespace tavrin {

class PlainComboPopupStyle : public QProxyStyle {
    Q_OBJECT

public:
    // Wraps `base` (the current application style) and takes ownership of it.
    explicit PlainComboPopupStyle(QStyle* base = nullptr);

    int styleHint(StyleHint hint, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;
};

}  // namespace tavrin
