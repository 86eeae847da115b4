#pragma once

#include "network_video/network_video_addon_api.h"

#include <QString>

// One loaded instance of the network-video add-on with a context of its own. The add-on is
// verified before its code runs, loaded once per process from the verified bytes, and then
// shared by every later instance.

namespace tavrin {

// The installed add-on library; empty when the add-on library knows no such entry.
QString networkVideoAddonPath();
// Whether that file exists; the first answer holds for the life of the process.
bool networkVideoAddonInstalled();

class NetworkVideoAddon {
public:
    NetworkVideoAddon();
    // The add-on at `path` instead of the installed one.
    explicit NetworkVideoAddon(const QString& path);
    ~NetworkVideoAddon();
    NetworkVideoAddon(const NetworkVideoAddon&) = delete;
    NetworkVideoAddon& operator=(const NetworkVideoAddon&) = delete;

    // Usable exactly when the add-on created a context.
    bool usable() const { return context_ != nullptr; }
    const TavrinNetworkVideoApi* api() const { return api_; }
    void* context() const { return context_; }
    // Why the instance is unusable; empty when it is usable (or the add-on gave no reason).
    QString error() const { return error_; }

private:
    void load(const QString& path);

    const TavrinNetworkVideoApi* api_ = nullptr;
    void* context_ = nullptr;
    QString error_;
};

}  // namespace tavrin
