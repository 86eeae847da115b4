#pragma once

#include "addons/addon_runtime_probe.h"

#include <QString>
#include <QUrl>
#include <QWidget>

class QLabel;
class QPushButton;

namespace tavrin {

// One line saying whether an installed add-on and the vendor runtime it needs can be used here,
// from a run of the add-on runtime probe (the add-on is never loaded into the controller). Hidden
// while the add-on file is absent. The owner calls retranslate() on a language change.
class AddonRuntimeStatusWidget : public QWidget {
    Q_OBJECT

public:
    // An empty probe program means the probe beside the running executable.
    AddonRuntimeStatusWidget(AddonRuntimeKind kind, const QString& addonFile,
                             QWidget* parent = nullptr, const QString& probeProgram = QString());
    ~AddonRuntimeStatusWidget() override;

    void check();
    void retranslate();
    QUrl downloadUrl() const;

    // The runtime's name as the texts show it.
    static QString runtimeName(AddonRuntimeKind kind);
    static QUrl downloadUrl(AddonRuntimeKind kind);

private:
    void openDownload();

    AddonRuntimeKind m_kind;
    QString m_addonFile;
    addons::AddonRuntimeProbe* m_probe = nullptr;
    QString m_state = QStringLiteral("checking");
    QString m_detail;
    QLabel* m_message = nullptr;
    QLabel* m_details = nullptr;
    QPushButton* m_download = nullptr;
    QPushButton* m_retry = nullptr;
};

}  // namespace tavrin
