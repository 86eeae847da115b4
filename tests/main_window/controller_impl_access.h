#pragma once

#include "main_window/main_controller.h"
#include "main_window/main_controller_impl.h"

#include <memory>

// The composition root keeps its parts behind a private pointer; tests reach them by naming the
// member in an explicit instantiation, where access is not checked. Everything here is local to
// the file that includes it.
namespace {

struct ControllerImplMember {
    using type = std::unique_ptr<MainController::Impl> MainController::*;
    friend type controllerImplMember(ControllerImplMember);
};
template <typename Tag, typename Tag::type Member>
struct ExposeControllerImpl {
    friend typename Tag::type controllerImplMember(Tag) { return Member; }
};
template struct ExposeControllerImpl<ControllerImplMember, &MainController::d>;

[[maybe_unused]] MainController::Impl* controllerImpl(MainController& controller) {
    return (controller.*controllerImplMember(ControllerImplMember())).get();
}

}  // namespace
