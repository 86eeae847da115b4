// The macro runner's preflight check and one rebuild of its watched items for a long macro
// (10,000 steps, 2,000 of them item-settings steps) over a playlist of 10,000 items, beside its
// peer: the document validation of the same macro, which the preflight runs first.

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

#include "macros/macro_document_io.h"
#include "macros/macro_runner.h"
#include "macros/macro_watched_items.h"
#include "operations/controller_operations.h"
#include "playlist/playlist_model.h"

namespace {

// As many items as steps, so i % kItems gives every step its own item.
constexpr int kItems = 10000;
constexpr int kSteps = 10000;
constexpr int kSettingsSteps = 2000;

// The file is created on the first call only; the static directory keeps it on disk for as long as
// the program runs.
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

// Holds the playlist and the long macro that all benchmarks here share. The runner and the watched
// items are built by each benchmark itself, so none inherits their state from another.
struct Show {
    Show()
        : model(
            nullptr, [](const QString&) { return true; }, 10000) {
        PlaylistItemRegistration r;
        r.filePath = mediaPath();
        r.mediaType = PlaylistMediaType::Video;
        r.playlistNumber = 1;
        // The ids come back in a list that the step loop indexes up to kItems - 1, so the whole
        // batch has to be accepted.
        items = model.addItemsAtomically(QList<PlaylistItemRegistration>(kItems, r));
        const QString document = model.documentId();
        macro.name = QStringLiteral("Long show");
        // Every fifth step changes an item's settings and sends it to the next item; the others
        // cue, take, wait and set runtime values.
        for (int i = 0; i < kSteps; ++i) {
            MacroStep step;
            const quint64 item = items.at(i % kItems);
            // 10,000 steps over five kinds give 2,000 of each, which is where the number of
            // item-settings steps comes from.
            switch (i % 5) {
                case 0:
                    step.type = MacroStepType::ItemSettings;
                    // Step 5, for example, sets the volume value to -5 and the goto target to the
                    // item at index 6. The target id is written as text because a JSON number,
                    // held as a double, cannot represent every 64-bit id exactly.
                    step.settingsPatch = QJsonObject{
                        {"nominalVolumeTenthsDb", -(i % 100)},
                        {"fadeIn", QJsonObject{{"enabled", true}, {"durationMs", 500}}},
                        {"endMode", "goto"},
                        {"gotoTargetItemId", QString::number(items.at((i + 1) % kItems))}};
                    break;
                case 1:
                    step.type = MacroStepType::Cue;
                    break;
                case 2:
                    step.type = MacroStepType::Take;
                    step.crossfade = true;
                    break;
                case 3:
                    step.type = MacroStepType::Delay;
                    break;
                default:
                    step.type = MacroStepType::RuntimeSetting;
                    step.operation = QStringLiteral("masterVolume");
                    step.value = -100;
                    break;
            }
            // Only these three kinds name an item; delay and runtime steps keep the default item
            // and document ids.
            if (step.type == MacroStepType::Cue || step.type == MacroStepType::Take
                || step.type == MacroStepType::ItemSettings) {
                step.itemId = item;
                step.documentId = document;
            }
            macro.steps.append(step);
        }
    }

    PlaylistModel model;
    ControllerOperations operations;
    QList<quint64> items;
    MacroDefinition macro;
};

// Set by main around the run and not owning; show() dereferences it without a check, so it may be
// called only while the benchmarks run.
Show* g_show = nullptr;

Show& show() {
    return *g_show;
}

void preflight(benchmark::State& state) {
    Show& s = show();
    MacroRunner runner(&s.model, &s.operations);
    QStringList problems;
    for (auto _ : state) {
        // The list is replaced on every pass, and after the loop an empty one means that the macro
        // passed. Any problem turns the run into an error, so a check that found faults is not
        // reported as a normal timing.
        problems = runner.validate(s.macro);
        benchmark::DoNotOptimize(problems);
    }
    if (!problems.isEmpty()) {
        state.SkipWithError(qPrintable(problems.first()));
    }
    // Counts steps rather than whole checks, so the rate reads as steps per second and compares
    // directly with the peer below.
    state.SetItemsProcessed(state.iterations() * kSteps);
}
BENCHMARK(preflight)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void watchedItemsRebuild(benchmark::State& state) {
    Show& s = show();
    MacroWatchedItems watched;
    for (auto _ : state) {
        // The same object is rebuilt each time, so every pass after the first starts from an
        // already filled set, not an empty one.
        watched.rebuild(&s.model, s.macro.steps);
        benchmark::DoNotOptimize(watched);
    }
    // Reports the size of the resulting set, to read the time against.
    state.counters["watched"] = double(watched.size());
}
BENCHMARK(watchedItemsRebuild)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The update the runner makes after each of its item-settings steps instead of a rebuild.
void watchedItemsUpdate(benchmark::State& state) {
    Show& s = show();
    MacroWatchedItems watched;
    // The full rebuild happens once, outside the timed loop, so that only the single-item update
    // is measured.
    watched.rebuild(&s.model, s.macro.steps);
    // Index 5000 is a multiple of five, so this item belongs to an item-settings step of the
    // macro.
    const quint64 item = s.items.at(5000);
    for (auto _ : state) {
        watched.settingsApplied(&s.model, item);
        benchmark::DoNotOptimize(watched);
    }
}
BENCHMARK(watchedItemsUpdate)->Unit(benchmark::kMicrosecond);

// Peer.
void peerValidateDefinitions(benchmark::State& state) {
    Show& s = show();
    // The validation takes a list of macros, so the one long macro is wrapped in a list, outside
    // the timed loop.
    const QList<MacroDefinition> macros{s.macro};
    QString error;
    for (auto _ : state) {
        benchmark::DoNotOptimize(MacroDocumentIo::validateDefinitions(macros, &error));
    }
    if (!error.isEmpty()) {
        state.SkipWithError(qPrintable(error));
    }
    state.SetItemsProcessed(state.iterations() * kSteps);
}
BENCHMARK(peerValidateDefinitions)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Building 10,000 items and steps happens once here, before any timing starts. The object is
    // destroyed before the application object.
    auto instance = std::make_unique<Show>();
    g_show = instance.get();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_show = nullptr;
    return 0;
}
