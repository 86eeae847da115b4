#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <functional>

#include "frame/network_time_clock.h"
#include "frame/ui_language_manager.h"
#include "macros/macro_definition.h"
#include "macros/macro_editor_window.h"

class MacroRunner;
class PlaylistModel;
class QBoxLayout;
class QComboBox;
class QDateTimeEdit;
class QFormLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QSplitter;
class QTableView;
class QTimer;
class StepTableModel;

struct MacroEditorWindow::Private {
    MacroEditorWindow* window = nullptr;
    PlaylistModel* model = nullptr;
    MacroRunner* runner = nullptr;
    QPointer<tavrin::UiLanguageManager> languageManager;
    QPointer<tavrin::NetworkTimeClock> clock;
    bool japanese = false;
    bool persisting = false;
    bool refreshing = false;
    // Inside a bulk change of the playlist model the sources and steps are refreshed once, at
    // its end, instead of once per item.
    int bulkChanges = 0;
    bool refreshAfterBulk = false;
    QList<MacroDefinition> macros;
    QString currentMacroId;
    QString preflightReport;

    // Widgets of the current content; replaced as a whole by build.
    QWidget* content = nullptr;
    QWidget* macroRow = nullptr;
    QComboBox* macroCombo = nullptr;
    QLineEdit* nameEdit = nullptr;
    QSplitter* splitter = nullptr;
    QComboBox* sourcePlaylistCombo = nullptr;
    QLineEdit* searchEdit = nullptr;
    QListWidget* sourceList = nullptr;
    QComboBox* addStepTypeCombo = nullptr;
    QDateTimeEdit* timeCueEdit = nullptr;
    QComboBox* timeCueActionCombo = nullptr;
    QTableView* stepTable = nullptr;
    StepTableModel* stepModel = nullptr;
    QScrollArea* detailsArea = nullptr;
    QWidget* detailsPanel = nullptr;
    QLabel* messageLabel = nullptr;
    QPushButton* runButton = nullptr;
    QPushButton* pauseButton = nullptr;
    QPushButton* resumeButton = nullptr;
    QPushButton* stopButton = nullptr;
    QLabel* statusLabel = nullptr;
    QLabel* clockLabel = nullptr;
    QLabel* nextScheduleLabel = nullptr;
    QPlainTextEdit* logView = nullptr;
    QTimer* statusTimer = nullptr;
    QMetaObject::Connection languageConnection;

    QString text(const char* ja, const char* en) const;
    QDateTime now() const;
    bool runnerActive() const;
    int currentRow() const;
    quint64 currentSourceItemId() const;
    int findMacro(const QString& id) const;
    MacroStep newStep(MacroStepType type) const;

    void build();
    QPushButton* button(QBoxLayout* layout, const QString& japaneseText, const QString& englishText,
                        const QString& objectName, std::function<void()> action);
    void refreshMacros();
    void refreshPlaylists();
    void refreshSources();
    void refreshDetails();
    void refreshStatus();
    void refreshStepTable();
    void selectMacro(const QString& macroId);
    void selectRow(int row);
    void newMacro(bool duplicate);
    void deleteMacro();
    bool persist();
    void commit();
    void appendSteps(const QList<MacroStep>& steps);
    void addStep();
    void addTimeCue();
    void duplicateStep();
    void deleteStep();
    void moveStep(int delta);
    void check(bool run);
    void showMessage(const QString& text);
    // Cuts the connections from the widgets under `root` to the window and the detail panel,
    // so that what they emit while being destroyed (a focus loss finishing an edit) is dropped.
    void detach(QObject* root) const;
    void nameEditingFinished();

    // The detail panel.
    void addTarget(QFormLayout* form, const MacroStep& step);
    void addSettings(QFormLayout* form, const MacroStep& step);
    // The step in the table's current row, or null.
    MacroStep* currentStep() const;
    void rebuildDetailsLater();
};

namespace tavrin::macros {

// One possibly dotted key ("fadeIn.enabled") of a settings patch. Writing an undefined value
// removes the key, and an outer object left empty goes with it.
QJsonValue patchValue(const QJsonObject& patch, const QString& key);
void setPatchValue(QJsonObject& patch, const QString& key, const QJsonValue& value);

}  // namespace tavrin::macros
