#pragma once

#include "operations/controller_operations.h"

#include <QByteArrayList>

namespace tavrin {

// The argument list of an action, as the meta-type system names the types ("int", "qlonglong"
// for milliseconds, "qulonglong" for item ids, "PlaylistEndMode", ...); empty for an action
// without arguments and for a value out of range.
const QByteArrayList& actionArgumentTypeNames(ControllerOperations::Action action);

// Seek bars and volume faders: logged at debug level and summarised after the last step.
bool isContinuousAction(ControllerOperations::Action action);

// True when a meta type carries the type named in the catalogue; the playlist enumerations
// may live in a namespace.
bool metaTypeMatchesName(QMetaType type, const QByteArray& name);

}  // namespace tavrin
