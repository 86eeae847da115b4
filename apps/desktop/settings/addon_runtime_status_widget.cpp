/*
 * Turns the state and detail strings reported by an add-on runtime probe into a message line, a
 * detail text and two buttons. A check starts from the event loop after construction, from the
 * retry button or from the owner; the probe's signals store the result in m_state and m_detail,
 * and retranslate() draws everything from those two. A new result, the end of a run and a language
 * change therefore share one drawing path. The name, address and object name tables pass the kind
 * through knownKind() first, so they agree on the fallback.
 */
#include "settings/addon_runtime_status_widget.h"

#include "frame/ui_text.h"
#include "settings/settings_style.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace tavrin {
namespace {

// Maps a value outside the four enumerators, such as a cast integer, to NetworkVideo. The switch
// has no default label, so a compiler that warns about unhandled enumerators can point here when a
// kind is added.
AddonRuntimeKind knownKind(AddonRuntimeKind kind) {
    switch (kind) {
        case AddonRuntimeKind::Atem:
        case AddonRuntimeKind::NetworkVideo:
        case AddonRuntimeKind::DeckLink:
        case AddonRuntimeKind::Vst3:
            return kind;
    }
    return AddonRuntimeKind::NetworkVideo;
}

QString objectNameFor(AddonRuntimeKind kind) {
    switch (knownKind(kind)) {
        case AddonRuntimeKind::Atem:
            return QStringLiteral("atemRuntimeStatus");
        case AddonRuntimeKind::DeckLink:
            return QStringLiteral("deckLinkRuntimeStatus");
        case AddonRuntimeKind::Vst3:
            return QStringLiteral("vst3RuntimeStatus");
        case AddonRuntimeKind::NetworkVideo:
            break;
    }
    return QStringLiteral("networkVideoRuntimeStatus");
}

}  // namespace

// These names do not go through uiText(), so they read the same in each language; retranslate()
// puts them into the translated message.
QString AddonRuntimeStatusWidget::runtimeName(AddonRuntimeKind kind) {
    switch (knownKind(kind)) {
        case AddonRuntimeKind::Atem:
            return QStringLiteral("ATEM Switchers Software");
        case AddonRuntimeKind::DeckLink:
            return QStringLiteral("Blackmagic Desktop Video for Linux");
        case AddonRuntimeKind::Vst3:
            return QStringLiteral("VST3");
        case AddonRuntimeKind::NetworkVideo:
            break;
    }
    return QStringLiteral("NDI Runtime for Linux");
}

QUrl AddonRuntimeStatusWidget::downloadUrl(AddonRuntimeKind kind) {
    switch (knownKind(kind)) {
        case AddonRuntimeKind::Atem:
            return QUrl(QStringLiteral(
                "https://www.blackmagicdesign.com/support/family/atem-live-production-switchers"));
        case AddonRuntimeKind::DeckLink:
            return QUrl(QStringLiteral(
                "https://www.blackmagicdesign.com/support/family/capture-and-playback"));
        case AddonRuntimeKind::Vst3:
            // The empty address is what keeps the download button hidden for this kind, whatever
            // state the probe reports.
            return QUrl();
        case AddonRuntimeKind::NetworkVideo:
            break;
    }
    return QUrl(QStringLiteral("https://ndi.video/tools/"));
}

