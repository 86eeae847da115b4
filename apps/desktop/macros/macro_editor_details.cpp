// The step detail panel of the macro editor window: one form per selected step, rebuilt as a
// whole whenever the selection or the step's shape changes. Every control writes into the step
// held by the step table model and then applies the window's commit rule.

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

#include "macros/macro_editor_texts.h"
#include "macros/macro_editor_window_private.h"
#include "macros/macro_runner.h"
#include "macros/step_table_model.h"
#include "playlist/playlist_model.h"

using tavrin::macros::itemLabel;
using tavrin::macros::patchValue;
using tavrin::macros::setPatchValue;
using tavrin::macros::shortestNumber;
using tavrin::macros::stepTypeText;

namespace {

// A new wait step starts a minute ahead, because a time that has passed cannot run.
constexpr qint64 kDefaultWaitAheadSeconds = 60;
// Equals kMaxDelayMs in seconds. If the two drift apart, the form could offer a delay that
// validateDefinitions refuses.
constexpr double kMaxDelaySeconds = 604800.0;

// Plain text keeps markup in item names from being rendered. `wrap` is switched off for short
// lines that should stay on one row.
QLabel* plainLabel(const QString& text, bool wrap = true) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    return label;
}

// Rounds half away from zero, as every scaled value is stored.
qint64 scaled(double value, double scale) {
    // A decimal times its scale can land just below a whole number in binary; a plain cast would
    // then store one unit too little.
    return std::llround(value * scale);
}

// Walks all playlists in order, so a step can target an item in any of them. Without a model the
// list is empty and the pickers show only their fixed entries.
QList<quint64> allItemIds(const PlaylistModel* model) {
    QList<quint64> ids;
    if (!model) {
        return ids;
    }
    for (const PlaylistState& playlist : model->playlists()) {
        const int count = model->itemCount(playlist.number);
        for (int row = 0; row < count; ++row) {
            ids.append(model->itemIdAt(playlist.number, row));
        }
    }
    return ids;
}

QStringList words(std::initializer_list<const char*> list) {
    QStringList out;
    for (const char* word : list) {
        out.append(QString::fromLatin1(word));
    }
    return out;
}

// The word at an enumerator's position, empty when the position is outside the list.
QString wordAt(const QStringList& list, int position) {
    return position >= 0 && position < list.size() ? list.at(position) : QString();
}

// These words must follow the enumerator order, since settingsAsPatch picks them by the
// enumerator's number. They are also the texts stored in the patch and offered in the pickers,
// which holds for the two lists below as well.
const QStringList& startModes() {
    static const QStringList list = words({"pause", "play"});
    return list;
}
const QStringList& endModes() {
    static const QStringList list = words({"stop", "pause", "repeat", "next", "goto"});
    return list;
}
// Has no "repeat", so positions differ from endModes after "pause": "next" is 2 here and 3 there.
// The two lists cannot stand in for each other.
const QStringList& repeatEndModes() {
    static const QStringList list = words({"stop", "pause", "next", "goto"});
    return list;
}

// An item's current settings in the patch's key form, the starting values of unchecked rows.
QJsonObject settingsAsPatch(const PlaylistItemSettings& s) {
    // Keys and units must match those used by the rows in addSettings, which look their starting
    // values up here by the same key.
    QJsonObject patch;
    setPatchValue(patch, "startMode", wordAt(startModes(), int(s.startMode)));
    setPatchValue(patch, "fadeIn.enabled", s.fadeInEnabled);
    setPatchValue(patch, "fadeIn.durationMs", s.fadeInDurationMs);
    setPatchValue(patch, "endMode", wordAt(endModes(), int(s.endMode)));
    setPatchValue(patch, "fadeOut.enabled", s.fadeOutEnabled);
    setPatchValue(patch, "fadeOut.durationMs", s.fadeOutDurationMs);
    setPatchValue(patch, "endCrossfade.enabled", s.endCrossfadeEnabled);
    setPatchValue(patch, "endCrossfade.durationMs", s.endCrossfadeDurationMs);
    setPatchValue(patch, "repeatCount", s.repeatCount);
    setPatchValue(patch, "repeatEndMode", wordAt(repeatEndModes(), int(s.repeatEndMode)));
    // No target becomes an empty string, the data of the picker's "Unset" entry, so findData
    // selects that entry.
    setPatchValue(patch, "gotoTargetItemId",
                  s.gotoTargetItemId == 0 ? QString() : QString::number(s.gotoTargetItemId));
    setPatchValue(patch, "inPointMs", s.inPointMs);
    // No OUT point reads below the range, which the Out row shows as Unset.
    setPatchValue(patch, "outPointMs", s.outPointMs.value_or(-1000));
    setPatchValue(patch, "nominalVolumeTenthsDb", s.nominalVolumeTenthsDb);
    setPatchValue(patch, "nominalAudioDelayFrames", s.nominalAudioDelayFrames);
    setPatchValue(patch, "nominalEqLowTenthsDb", s.nominalEqLowTenthsDb);
    setPatchValue(patch, "nominalEqMidTenthsDb", s.nominalEqMidTenthsDb);
    setPatchValue(patch, "nominalEqHighTenthsDb", s.nominalEqHighTenthsDb);
    return patch;
}

}  // namespace

