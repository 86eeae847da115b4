#pragma once

#include "switchers/switcher_device.h"

#include <QTimer>

#include <memory>

struct TavrinSwitcherAddonApi;

namespace tavrin::addons {
class VerifiedAddon;
}

// An ATEM switcher driven through the maker's add-on library and its table of functions. Opens
// synchronously, then polls the program input every 250 ms. Lives on the switcher worker
// thread; the add-on may block in any call.

namespace tavrin {

class AtemAddonSwitcher : public SwitcherDevice {
    Q_OBJECT

public:
    explicit AtemAddonSwitcher(bool reportProgramInput, QObject* parent = nullptr);
    ~AtemAddonSwitcher() override;

    bool open(QString* error) override;
    void close() override;
    bool setProgramInput(int sourceNumber, QString* error) override;
    bool setFadeToBlack(bool active, QString* error) override;
    QString connectionDetail() const override;

    // "TAVRIN_SWITCHER_ADDON_DIR"/tavrin-atem-addon.so when that variable is set, else the
    // installed add-on's entry file.
    static QString addonFilePath();
    // Whether that file existed at the first call of the process.
    static bool addonInstalled();

private:
    bool loadAddon(QString* error);
    bool pollProgramInput(QString* error);
    void failConnection(const QString& text);

    bool reportProgramInput;
    // Kept loaded for the rest of the process once loaded, like every add-on.
    std::shared_ptr<addons::VerifiedAddon> library;
    const TavrinSwitcherAddonApi* api = nullptr;
    void* handle = nullptr;
    QTimer pollTimer;
    qint64 lastProgramInput = -1;
    // The first successful poll of a connection only learns the input on program, so opening
    // never takes an item ON AIR by itself.
    bool baselinePending = false;
    QString detail;
};

}  // namespace tavrin
