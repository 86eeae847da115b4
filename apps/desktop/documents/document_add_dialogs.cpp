#include "documents/document_add_dialogs.h"

#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "settings/settings_style_sheet.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <cmath>

namespace {

QDoubleSpinBox* makeSecondsBox(QWidget* parent, double maximum, double step, double value) {
    auto* box = new QDoubleSpinBox(parent);
    box->setRange(0.1, maximum);
    box->setDecimals(1);
    box->setSingleStep(step);
    box->setValue(value);
    box->setSuffix(QStringLiteral(" s"));
    return box;
}

// Own buttons in the Ok and Cancel roles: the box would reset the texts of standard buttons to
// the toolkit's own words on every language change.
QDialogButtonBox* makeButtons(QDialog* dialog) {
    auto* buttons = new QDialogButtonBox(dialog);
    auto* add = buttons->addButton(QString(), QDialogButtonBox::AcceptRole);
    add->setObjectName(QStringLiteral("addButton"));
    add->setDefault(true);
    add->setAutoDefault(true);
    auto* cancel = buttons->addButton(QString(), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setAutoDefault(false);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}

QPushButton* addButton(QDialogButtonBox* buttons) {
    return buttons->findChild<QPushButton*>(QStringLiteral("addButton"));
}

QPushButton* cancelButton(QDialogButtonBox* buttons) {
    return buttons->findChild<QPushButton*>(QStringLiteral("cancelButton"));
}

void translateButtons(QDialogButtonBox* buttons) {
    addButton(buttons)->setText(tavrin::uiText("common.add"));
    cancelButton(buttons)->setText(tavrin::uiText("common.cancel"));
}

// A window is first sized to its size hint, its height taken for the hint's width; the minimum
// width then widens it, and the height the wrapped texts no longer need would be shared out as
// empty bands around them. The hint is therefore taken at the width the window gets.
QSize sizeAtMinimumWidth(const QDialog& dialog, QSize hint) {
    hint.setWidth(qMax(hint.width(), dialog.minimumWidth()));
    if (dialog.hasHeightForWidth())
        hint.setHeight(dialog.heightForWidth(hint.width()));
    return hint;
}

}  // namespace

ImageAddDialog::ImageAddDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("imageAddDialog"));
    tavrin::styleLikeTheSettings(this);
    setModal(true);
    setMinimumWidth(tavrin::scalePx(540));
    auto* layout = new QVBoxLayout(this);
    description_ = new QLabel(this);
    description_->setObjectName(QStringLiteral("imageAddDescription"));
    description_->setWordWrap(true);
    layout->addWidget(description_);
    group_ = new QGroupBox(this);
    group_->setObjectName(QStringLiteral("imageSettingsGroup"));
    auto* form = new QFormLayout(group_);
    durationLabel_ = new QLabel(group_);
    duration_ = makeSecondsBox(group_, 600.0, 0.5, 5.0);
    duration_->setObjectName(QStringLiteral("imageDisplayDuration"));
    durationLabel_->setBuddy(duration_);
    form->addRow(durationLabel_, duration_);
    layout->addWidget(group_);
    remember_ = new QCheckBox(this);
    remember_->setObjectName(QStringLiteral("imageRememberForSession"));
    layout->addWidget(remember_);
    buttons_ = makeButtons(this);
    layout->addWidget(buttons_);
    setTabOrder(duration_, remember_);
    setTabOrder(remember_, addButton(buttons_));
    setTabOrder(addButton(buttons_), cancelButton(buttons_));
    retranslateUi();
}

QSize ImageAddDialog::sizeHint() const {
    return sizeAtMinimumWidth(*this, QDialog::sizeHint());
}

ImageAddSettings ImageAddDialog::settings() const {
    ImageAddSettings settings;
    settings.displayDurationMs = std::llround(duration_->value() * 1000.0);
    settings.rememberForSession = remember_->isChecked();
    return settings;
}

void ImageAddDialog::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        retranslateUi();
    QDialog::changeEvent(event);
}

void ImageAddDialog::retranslateUi() {
    setWindowTitle(tavrin::uiText("image.add.title"));
    description_->setText(tavrin::uiText("image.add.description"));
    group_->setTitle(tavrin::uiText("image.add.settings"));
    durationLabel_->setText(tavrin::uiText("image.add.display_duration"));
    remember_->setText(tavrin::uiText("image.add.remember_session"));
    translateButtons(buttons_);
    duration_->setAccessibleName(durationLabel_->text());
    duration_->setAccessibleDescription(description_->text());
}

