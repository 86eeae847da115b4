#pragma once

// Shared fixtures of the playlist panel tests: the registry's log lines read back, items of
// each kind in a real model, and a way to act on a menu or dialog while its own loop runs.

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QRegularExpression>
#include <QStringList>
#include <QTimer>
#include <QUuid>
#include <QWidget>

#include <functional>

#include "common/tavrin_test.h"
#include "frame/application_log.h"
#include "playlist/playlist_model.h"
#include "playlist/playlist_test_support.h"

namespace panel_test {

// Writes a marker into the application log; operationsSince reads what followed it.
inline QString markLog() {
    const QString marker = QStringLiteral("marker ") + QUuid::createUuid().toString();
    tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("TEST"), marker);
    return marker;
}

// The registry's request/result pairs logged since `marker`, each as "<action> <status>",
// e.g. "SetItemEndMode Rejected".
inline QStringList operationsSince(const QString& marker) {
    static const QRegularExpression request(QStringLiteral("^OP request id=(\\d+) action=(\\S+) "));
    static const QRegularExpression result(QStringLiteral("^OP result id=(\\d+) status=(\\S+) "));
    QStringList lines;
    QMap<QString, int> pending;
    bool seen = false;
    for (const QString& line : tavrin::applicationLogSnapshot()) {
        const QString message = QJsonDocument::fromJson(line.toUtf8())
                                    .object()
                                    .value(QStringLiteral("message"))
                                    .toString();
        if (!seen) {
            seen = message == marker;
            continue;
        }
        if (const QRegularExpressionMatch m = request.match(message); m.hasMatch()) {
            pending.insert(m.captured(1), int(lines.size()));
            lines.append(m.captured(2));
        } else if (const QRegularExpressionMatch m = result.match(message); m.hasMatch()) {
            const int index = pending.take(m.captured(1));
            lines[index] += QLatin1Char(' ') + m.captured(2);
        }
    }
    return lines;
}

inline PlaylistItemRegistration fileItem(const QString& name) {
    PlaylistItemRegistration r = playlist_test::fileRegistration(name);
    r.settings.outPointMs = 10000;
    return r;
}

inline quint64 add(PlaylistModel& model, const PlaylistItemRegistration& registration) {
    const QList<quint64> ids = model.addItems({registration});
    return ids.isEmpty() ? 0 : ids.first();
}

inline PlaylistItemRegistration presentationItem() {
    PlaylistItemRegistration r = playlist_test::fileRegistration(QStringLiteral("deck.pptx"));
    r.sourceType = PlaylistSourceType::PowerPoint;
    r.mediaType = PlaylistMediaType::Presentation;
    return r;
}

inline PlaylistItemRegistration pdfItem() {
    PlaylistItemRegistration r = playlist_test::fileRegistration(QStringLiteral("pages.pdf"));
    r.sourceType = PlaylistSourceType::Pdf;
    r.mediaType = PlaylistMediaType::Pdf;
    return r;
}

inline PlaylistItemRegistration convertingItem() {
    PlaylistItemRegistration r = fileItem(QStringLiteral("converting.mov"));
    r.conversionState = PlaylistItemConversionState{PlaylistItemConversionStage::Encoding, 400};
    return r;
}

inline PlaylistItemRegistration liveItem() {
    return playlist_test::cameraRegistration(QStringLiteral("avfoundation:test-camera"));
}

// Runs `act` on the first widget `find` answers, from a zero-delay timer that keeps looking
// until one appears, so it runs inside the nested loop of the menu or dialog it waits for.
class WhenShown : public QObject {
public:
    WhenShown(std::function<QWidget*()> find, std::function<void(QWidget*)> act)
        : m_find(std::move(find)), m_act(std::move(act)) {
        m_timer.setInterval(0);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            if (QWidget* widget = m_find()) {
                m_timer.stop();
                m_done = true;
                m_act(widget);
            }
        });
        m_timer.start();
    }
    bool done() const { return m_done; }

private:
    std::function<QWidget*()> m_find;
    std::function<void(QWidget*)> m_act;
    QTimer m_timer;
    bool m_done = false;
};

inline QWidget* shownPopup(const char* objectName) {
    QWidget* popup = QApplication::activePopupWidget();
    return popup && popup->objectName() == QLatin1String(objectName) && popup->isVisible()
               ? popup
               : nullptr;
}

inline QWidget* shownModal(const char* className) {
    QWidget* modal = QApplication::activeModalWidget();
    return modal && modal->inherits(className) && modal->isVisible() ? modal : nullptr;
}

}  // namespace panel_test
