#pragma once

// The DeckLink settings ("deckLink/" keys), the state snapshot the settings page, the INPUT panel
// and the operation report read, and the check before a DeckLink input is opened. The path
// functions are in outputs/decklink_source_path.h; whether a live source path is a DeckLink one
// is told by tavrin::isDeckLinkSource (decks/deck_live_source_sessions.h).

#include "outputs/decklink_addon_api.h"
#include "outputs/decklink_source_path.h"

#include <QList>
#include <QString>

#include <array>
#include <cstdint>

namespace tavrin {

struct DeckLinkSettings {
    bool inputEnabled = true;
    bool outputEnabled = false;
    QString outputChannel;
    std::uint32_t outputMode = 0;
    std::uint32_t inputMode = 0;
    bool compositeEnabled = true;
    bool fillEnabled = false;
    bool keyEnabled = false;
    bool premultipliedFill = false;
    QString fillChannel;
    QString keyChannel;
    std::uint32_t fillMode = 0;
    std::uint32_t keyMode = 0;

    bool operator==(const DeckLinkSettings& other) const;
    bool operator!=(const DeckLinkSettings& other) const { return !(*this == other); }
    // Bit 0 Composite, bit 1 Fill, bit 2 Key; 0 while the outputs are switched off.
    std::uint32_t wantedOutputs() const;
};

struct DeckLinkChannel {
    QString name;
    QString path;  // mode 0
    bool input = false;
    QList<TavrinDeckLinkMode> modes;
};

struct DeckLinkState {
    enum Availability : std::uint32_t {
        AddonMissing = 0,
        Checking = 1,
        RuntimeUnavailable = 2,
        NoDevices = 3,
        Ready = 4
    };
    struct Output {
        bool running = false;
        QString error;
        std::uint64_t sentFrames = 0;
    };

    std::uint32_t availability = AddonMissing;
    QList<DeckLinkChannel> channels;
    QString addonError;
    QString outputErrors;
    QString reportedError;
    bool outputRunning = false;
    std::uint64_t sentFrames = 0;
    std::array<Output, 3> outputs;  // Composite, Fill, Key
    QString pairDetail;
    bool pairSynchronized = false;
};

DeckLinkSettings savedDeckLinkSettings();
// Writes every key; hands the settings to the running system only when the file took them.
void saveDeckLinkSettings(const DeckLinkSettings& settings);
// Any thread.
void applyDeckLinkSettings(const DeckLinkSettings& settings);
DeckLinkState deckLinkState();

}  // namespace tavrin
