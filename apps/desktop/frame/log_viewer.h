#pragma once

class BackgroundIoQueue;
class QMenu;
class QWidget;

namespace tavrin {

class UiLanguageManager;

// Adds "Show Log" and "Debug Mode" to `menu` and builds the hidden log viewer window as a
// top-level window owned by `parent`: the application log's recent records with search, level
// filter and live update, saving the displayed text through `queue` (the viewer makes its own
// when null) and opening the log folder. Texts follow `languages` when given. GUI thread.
void installLogViewer(QMenu* menu, QWidget* parent, UiLanguageManager* languages,
                      BackgroundIoQueue* queue);

}  // namespace tavrin
