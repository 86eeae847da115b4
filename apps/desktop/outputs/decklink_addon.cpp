/*
 * Loads the DeckLink add-on, checks the function tables it hands out and lists its channels and
 * modes. The constructor goes in a fixed order: verify and load the library, fetch the tables,
 * check them, then open a handle. If a step fails, handle_ stays null and error_ holds the reason.
 * discover() works on that handle and updates error_ with the outcome of its own listing, and the
 * destructor closes the handle. Data from the add-on is checked for record size and count before
 * it is used.
 */
#include "outputs/decklink_addon.h"

#include "addons/addon_loader.h"
#include "addons/addon_registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstring>
#include <memory>
#include <vector>

namespace tavrin {

namespace {

// Zeroed at the start, so a call that fails without writing a reason gives an empty message
// instead of stray bytes.
struct ErrorBuffer {
    char text[TAVRIN_DECKLINK_ERROR_SIZE];
    ErrorBuffer() { std::memset(text, 0, sizeof text); }
    QString message() const { return decklink::bufferText(text); }
};

// An unset or non-numeric variable leaves ok false, so only the integer 1 allows the test add-on.
bool testAddonAllowed() {
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("TAVRIN_DECKLINK_ALLOW_TEST_ADDON", &ok);
    return ok && value == 1;
}

// Once this returns true, the function pointers of both tables are known to be non-null, and the
// rest of the class calls them without further tests. The sizes 56 and 96 are the full tables of
// ABI 1; a larger struct_size is accepted, so fields may follow the known ones.
bool acceptablePair(const TavrinDeckLinkApi* api, const TavrinDeckLinkMediaApi* media) {
    if (!api || !media || api->abi_version != TAVRIN_DECKLINK_ABI
        || media->abi_version != TAVRIN_DECKLINK_ABI || api->struct_size < 56
        || media->struct_size < 96 || !api->addon_id || !media->addon_id)
        return false;
    // The test flag of the first table chooses the id to expect, and the second table must carry
    // the same id, so tables of two different add-ons cannot be mixed.
    const bool test = (api->flags & TAVRIN_DECKLINK_FLAG_TEST) != 0;
    const char* expected = test ? TAVRIN_DECKLINK_TEST_ADDON_ID : TAVRIN_DECKLINK_ADDON_ID;
    if (std::strcmp(api->addon_id, expected) != 0
        || std::strcmp(media->addon_id, api->addon_id) != 0
        || (api->flags & TAVRIN_DECKLINK_FLAG_RESERVED) != 0)
        return false;
    if (!api->open || !api->close || !api->list_devices || !api->list_modes)
        return false;
    if (!media->list_channels || !media->start_capture || !media->read_capture
        || !media->stop_capture || !media->open_output || !media->send_video || !media->send_audio
        || !media->finish_audio || !media->close_output)
        return false;
    // The flags are combined, so the test mark on either table is enough to require permission.
    if (((api->flags | media->flags) & TAVRIN_DECKLINK_FLAG_TEST) != 0 && !testAddonAllowed())
        return false;
    return true;
}

// Refusing this table is no error: output_ stays null and the add-on remains usable through the
// other two.
bool acceptableOutput(const TavrinDeckLinkOutputApi* output, const TavrinDeckLinkMediaApi* media) {
    return output && output->abi_version == TAVRIN_DECKLINK_ABI && output->struct_size >= 40
           && output->flags == media->flags && output->addon_id
           && std::strcmp(output->addon_id, media->addon_id) == 0 && output->preroll_output
           && output->start_outputs;
}

// Each known connector is a single bit. Other values, combinations included, are shown as a
// number: 3 gives "3".
QString connectorName(std::uint32_t connection) {
    switch (connection) {
        case 1:
            return QStringLiteral("SDI");
        case 2:
            return QStringLiteral("HDMI");
        case 4:
            return QStringLiteral("Optical SDI");
        case 8:
            return QStringLiteral("Component");
        case 16:
            return QStringLiteral("Composite");
        case 32:
            return QStringLiteral("S-Video");
        default:
            return QString::number(connection);
    }
}

}  // namespace

QString deckLinkAddonPath() {
    const QString configured = qEnvironmentVariable("TAVRIN_DECKLINK_ADDON_FILE");
    if (!configured.isEmpty() && QDir::isAbsolutePath(configured))
        return configured;
    return addons::addonFilePath(QCoreApplication::applicationDirPath(),
                                 QStringLiteral(TAVRIN_DECKLINK_ADDON_ID));
}

bool deckLinkAddonInstalled() {
    const QString path = deckLinkAddonPath();
    return path.endsWith(QLatin1String(".so"), Qt::CaseSensitive) && QFileInfo(path).isFile();
}

namespace decklink {

QString abiText(const QString& loaderError) {
    return QStringLiteral("DeckLink media add-on ABI 1 is required. %1").arg(loaderError);
}

QString bufferText(const char* buffer) {
    return QString::fromUtf8(buffer, qsizetype(strnlen(buffer, TAVRIN_DECKLINK_ERROR_SIZE)));
}

Addon::Addon() {
    const QString path = deckLinkAddonPath();
    QString verifyText;
    QString loaderText;
    // This reference ends with the constructor. The table pointers kept below outlive it because a
    // loaded library stays mapped.
    const std::shared_ptr<addons::VerifiedAddon> library =
        addons::loadVerifiedLibrary(path, &verifyText, &loaderText);
    if (!library) {
        // A verification text is shown as it is; only a loader failure is wrapped in the ABI
        // message.
        error_ = verifyText.isEmpty() ? abiText(loaderText) : verifyText;
        return;
    }

    const auto getApi =
        reinterpret_cast<TavrinDeckLinkGetApi>(library->resolve(TAVRIN_DECKLINK_ENTRY));
    const auto getMedia =
        reinterpret_cast<TavrinDeckLinkGetMediaApi>(library->resolve(TAVRIN_DECKLINK_MEDIA_ENTRY));
    // Only the text is prepared here. A missing getter leaves its table null below,
    // acceptablePair() refuses the pair, and this text ends up in error_.
    if (!getApi || !getMedia) {
        loaderText = QStringLiteral("%1: undefined symbol: %2")
                         .arg(path, QLatin1String(!getApi ? TAVRIN_DECKLINK_ENTRY
                                                          : TAVRIN_DECKLINK_MEDIA_ENTRY));
    }
    const TavrinDeckLinkApi* api = getApi ? getApi(TAVRIN_DECKLINK_ABI) : nullptr;
    const TavrinDeckLinkMediaApi* media = getMedia ? getMedia(TAVRIN_DECKLINK_ABI) : nullptr;
    if (!acceptablePair(api, media)) {
        error_ = abiText(loaderText);
        return;
    }
    // Set before the handle is opened and kept if opening fails, so usable() tests handle_ and not
    // the tables.
    api_ = api;
    media_ = media;

    const auto getOutput = reinterpret_cast<TavrinDeckLinkGetOutputApi>(
        library->resolve(TAVRIN_DECKLINK_OUTPUT_ENTRY));
    const TavrinDeckLinkOutputApi* output = getOutput ? getOutput(TAVRIN_DECKLINK_ABI) : nullptr;
    if (acceptableOutput(output, media_))
        output_ = output;

    ErrorBuffer error;
    void* handle = nullptr;
    // A zero result alone is not enough; the add-on must also have supplied a handle.
    if (api_->open(&handle, error.text, TAVRIN_DECKLINK_ERROR_SIZE) == 0 && handle)
        handle_ = handle;
    else
        error_ = error.message();
    // An add-on that gives no reason still gets a readable one.
    if (!handle_ && error_.isEmpty())
        error_ = QStringLiteral("DeckLink add-on could not open a device.");
}

Addon::~Addon() {
    // A handle exists only after api_ was set, so api_ needs no test of its own.
    if (handle_) {
        ErrorBuffer ignored;
        api_->close(handle_, ignored.text, TAVRIN_DECKLINK_ERROR_SIZE);
    }
}

QList<DeckLinkChannel> Addon::discover() {
    QList<DeckLinkChannel> channels;
    if (!handle_)
        return channels;
    {
        // Only the result of this call matters: the records are opaque here, and a failure ends
        // the discovery before any channel is asked for.
        std::vector<TavrinDeckLinkDevice> devices(256);
        std::memset(devices.data(), 0, devices.size() * sizeof(TavrinDeckLinkDevice));
        std::uint32_t count = 0;
        ErrorBuffer error;
        if (api_->list_devices(handle_, devices.data(), 256, &count, error.text,
                               TAVRIN_DECKLINK_ERROR_SIZE)
            != 0) {
            error_ = error.message();
            return channels;
        }
    }
    std::vector<TavrinDeckLinkChannelInfo> records(4096);
    std::memset(records.data(), 0, records.size() * sizeof(TavrinDeckLinkChannelInfo));
    std::uint32_t count = 0;
    ErrorBuffer error;
    if (media_->list_channels(handle_, records.data(), 4096, &count, error.text,
                              TAVRIN_DECKLINK_ERROR_SIZE)
            != 0
        || count > 4096) {
        error_ = error.message();
        return channels;
    }
    // Drops the reason left by an earlier failed listing.
    error_.clear();

    std::vector<TavrinDeckLinkMode> modes(1024);
    for (std::uint32_t i = 0; i < count; ++i) {
        const TavrinDeckLinkChannelInfo& record = records[i];
        // A record the add-on left zeroed has size 0 and is skipped here.
        if (record.struct_size != sizeof(TavrinDeckLinkChannelInfo) || record.available == 0)
            continue;
        DeckLinkChannel channel;
        // Channels count from zero in the record and from one in the name: channel 0 on connection
        // 1 reads "CH 1 · SDI". The length is bounded because the name may fill its array without
        // a NUL.
        channel.name = QStringLiteral("DeckLink · %1 · CH %2 · %3")
                           .arg(QString::fromUtf8(
                               record.name, qsizetype(strnlen(record.name, sizeof record.name))))
                           .arg(qulonglong(record.channel) + 1)
                           .arg(connectorName(record.connection));
        // The braces zero the fields not set below, so mode and start_time are 0 in the path.
        TavrinDeckLinkStreamOptions options{};
        options.struct_size = sizeof options;
        options.connection = record.connection;
        options.channel = record.channel;
        options.device = record.device;
        channel.path = deckLinkSourcePath(options);
        channel.input = record.direction == TAVRIN_DECKLINK_DIRECTION_INPUT;

        // The buffer is reused for each channel. Clearing it keeps modes of the previous channel
        // from passing the size check below.
        std::memset(modes.data(), 0, modes.size() * sizeof(TavrinDeckLinkMode));
        std::uint32_t modeCount = 0;
        ErrorBuffer ignored;
        // A failed or empty mode listing does not drop the channel; it is added with no modes and
        // error_ stays untouched.
        if (api_->list_modes(handle_, record.device_slot, record.direction, modes.data(), 1024,
                             &modeCount, ignored.text, TAVRIN_DECKLINK_ERROR_SIZE)
                == 0
            && modeCount >= 1 && modeCount <= 1024) {
            for (std::uint32_t m = 0; m < modeCount; ++m) {
                const TavrinDeckLinkMode& mode = modes[m];
                // Larger modes are left out one by one; 4096 x 2160 itself still passes.
                if (mode.struct_size == sizeof(TavrinDeckLinkMode) && mode.width <= 4096
                    && mode.height <= 2160)
                    channel.modes.append(mode);
            }
        }
        channels.append(channel);
    }
    return channels;
}

}  // namespace decklink

}  // namespace tavrin