namespace tavrin::macros {

// A dotted key reaches one level down: "fadeIn.durationMs" reads `durationMs` inside the `fadeIn`
// object. Undefined means the patch does not hold the key, while a JSON null is a held value;
// callers rely on that difference.
QJsonValue patchValue(const QJsonObject& patch, const QString& key) {
    const QStringList parts = key.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) {
        return QJsonValue(QJsonValue::Undefined);
    }
    if (parts.size() == 1) {
        return patch.value(parts.at(0));
    }
    return patch.value(parts.at(0)).toObject().value(parts.at(1));
}

// Passing undefined removes the key; other values, null included, are stored. A dotted key creates
// its outer object when that is missing.
void setPatchValue(QJsonObject& patch, const QString& key, const QJsonValue& value) {
    const QStringList parts = key.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) {
        return;
    }
    if (parts.size() == 1) {
        if (value.isUndefined()) {
            patch.remove(parts.at(0));
        } else {
            patch.insert(parts.at(0), value);
        }
        return;
    }
    // toObject gives a copy, so the changed object has to be put back into the patch below.
    QJsonObject outer = patch.value(parts.at(0)).toObject();
    if (value.isUndefined()) {
        outer.remove(parts.at(1));
    } else {
        outer.insert(parts.at(1), value);
    }
    // Drops an outer object that has lost its last key. Checking and then unchecking a fade row
    // thus leaves the patch without an empty `fadeIn` behind.
    if (outer.isEmpty()) {
        patch.remove(parts.at(0));
    } else {
        patch.insert(parts.at(0), outer);
    }
}

}  // namespace tavrin::macros

// The pointer leads into the model's own list and is good only until that list changes. Signal
// handlers therefore call this each time they fire and allow for null, instead of keeping the
// pointer from when the form was built.
MacroStep* MacroEditorWindow::Private::currentStep() const {
    const int row = currentRow();
    if (!stepModel || row < 0 || row >= stepModel->steps.size()) {
        return nullptr;
    }
    return &stepModel->steps[row];
}

void MacroEditorWindow::Private::rebuildDetailsLater() {
    // The control that fired belongs to the panel being replaced.
    QTimer::singleShot(0, window, [this] { refreshDetails(); });
}

