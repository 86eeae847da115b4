/*
 * Lets the operator configure NDI output and input and shows live runtime state below the
 * controls. A change in a control runs save(), which stores all the controls as one record, then
 * adjusts which controls are usable and rebuilds the status text. reload() goes the other way,
 * from the stored record to the controls, with signals blocked so that it does not save. A timer
 * calls refreshStatus(), which combines the boxes ticked on the page with the state reported by
 * the runtime, so the text follows changes nobody made here.
 */
#include "settings/network_video_settings_page.h"

#include "frame/ui_text.h"
#include "network_video/network_video_addon.h"
#include "network_video/network_video_settings.h"
#include "settings/addon_runtime_status_widget.h"
#include "settings/settings_style.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace tavrin {
namespace {

constexpr int kRefreshIntervalMs = 500;
constexpr int kMaxOutputNameLength = 200;

}  // namespace

NetworkVideoSettingsPage::NetworkVideoSettingsPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("networkVideoSettingsPage"));
    setSettingsRole(this, "page");
    auto* pageLayout = new QVBoxLayout(this);

    // The title is a fixed string and a local variable, so retranslate() has no text to set for
    // it.
    auto* title = new QLabel(QStringLiteral("NDI"), this);
    title->setObjectName(QStringLiteral("settingsPageTitle"));
    setSettingsRole(title, "pageTitle");
    pageLayout->addWidget(title);
    m_description = new QLabel(this);
    m_description->setWordWrap(true);
    setSettingsRole(m_description, "description");
    pageLayout->addWidget(m_description);

    // The title and description stay in place above, while the settings group scrolls. The content
    // widget resizes with the scroll area, so wrapped labels follow its width.
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget(scroll);
    content->setAutoFillBackground(false);
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    scroll->setWidget(content);
    pageLayout->addWidget(scroll, 1);

    QVBoxLayout* group = addSettingsGroup(contentLayout, "settings.group.ndi", false);
    // The group's layout sits on the card, so the card is reached through it and becomes the
    // parent of the controls below.
    QWidget* card = group->parentWidget();
    m_runtimeStatus =
        new AddonRuntimeStatusWidget(AddonRuntimeKind::NetworkVideo, networkVideoAddonPath(), card);
    group->addWidget(m_runtimeStatus);

    m_outputEnabled = new QCheckBox(card);
    m_outputEnabled->setObjectName(QStringLiteral("networkVideoOutputEnabled"));
    group->addWidget(m_outputEnabled);

    auto* nameForm = new QFormLayout;
    m_nameLabel = new QLabel(card);
    setSettingsRole(m_nameLabel, "fieldLabel");
    m_name = new QLineEdit(card);
    m_name->setObjectName(QStringLiteral("networkVideoOutputName"));
    m_name->setMaxLength(kMaxOutputNameLength);
    m_name->setPlaceholderText(QStringLiteral("Tavrin-NDI-OUTPPUT"));
    m_nameLabel->setBuddy(m_name);
    nameForm->addRow(m_nameLabel, m_name);
    group->addLayout(nameForm);

    m_outputsLabel = new QLabel(card);
    setSettingsRole(m_outputsLabel, "fieldLabel");
    group->addWidget(m_outputsLabel);
    // Takes the address of the member pointer, so one call both creates the box and assigns the
    // member. The call order is the order on screen.
    const auto addBox = [&](QCheckBox** box, const char* name) {
        *box = new QCheckBox(card);
        (*box)->setObjectName(QString::fromLatin1(name));
        group->addWidget(*box);
    };
    addBox(&m_composite, "networkVideoCompositeEnabled");
    addBox(&m_fill, "networkVideoFillEnabled");
    addBox(&m_key, "networkVideoKeyEnabled");
    addBox(&m_alpha, "networkVideoAlphaEnabled");

    m_details = new QToolButton(card);
    m_details->setObjectName(QStringLiteral("networkVideoDetails"));
    m_details->setCheckable(true);
    m_details->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_details->setArrowType(Qt::RightArrow);
    group->addWidget(m_details);
    m_detailsArea = new QWidget(card);
    auto* detailsForm = new QFormLayout(m_detailsArea);
    detailsForm->setContentsMargins(0, 0, 0, 0);
    m_fillFormatLabel = new QLabel(m_detailsArea);
    setSettingsRole(m_fillFormatLabel, "fieldLabel");
    m_fillFormat = new QComboBox(m_detailsArea);
    m_fillFormat->setObjectName(QStringLiteral("networkVideoFillFormat"));
    // The position is the stored meaning: index 0 is straight and index 1 is premultiplied.
    // reload() and save() both rely on it, so reordering the items would swap the two formats.
    m_fillFormat->addItems({QStringLiteral("Straight"), QStringLiteral("Premultiplied")});
    m_fillFormatLabel->setBuddy(m_fillFormat);
    detailsForm->addRow(m_fillFormatLabel, m_fillFormat);
    m_detailsArea->hide();
    group->addWidget(m_detailsArea);
    // Opening the details only changes what is visible; it is not part of the stored settings, and
    // the area starts closed each time the page is built.
    connect(m_details, &QToolButton::toggled, this, [this](bool shown) {
        m_detailsArea->setVisible(shown);
        m_details->setArrowType(shown ? Qt::DownArrow : Qt::RightArrow);
    });

    m_note = new QLabel(card);
    m_note->setWordWrap(true);
    setSettingsRole(m_note, "description");
    group->addWidget(m_note);

    m_inputEnabled = new QCheckBox(card);
    m_inputEnabled->setObjectName(QStringLiteral("networkVideoInputEnabled"));
    group->addWidget(m_inputEnabled);

    m_status = new QLabel(card);
    m_status->setWordWrap(true);
    // Runtime messages and sender names come from the add-on and the network.
    m_status->setTextFormat(Qt::PlainText);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setSettingsRole(m_status, "status");
    group->addWidget(m_status);
    group->addStretch();

    // Both calls need every widget above to exist, since retranslate() ends by building the status
    // text. They come before the connections, so the first fill cannot write the settings back.
    reload();
    retranslate();

    for (QCheckBox* box : {m_outputEnabled, m_composite, m_fill, m_key, m_alpha, m_inputEnabled})
        connect(box, &QCheckBox::toggled, this, &NetworkVideoSettingsPage::save);
    // Saves when Enter is pressed or the field loses focus, so a half-typed name is not stored on
    // every keystroke.
    connect(m_name, &QLineEdit::editingFinished, this, &NetworkVideoSettingsPage::save);
    connect(m_fillFormat, &QComboBox::currentIndexChanged, this, &NetworkVideoSettingsPage::save);

    // The timer belongs to the page and stops with it. It runs from construction on, whether or
    // not the page is visible.
    m_timer = new QTimer(this);
    m_timer->setInterval(kRefreshIntervalMs);
    connect(m_timer, &QTimer::timeout, this, &NetworkVideoSettingsPage::refreshStatus);
    m_timer->start();
}

