// One field edit in the macro editor window with 1,000 macros of 10 steps in the document: the
// Wait duration of a delay step changes, and the window persists the whole list through the
// playlist model. Peer: the document validation of the same list, which every persist runs.

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

#include "macros/macro_document_io.h"
#include "macros/macro_editor_window.h"
#include "macros/macro_runner.h"
#include "operations/controller_operations.h"
#include "playlist/playlist_model.h"

namespace {

// One thousand macros of ten steps give 10,000 steps, and each timed edit or validation below
// works on the whole list.
constexpr int kMacros = 1000;
constexpr int kStepsPerMacro = 10;
constexpr int kItems = 100;

QString mediaPath() {
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString file = dir.filePath(QStringLiteral("clip.mp4"));
        QFile out(file);
        out.open(QIODevice::WriteOnly);
        out.write("media");
        return file;
    }();
    return path;
}

// The runner is given pointers to the model and the operations, so both are declared before it:
// they are built first and destroyed after it.
struct Document {
    Document()
        : model(
            nullptr, [](const QString&) { return true; }, 10000),
          runner(&model, &operations) {
        PlaylistItemRegistration r;
        r.filePath = mediaPath();
        r.mediaType = PlaylistMediaType::Video;
        r.playlistNumber = 1;
        // One registration is repeated 100 times, so all items share the same file and differ only
        // by the ids returned here, which the steps below refer to.
        const QList<quint64> items =
            model.addItemsAtomically(QList<PlaylistItemRegistration>(kItems, r));
        const QString document = model.documentId();
        for (int m = 0; m < kMacros; ++m) {
            MacroDefinition macro;
            macro.name = QStringLiteral("Macro %1").arg(m + 1);
            for (int i = 0; i < kStepsPerMacro; ++i) {
                MacroStep step;
                // With ten steps, each of the five kinds appears twice. Step 0 must stay a delay,
                // because both edit benchmarks change the duration of the first step.
                switch (i % 5) {
                    case 0:
                        step.type = MacroStepType::Delay;
                        break;
                    case 1:
                        step.type = MacroStepType::Cue;
                        break;
                    case 2:
                        step.type = MacroStepType::Take;
                        break;
                    case 3:
                        step.type = MacroStepType::ItemSettings;
                        step.settingsPatch = QJsonObject{
                            {"fadeIn", QJsonObject{{"enabled", true}, {"durationMs", 500}}},
                            {"nominalVolumeTenthsDb", -60}};
                        break;
                    default:
                        step.type = MacroStepType::RuntimeSetting;
                        step.operation = QStringLiteral("masterVolume");
                        step.value = -100;
                        break;
                }
                if (step.type == MacroStepType::Cue || step.type == MacroStepType::Take
                    || step.type == MacroStepType::ItemSettings) {
                    // Adding the macro index spreads the references over the playlist, and the
                    // modulo wraps them: macro 999, step 8 uses item (999 + 8) % 100 = 7.
                    step.itemId = items.at((m + i) % kItems);
                    step.documentId = document;
                }
                macro.steps.append(step);
            }
            macros.append(macro);
        }
        QString error;
        // A refused list ends the program here, since the edit benchmarks take the last macro from
        // the model and need it to be filled.
        if (!model.setMacros(macros, &error)) {
            qFatal("the benchmark's macros are refused: %s", qPrintable(error));
        }
    }

    PlaylistModel model;
    ControllerOperations operations;
    MacroRunner runner;
    QList<MacroDefinition> macros;
};

// Benchmark functions receive only their state, so the shared document reaches them through this
// pointer. It does not own the document; main sets it before the run and clears it afterwards.
Document* g_document = nullptr;

void persistAfterFieldEdit(benchmark::State& state) {
    Document& d = *g_document;
    MacroEditorWindow window(&d.model, &d.runner);
    // The last macro, its first step (a delay) selected as the window selects it.
    auto* combo = window.findChild<QComboBox*>(QStringLiteral("macroDefinitionCombo"));
    // The last entry is chosen so that the edit lands in the macro that the check after the loop
    // reads with last().
    combo->setCurrentIndex(combo->count() - 1);
    auto* delay = window.findChild<QDoubleSpinBox*>(QStringLiteral("macroStepDelaySeconds"));
    if (!delay) {
        state.SkipWithError("no delay field");
        return;
    }
    double seconds = delay->value();
    for (auto _ : state) {
        // Alternating between 1.0 and 2.0 makes each setValue a real change; a spin box emits no
        // valueChanged for the value it already holds, and the loop would then time nothing. A
        // field showing 1.0 goes to 2.0 first, any other value goes to 1.0.
        seconds = seconds == 1.0 ? 2.0 : 1.0;
        delay->setValue(seconds);
    }
    // Reads the model rather than the window, so an edit that stopped in the widget is reported as
    // an error. A last value of 2.0 must appear as 2000 ms.
    if (d.model.macros().last().steps.first().durationMs != qint64(seconds * 1000)) {
        state.SkipWithError("the edit did not reach the document");
    }
    state.counters["macros"] = kMacros;
}
BENCHMARK(persistAfterFieldEdit)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The model's part of a persist, for reading the figure above.
void modelSetMacros(benchmark::State& state) {
    Document& d = *g_document;
    QList<MacroDefinition> macros = d.model.macros();
    qint64 ms = macros.last().steps.first().durationMs;
    for (auto _ : state) {
        // The duration flips between 1000 and 2000 ms so that successive calls never pass the same
        // list twice in a row.
        ms = ms == 1000 ? 2000 : 1000;
        macros.last().steps.first().durationMs = ms;
        benchmark::DoNotOptimize(d.model.setMacros(macros));
    }
}
BENCHMARK(modelSetMacros)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Peer.
void peerValidateDefinitions(benchmark::State& state) {
    Document& d = *g_document;
    QString error;
    for (auto _ : state) {
        // Validates the list kept from construction, which the edit benchmarks leave alone, so its
        // contents do not depend on which benchmarks ran before.
        benchmark::DoNotOptimize(MacroDocumentIo::validateDefinitions(d.macros, &error));
    }
    if (!error.isEmpty()) {
        state.SkipWithError(qPrintable(error));
    }
}
BENCHMARK(peerValidateDefinitions)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    // The platform must be chosen before QApplication is constructed, which loads the plugin.
    // Offscreen lets the window run without a display, and a value already set by the caller is
    // kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    // Created after the application object and destroyed before it, as locals are released in
    // reverse order.
    auto instance = std::make_unique<Document>();
    g_document = instance.get();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_document = nullptr;
    return 0;
}
