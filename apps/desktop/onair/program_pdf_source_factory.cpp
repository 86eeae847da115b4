/*
 * Keeps the installed PDF factory in a function-local static, built on first use, so a read before
 * registration returns an empty factory.
 */
#include "onair/program_pdf_source_factory.h"

namespace tavrin {
namespace {

DualDeckPlayer::PdfSourceManagerFactory& registeredFactory() {
    static DualDeckPlayer::PdfSourceManagerFactory factory;
    return factory;
}

}  // namespace

void registerProgramPdfSourceManagerFactory(DualDeckPlayer::PdfSourceManagerFactory factory) {
    registeredFactory() = std::move(factory);
}

DualDeckPlayer::PdfSourceManagerFactory programPdfSourceManagerFactory() {
    return registeredFactory();
}

}  // namespace tavrin
