#include "macros/step_table_model.h"

#include <QLocale>
#include <QMimeData>
#include <QUuid>

#include "macros/macro_editor_texts.h"
#include "macros/macro_runner.h"

using tavrin::macros::pick;

StepTableModel::StepTableModel(PlaylistModel* playlistModel, bool isJapanese, QObject* parent)
    : QAbstractTableModel(parent),
      japanese(isJapanese),
      model(playlistModel),
      instanceId(QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

int StepTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(steps.size());
}

int StepTableModel::columnCount(const QModelIndex&) const {
    return kColumnCount;
}

QString StepTableModel::cellText(int row, int column) const {
    const MacroStep& step = steps.at(row);
    switch (column) {
        case 0:
            return QString::number(row + 1);
        case 2:
            return tavrin::macros::stepTypeText(step.type, japanese);
        case 3:
            if (step.type == MacroStepType::Cue || step.type == MacroStepType::Take
                || step.type == MacroStepType::ItemSettings) {
                return tavrin::macros::itemLabel(model, step.itemId, japanese);
            }
            return {};
        case 4:
            switch (step.type) {
                case MacroStepType::Take: {
                    QString text = step.crossfade
                                       ? QStringLiteral("Crossfade %1 s")
                                             .arg(tavrin::macros::shortestNumber(
                                                 double(step.crossfadeDurationMs) / 1000.0))
                                       : QStringLiteral("CUT");
                    if (step.requireReady) {
                        text += pick(japanese, QStringLiteral(" / 準備済み必須"),
                                     QStringLiteral(" / ready required"));
                    }
                    return text;
                }
                case MacroStepType::WaitUntil:
                    return tavrin::macros::dateText(step.scheduledAt);
                case MacroStepType::Delay:
                    return QLocale().toString(double(step.durationMs) / 1000.0, 'f', 3)
                           + QStringLiteral(" s");
                case MacroStepType::ItemSettings:
                    return pick(japanese, QStringLiteral("%1設定を変更"),
                                QStringLiteral("%1 settings to change"))
                        .arg(step.settingsPatch.size());
                case MacroStepType::RuntimeSetting:
                    return step.operation
                           + QStringLiteral(" = %1").arg(
                               tavrin::macros::shortestNumber(step.value));
                case MacroStepType::Transport:
                    return step.operation;
                default:
                    return step.label;
            }
        case 5: {
            if (!step.enabled) {
                return pick(japanese, QStringLiteral("無効"), QStringLiteral("Disabled"));
            }
            if (runningMacroId != currentMacroId) {
                return {};
            }
            if (runnerState == qint32(MacroRunner::State::Completed) || row < runnerStepIndex) {
                return pick(japanese, QStringLiteral("完了"), QStringLiteral("Done"));
            }
            return row == runnerStepIndex ? stateText : QString();
        }
        default:
            return {};
    }
}

QVariant StepTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.parent().isValid() || index.row() >= steps.size()
        || index.column() >= kColumnCount) {
        return {};
    }
    if (index.column() == 1) {
        if (role == Qt::CheckStateRole) {
            return steps.at(index.row()).enabled ? Qt::Checked : Qt::Unchecked;
        }
        return {};
    }
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        return cellText(index.row(), index.column());
    }
    return {};
}

QVariant StepTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return {};
    }
    switch (section) {
        case 0:
            return pick(japanese, QStringLiteral("順番"), QStringLiteral("#"));
        case 1:
            return pick(japanese, QStringLiteral("有効"), QStringLiteral("Enabled"));
        case 2:
            return pick(japanese, QStringLiteral("操作"), QStringLiteral("Action"));
        case 3:
            return pick(japanese, QStringLiteral("対象"), QStringLiteral("Target"));
        case 4:
            return pick(japanese, QStringLiteral("内容"), QStringLiteral("Details"));
        case 5:
            return pick(japanese, QStringLiteral("状態"), QStringLiteral("State"));
        default:
            return QString();
    }
}

Qt::ItemFlags StepTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) {
        return locked ? Qt::NoItemFlags : Qt::ItemIsDropEnabled;
    }
    if (locked) {
        return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    }
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsEnabled;
    if (index.column() == 1) {
        flags |= Qt::ItemIsUserCheckable;
    }
    return flags;
}

bool StepTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (locked || !index.isValid() || index.parent().isValid() || index.column() != 1
        || role != Qt::CheckStateRole || index.row() >= steps.size()) {
        return false;
    }
    steps[index.row()].enabled = value.toInt() == Qt::Checked;
    Q_EMIT dataChanged(index, index, {Qt::CheckStateRole});
    // The State column reads the flag too.
    const QModelIndex state = this->index(index.row(), 5);
    Q_EMIT dataChanged(state, state);
    if (changed) {
        changed();
    }
    return true;
}

QStringList StepTableModel::mimeTypes() const {
    return {QString::fromLatin1(kMimeType)};
}

QMimeData* StepTableModel::mimeData(const QModelIndexList& indexes) const {
    auto* mime = new QMimeData;
    if (!indexes.isEmpty()) {
        mime->setData(QString::fromLatin1(kMimeType),
                      instanceId.toUtf8() + ':' + QByteArray::number(indexes.first().row()));
    }
    return mime;
}

bool StepTableModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                  const QModelIndex& parent) {
    if (action != Qt::MoveAction || locked || !data) {
        return false;
    }
    if (column >= 1 || parent.isValid()) {
        return false;
    }
    const QList<QByteArray> parts = data->data(QString::fromLatin1(kMimeType)).split(':');
    if (parts.size() != 2 || parts.at(0) != instanceId.toUtf8()) {
        return false;
    }
    bool ok = false;
    const int source = parts.at(1).toInt(&ok, 10);
    const int count = int(steps.size());
    if (!ok || source < 0 || source >= count) {
        return false;
    }
    const int target = row < 0 ? count : row;
    if (target > count || target == source || target == source + 1) {
        return false;
    }
    beginMoveRows({}, source, source, {}, target);
    const int moved = source < target ? target - 1 : target;
    steps.move(source, moved);
    endMoveRows();
    if (changed) {
        changed();
    }
    if (rowMoved) {
        rowMoved(moved);
    }
    return true;
}

Qt::DropActions StepTableModel::supportedDragActions() const {
    return Qt::MoveAction;
}

Qt::DropActions StepTableModel::supportedDropActions() const {
    return Qt::MoveAction;
}

void StepTableModel::refresh() {
    if (!steps.isEmpty()) {
        Q_EMIT dataChanged(index(0, 0), index(int(steps.size()) - 1, kColumnCount - 1));
    }
    Q_EMIT headerDataChanged(Qt::Horizontal, 0, kColumnCount - 1);
}

void StepTableModel::resetSteps(const QList<MacroStep>& newSteps) {
    beginResetModel();
    steps = newSteps;
    endResetModel();
}
