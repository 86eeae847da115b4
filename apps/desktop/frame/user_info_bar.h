#pragma once

#include "frame/user_info_center.h"

#include <QString>
#include <QWidget>

#include <memory>

// The one-line bar that shows the current message of a UserInfoCenter: severity word, source
// word and message, with the audio-settings and PFL answer links where the message has them.
// Item and file names inside messages always show as written, never as markup. The bar does not
// own its centre and stays, with its last content, after the centre is gone.
class UserInfoBar : public QWidget {
    Q_OBJECT

public:
    explicit UserInfoBar(UserInfoCenter* centre, QWidget* parent = nullptr);
    ~UserInfoBar() override;

public Q_SLOTS:
    void updateMessage(UserInfoSeverity severity, const QString& source, const QString& text,
                       const QString& detail);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;

    void activateLink(const QString& link);
};
