// Presenting a loaded item in the EDIT panel while the playlists hold 10,000 items: each
// setEditorState rebuilds the GOTO list with one entry per item. Peer, in the same run:
// QComboBox::addItems of the same entry texts into an emptied combo box. With no items the
// figure is the fixed cost of a presentation.

#include <QApplication>
#include <QComboBox>

#include <benchmark/benchmark.h>

#include "edit/edit_panel.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"

namespace {

QList<PlaylistItemState> items(int count) {
    QList<PlaylistItemState> list;
    list.reserve(count);
    for (int i = 0; i < count; ++i) {
        PlaylistItemState item;
        item.id = quint64(i + 1);
        item.itemNumber = i % 500 + 1;
        item.playlistNumber = i / 500 + 1;
        item.displayName = QStringLiteral("clip_%1_final_cut.mov").arg(i + 1);
        list.append(item);
    }
    return list;
}

void setEditorState(benchmark::State& state) {
    const QList<PlaylistItemState> list = items(int(state.range(0)));
    const QSet<quint64> offline{5, 500, 5000};
    PlaylistItemSettings settings;
    settings.endMode = PlaylistEndMode::Goto;
    settings.gotoTargetItemId = quint64(list.size() / 2);
    EditPanel panel(nullptr);
    for (auto _ : state)
        panel.setEditorState(settings, true, true, list, offline, false);
}

void peerAddItems(benchmark::State& state) {
    const QList<PlaylistItemState> list = items(int(state.range(0)));
    QStringList texts{tavrin::uiText("edit.goto_target.placeholder")};
    for (const PlaylistItemState& item : list)
        texts.append(tavrin::uiText("edit.goto_target.item")
                         .arg(QString::number(item.playlistNumber),
                              QString::number(item.itemNumber).rightJustified(3, QLatin1Char('0')),
                              item.displayName));
    QComboBox combo;
    for (auto _ : state) {
        combo.clear();
        combo.addItems(texts);
        combo.setCurrentIndex(int(list.size() / 2));
    }
}

BENCHMARK(setEditorState)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(peerAddItems)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    tavrin::UiLanguageManager languages(&app);
    languages.setLanguage(tavrin::UiLanguage::English);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
