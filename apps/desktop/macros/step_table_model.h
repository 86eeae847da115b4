#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QString>

#include <functional>

#include "macros/macro_definition.h"

class PlaylistModel;

// The steps of the macro being edited, one row each, with the Enabled check box, drag-to-reorder
// inside this one model and the runner's progress on the rows of the runner's macro. Owned by
// the macro editor window, which replaces `steps` with a model reset and reads it back.
class StepTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    static constexpr char kMimeType[] = "application/x-tavrin-macro-step";
    static constexpr int kColumnCount = 6;

    StepTableModel(PlaylistModel* model, bool japanese, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;
    Qt::DropActions supportedDragActions() const override;
    Qt::DropActions supportedDropActions() const override;

    // Every cell and header section changed, for a new runner status or new item labels.
    void refresh();
    // Replaces the steps with a model reset.
    void resetSteps(const QList<MacroStep>& newSteps);

    QList<MacroStep> steps;
    const bool japanese;
    bool locked = false;
    QString runningMacroId;
    QString currentMacroId;
    qint32 runnerStepIndex = -1;
    qint32 runnerState = 0;
    QString stateText;
    std::function<void()> changed;
    std::function<void(int)> rowMoved;
    PlaylistModel* const model;
    // Identifies the drag source: a payload from another model instance is refused.
    const QString instanceId;

private:
    QString cellText(int row, int column) const;
};