DocumentAddMethodDialog::DocumentAddMethodDialog(const QString& textIdPrefix,
                                                 const QString& objectNamePrefix, QWidget* parent)
    : DocumentAddMethodDialog(textIdPrefix, objectNamePrefix, QStringLiteral("page"), parent) {}

DocumentAddMethodDialog::DocumentAddMethodDialog(const QString& textIdPrefix,
                                                 const QString& objectNamePrefix,
                                                 const QString& unitWord, QWidget* parent)
    : QDialog(parent),
      textIdPrefix_(textIdPrefix),
      objectNamePrefix_(objectNamePrefix),
      unitWord_(unitWord) {
    setObjectName(prefixedObjectName(QStringLiteral("AddMethodDialog")));
    tavrin::styleLikeTheSettings(this);
    setModal(true);
    setMinimumWidth(tavrin::scalePx(620));
    auto* layout = new QVBoxLayout(this);
    description_ = new QLabel(this);
    description_->setWordWrap(true);
    layout->addWidget(description_);

    methodGroup_ = new QGroupBox(this);
    auto* methodLayout = new QVBoxLayout(methodGroup_);
    methods_ = new QButtonGroup(this);
    methods_->setExclusive(true);
    const auto addMethod = [&](int id, const QString& name, QRadioButton*& radio, QLabel*& label) {
        auto* row = new QWidget(methodGroup_);
        auto* rowLayout = new QVBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(tavrin::scalePx(2));
        radio = new QRadioButton(row);
        radio->setObjectName(prefixedObjectName(name));
        label = new QLabel(row);
        label->setWordWrap(true);
        label->setIndent(tavrin::scalePx(22));
        rowLayout->addWidget(radio);
        rowLayout->addWidget(label);
        methods_->addButton(radio, id);
        methodLayout->addWidget(row);
    };
    addMethod(0, QStringLiteral("NativeMethod"), native_, nativeDescription_);
    addMethod(1, QStringLiteral("VideoMethod"), video_, videoDescription_);
    addMethod(2, QStringLiteral("PngMethod"), png_, pngDescription_);
    native_->setChecked(true);
    layout->addWidget(methodGroup_);

    timingGroup_ = new QGroupBox(this);
    auto* form = new QFormLayout(timingGroup_);
    durationLabel_ = new QLabel(timingGroup_);
    duration_ = makeSecondsBox(timingGroup_, 600.0, 0.5, 5.0);
    QString unit = unitWord_;
    if (!unit.isEmpty())
        unit[0] = unit[0].toUpper();
    duration_->setObjectName(prefixedObjectName(unit + QStringLiteral("Duration")));
    durationLabel_->setBuddy(duration_);
    form->addRow(durationLabel_, duration_);
    crossDissolve_ = new QCheckBox(timingGroup_);
    crossDissolve_->setObjectName(prefixedObjectName(QStringLiteral("CrossDissolve")));
    crossDissolve_->setChecked(true);
    form->addRow(crossDissolve_);
    dissolveLabel_ = new QLabel(timingGroup_);
    dissolve_ = makeSecondsBox(timingGroup_, duration_->value(), 0.1, 1.0);
    dissolve_->setObjectName(prefixedObjectName(QStringLiteral("CrossDissolveDuration")));
    dissolveLabel_->setBuddy(dissolve_);
    form->addRow(dissolveLabel_, dissolve_);
    layout->addWidget(timingGroup_);
    connect(duration_, &QDoubleSpinBox::valueChanged, this,
            [this](double value) { dissolve_->setMaximum(value); });
    connect(crossDissolve_, &QCheckBox::toggled, this, [this] { updateConversionControls(); });

    remember_ = new QCheckBox(this);
    remember_->setObjectName(prefixedObjectName(QStringLiteral("RememberForSession")));
    layout->addWidget(remember_);
    buttons_ = makeButtons(this);
    layout->addWidget(buttons_);
    for (QAbstractButton* radio : methods_->buttons()) {
        connect(radio, &QAbstractButton::toggled, this, [this](bool checked) {
            if (checked)
                updateConversionControls();
        });
    }
    retranslateUi();
    updateConversionControls();
}