AddonRuntimeStatusWidget::AddonRuntimeStatusWidget(AddonRuntimeKind kind, const QString& addonFile,
                                                   QWidget* parent, const QString& probeProgram)
    : QWidget(parent), m_kind(knownKind(kind)), m_addonFile(addonFile) {
    setObjectName(objectNameFor(m_kind));
    // A Maximum vertical policy makes the size hint the upper limit, so spare height on the page
    // does not stretch this widget.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setAlignment(Qt::AlignTop);

    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("addonRuntimeMessage"));
    m_message->setWordWrap(true);
    // The detail and the texts around it come from the probe: outside input, never markup.
    m_message->setTextFormat(Qt::PlainText);
    setSettingsRole(m_message, "status");
    layout->addWidget(m_message);

    m_details = new QLabel(this);
    m_details->setObjectName(QStringLiteral("addonRuntimeDetails"));
    m_details->setWordWrap(true);
    m_details->setTextFormat(Qt::PlainText);
    m_details->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setSettingsRole(m_details, "description");
    layout->addWidget(m_details);

    auto* buttons = new QHBoxLayout;
    m_download = new QPushButton(this);
    m_download->setObjectName(QStringLiteral("addonRuntimeDownload"));
    m_retry = new QPushButton(this);
    m_retry->setObjectName(QStringLiteral("addonRuntimeRetry"));
    buttons->addWidget(m_download);
    buttons->addWidget(m_retry);
    buttons->addStretch();
    layout->addLayout(buttons);

    // Must exist before the first retranslate() below, which asks the probe whether it is running.
    m_probe = new addons::AddonRuntimeProbe(m_kind, addonFile, probeProgram, this);
    connect(m_probe, &addons::AddonRuntimeProbe::stateChanged, this,
            [this](const QString& state, const QString& detail) {
                m_state = state;
                m_detail = detail;
                retranslate();
            });
    // The retry button is enabled from running(), so drawing again at the end of a run releases it
    // even if the last state arrived while the run was still going.
    connect(m_probe, &addons::AddonRuntimeProbe::runEnded, this, [this] { retranslate(); });
    connect(m_retry, &QPushButton::clicked, this, &AddonRuntimeStatusWidget::check);
    connect(m_download, &QPushButton::clicked, this, &AddonRuntimeStatusWidget::openDownload);

    retranslate();
    const bool present = QFileInfo(addonFile).isFile();
    setVisible(present);
    // The zero timer lets the constructor finish before the probe starts, and the call is dropped
    // if the widget is destroyed first.
    if (present)
        QTimer::singleShot(0, this, &AddonRuntimeStatusWidget::check);
}

// The probe object (a child) detaches a running probe process in its own destructor.
AddonRuntimeStatusWidget::~AddonRuntimeStatusWidget() = default;

void AddonRuntimeStatusWidget::check() {
    if (m_probe->running())
        return;
    // Looked up again for each check, so an add-on file that appeared or vanished since the last
    // one shows or hides the widget.
    if (!QFileInfo(m_addonFile).isFile()) {
        m_probe->check();  // settles "addon_missing"
        hide();
        return;
    }
    show();
    m_probe->check();
}

QUrl AddonRuntimeStatusWidget::downloadUrl() const {
    return downloadUrl(m_kind);
}

void AddonRuntimeStatusWidget::retranslate() {
    const QString name = runtimeName(m_kind);
    // The state is the last part of the text id: "missing" gives "addons.runtime.missing", so a
    // state the probe can report needs a text under that id. The named QByteArray keeps the
    // characters alive while uiText() reads them.
    const QByteArray id = "addons.runtime." + m_state.toLatin1();
    m_message->setText(uiText(id.constData()).arg(name));
    m_details->setText(m_detail);
    m_details->setVisible(!m_detail.isEmpty());
    const QUrl url = downloadUrl();
    m_download->setText(uiText("addons.runtime.download"));
    m_download->setAccessibleDescription(name);
    m_download->setToolTip(url.toString());
    // A download is offered just for the two states that another runtime could change, and needs
    // an address to open.
    m_download->setVisible(
        !url.isEmpty()
        && (m_state == QLatin1String("missing") || m_state == QLatin1String("incompatible")));
    m_retry->setText(uiText("addons.runtime.retry"));
    m_retry->setEnabled(!m_probe->running());
    setProperty("runtimeState", m_state);
}

// When no browser can be started, the address goes into the detail label, where it can be selected
// with the mouse and copied. m_state is untouched, so the download button stays, and the next
// probe result replaces the text.
void AddonRuntimeStatusWidget::openDownload() {
    const QUrl url = downloadUrl();
    if (QDesktopServices::openUrl(url))
        return;
    m_detail = uiText("addons.runtime.browser_failed") + QLatin1Char('\n') + url.toString();
    retranslate();
}

}  // namespace tavrin