void MacroEditorWindow::Private::refreshDetails() {
    // Steps that follow depend on each other: retire the old panel, build the new one from the
    // current step, then hand it to the scroll area.
    if (!detailsArea) {
        return;
    }
    // takeWidget passes ownership to the caller, so the old panel has to be deleted here.
    // deleteLater puts that off until control is back in the event loop.
    if (QWidget* old = detailsArea->takeWidget()) {
        // Hiding moves the focus; a spin box would then commit a half-typed value into
        // whichever step is current by now.
        detach(old);
        old->hide();
        old->deleteLater();
    }
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("macroStepDetailsBody"));
    // Set before the form is filled, because addTarget and addSettings use it as the context of
    // their connections. Those connections end when the panel is destroyed.
    detailsPanel = panel;
    auto* layout = new QVBoxLayout(panel);
    layout->addWidget(plainLabel(text("ステップ詳細", "Step details"), false));

    const MacroStep* current = currentStep();
    if (!current) {
        layout->addWidget(
            plainLabel(text("ステップを追加、または選択してください。", "Add or select a step.")));
    } else {
        // The form is filled from a copy, so no pointer into the model's list is held while the
        // widgets are built.
        const MacroStep step = *current;
        auto* form = new QFormLayout;
        form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
        form->setRowWrapPolicy(QFormLayout::WrapLongRows);

        auto* typeCombo = new QComboBox;
        typeCombo->setObjectName(QStringLiteral("macroStepTypeCombo"));
        // Relies on the enumerators running without gaps from Cue to Note. The number is kept as
        // item data, so the handler does not depend on the row's position.
        for (int type = int(MacroStepType::Cue); type <= int(MacroStepType::Note); ++type) {
            typeCombo->addItem(stepTypeText(MacroStepType(type), japanese), type);
        }
        typeCombo->setCurrentIndex(typeCombo->findData(int(step.type)));
        // `activated` answers a pick by the user and not an index set by code.
        QObject::connect(typeCombo, &QComboBox::activated, panel, [this, typeCombo](int index) {
            MacroStep* s = currentStep();
            if (!s) {
                return;
            }
            s->type = MacroStepType(typeCombo->itemData(index).toInt());
            // A time is kept only on wait steps; switching away clears it. A type that needs an
            // item gets the current source item when it has none, with the document ID beside it,
            // since an item ID alone does not identify a target.
            if (s->type != MacroStepType::WaitUntil) {
                s->scheduledAt = QDateTime();
                if ((s->type == MacroStepType::Cue || s->type == MacroStepType::Take
                     || s->type == MacroStepType::ItemSettings)
                    && s->itemId == 0) {
                    s->itemId = currentSourceItemId();
                    s->documentId = model ? model->documentId() : QString();
                }
            } else if (!s->scheduledAt.isValid()) {
                // Reached only for a wait step without a valid time, so picking the type again
                // does not move a time already set.
                s->scheduledAt = now().addSecs(kDefaultWaitAheadSeconds);
            }
            // Transport and runtime settings share `operation` but accept different words. A
            // leftover "play" on a runtime step would fail validation, so each type starts from a
            // valid word.
            if (s->type == MacroStepType::Transport) {
                s->operation = QStringLiteral("play");
            } else if (s->type == MacroStepType::RuntimeSetting) {
                s->operation = QStringLiteral("masterVolume");
                s->value = 0;
            }
            // The commit comes first, so the later rebuild shows the step in its new shape.
            commit();
            rebuildDetailsLater();
        });
        form->addRow(text("操作", "Action"), typeCombo);

        auto* labelEdit = new QLineEdit(step.label);
        labelEdit->setObjectName(QStringLiteral("macroStepLabelEdit"));
        // No rebuild here: it would replace the line edit while the user is typing and lose the
        // cursor.
        QObject::connect(labelEdit, &QLineEdit::textEdited, panel, [this](const QString& value) {
            if (MacroStep* s = currentStep()) {
                s->label = value;
                commit();
            }
        });
        form->addRow(text("説明", "Description"), labelEdit);

        // Adds the main field of each type. A second chain below adds further rows, so a Take step
        // gets its target here and its transition there.
        switch (step.type) {
            case MacroStepType::Cue:
            case MacroStepType::Take:
            case MacroStepType::ItemSettings:
                addTarget(form, step);
                break;
            case MacroStepType::WaitUntil: {
                // The fallback is only displayed. An unset step receives a time once the user
                // changes the field.
                const QDateTime start = step.scheduledAt.isValid()
                                            ? step.scheduledAt
                                            : now().addSecs(kDefaultWaitAheadSeconds);
                auto* edit = new QDateTimeEdit(start);
                edit->setObjectName(QStringLiteral("macroStepScheduledAt"));
                edit->setCalendarPopup(true);
                // Follows the locale for the date but fixes a 24-hour clock with seconds, so the
                // shown time does not hide part of the stored one.
                edit->setDisplayFormat(QLocale().dateFormat(QLocale::ShortFormat)
                                       + QStringLiteral(" HH:mm:ss"));
                QObject::connect(edit, &QDateTimeEdit::dateTimeChanged, panel,
                                 [this](const QDateTime& value) {
                                     if (MacroStep* s = currentStep()) {
                                         s->scheduledAt = value;
                                         commit();
                                     }
                                 });
                form->addRow(text("実行日・時刻", "Date and time"), edit);
                form->addRow(plainLabel(text("タイムゾーン: %1", "Time zone: %1")
                                            .arg(QString::fromUtf8(start.timeZone().id())),
                                        false));
                form->addRow(plainLabel(
                    text("翌日なら日付も変更してください。過去の時刻は実行できません。",
                         "For the next day, change the date too. Past times cannot run.")));
                break;
            }
            case MacroStepType::Delay: {
                auto* spin = new QDoubleSpinBox;
                spin->setObjectName(QStringLiteral("macroStepDelaySeconds"));
                spin->setRange(0.0, kMaxDelaySeconds);
                // Three decimals make the smallest step one millisecond, the stored unit: 1.5 s is
                // kept as 1500.
                spin->setDecimals(3);
                spin->setSuffix(QStringLiteral(" s"));
                spin->setValue(double(step.durationMs) / 1000.0);
                // Connected after setValue, so filling the form neither writes to the step nor
                // commits. The other editors in this panel keep the same order.
                QObject::connect(spin, &QDoubleSpinBox::valueChanged, panel, [this](double value) {
                    if (MacroStep* s = currentStep()) {
                        s->durationMs = scaled(value, 1000.0);
                        commit();
                    }
                });
                form->addRow(text("待機秒数", "Wait duration"), spin);
                break;
            }
            default:
                break;
        }

        if (step.type == MacroStepType::Take) {
            auto* transition = new QComboBox;
            transition->addItem(QStringLiteral("CUT"), false);
            transition->addItem(QStringLiteral("Crossfade"), true);
            transition->setCurrentIndex(step.crossfade ? 1 : 0);
            auto* duration = new QDoubleSpinBox;
            // Matches kMinCrossfadeMs and kMaxCrossfadeMs, 100 and 60000 ms. The stored duration
            // is validated even for a cut, which is why it keeps a valid value while the field is
            // disabled.
            duration->setRange(0.1, 60.0);
            duration->setDecimals(3);
            duration->setSuffix(QStringLiteral(" s"));
            duration->setValue(double(step.crossfadeDurationMs) / 1000.0);
            duration->setEnabled(step.crossfade);
            QObject::connect(transition, &QComboBox::currentIndexChanged, panel,
                             [this, transition, duration](int index) {
                                 const bool crossfade = transition->itemData(index).toBool();
                                 // Enabling the field in place is enough; the set of rows does not
                                 // change, so no rebuild is needed.
                                 duration->setEnabled(crossfade);
                                 if (MacroStep* s = currentStep()) {
                                     s->crossfade = crossfade;
                                     commit();
                                 }
                             });
            QObject::connect(duration, &QDoubleSpinBox::valueChanged, panel, [this](double value) {
                if (MacroStep* s = currentStep()) {
                    s->crossfadeDurationMs = scaled(value, 1000.0);
                    commit();
                }
            });
            form->addRow(text("切替方式", "Transition"), transition);
            form->addRow(text("切替秒数", "Transition duration"), duration);
            auto* ready = new QCheckBox(text("スタンバイ完了が必須", "Item must already be ready"));
            ready->setChecked(step.requireReady);
            QObject::connect(ready, &QCheckBox::toggled, panel, [this](bool checked) {
                if (MacroStep* s = currentStep()) {
                    s->requireReady = checked;
                    commit();
                }
            });
            form->addRow(ready);
        } else if (step.type == MacroStepType::ItemSettings) {
            addSettings(form, step);
        } else if (step.type == MacroStepType::RuntimeSetting
                   || step.type == MacroStepType::Transport) {
            auto* operation = new QComboBox;
            operation->setObjectName(QStringLiteral("macroStepOperationCombo"));
            // The item data are the exact words stepProblem accepts for each type; only the
            // visible texts are translated.
            if (step.type == MacroStepType::Transport) {
                operation->addItem(text("オンエアを再生", "Play ON AIR"), QStringLiteral("play"));
                operation->addItem(text("オンエアを一時停止", "Pause ON AIR"),
                                   QStringLiteral("pause"));
                operation->addItem(QStringLiteral("OFF AIR"), QStringLiteral("offAir"));
            } else {
                operation->addItem(text("MASTER音量", "MASTER volume"),
                                   QStringLiteral("masterVolume"));
                operation->addItem(text("ITEM音量", "ITEM volume"), QStringLiteral("itemVolume"));
                operation->addItem(QStringLiteral("MUTE"), QStringLiteral("mute"));
                operation->addItem(text("オンエア再生速度", "ON AIR playback rate"),
                                   QStringLiteral("playbackRate"));
            }
            // An operation missing from the list gives index -1 and leaves the box blank instead
            // of showing a wrong one.
            operation->setCurrentIndex(operation->findData(step.operation));
            QObject::connect(operation, &QComboBox::currentIndexChanged, panel,
                             [this, operation](int index) {
                                 MacroStep* s = currentStep();
                                 if (!s) {
                                     return;
                                 }
                                 s->operation = operation->itemData(index).toString();
                                 // The old number has another meaning under the new operation.
                                 // Zero is valid for volumes (0 dB) and for mute (off), but it is
                                 // no supported playback rate, so that one starts at 1.
                                 s->value = s->operation == QLatin1String("playbackRate") ? 1 : 0;
                                 commit();
                                 // The value editor differs by operation, a list for mute and rate
                                 // or a number field for volumes, so the form has to be built
                                 // again.
                                 rebuildDetailsLater();
                             });
            form->addRow(text("操作内容", "Operation"), operation);
            if (step.type == MacroStepType::RuntimeSetting) {
                const bool mute = step.operation == QLatin1String("mute");
                const bool rate = step.operation == QLatin1String("playbackRate");
                if (mute || rate) {
                    auto* value = new QComboBox;
                    if (mute) {
                        value->addItem(QStringLiteral("OFF"), 0.0);
                        value->addItem(QStringLiteral("ON"), 1.0);
                    } else {
                        // Must match the rates stepProblem accepts, or a choice made here would
                        // fail validation.
                        for (double r : {0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0}) {
                            value->addItem(shortestNumber(r) + QStringLiteral("×"), r);
                        }
                    }
                    value->setCurrentIndex(value->findData(step.value));
                    QObject::connect(value, &QComboBox::currentIndexChanged, panel,
                                     [this, value](int index) {
                                         if (MacroStep* s = currentStep()) {
                                             s->value = value->itemData(index).toDouble();
                                             commit();
                                         }
                                     });
                    form->addRow(text("設定値", "Value"), value);
                } else {
                    auto* volume = new QDoubleSpinBox;
                    volume->setRange(-96.0, 6.0);
                    volume->setDecimals(1);
                    volume->setSingleStep(0.1);
                    volume->setSuffix(QStringLiteral(" dB"));
                    // Steps store tenths of a dB: -125 is shown as -12.5 dB.
                    volume->setValue(step.value / 10.0);
                    QObject::connect(volume, &QDoubleSpinBox::valueChanged, panel,
                                     [this](double value) {
                                         if (MacroStep* s = currentStep()) {
                                             // Rounding to a whole tenth matters, because
                                             // validation refuses a volume that is not an integer.
                                             s->value = double(scaled(value, 10.0));
                                             commit();
                                         }
                                     });
                    form->addRow(text("音量", "Volume"), volume);
                }
            }
        } else if (step.type == MacroStepType::ManualWait) {
            form->addRow(
                plainLabel(text("この行で待機し、「再開」で次の行へ進みます。送出は継続します。",
                                "Wait here until Resume is pressed. ON AIR output continues.")));
        }
        // Attaching the form makes its widgets children of the panel, which lets the search below
        // find the row labels that the form layout created itself. It has to come before that
        // loop.
        layout->addLayout(form);
    }
    layout->addStretch();
    // Row labels too: a label that guessed rich text would read markup in item names.
    for (QLabel* label : panel->findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
    }
    // The panel is still rebuilt while a macro runs, so the selected step can be read but not
    // edited.
    panel->setEnabled(!runnerActive());
    // The scroll area takes ownership of the panel until the next takeWidget.
    detailsArea->setWidget(panel);
}

