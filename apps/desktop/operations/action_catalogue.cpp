#include "operations/action_catalogue.h"

#include <array>

namespace tavrin {

namespace {

using A = ControllerOperations::Action;
constexpr int kActionCount = int(A::Count);

struct CatalogueEntry {
    A action;
    std::initializer_list<const char*> arguments;
};

// Only actions that take arguments are listed; every other action takes none.
const std::array<QByteArrayList, kActionCount>& argumentTable() {
    static const std::array<QByteArrayList, kActionCount> table = [] {
        const char* const ms = "qlonglong";
        const char* const id = "qulonglong";
        const CatalogueEntry entries[] = {
            {A::AddFiles, {"QStringList"}},
            {A::ProgramSeek, {ms}},
            {A::ProgramPlaybackRate, {"double"}},
            {A::MasterMute, {"bool"}},
            {A::EditSeek, {ms}},
            {A::EditStepFrames, {"int"}},
            {A::EditInTime, {ms}},
            {A::EditOutTime, {ms}},
            {A::EditStartMode, {"PlaylistStartMode"}},
            {A::EditEndMode, {"PlaylistEndMode"}},
            {A::EditGoto, {id}},
            {A::EditRepeat, {"int", "PlaylistRepeatEndMode"}},
            {A::EditFadeIn, {"bool", ms}},
            {A::EditFadeOut, {"bool", ms}},
            {A::EditEndCrossfade, {"bool", ms}},
            {A::SetEditVolume, {"int"}},
            {A::SetItemVolume, {"int"}},
            {A::SetMasterVolume, {"int"}},
            {A::AdjustEditVolume, {"int"}},
            {A::AdjustItemVolume, {"int"}},
            {A::AdjustMasterVolume, {"int"}},
            {A::ActivatePlaylist, {"int"}},
            {A::SelectItem, {id}},
            {A::SelectItemNumber, {"int"}},
            {A::MoveItem, {id, "int"}},
            {A::MoveItemToRow, {id, "int"}},
            {A::TransferItem, {id, "int", "int", "bool"}},
            {A::RemoveItem, {id}},
            {A::PlaylistBulk, {"PlaylistBulkOperation"}},
            {A::CopyItemState, {id}},
            {A::PasteItemState, {id}},
            {A::BgmFadeIn, {ms}},
            {A::BgmFadeOut, {ms}},
            {A::RenamePlaylist, {"int", "QString"}},
            {A::SetItemDisplayName, {id, "QString"}},
            {A::SetItemColor, {id, "PlaylistItemColor"}},
            {A::SetItemSeparatorBelow, {id, "bool"}},
            {A::SetItemStartMode, {id, "PlaylistStartMode"}},
            {A::SetItemEndMode, {id, "PlaylistEndMode"}},
            {A::SetItemFadeInEnabled, {id, "bool"}},
            {A::SetItemFadeOutEnabled, {id, "bool"}},
            {A::SetItemEndCrossfadeEnabled, {id, "bool"}},
            {A::SetBgmVolume, {"int"}},
            {A::AdjustBgmVolume, {"int"}},
            {A::MacroCue, {id, id}},
            {A::MacroTake, {id, id, "bool", "bool", ms}},
            {A::MacroItemSettings, {id, "QJsonObject"}},
            {A::MacroRuntimeSetting, {"QString", "double"}},
            {A::MacroTransport, {id, "QString"}},
            {A::SelectRelativeItem, {"int"}},
        };
        std::array<QByteArrayList, kActionCount> built;
        for (const CatalogueEntry& entry : entries)
            for (const char* name : entry.arguments)
                built[std::size_t(entry.action)].append(QByteArray(name));
        return built;
    }();
    return table;
}

}  // namespace

const QByteArrayList& actionArgumentTypeNames(ControllerOperations::Action action) {
    static const QByteArrayList none;
    const int index = int(action);
    if (index < 0 || index >= kActionCount)
        return none;
    return argumentTable()[std::size_t(index)];
}

bool isContinuousAction(ControllerOperations::Action action) {
    switch (action) {
        case A::ProgramSeek:
        case A::EditSeek:
        case A::SetEditVolume:
        case A::SetItemVolume:
        case A::SetMasterVolume:
        case A::SetBgmVolume:
            return true;
        default:
            return false;
    }
}

bool metaTypeMatchesName(QMetaType type, const QByteArray& name) {
    const QByteArrayView typeName(type.name());
    if (typeName == name)
        return true;
    if (!(type.flags() & QMetaType::IsEnumeration))
        return false;
    return typeName.endsWith(QByteArray("::" + name));
}

}  // namespace tavrin
