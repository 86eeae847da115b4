/*
 * Shows one insert point's plug-in selection, status and scan progress in a non-modal dialog and
 * passes the user's actions on to VstService. Control runs in a ring: a button calls the service,
 * the service emits a signal, and refresh() reads the state back, so the labels and buttons need
 * no bookkeeping of their own. What the window does own is the unapplied choice in the list, which
 * catalog() carries over when it rebuilds the entries. The constructor leaves the list and most
 * texts empty; catalog() fills both.
 */
#include "audio_routing/vst_window.h"

#include "audio_routing/vst_service.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tavrin {
namespace {

// Indexed by the integer value of VstSlot, so the order has to follow the enumerators. The names
// also go into the window's object name and title.
const char* const kSlotNames[3] = {"EDIT", "ITEM", "MASTER"};

QString slotName(VstSlot slot) {
    return QLatin1String(kSlotNames[int(slot)]);
}

// Paths as the catalogue and the settings may write them, compared with "/" separators.
QString slashed(const QString& path) {
    return QDir::fromNativeSeparators(path);
}

QString text(const char* id) {
    return uiText(id);
}

}  // namespace

VstWindow::VstWindow(VstSlot slot, QWidget* parent) : QDialog(parent), slot_(slot) {
    setObjectName(QStringLiteral("vst%1Window").arg(slotName(slot)));
    setModal(false);

    heading_ = new QLabel(this);
    list_ = new QComboBox(this);
    list_->setObjectName(QStringLiteral("vstPluginComboBox"));
    list_->setMinimumWidth(scalePx(360));
    // The size hint no longer follows the longest entry, so a long plug-in name or saved path does
    // not stretch the dialog.
    list_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    heading_->setBuddy(list_);
    apply_ = new QPushButton(this);
    apply_->setObjectName(QStringLiteral("vstApply"));
    current_ = new QLabel(this);
    current_->setObjectName(QStringLiteral("vstCurrent"));
    current_->setWordWrap(true);
    bypass_ = new QCheckBox(this);
    bypass_->setObjectName(QStringLiteral("vstBypass"));
    scan_ = new QPushButton(this);
    scan_->setObjectName(QStringLiteral("vstScanButton"));
    open_ = new QPushButton(QStringLiteral("OPEN"), this);
    open_->setObjectName(QStringLiteral("vstOpen"));
    status_ = new QLabel(this);
    status_->setWordWrap(true);
    scanStatus_ = new QLabel(this);
    scanStatus_->setObjectName(QStringLiteral("vstScanStatus"));
    scanStatus_->setWordWrap(true);
    hint_ = new QLabel(this);
    hint_->setWordWrap(true);
    reset_ = new QPushButton(this);
    reset_->setObjectName(QStringLiteral("vstResetState"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading_);
    auto* listRow = new QHBoxLayout;
    listRow->addWidget(list_, 1);
    listRow->addWidget(apply_);
    layout->addLayout(listRow);
    layout->addWidget(current_);
    auto* controlRow = new QHBoxLayout;
    controlRow->addWidget(bypass_);
    controlRow->addStretch(1);
    controlRow->addWidget(scan_);
    controlRow->addWidget(open_);
    layout->addLayout(controlRow);
    layout->addWidget(status_);
    layout->addWidget(scanStatus_);
    layout->addWidget(hint_);
    layout->addWidget(reset_);

    VstService* service = VstService::instance();
    connect(reset_, &QPushButton::clicked, this, &VstWindow::resetState);
    connect(service, &VstService::changed, this, &VstWindow::refresh);
    connect(service, &VstService::scanProgressChanged, this, &VstWindow::refresh);
    connect(service, &VstService::catalogChanged, this, &VstWindow::catalog);
    connect(scan_, &QPushButton::clicked, this, &VstWindow::scanOrCancel);
    connect(bypass_, &QCheckBox::toggled, this,
            [this](bool on) { VstService::instance()->bypass(slot_, on); });
    connect(list_, &QComboBox::currentIndexChanged, this, &VstWindow::refresh);
    connect(apply_, &QPushButton::clicked, this, &VstWindow::apply);
    connect(open_, &QPushButton::clicked, this, &VstWindow::openEditor);
}

// Rebuilds the list from the service's catalogue. The first run looks for the service's selection;
// later runs look for what the list shows, so a new scan result does not discard a choice that has
// not been applied yet.
void VstWindow::catalog() {
    VstService* service = VstService::instance();
    QJsonObject selection;
    QString keptText;
    if (populated_) {
        selection = list_->currentData().toJsonObject();
        keptText = list_->currentIndex() > 0 ? list_->currentText() : QString();
    } else {
        selection = {{QStringLiteral("path"), service->selectedPath(slot_)},
                     {QStringLiteral("uid"), service->selectedUid(slot_)}};
    }
    populated_ = true;
    const QString selectedPath = selection.value(QStringLiteral("path")).toString();
    const QString selectedUid = selection.value(QStringLiteral("uid")).toString();
    // cleanPath() folds doubled separators and dot segments, so "/a//x/../b.vst3" and "/a/b.vst3"
    // match.
    const QString wantedPath = QDir::cleanPath(slashed(selectedPath));

    // Clearing, adding the first entry and setting the index can each change the current index;
    // unblocked, that would run refresh() on a half-filled list.
    const bool blocked = list_->blockSignals(true);
    list_->clear();
    // Carries no data, so it reads back as an empty path and uid, which is what apply() then
    // passes on for "none".
    list_->addItem(text("vst.none"));
    int match = -1;
    for (const QJsonValue& value : service->plugins()) {
        const QJsonObject entry = value.toObject();
        list_->addItem(entry.value(QStringLiteral("name")).toString() + QStringLiteral(" — ")
                           + entry.value(QStringLiteral("vendor")).toString(),
                       entry);
        const QString path =
            QDir::cleanPath(slashed(entry.value(QStringLiteral("path")).toString()));
        // The uid has to match too, since one module can hold several plug-in classes.
        if (!selectedPath.isEmpty() && path == wantedPath
            && entry.value(QStringLiteral("uid")).toString() == selectedUid)
            match = list_->count() - 1;
    }
    if (match >= 0) {
        list_->setCurrentIndex(match);
    } else if (!selectedPath.isEmpty()) {
        // A saved or chosen plug-in the catalogue lacks stays listed and chosen.
        list_->addItem(
            keptText.isEmpty() ? selectedPath + QStringLiteral(" / ") + selectedUid : keptText,
            selection);
        list_->setCurrentIndex(list_->count() - 1);
    } else {
        list_->setCurrentIndex(0);
    }
    // Called directly because the blocked list did not announce its new index.
    refresh();
    list_->blockSignals(blocked);
}

// Rewrites texts, marks and enabled states from the service's current values, so repeated calls do
// no harm. The list's entries are left alone; those belong to catalog().
void VstWindow::refresh() {
    VstService* service = VstService::instance();
    const bool on = vstModeEnabled();
    const bool applying = service->applying(slot_);
    const QString statusKey = service->statusKey(slot_);
    const QString selectedPath = service->selectedPath(slot_);
    const QString selectedUid = service->selectedUid(slot_);

    setWindowTitle(slotName(slot_) + QStringLiteral(" — VST3"));
    heading_->setText(text("vst.plugin"));
    apply_->setText(text(applying ? "vst.applying_button" : "vst.apply"));

    QString name;
    for (const QJsonValue& value : service->plugins()) {
        const QJsonObject entry = value.toObject();
        if (slashed(entry.value(QStringLiteral("path")).toString()) == slashed(selectedPath)
            && entry.value(QStringLiteral("uid")).toString() == selectedUid) {
            name = entry.value(QStringLiteral("name")).toString();
            break;
        }
    }
    // Without a catalogue match the label falls back on the selection itself: "/p/x.vst3" with uid
    // "AB" shows as "x.vst3 / AB".
    if (name.isEmpty())
        name = selectedPath.isEmpty()
                   ? text("vst.none")
                   : QFileInfo(selectedPath).fileName() + QStringLiteral(" / ") + selectedUid;
    current_->setText(text("vst.current").arg(name));

    const bool scanning = service->scanning();
    scan_->setText(text(scanning ? "vst.scan_cancel" : "vst.rescan"));
    const VstScanProgress progress = service->scanProgress();
    QString scanText;
    // The order sets the priority: a running scan hides earlier outcomes, then cancellation comes
    // before an error, and the completed text needs a scan started in this process. Until then the
    // line stays empty.
    if (scanning) {
        // The number shown is the module in progress: 4 done of 10 shows 5, while 10 of 10 stays
        // 10. The three-string arg() replaces in one pass, so a percent sign in the file name is
        // not taken for a place marker.
        if (progress.discovering)
            scanText = text("vst.scan_discovering");
        else
            scanText =
                text("vst.scan_progress")
                    .arg(QString::number(std::min(progress.done + 1, progress.total)),
                         QString::number(progress.total), QFileInfo(progress.current).fileName());
    } else if (progress.canceled) {
        scanText = text("vst.scan_canceled");
    } else if (!progress.error.isEmpty()) {
        scanText = text("vst.scan_failed").arg(progress.error);
    } else if (service->catalogRequested()) {
        scanText =
            text("vst.scan_complete")
                .arg(QString::number(service->plugins().size()), QString::number(progress.failed));
    }
    scanStatus_->setText(scanText);

    bypass_->setText(text("vst.bypass"));
    // setChecked() emits toggled() on a change, which would send the value just read from the
    // service back to it as a bypass() call.
    const bool blocked = bypass_->blockSignals(true);
    bypass_->setChecked(service->bypassed(slot_));
    bypass_->blockSignals(blocked);

    QString status = uiText(statusKey.toLatin1().constData());
    const QString detail = service->detail(slot_);
    if (!detail.isEmpty())
        status += QLatin1Char('\n') + detail;
    // An apply error is held back while a new change is being applied.
    if (applying)
        status += QLatin1Char('\n') + text("vst.applying");
    else if (!service->applyError(slot_).isEmpty())
        status += QLatin1Char('\n') + text("vst.apply_failed").arg(service->applyError(slot_));
    status_->setText(status);

    hint_->setText(text("vst.state_hint").arg(service->latency(slot_)));
    reset_->setText(text("vst.reset_state"));
    reset_->setEnabled(on && !applying && !selectedPath.isEmpty());
    // A bypassed instance counts as running: its editor can be opened, and choosing the same
    // plug-in again leaves Apply disabled.
    const bool running = service->active(slot_) || statusKey == QLatin1String("vst.bypassed");
    open_->setEnabled(on && running);

    const QJsonObject choice = list_->currentData().toJsonObject();
    const QString choicePath = choice.value(QStringLiteral("path")).toString();
    const bool differs = slashed(choicePath) != slashed(selectedPath)
                         || choice.value(QStringLiteral("uid")).toString() != selectedUid;
    // When the choice equals the selection, Apply is enabled only if that plug-in is not running,
    // which allows another try. "none" over a selected plug-in differs and is enabled; "none" over
    // "none" is not.
    apply_->setEnabled(on && !applying && (differs || (!choicePath.isEmpty() && !running)));
    list_->setEnabled(on && !applying);
    bypass_->setEnabled(on);

    // The layout takes in the new texts first, so that adjustSize() works from current sizes.
    if (QLayout* box = layout())
        box->activate();
    adjustSize();
    // Switching the mode off hides the window; switching it on does not show it again here.
    if (!on)
        hide();
}

void VstWindow::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // refresh() alone would leave the "none" entry in the old language.
    if (event->type() == QEvent::LanguageChange)
        catalog();
}

void VstWindow::apply() {
    const QJsonObject choice = list_->currentData().toJsonObject();
    VstService::instance()->select(slot_, choice.value(QStringLiteral("path")).toString(),
                                   choice.value(QStringLiteral("uid")).toString(), false);
}

// Selects again what the service already has, with `fresh` set; a different, unapplied choice in
// the list plays no part.
void VstWindow::resetState() {
    VstService* service = VstService::instance();
    service->select(slot_, service->selectedPath(slot_), service->selectedUid(slot_), true);
}

void VstWindow::scanOrCancel() {
    VstService* service = VstService::instance();
    if (service->scanning())
        service->cancelScan();
    else
        service->scan();
}

void VstWindow::openEditor() {
    // The editor gets the corner of the outer frame, title bar included, and winId() creates the
    // native window if there is none yet.
    const QRect frame = frameGeometry();
    VstService::instance()->openEditor(slot_, quint64(winId()), frame.left(), frame.top());
}

}  // namespace tavrin