// Replaces what the controls show with the stored settings. The status text is left alone; the
// next timer tick or save brings it up to date.
void NetworkVideoSettingsPage::reload() {
    const NetworkVideoSettings settings = savedNetworkVideoSettings();
    // Each of these controls is connected to save(). Unblocked, the first changed one would store
    // a mix of new values and those still shown in the controls not yet filled.
    const QSignalBlocker b1(m_outputEnabled), b2(m_inputEnabled), b3(m_name), b4(m_composite),
        b5(m_fill), b6(m_key), b7(m_alpha), b8(m_fillFormat);
    m_outputEnabled->setChecked(settings.outputEnabled);
    m_inputEnabled->setChecked(settings.inputEnabled);
    m_name->setText(settings.outputName);
    m_composite->setChecked(settings.compositeEnabled);
    m_fill->setChecked(settings.fillEnabled);
    m_key->setChecked(settings.keyEnabled);
    m_alpha->setChecked(settings.alphaEnabled);
    m_fillFormat->setCurrentIndex(settings.premultipliedFill ? 1 : 0);
    // The blocked signals did not reach save(), which otherwise does this, so the enabled states
    // are set here.
    updateControls();
}

// Builds the record from the controls alone. Disabled boxes keep their ticks and are stored with
// them: with output off and Fill ticked, the fill flag is still saved as true, so switching output
// on again brings the same selection back.
void NetworkVideoSettingsPage::save() {
    NetworkVideoSettings settings;
    settings.outputEnabled = m_outputEnabled->isChecked();
    settings.inputEnabled = m_inputEnabled->isChecked();
    settings.outputName = m_name->text();
    settings.compositeEnabled = m_composite->isChecked();
    settings.fillEnabled = m_fill->isChecked();
    settings.keyEnabled = m_key->isChecked();
    settings.alphaEnabled = m_alpha->isChecked();
    settings.premultipliedFill = m_fillFormat->currentIndex() == 1;
    saveNetworkVideoSettings(settings);
    // The controls come first and the status second, so the operator sees the effect at once
    // instead of waiting for the next tick.
    updateControls();
    refreshStatus();
}

