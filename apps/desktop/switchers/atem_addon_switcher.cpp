/*
 * Drives a switcher through a function table taken from a library loaded at run time. Opening
 * loads and checks the library, creates and connects a device, and polls once before the timer
 * takes over. When a poll or a command fails, the connection is closed and reported by signals,
 * and further commands are refused until the next open. The table is used only while the library
 * is held, so closing finishes with the device before letting go of the library.
 */
#include "switchers/atem_addon_switcher.h"

#include "addons/addon_loader.h"
#include "addons/addon_registry.h"
#include "switchers/atem_addon_api.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <array>
#include <cstring>

namespace tavrin {

namespace {

constexpr uint32_t kBufferSize = TAVRIN_SWITCHER_ADDON_BUFFER_SIZE;
using Buffer = std::array<char, kBufferSize>;

// The read stops at the buffer's end even without a terminating NUL. Text of only white space
// counts as empty and gives the fallback.
QString messageFromBuffer(const Buffer& buffer, const QString& fallback) {
    const QString text =
        QString::fromUtf8(buffer.data(), qsizetype(strnlen(buffer.data(), buffer.size())))
            .trimmed();
    return text.isEmpty() ? fallback : text;
}

// The version and size are tested before later fields are read. A larger table is accepted: with
// 8-byte pointers this one has 88 bytes, so 80 is refused and 96 passes.
bool acceptable(const TavrinSwitcherAddonApi* api) {
    if (!api || api->abi_version != TAVRIN_SWITCHER_ADDON_ABI
        || api->struct_size < sizeof(TavrinSwitcherAddonApi) || !api->addon_id
        || std::strcmp(api->addon_id, TAVRIN_ATEM_ADDON_ID) != 0)
        return false;
    // Other methods call these entries without a null check of their own.
    return api->create && api->destroy && api->connect && api->disconnect && api->info
           && api->poll_program && api->set_program && api->set_fade_to_black;
}

void setError(QString* error, const QString& text) {
    if (error)
        *error = text;
}

}  // namespace

AtemAddonSwitcher::AtemAddonSwitcher(bool reportProgramInput, QObject* parent)
    : SwitcherDevice(parent), reportProgramInput(reportProgramInput) {
    pollTimer.setInterval(250);
    // No error text is needed here, as a failed poll is reported by failConnection's signals.
    connect(&pollTimer, &QTimer::timeout, this, [this] { pollProgramInput(nullptr); });
}

AtemAddonSwitcher::~AtemAddonSwitcher() {
    close();
}

QString AtemAddonSwitcher::addonFilePath() {
    const QString directory = qEnvironmentVariable("TAVRIN_SWITCHER_ADDON_DIR").trimmed();
    if (!directory.isEmpty())
        return QDir(directory).filePath(QStringLiteral("tavrin-atem-addon.so"));
    return addons::addonFilePath(QCoreApplication::applicationDirPath(),
                                 QStringLiteral(TAVRIN_ATEM_ADDON_ID));
}

bool AtemAddonSwitcher::addonInstalled() {
    // Evaluated once, so an add-on installed later is not opened until the program restarts.
    static const bool installed = [] {
        const QString path = addonFilePath();
        return !path.isEmpty() && QFileInfo(path).isFile();
    }();
    return installed;
}

// `api` is set only after every check, and each failure leaves `library` empty, so the two are
// either both set or both null.
bool AtemAddonSwitcher::loadAddon(QString* error) {
    const QString path = addonFilePath();
    QString verifyText;
    QString loaderText;
    library = addons::loadVerifiedLibrary(path, &verifyText, &loaderText);
    if (!library) {
        setError(error, verifyText.isEmpty()
                            ? QStringLiteral("ATEM add-on could not be loaded: %1").arg(loaderText)
                            : verifyText);
        return false;
    }
    const auto getApi =
        reinterpret_cast<TavrinSwitcherAddonGetApi>(library->resolve(TAVRIN_SWITCHER_ADDON_ENTRY));
    if (!getApi) {
        library.reset();
        setError(error, QStringLiteral("ATEM add-on entry point was not found."));
        return false;
    }
    const TavrinSwitcherAddonApi* table = getApi(TAVRIN_SWITCHER_ADDON_ABI);
    if (!acceptable(table)) {
        library.reset();
        setError(error, QStringLiteral("ATEM add-on ABI is incompatible."));
        return false;
    }
    api = table;
    return true;
}

bool AtemAddonSwitcher::open(QString* error) {
    // Reopening drops the earlier device, table and baseline first.
    close();
    if (!addonInstalled()) {
        setError(error, QStringLiteral("ATEM add-on is not installed."));
        return false;
    }
    if (!loadAddon(error))
        return false;
    handle = api->create();
    if (!handle) {
        setError(error, QStringLiteral("ATEM add-on could not create a device."));
        close();
        return false;
    }
    Buffer buffer{};
    if (api->connect(handle, "", buffer.data(), kBufferSize) == 0) {
        setError(error, messageFromBuffer(buffer, QStringLiteral("ATEM USB connection failed.")));
        close();
        return false;
    }
    Buffer text{};
    Buffer infoError{};
    // The device text is optional: a failure here leaves `detail` empty and does not stop the
    // opening.
    if (api->info(handle, text.data(), kBufferSize, infoError.data(), kBufferSize) != 0)
        detail = messageFromBuffer(text, QString());
    baselinePending = true;
    // No close is needed, since the failed poll has already closed the switcher and emitted its
    // signals.
    if (!pollProgramInput(error))
        return false;
    pollTimer.start();
    return true;
}

bool AtemAddonSwitcher::pollProgramInput(QString* error) {
    if (!api || !handle)
        return false;
    int64_t input = 0;
    Buffer buffer{};
    if (api->poll_program(handle, &input, buffer.data(), kBufferSize) == 0) {
        const QString text =
            messageFromBuffer(buffer, QStringLiteral("ATEM Program input polling failed."));
        setError(error, text);
        failConnection(text);
        return false;
    }
    const bool baseline = baselinePending;
    baselinePending = false;
    // Polls of 3, 3, 5, 90, 5 after opening: the first 3 is only the baseline, the second is no
    // change, 5 is reported, 90 is remembered but out of range, and the last 5 is reported again.
    if (input != lastProgramInput) {
        lastProgramInput = input;
        if (!baseline && input >= 1 && input <= 40 && reportProgramInput)
            Q_EMIT programInputChanged(int(input));
    }
    return true;
}

// `lastProgramInput` is left alone, so the next poll finds the new input and reports it like a
// change made on the switcher.
bool AtemAddonSwitcher::setProgramInput(int sourceNumber, QString* error) {
    if (!api || !handle) {
        setError(error, QStringLiteral("ATEM add-on is not connected."));
        return false;
    }
    Buffer buffer{};
    if (api->set_program(handle, int64_t(sourceNumber), buffer.data(), kBufferSize) == 0) {
        const QString text =
            messageFromBuffer(buffer, QStringLiteral("ATEM Program input change failed."));
        setError(error, text);
        failConnection(text);
        return false;
    }
    return true;
}

// The requested state is not kept or read back; polling covers the program input only.
bool AtemAddonSwitcher::setFadeToBlack(bool active, QString* error) {
    if (!api || !handle) {
        setError(error, QStringLiteral("ATEM add-on is not connected."));
        return false;
    }
    Buffer buffer{};
    if (api->set_fade_to_black(handle, active, buffer.data(), kBufferSize) == 0) {
        const QString text =
            messageFromBuffer(buffer, QStringLiteral("ATEM Fade To Black change failed."));
        setError(error, text);
        failConnection(text);
        return false;
    }
    return true;
}

void AtemAddonSwitcher::failConnection(const QString& text) {
    // Closed before the signals, so a slot that runs at once finds the switcher closed. Callers
    // must return afterwards, as the table and handle are gone.
    close();
    Q_EMIT connectionOpened(false, text);
    Q_EMIT errorOccurred(text);
}

// May be called at any stage and repeatedly, because the null table and handle skip the device
// calls. A handle whose connect failed is also disconnected before it is destroyed.
void AtemAddonSwitcher::close() {
    pollTimer.stop();
    if (api && handle) {
        api->disconnect(handle);
        api->destroy(handle);
    }
    api = nullptr;
    handle = nullptr;
    // No input seen yet; the first poll of the next connection replaces it.
    lastProgramInput = -1;
    baselinePending = false;
    detail.clear();
    // The library itself stays mapped (see addons::loadVerifiedLibrary).
    library.reset();
}

// With a detail of "X" this gives "Ready: X". It does not test the connection, so a closed
// switcher also answers "Ready".
QString AtemAddonSwitcher::connectionDetail() const {
    return detail.isEmpty() ? QStringLiteral("Ready") : QStringLiteral("Ready: %1").arg(detail);
}

}  // namespace tavrin
