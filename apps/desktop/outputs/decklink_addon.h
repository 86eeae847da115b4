#pragma once

// One loaded instance of the DeckLink add-on: its three tables and a discovery handle of its
// own. The add-on is verified before any of its code runs; a library once loaded stays mapped
// and later instances share it. One instance is used by one thread.

#include "outputs/decklink_addon_api.h"
#include "outputs/decklink_settings.h"

#include <QList>
#include <QString>

namespace tavrin {

// "TAVRIN_DECKLINK_ADDON_FILE" when it is an absolute path, else the installed add-on.
QString deckLinkAddonPath();
// The path ends in ".so" and names a regular file; asked afresh on every call.
bool deckLinkAddonInstalled();

namespace decklink {

// Why an add-on's tables were refused; %1 the loader's last error.
QString abiText(const QString& loaderError);
// The add-on's text in an error buffer: up to the first NUL, or all of it.
QString bufferText(const char* buffer);

class Addon {
public:
    Addon();
    ~Addon();
    Addon(const Addon&) = delete;
    Addon& operator=(const Addon&) = delete;

    bool usable() const { return handle_ != nullptr; }
    const TavrinDeckLinkApi* api() const { return api_; }
    const TavrinDeckLinkMediaApi* media() const { return media_; }
    const TavrinDeckLinkOutputApi* output() const { return output_; }
    void* handle() const { return handle_; }
    QString error() const { return error_; }

    // Devices, channels and their modes, on the discovery handle; empty when the listing failed
    // (the reason in error()).
    QList<DeckLinkChannel> discover();

private:
    const TavrinDeckLinkApi* api_ = nullptr;
    const TavrinDeckLinkMediaApi* media_ = nullptr;
    const TavrinDeckLinkOutputApi* output_ = nullptr;
    void* handle_ = nullptr;
    QString error_;
};

}  // namespace decklink

}  // namespace tavrin