// Changes only enabled states and the note's visibility, never a value, so it can be called from
// both reload() and save().
void NetworkVideoSettingsPage::updateControls() {
    const bool output = m_outputEnabled->isChecked();
    for (QCheckBox* box : {m_composite, m_fill, m_key, m_alpha})
        box->setEnabled(output);
    // The format matters only for a fill output in use: it needs the output switch and the Fill
    // box together. With output on and Fill off, the combo box and its label are greyed.
    const bool fillFormat = output && m_fill->isChecked();
    m_fillFormat->setEnabled(fillFormat);
    m_fillFormatLabel->setEnabled(fillFormat);
    // The note depends on the three boxes and not on the output switch, so it stays readable while
    // output is off.
    m_note->setVisible(m_fill->isChecked() || m_key->isChecked() || m_alpha->isChecked());
}

// Builds one line per ticked output, then adds the input count and the runtime's own message. The
// switches are read from the page, the running state, errors and names from the runtime.
void NetworkVideoSettingsPage::refreshStatus() {
    const NetworkVideoState state = networkVideoState();
    QStringList lines;
    if (m_outputEnabled->isChecked()) {
        // The names, the boxes and the runtime's output array share one index, so all three must
        // keep the order composite, fill, key, alpha.
        static const char* const names[] = {"Composite", "Fill", "Key", "Alpha"};
        const QCheckBox* boxes[] = {m_composite, m_fill, m_key, m_alpha};
        for (int index = 0; index < 4; ++index) {
            if (!boxes[index]->isChecked())
                continue;
            const NetworkVideoState::Output& output = state.outputs[std::size_t(index)];
            QString line = QString::fromLatin1(names[index]) + QStringLiteral(": ");
            // An error takes precedence over the running flag. Without one, an output that is not
            // yet running is shown as starting.
            if (output.error.isEmpty()) {
                line += uiText(output.running ? "network_video.output_running"
                                              : "network_video.output_starting");
            } else {
                line += uiText("network_video.output_error") + QLatin1Char(' ') + output.error;
            }
            // The name reported by the runtime is added when there is one, giving a line such as
            // "Fill: <state> — <name>".
            if (!output.name.isEmpty())
                line += QStringLiteral(" — ") + output.name;
            lines.append(line);
        }
    } else {
        lines.append(uiText("network_video.output_disabled"));
    }
    QString text = lines.join(QLatin1Char('\n'));
    // This is reached with output switched on and none of the four boxes ticked: the loop skipped
    // them all and left no line.
    if (text.isEmpty())
        text = uiText("network_video.no_outputs");
    if (m_inputEnabled->isChecked())
        text += QLatin1Char('\n') + uiText("network_video.sources_found").arg(state.sources.size());
    // The runtime's message is shown whatever the two switches say, so it is still seen with
    // output and input both off.
    if (!state.status.isEmpty())
        text += QLatin1Char('\n') + state.status;
    m_status->setText(text);
}

void NetworkVideoSettingsPage::retranslate() {
    retranslateSettingsGroups(this);
    m_runtimeStatus->retranslate();
    m_description->setText(uiText("network_video.description"));
    m_outputEnabled->setText(uiText("network_video.enable_output"));
    m_nameLabel->setText(uiText("network_video.source_name"));
    m_outputsLabel->setText(uiText("network_video.outputs"));
    m_composite->setText(uiText("network_video.composite"));
    m_fill->setText(uiText("network_video.fill"));
    m_key->setText(uiText("network_video.key"));
    m_alpha->setText(uiText("network_video.alpha"));
    m_details->setText(uiText("network_video.details"));
    m_fillFormatLabel->setText(uiText("network_video.fill_format"));
    m_note->setText(uiText("network_video.alpha_help"));
    m_inputEnabled->setText(uiText("network_video.enable_input"));
    // The accessible names are copied from the labels, so this has to follow the label texts set
    // above.
    m_name->setAccessibleName(m_nameLabel->text());
    m_fillFormat->setAccessibleName(m_fillFormatLabel->text());
    // The status text is put together from translated pieces and must be rebuilt in the new
    // language.
    refreshStatus();
}

void NetworkVideoSettingsPage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        retranslate();
}

}  // namespace tavrin