void MacroEditorWindow::Private::addTarget(QFormLayout* form, const MacroStep& step) {
    auto* combo = new QComboBox;
    combo->setObjectName(QStringLiteral("macroStepTargetCombo"));
    // Keeps a long item name from widening the whole panel; the box asks for room for about 12
    // characters.
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setMinimumContentsLength(12);
    // The explicit quint64 gives this entry the same data type as the item entries, and a step
    // with item ID 0 finds it through findData.
    combo->addItem(text("対象未指定", "No target"), quint64(0));
    for (quint64 id : allItemIds(model)) {
        combo->addItem(itemLabel(model, id, japanese), id);
    }
    int index = combo->findData(step.itemId);
    // The stored item is not in the open playlists. Adding an entry for it shows what the step
    // really holds, instead of a blank box or some other item.
    if (index < 0) {
        combo->addItem(itemLabel(model, step.itemId, japanese), step.itemId);
        index = combo->count() - 1;
    }
    combo->setCurrentIndex(index);
    QObject::connect(combo, &QComboBox::activated, detailsPanel, [this, combo](int i) {
        MacroStep* s = currentStep();
        if (!s) {
            return;
        }
        // Item and document are written together; with an old document ID, referenceErrors would
        // report the new target as belonging elsewhere.
        s->itemId = combo->itemData(i).toULongLong();
        s->documentId = model ? model->documentId() : QString();
        commit();
        // The warning below and the starting values in addSettings depend on the target, so both
        // need a fresh form.
        rebuildDetailsLater();
    });
    form->addRow(text("対象項目", "Target item"), combo);
    // Compares documents and not items, because the same number may exist in the open document. A
    // step with no target gets no warning.
    if (step.itemId != 0 && model && step.documentId != model->documentId()) {
        auto* warning = plainLabel(text("別文書の参照です。対象を選び直してください。",
                                        "This target belongs to another document. Select it "
                                        "again."));
        warning->setObjectName(QStringLiteral("macroStepOtherDocumentWarning"));
        form->addRow(warning);
    }
}

