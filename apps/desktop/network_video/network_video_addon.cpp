/*
 * Loads the network-video add-on through the verifying loader, asks its entry point for the
 * function table, checks that table and creates one context. Each stage needs the one before it;
 * the first failure stores an error text and leaves the context null, which is what callers test.
 * The destructor gives the context back through the same table.
 */
#include "network_video/network_video_addon.h"

#include "addons/addon_loader.h"
#include "addons/addon_registry.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstring>
#include <memory>

namespace tavrin {

namespace {

// `detail` may be empty; trimming then removes the space left before it.
QString abiText(const QString& detail) {
    return QStringLiteral(
               "NDI add-on ABI 2 is required. Update Tavrin and tavrin-network-video-addon "
               "together. %1")
        .arg(detail)
        .trimmed();
}

bool acceptable(const TavrinNetworkVideoApi* api) {
    // Version and size are tested before the later members are read, because a smaller table might
    // not contain them. A larger table passes.
    if (!api || api->abi_version != TAVRIN_NETWORK_VIDEO_ABI
        || api->struct_size < sizeof(TavrinNetworkVideoApi) || !api->addon_id
        || std::strcmp(api->addon_id, TAVRIN_NETWORK_VIDEO_ADDON_ID) != 0)
        return false;
    return api->create && api->destroy && api->list_sources && api->create_sender
           && api->destroy_sender && api->sender_source_name && api->send_video && api->send_audio
           && api->create_receiver && api->destroy_receiver && api->receive;
}

}  // namespace

QString networkVideoAddonPath() {
    return addons::addonFilePath(QCoreApplication::applicationDirPath(),
                                 QStringLiteral(TAVRIN_NETWORK_VIDEO_ADDON_ID));
}

bool networkVideoAddonInstalled() {
    static const bool installed = [] {
        const QString path = networkVideoAddonPath();
        const QFileInfo info(path);
        return !path.isEmpty() && info.isFile();
    }();
    return installed;
}

NetworkVideoAddon::NetworkVideoAddon() {
    load(networkVideoAddonPath());
}

NetworkVideoAddon::NetworkVideoAddon(const QString& path) {
    load(path);
}

void NetworkVideoAddon::load(const QString& path) {
    QString verifyText;
    QString loaderText;
    const std::shared_ptr<addons::VerifiedAddon> library =
        addons::loadVerifiedLibrary(path, &verifyText, &loaderText);
    if (!library) {
        // A verification message takes precedence; without one, the loader's text is wrapped in
        // the ABI hint.
        error_ = verifyText.isEmpty() ? abiText(loaderText) : verifyText;
        return;
    }

    const auto getApi =
        reinterpret_cast<TavrinNetworkVideoGetApi>(library->resolve(TAVRIN_NETWORK_VIDEO_ENTRY));
    if (!getApi) {
        error_ = abiText(QStringLiteral("%1: undefined symbol: %2")
                             .arg(path, QLatin1String(TAVRIN_NETWORK_VIDEO_ENTRY)));
        return;
    }
    const TavrinNetworkVideoApi* api = getApi(TAVRIN_NETWORK_VIDEO_ABI);
    if (!acceptable(api)) {
        error_ = abiText(QString());
        return;
    }
    // Set before the context exists, so a non-null table does not mean that the instance is
    // usable.
    api_ = api;

    char buffer[TAVRIN_NETWORK_VIDEO_ERROR_SIZE];
    // Zeroed so that an add-on that writes no reason yields an empty text, and strnlen below stops
    // at the buffer's end if the terminator is missing.
    std::memset(buffer, 0, sizeof buffer);
    context_ = api_->create(buffer, TAVRIN_NETWORK_VIDEO_ERROR_SIZE);
    if (!context_)
        error_ = QString::fromUtf8(buffer, qsizetype(strnlen(buffer, sizeof buffer)));
}

NetworkVideoAddon::~NetworkVideoAddon() {
    if (context_)
        api_->destroy(context_);
}

}  // namespace tavrin