QSize DocumentAddMethodDialog::sizeHint() const {
    return sizeAtMinimumWidth(*this, QDialog::sizeHint());
}

PdfAddSettings DocumentAddMethodDialog::documentSettings() const {
    PdfAddSettings settings;
    const int id = methods_->checkedId();
    settings.method = id == 1 || id == 2 ? id : 0;
    settings.pageDurationSeconds = duration_->value();
    settings.crossDissolve = crossDissolve_->isChecked();
    settings.crossDissolveSeconds = dissolve_->value();
    settings.rememberForSession = remember_->isChecked();
    return settings;
}

void DocumentAddMethodDialog::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        retranslateUi();
    QDialog::changeEvent(event);
}

QString DocumentAddMethodDialog::translated(const QString& key) const {
    return tavrin::uiText((textIdPrefix_ + QLatin1Char('.') + key).toUtf8().constData());
}

QString DocumentAddMethodDialog::prefixedObjectName(const QString& name) const {
    return objectNamePrefix_ + name;
}

void DocumentAddMethodDialog::retranslateUi() {
    setWindowTitle(translated(QStringLiteral("title")));
    description_->setText(translated(QStringLiteral("description")));
    methodGroup_->setTitle(translated(QStringLiteral("method_group")));
    native_->setText(translated(QStringLiteral("native")));
    nativeDescription_->setText(translated(QStringLiteral("native.description")));
    video_->setText(translated(QStringLiteral("video")));
    videoDescription_->setText(translated(QStringLiteral("video.description")));
    png_->setText(translated(QStringLiteral("png")));
    pngDescription_->setText(translated(QStringLiteral("png.description")));
    timingGroup_->setTitle(translated(QStringLiteral("video_settings")));
    durationLabel_->setText(translated(unitWord_ + QStringLiteral("_duration")));
    crossDissolve_->setText(translated(QStringLiteral("cross_dissolve")));
    dissolveLabel_->setText(translated(QStringLiteral("cross_dissolve_duration")));
    remember_->setText(translated(QStringLiteral("remember_session")));
    translateButtons(buttons_);
    duration_->setAccessibleName(durationLabel_->text());
    dissolve_->setAccessibleName(dissolveLabel_->text());
    duration_->setAccessibleDescription(png_->isChecked() ? pngDescription_->text()
                                                          : videoDescription_->text());
}

void DocumentAddMethodDialog::updateConversionControls() {
    const bool video = video_->isChecked();
    const bool png = png_->isChecked();
    timingGroup_->setEnabled(video || png);
    durationLabel_->setEnabled(video || png);
    duration_->setEnabled(video || png);
    crossDissolve_->setEnabled(video);
    const bool dissolve = video && crossDissolve_->isChecked();
    dissolveLabel_->setEnabled(dissolve);
    dissolve_->setEnabled(dissolve);
    duration_->setAccessibleDescription(png ? pngDescription_->text() : videoDescription_->text());
}

bool isPngOrJpegImagePath(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const int dot = int(name.lastIndexOf(QLatin1Char('.')));
    if (dot < 0)
        return false;
    const QString suffix = name.mid(dot + 1).toLower();
    return suffix == QLatin1String("png") || suffix == QLatin1String("jpg")
           || suffix == QLatin1String("jpeg");
}

std::optional<PlaylistItemRegistration> makeImagePlaylistRegistration(const QString& path,
                                                                      qint64 displayDurationMs,
                                                                      int playlistNumber) {
    const QFileInfo info(path);
    if (!isPngOrJpegImagePath(path) || !info.exists() || !info.isFile() || displayDurationMs < 1
        || playlistNumber < 1)
        return std::nullopt;
    PlaylistItemRegistration registration;
    registration.filePath = path;
    registration.sourceType = PlaylistSourceType::File;
    registration.mediaType = PlaylistMediaType::StillImage;
    registration.settings.inPointMs = 0;
    registration.settings.outPointMs = displayDurationMs;
    registration.settings.startMode = PlaylistStartMode::Pause;
    registration.settings.endMode = PlaylistEndMode::Pause;
    registration.playlistNumber = playlistNumber;
    return registration;
}