void MacroEditorWindow::Private::addSettings(QFormLayout* form, const MacroStep& step) {
    QWidget* owner = detailsPanel;
    form->addRow(plainLabel(text("変更する欄にチェックを入れてください。未指定の設定は維持します。",
                                 "Check each field to change. Other settings are preserved.")));
    // The target's current values fill rows the patch does not hold. If the item cannot be found,
    // default settings stand in, and the apply button further down is disabled.
    const std::optional<PlaylistItemState> item =
        model ? model->itemState(step.itemId) : std::nullopt;
    const QJsonObject itemValues = settingsAsPatch(item ? item->settings : PlaylistItemSettings{});

    // The patch wins over the item. A null held by the patch counts as a value, so an OUT set to
    // "none" is not replaced by the item's own OUT.
    const auto startValue = [&](const QString& key) {
        const QJsonValue value = patchValue(step.settingsPatch, key);
        return value.isUndefined() ? patchValue(itemValues, key) : value;
    };
    // Pairs the row's check box with its editor; `reader` gives the JSON value the editor shows.
    const auto addRow = [&](const QString& key, const QString& label, QWidget* editor,
                            std::function<QJsonValue()> reader, auto changedSignal) {
        auto* box = new QCheckBox(label);
        box->setObjectName(QStringLiteral("macroPatchEnable_") + key);
        editor->setObjectName(QStringLiteral("macroPatchValue_") + key);
        editor->setAccessibleName(label);
        // A row is checked exactly when the patch holds its key, so the check box also tells which
        // settings the step will change.
        const bool held = !patchValue(step.settingsPatch, key).isUndefined();
        box->setChecked(held);
        editor->setEnabled(held);
        // Checking a row stores the value its editor shows at that moment; unchecking removes the
        // key and leaves that setting of the item alone.
        QObject::connect(box, &QCheckBox::toggled, owner, [this, key, editor, reader](bool on) {
            editor->setEnabled(on);
            if (MacroStep* s = currentStep()) {
                setPatchValue(s->settingsPatch, key,
                              on ? reader() : QJsonValue(QJsonValue::Undefined));
                commit();
            }
        });
        using Editor = typename decltype(changedSignal)::Object;
        // The cast trusts the caller to pair the editor with the matching signal struct; a
        // QSpinBox passed with DoubleChanged would be undefined behaviour.
        QObject::connect(static_cast<Editor*>(editor), changedSignal.signal, owner,
                         [this, key, box, reader] {
                             MacroStep* s = currentStep();
                             // Changes count only while the row is checked, so an unchecked row
                             // cannot slip a key into the patch.
                             if (box->isChecked() && s) {
                                 setPatchValue(s->settingsPatch, key, reader());
                                 commit();
                             }
                         });
        form->addRow(box, editor);
    };
    // Each struct bundles a widget type with its change signal, so the generic addRow can recover
    // both from one argument.
    struct ComboChanged {
        using Object = QComboBox;
        decltype(&QComboBox::currentIndexChanged) signal = &QComboBox::currentIndexChanged;
    };
    struct DoubleChanged {
        using Object = QDoubleSpinBox;
        decltype(&QDoubleSpinBox::valueChanged) signal = &QDoubleSpinBox::valueChanged;
    };
    struct IntChanged {
        using Object = QSpinBox;
        decltype(&QSpinBox::valueChanged) signal = &QSpinBox::valueChanged;
    };

    // Words are shown in capitals but stored as given, since the item data and not the visible
    // text is read back.
    const auto choice = [&](const QString& key, const QString& label, const QStringList& allowed) {
        auto* combo = new QComboBox;
        for (const QString& word : allowed) {
            combo->addItem(word.toUpper(), word);
        }
        combo->setCurrentIndex(combo->findData(startValue(key).toString()));
        addRow(
            key, label, combo, [combo] { return QJsonValue(combo->currentData().toString()); },
            ComboChanged{});
    };
    const auto onOff = [&](const QString& key, const QString& label) {
        auto* combo = new QComboBox;
        combo->addItem(QStringLiteral("OFF"), false);
        combo->addItem(QStringLiteral("ON"), true);
        combo->setCurrentIndex(startValue(key).toBool() ? 1 : 0);
        addRow(
            key, label, combo, [combo] { return QJsonValue(combo->currentData().toBool()); },
            ComboChanged{});
    };
    // Limits are in the shown unit and `scale` leads to the stored one: 0.1 to 60 s with scale
    // 1000 gives 100 to 60000 ms. `withUnset` adds room below the minimum that stands for null.
    const auto number = [&](const QString& key, const QString& label, double minimum,
                            double maximum, int decimals, const QString& suffix, double scale,
                            bool withUnset = false) {
        auto* spin = new QDoubleSpinBox;
        spin->setDecimals(decimals);
        spin->setSuffix(suffix);
        spin->setSingleStep(decimals == 0 ? 1.0 : 0.1);
        // For OUT the minimum is 0, so the lowest value is -1, where the box shows "Unset". An
        // item without OUT arrives as -1000, and -1000 / 1000 lands exactly there.
        const double lowest = withUnset ? minimum - 1.0 : minimum;
        spin->setRange(lowest, maximum);
        if (withUnset) {
            spin->setSpecialValueText(text("未指定", "Unset"));
        }
        const QJsonValue start = startValue(key);
        // The box clamps a value outside its range, but only on screen: the patch changes when the
        // user edits or checks the row.
        spin->setValue(start.isNull() ? lowest : start.toDouble() / scale);
        addRow(
            key, label, spin,
            [spin, minimum, withUnset, scale] {
                // The whole stretch below the minimum means unset, so -0.5 also becomes null and
                // no negative OUT is stored.
                if (withUnset && spin->value() < minimum) {
                    return QJsonValue(QJsonValue::Null);
                }
                return QJsonValue(scaled(spin->value(), scale));
            },
            DoubleChanged{});
    };
    const QString seconds = QStringLiteral(" s");
    const QString db = QStringLiteral(" dB");

    choice("startMode", QStringLiteral("START MODE"), startModes());
    onOff("fadeIn.enabled", QStringLiteral("Fade In"));
    number("fadeIn.durationMs", text("Fade In秒数", "Fade In duration"), 0.1, 60, 3, seconds, 1000);
    choice("endMode", QStringLiteral("END MODE"), endModes());
    onOff("fadeOut.enabled", QStringLiteral("Fade Out"));
    number("fadeOut.durationMs", text("Fade Out秒数", "Fade Out duration"), 0.1, 60, 3, seconds,
           1000);
    onOff("endCrossfade.enabled", QStringLiteral("End Crossfade"));
    number("endCrossfade.durationMs", text("End Crossfade秒数", "End Crossfade duration"), 0.1, 60,
           3, seconds, 1000);
    {
        auto* spin = new QSpinBox;
        spin->setRange(0, 9999);
        spin->setSpecialValueText(text("無限", "Infinite"));
        // Null in the patch reads as 0 through toInt, so an endless repeat shows "Infinite". The
        // reader below turns 0 back into null.
        spin->setValue(startValue("repeatCount").toInt());
        addRow(
            "repeatCount", text("REPEAT回数", "REPEAT count"), spin,
            [spin] {
                return spin->value() == 0 ? QJsonValue(QJsonValue::Null)
                                          : QJsonValue(spin->value());
            },
            IntChanged{});
    }
    choice("repeatEndMode", text("REPEAT終了後", "After REPEAT"), repeatEndModes());
    {
        auto* combo = new QComboBox;
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        combo->setMinimumContentsLength(12);
        // Targets are kept as decimal strings, the form referenceErrors parses. Both a null in the
        // patch and an item without a target read as an empty string and select this entry.
        combo->addItem(text("未指定", "Unset"), QString());
        for (quint64 id : allItemIds(model)) {
            combo->addItem(itemLabel(model, id, japanese), QString::number(id));
        }
        const QString start = startValue("gotoTargetItemId").toString();
        int index = combo->findData(start);
        // A target that no longer exists stays visible under its ID, so opening the form does not
        // hide or replace the broken reference.
        if (index < 0) {
            combo->addItem(text("参照切れ: %1", "Missing item: %1").arg(start), start);
            index = combo->count() - 1;
        }
        combo->setCurrentIndex(index);
        addRow(
            "gotoTargetItemId", text("GOTO先", "GOTO target"), combo,
            [combo] {
                const QString id = combo->currentData().toString();
                // Null and not an empty string: referenceErrors examines strings only, and an
                // empty one would be reported as a missing GOTO target.
                return id.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(id);
            },
            ComboChanged{});
    }
    // The two points are edited independently and their order is not tested here.
    // applySettingsPatch refuses a merged result whose OUT is not after IN.
    number("inPointMs", QStringLiteral("In"), 0, kMaxDelaySeconds, 3, seconds, 1000);
    number("outPointMs", QStringLiteral("Out"), 0, kMaxDelaySeconds, 3, seconds, 1000, true);
    // Scale 10 stores tenths of a dB, so -96 to 6 becomes -960 to 60. The EQ rows below work the
    // same way, with -150 to 150.
    number("nominalVolumeTenthsDb", text("規定音量", "Nominal volume"), -96, 6, 1, db, 10);
    // Whole frames are stored as shown, hence no decimals and a scale of 1.
    number("nominalAudioDelayFrames", text("規定音声ディレイ", "Nominal audio delay"), 0, 6, 0,
           text(" フレーム", " frames"), 1);
    number("nominalEqLowTenthsDb", QStringLiteral("EQ LOW"), -15, 15, 1, db, 10);
    number("nominalEqMidTenthsDb", QStringLiteral("EQ MID"), -15, 15, 1, db, 10);
    number("nominalEqHighTenthsDb", QStringLiteral("EQ HIGH"), -15, 15, 1, db, 10);

    auto* apply = new QPushButton(text("項目へ今すぐ適用", "Apply to item now"));
    apply->setObjectName(QStringLiteral("macroApplyItemSettingsButton"));
    // Decided when the form is built, from the item lookup above.
    apply->setEnabled(item.has_value());
    QObject::connect(apply, &QPushButton::clicked, owner, [this] {
        const MacroStep* s = currentStep();
        // Checked again at the click, because the runner may have started since the panel was
        // built.
        if (!s || runnerActive() || !runner || !model) {
            return;
        }
        // Must come before the item ID is used: in another document the same number could name a
        // different item, which would then be changed.
        if (s->documentId != model->documentId()) {
            showMessage(text("別文書の参照です。対象を選び直してください。",
                             "The target belongs to another document. Select it again."));
            return;
        }
        QString error;
        // Sends the patch as held by the step, so only checked rows count. The step itself is not
        // changed, which is why no commit follows.
        if (runner->applyItemSettings(s->itemId, s->settingsPatch, &error)) {
            showMessage(text("項目設定を適用しました。", "Item settings applied."));
        } else {
            showMessage(error);
        }
    });
    form->addRow(apply);
    form->addRow(plainLabel(
        text("この操作はプレイリストを今すぐ変更します。ステップ実行時にも同じ差分を適用します。",
             "This changes the playlist immediately. The same patch is also applied when this "
             "step runs.")));
}
