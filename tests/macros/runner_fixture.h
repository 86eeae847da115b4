#pragma once

// A macro runner on a real playlist model and a real action registry, with a clock the test
// moves by hand. The macro actions are bound to small handlers that record each request and let
// the test complete it through MacroRunner::finishRequest, the way the ON AIR playout reports
// back; item settings are applied to the model as the controller's handler does.

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QStringList>
#include <QTimeZone>
#include <QUuid>

#include <functional>
#include <memory>

#include "common/tavrin_test.h"
#include "macros/macro_definition.h"
#include "macros/macro_document_io.h"
#include "macros/macro_runner.h"
#include "operations/controller_operations.h"
#include "playlist/playlist_model.h"

namespace macro_test {

using Action = ControllerOperations::Action;
using State = MacroRunner::State;

inline QString mediaFile(const QString& name) {
    const QString path = QDir(tavrin::test::scratchDirectory()).filePath(name);
    QFile file(path);
    if (!file.exists() && file.open(QIODevice::WriteOnly)) {
        file.write("media");
    }
    return path;
}

struct Playout {
    Action action = Action::Count;
    quint64 requestId = 0;
    quint64 itemId = 0;
    QString operation;
};

class RunnerFixture {
public:
    RunnerFixture() : wall(QDate(2026, 12, 12), QTime(11, 59, 0), QTimeZone(9 * 3600)) {
        bindMacroActions();
        runner = makeRunner(&operations);
    }
    // The runner cancels its requests through the handlers when it goes.
    ~RunnerFixture() { runner.reset(); }
    RunnerFixture(const RunnerFixture&) = delete;
    RunnerFixture& operator=(const RunnerFixture&) = delete;

    std::unique_ptr<MacroRunner> makeRunner(ControllerOperations* registry) {
        return std::make_unique<MacroRunner>(
            &model, registry, MacroRunner::Clock{[this] { return wall; }, [this] { return mono; }});
    }

    // Moves both clocks by `ms` and runs one poll, as the runner's timer would.
    void tick(qint64 ms = 25) {
        wall = wall.addMSecs(ms);
        mono += ms;
        runner->poll();
    }

    quint64 addItem(const QString& name, PlaylistMediaType mediaType = PlaylistMediaType::Video,
                    int playlistNumber = 1,
                    PlaylistSourceType sourceType = PlaylistSourceType::File,
                    bool converting = false) {
        PlaylistItemRegistration r;
        r.filePath = mediaFile(name);
        r.sourceType = sourceType;
        r.mediaType = mediaType;
        r.playlistNumber = playlistNumber;
        if (converting) {
            r.conversionState = PlaylistItemConversionState{};
        }
        const QList<quint64> ids = model.addItems({r});
        return ids.isEmpty() ? 0 : ids.first();
    }

    bool setSettings(quint64 itemId, const QJsonObject& patch) {
        const std::optional<PlaylistItemState> item = model.itemState(itemId);
        PlaylistItemSettings settings;
        return item && MacroDocumentIo::applySettingsPatch(item->settings, patch, &settings)
               && model.updateItemSettings(itemId, settings);
    }

    // Step builders; target steps name the model's own document.
    MacroStep step(MacroStepType type, quint64 itemId = 0) const {
        MacroStep s;
        s.type = type;
        s.itemId = itemId;
        if (itemId != 0) {
            s.documentId = model.documentId();
        }
        return s;
    }
    MacroStep cue(quint64 itemId) const { return step(MacroStepType::Cue, itemId); }
    MacroStep take(quint64 itemId, bool requireReady = false) const {
        MacroStep s = step(MacroStepType::Take, itemId);
        s.requireReady = requireReady;
        return s;
    }
    MacroStep itemSettings(quint64 itemId, const QJsonObject& patch) const {
        MacroStep s = step(MacroStepType::ItemSettings, itemId);
        s.settingsPatch = patch;
        return s;
    }
    MacroStep waitUntil(const QDateTime& at) const {
        MacroStep s = step(MacroStepType::WaitUntil);
        s.scheduledAt = at;
        return s;
    }
    MacroStep delay(qint64 ms) const {
        MacroStep s = step(MacroStepType::Delay);
        s.durationMs = ms;
        return s;
    }
    MacroStep runtime(const QString& operation, double value) const {
        MacroStep s = step(MacroStepType::RuntimeSetting);
        s.operation = operation;
        s.value = value;
        return s;
    }
    MacroStep transport(const QString& operation) const {
        MacroStep s = step(MacroStepType::Transport);
        s.operation = operation;
        return s;
    }
    MacroStep note() const { return step(MacroStepType::Note); }

