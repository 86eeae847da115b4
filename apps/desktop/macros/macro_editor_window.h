#pragma once

#include <QWidget>

#include <memory>

class MacroRunner;
class PlaylistModel;

namespace tavrin {
class NetworkTimeClock;
class UiLanguageManager;
}  // namespace tavrin

// The window in which the operator keeps the macros of the open playlist document. It edits a
// working copy, writes every change back through the playlist model at once and hands the
// selected macro to the runner; it never runs steps itself. Closing hides it; its owner deletes
// it.
class MacroEditorWindow : public QWidget {
    Q_OBJECT

public:
    MacroEditorWindow(PlaylistModel* model, MacroRunner* runner, QWidget* parent = nullptr);
    ~MacroEditorWindow() override;

    // Either may be null or go away later; texts then stay in the last language and "now"
    // falls back to the system clock.
    void setLanguageManager(tavrin::UiLanguageManager* languageManager);
    void setClock(tavrin::NetworkTimeClock* clock);

    struct Private;

Q_SIGNALS:
    // The Save button has persisted the macros; the owner writes the document.
    void saveRequested();
    // The operator asks to add media files to this playlist.
    void addFilesRequested(int playlistNumber);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::unique_ptr<Private> d;
};