    static MacroDefinition macroOf(const QList<MacroStep>& steps) {
        MacroDefinition macro;
        macro.name = QStringLiteral("Show");
        macro.steps = steps;
        return macro;
    }

    // Starts the macro and runs its first poll.
    bool startAndPoll(const QList<MacroStep>& steps) {
        if (!runner->start(macroOf(steps))) {
            return false;
        }
        tick();
        return true;
    }

    QString lastLogMessage() const {
        const QStringList lines = runner->logLines();
        return lines.isEmpty() ? QString() : lines.last().section(QLatin1Char(' '), 5);
    }

    PlaylistModel model;
    ControllerOperations operations;
    QObject handlers;
    QDateTime wall;
    qint64 mono = 1000000;
    std::unique_ptr<MacroRunner> runner;

    QList<Playout> playouts;
    QStringList sources;  // source tag of every macro action that reached its handler
    int cancellations = 0;
    bool acceptPlayout = true;
    bool acceptSettings = true;
    QStringList runtimeSettings;
    // Runs inside the cue, take and runtime-setting handlers, as a signal of the ON AIR playout
    // emitted during the execution would.
    std::function<void()> duringExecution;

private:
    void runDuringExecution() {
        if (duringExecution) {
            duringExecution();
        }
    }

    void bindMacroActions() {
        QObject::connect(
            &operations, &ControllerOperations::operationAboutToExecute, &handlers,
            [this](Action action, const QVariantList&, const QString& source) {
                sources.append(ControllerOperations::actionName(action) + ' ' + source);
            });
        operations.bind(Action::MacroCue, &handlers, [this](quint64 request, quint64 item) {
            playouts.append({Action::MacroCue, request, item, {}});
            runDuringExecution();
            return acceptPlayout;
        });
        operations.bind(Action::MacroTake, &handlers,
                        [this](quint64 request, quint64 item, bool, bool, qint64) {
                            playouts.append({Action::MacroTake, request, item, {}});
                            runDuringExecution();
                            return acceptPlayout;
                        });
        operations.bind(Action::MacroTransport, &handlers,
                        [this](quint64 request, const QString& operation) {
                            playouts.append({Action::MacroTransport, request, 0, operation});
                            if (!acceptPlayout) {
                                return false;
                            }
                            // Pause and off air complete before the call returns.
                            if (operation != QLatin1String("play")) {
                                runner->finishRequest(request, true, QString());
                            }
                            return true;
                        });
        operations.bind(Action::CancelMacroRequests, &handlers, [this] { ++cancellations; });
        operations.bind(Action::MacroItemSettings, &handlers,
                        [this](quint64 item, const QJsonObject& patch) {
                            return acceptSettings && setSettings(item, patch);
                        });
        operations.bind(
            Action::MacroRuntimeSetting, &handlers, [this](const QString& operation, double value) {
                runtimeSettings.append(operation + '=' + QString::number(value));
                runDuringExecution();
                if (!acceptSettings) {
                    return false;
                }
                // Nested effects carry the macro's source, as in the controller.
                if (operation == QLatin1String("mute")) {
                    return operations.executeFrom("Macro", Action::MasterMute, value == 1.0)
                        .invoked();
                }
                return true;
            });
        operations.bind(Action::MasterMute, &handlers, [](bool) {});
    }
};

}  // namespace macro_test
