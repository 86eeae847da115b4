#include "playlist/playlist_document_budget.h"

#include <QSet>

#include <cstring>
#include <limits>
#include <vector>

#include "playlist/playlist_document_failures.h"
#include "playlist/playlist_document_io.h"

namespace tavrin::playlist::document {

namespace {

// Qt's parser refuses deeper documents; the scan stops there too.
constexpr int kMaxNesting = 1024;
constexpr qsizetype kCancelPollBytes = 65536;
constexpr qsizetype kShownKeyUnits = 64;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A member name: the raw bytes when they hold no escape (compared as bytes, which is exact for
// the UTF-8 the scan accepts), else the decoded text.
struct Key {
    const char* raw = nullptr;
    qsizetype size = 0;
    QString decoded;
    bool escaped = false;
};

struct Frame {
    bool object = false;
    qint64 index = -1;       // element of an array
    size_t firstKey = 0;     // this object's names in the shared list of open objects' names
    QSet<QString> manyKeys;  // all of them, once an object has many
};

// Objects of the document have a few dozen members; past that, names are hashed.
constexpr size_t kLinearKeySearch = 32;

class Scanner {
public:
    Scanner(const QByteArray& json, QString* error, const std::atomic<bool>* cancel,
            const ScanLimits& limits)
        : p_(json.constData()),
          end_(json.constData() + json.size()),
          begin_(p_),
          error_(error),
          cancel_(cancel),
          limits_(limits) {}

    ScanResult run() {
        // The parser skips a UTF-8 byte order mark, but only ahead of more than three bytes.
        if (end_ - p_ > 3 && uchar(p_[0]) == 0xef && uchar(p_[1]) == 0xbb && uchar(p_[2]) == 0xbf) {
            p_ += 3;
        }
        skipSpace();
        if (p_ == end_ || (*p_ != '{' && *p_ != '[')) {
            return malformed();
        }
        if (!value()) {
            return result_;
        }
        // Containers are walked here rather than recursively, so depth costs no call stack.
        while (!frames_.empty()) {
            if (!pollCancel()) {
                return result_;
            }
            Frame& top = frames_.back();
            skipSpace();
            if (p_ == end_) {
                return malformed();
            }
            const bool first = top.object ? keys_.size() == top.firstKey : top.index < 0;
            const char closer = top.object ? '}' : ']';
            if (*p_ == closer && first) {
                ++p_;
                popFrame();
                continue;
            }
            if (!first) {
                if (*p_ == closer) {
                    ++p_;
                    popFrame();
                    continue;
                }
                if (*p_ != ',') {
                    return malformed();
                }
                ++p_;
                skipSpace();
            }
            if (top.object) {
                if (p_ == end_ || *p_ != '"') {
                    return malformed();
                }
                ++p_;
                Key key;
                if (!string(&key)) {
                    return result_;
                }
                if (!addKey(top, std::move(key))) {
                    return refuse(repeatedKeyMessage());
                }
                skipSpace();
                if (p_ == end_ || *p_ != ':') {
                    return malformed();
                }
                ++p_;
                skipSpace();
            } else {
                ++top.index;
            }
            if (p_ == end_ || !value()) {
                return p_ == end_ ? malformed() : result_;
            }
        }
        skipSpace();
        if (p_ != end_) {
            return malformed();
        }
        return result_;
    }

private:
    // A value starting at p_: counted, then scalars are consumed and containers opened.
    bool value() {
        if (++result_.totals.values > limits_.values) {
            refuse(QStringLiteral("Playlist JSON exceeds %1 values.").arg(limits_.values));
            return false;
        }
        const char c = *p_;
        if (c == '{' || c == '[') {
            ++p_;
            if (frames_.size() >= size_t(kMaxNesting)) {
                malformed();
                return false;
            }
            frames_.emplace_back();
            frames_.back().object = c == '{';
            frames_.back().firstKey = keys_.size();
            return true;
        }
        if (c == '"') {
            ++p_;
            return string(nullptr);
        }
        if (c == ',' || c == ':' || c == '}' || c == ']') {
            malformed();
            return false;
        }
        return c == 't' || c == 'f' || c == 'n' ? literal() : number();
    }

    // The parser checks the letters only when more bytes follow the word.
    bool literal() {
        const char* word = *p_ == 't' ? "true" : *p_ == 'f' ? "false" : "null";
        const qsizetype length = qsizetype(qstrlen(word));
        if (end_ - p_ <= length || qstrncmp(p_, word, size_t(length)) != 0) {
            malformed();
            return false;
        }
        p_ += length;
        return true;
    }

    // The parser's number: [-] (0 | digits) [. digits] [(e|E) [+|-] digits], then converted;
    // what follows is checked as the next token.
    bool number() {
        const char* start = p_;
        auto digits = [&] {
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
                ++p_;
            }
        };
        if (p_ < end_ && *p_ == '-') {
            ++p_;
        }
        if (p_ < end_ && *p_ == '0') {
            ++p_;
        } else {
            digits();
        }
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            digits();
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '-' || *p_ == '+')) {
                ++p_;
            }
            digits();
        }
        bool ok = false;
        if (p_ < end_) {
            QByteArray::fromRawData(start, p_ - start).toDouble(&ok);
        }
        if (!ok) {
            malformed();
            return false;
        }
        return true;
    }

    // The rest of a string after its opening quote; `key` receives a member name.
    bool string(Key* key) {
        qint64 units = 0;
        bool escaped = false;
        const char* const start = p_;
        for (;;) {
            if (p_ == end_) {
                malformed();
                return false;
            }
            const uchar c = uchar(*p_);
            if (c == '"') {
                ++p_;
                break;
            }
            if (c == '\\') {
                escaped = true;
                if (end_ - p_ < 2) {
                    malformed();
                    return false;
                }
                // Any escaped byte is one character to the parser; \u takes four hex digits.
                const bool unicode = p_[1] == 'u';
                p_ += 2;
                if (unicode) {
                    if (end_ - p_ < 4) {
                        malformed();
                        return false;
                    }
                    for (int i = 0; i < 4; ++i) {
                        if (hexDigit(p_[i]) < 0) {
                            malformed();
                            return false;
                        }
                    }
                    p_ += 4;
                }
                ++units;
            } else if (c < 0x80) {
                ++p_;
                ++units;
            } else {
                // Strict UTF-8 as the parser decodes it: no overlong forms, no surrogates,
                // nothing above U+10FFFF.
                int continuation = 0;
                uchar low = 0x80;
                uchar high = 0xbf;
                if (c >= 0xc2 && c <= 0xdf) {
                    continuation = 1;
                } else if (c >= 0xe0 && c <= 0xef) {
                    continuation = 2;
                    low = c == 0xe0 ? 0xa0 : 0x80;
                    high = c == 0xed ? 0x9f : 0xbf;
                } else if (c >= 0xf0 && c <= 0xf4) {
                    continuation = 3;
                    low = c == 0xf0 ? 0x90 : 0x80;
                    high = c == 0xf4 ? 0x8f : 0xbf;
                } else {
                    malformed();
                    return false;
                }
                if (end_ - p_ <= continuation) {
                    malformed();
                    return false;
                }
                for (int i = 1; i <= continuation; ++i) {
                    const uchar next = uchar(p_[i]);
                    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf)) {
                        malformed();
                        return false;
                    }
                }
                p_ += continuation + 1;
                units += continuation == 3 ? 2 : 1;
            }
            // One more for a byte order mark that may not count; the exact check follows.
            if (units - 1 > limits_.stringUnits) {
                refuse(QStringLiteral("Playlist JSON string exceeds %1 characters.")
                           .arg(limits_.stringUnits));
                return false;
            }
        }
        // Text without escapes reaches QString through Qt's UTF-8 decoder, which drops a
        // leading byte order mark; member names are still told apart with it.
        if (!escaped && p_ - start >= 4 && uchar(start[0]) == 0xef && uchar(start[1]) == 0xbb
            && uchar(start[2]) == 0xbf) {
            --units;
        }
        if (units > limits_.stringUnits) {
            refuse(QStringLiteral("Playlist JSON string exceeds %1 characters.")
                       .arg(limits_.stringUnits));
            return false;
        }
        if (key) {
            key->escaped = escaped;
            if (escaped) {
                key->decoded = decodeEscaped(start, p_ - 1);
            } else {
                key->raw = start;
                key->size = p_ - 1 - start;
            }
        }
        result_.longestString = qMax(result_.longestString, units);
        result_.totals.stringUnits += units;
        if (result_.totals.stringUnits > limits_.totalStringUnits) {
            refuse(QStringLiteral("Playlist JSON strings exceed %1 characters in total.")
                       .arg(limits_.totalStringUnits));
            return false;
        }
        return true;
    }

    // A member name as the parser tells names apart: a leading byte order mark stays.
    static QString decodeRaw(const char* from, const char* to) {
        if (to - from >= 3 && uchar(from[0]) == 0xef && uchar(from[1]) == 0xbb
            && uchar(from[2]) == 0xbf) {
            return QChar(0xfeff) + QString::fromUtf8(from + 3, to - from - 3);
        }
        return QString::fromUtf8(from, to - from);
    }

    // A member name with escapes, already checked by the scan.
    static QString decodeEscaped(const char* from, const char* to) {
        QString text;
        while (from < to) {
            const char* plain = from;
            while (from < to && *from != '\\') {
                ++from;
            }
            // fromUtf8 would drop a byte order mark that opens a run; it is part of the name.
            text += decodeRaw(plain, from);
            if (from == to) {
                break;
            }
            const char escaped = from[1];
            from += 2;
            switch (escaped) {
                case 'b':
                    text += QChar(0x8);
                    break;
                case 'f':
                    text += QChar(0xc);
                    break;
                case 'n':
                    text += QChar(0xa);
                    break;
                case 'r':
                    text += QChar(0xd);
                    break;
                case 't':
                    text += QChar(0x9);
                    break;
                case 'u':
                    text += QChar(char16_t(QByteArray(from, 4).toUShort(nullptr, 16)));
                    from += 4;
                    break;
                default:
                    text += QChar(char16_t(uchar(escaped)));
                    break;
            }
        }
        return text;
    }

    static QString text(const Key& key) {
        return key.escaped ? key.decoded : decodeRaw(key.raw, key.raw + key.size);
    }

    static bool sameName(const Key& a, const Key& b) {
        if (!a.escaped && !b.escaped) {
            return a.size == b.size && std::memcmp(a.raw, b.raw, size_t(a.size)) == 0;
        }
        return text(a) == text(b);
    }

    // False when the object already has the name.
    bool addKey(Frame& frame, Key key) {
        const size_t count = keys_.size() - frame.firstKey;
        if (count < kLinearKeySearch) {
            for (size_t i = frame.firstKey; i < keys_.size(); ++i) {
                if (sameName(keys_[i], key)) {
                    keys_.push_back(std::move(key));
                    return false;
                }
            }
        } else {
            if (frame.manyKeys.isEmpty()) {
                for (size_t i = frame.firstKey; i < keys_.size(); ++i) {
                    frame.manyKeys.insert(text(keys_[i]));
                }
            }
            const QString name = text(key);
            if (frame.manyKeys.contains(name)) {
                keys_.push_back(std::move(key));
                return false;
            }
            frame.manyKeys.insert(name);
        }
        keys_.push_back(std::move(key));
        return true;
    }

    void popFrame() {
        keys_.resize(frames_.back().firstKey);
        frames_.pop_back();
    }

    void skipSpace() {
        while (p_ < end_ && isSpace(*p_)) {
            ++p_;
        }
    }

    bool pollCancel() {
        if (p_ - begin_ < nextPoll_) {
            return true;
        }
        nextPoll_ = (p_ - begin_) + kCancelPollBytes;
        if (cancelled(cancel_, error_)) {
            result_.outcome = ScanOutcome::Refused;
            return false;
        }
        return true;
    }

    ScanResult malformed() {
        result_.outcome = ScanOutcome::Malformed;
        result_.offset = p_ - begin_;
        return result_;
    }

    ScanResult refuse(const QString& message) {
        fail(error_, message);
        result_.outcome = ScanOutcome::Refused;
        result_.offset = p_ - begin_;
        return result_;
    }

    // "root.playlists[0].items[2].settings has the member "fadeIn" more than once.", for the
    // name just added to the innermost object.
    QString repeatedKeyMessage() const {
        auto shown = [](const QString& text) {
            return text.size() > kShownKeyUnits ? text.left(kShownKeyUnits) + QChar(0x2026) : text;
        };
        QString path = QStringLiteral("root");
        for (size_t i = 0; i + 1 < frames_.size(); ++i) {
            const Frame& frame = frames_[i];
            if (frame.object) {
                // The member being read is the object's last name so far.
                path += QLatin1Char('.') + shown(text(keys_[frames_[i + 1].firstKey - 1]));
            } else {
                path += QStringLiteral("[%1]").arg(frame.index);
            }
        }
        return QStringLiteral("%1 has the member \"%2\" more than once.")
            .arg(path, shown(text(keys_.back())));
    }

    const char* p_;
    const char* end_;
    const char* begin_;
    QString* error_;
    const std::atomic<bool>* cancel_;
    ScanLimits limits_;
    qsizetype nextPoll_ = 0;
    std::vector<Frame> frames_;
    std::vector<Key> keys_;
    ScanResult result_;
};

// The worst item the model can hold, apart from its texts: every number and word at its
// widest. The combination of words need not be a valid one; only its width counts.
PlaylistItemState widestItem() {
    PlaylistItemState item;
    item.id = ~quint64(0) - 1;
    item.color = PlaylistItemColor::Default;
    item.mediaType = PlaylistMediaType::Presentation;
    item.sourceType = PlaylistSourceType::PowerPoint;
    item.powerPointMode = PlaylistPowerPointMode::PngSequence;
    item.separatorBelow = false;
    PlaylistItemSettings& s = item.settings;
    s.inPointMs = 9007199254740991LL;
    s.outPointMs = 9007199254740991LL;
    s.fadeInDurationMs = s.fadeOutDurationMs = s.endCrossfadeDurationMs = kMaxFadeDurationMs;
    s.fadeInEnabled = s.fadeOutEnabled = s.endCrossfadeEnabled = false;
    s.gotoTargetItemId = ~quint64(0) - 1;
    s.repeatCount = kMaxRepeatCount;
    s.startMode = PlaylistStartMode::Pause;
    s.endMode = PlaylistEndMode::Repeat;
    s.repeatEndMode = PlaylistRepeatEndMode::Pause;
    s.nominalVolumeTenthsDb = kMinVolumeTenthsDb;
    s.nominalEqLowTenthsDb = s.nominalEqMidTenthsDb = s.nominalEqHighTenthsDb = -kMaxEqTenthsDb;
    s.nominalAudioDelayFrames = kMaxAudioDelayFrames;
    return item;
}

PlaylistState widestPlaylist() {
    PlaylistState playlist;
    playlist.number = 2147483647;
    playlist.mode = PlaylistMode::Standard;
    playlist.manualCrossfadeEnabled = false;
    return playlist;
}

PlaylistModelSnapshot widestRoot() {
    PlaylistModelSnapshot snapshot;
    snapshot.documentId = QStringLiteral("{00000000-0000-0000-0000-000000000000}");
    snapshot.nextItemId = ~quint64(0);
    snapshot.activePlaylistNumber = 2147483647;
    snapshot.manualCrossfadeDurationMs = kMaxFadeDurationMs;
    return snapshot;
}

Cost costOfJson(const QByteArray& json, qint64* longestString = nullptr) {
    constexpr qint64 kUnbounded = std::numeric_limits<qint64>::max();
    const ScanResult scan = scanJson(json, nullptr, nullptr, {kUnbounded, kUnbounded, kUnbounded});
    Cost cost = scan.totals;
    cost.bytes = json.size();
    if (longestString) {
        *longestString = scan.longestString;
    }
    return cost;
}

// Measured on the writer itself, so that the bounds follow its layout.
struct Overheads {
    Cost root;
    Cost playlist;
    Cost item;
};

const Overheads& overheads() {
    static const Overheads measured = [] {
        Overheads o;
        PlaylistModelSnapshot snapshot = widestRoot();
        o.root = costOfJson(PlaylistDocumentIo::toJson(snapshot));
        snapshot.playlists.append(widestPlaylist());
        const Cost onePlaylist = costOfJson(PlaylistDocumentIo::toJson(snapshot));
        PlaylistState second = widestPlaylist();
        second.number = 2147483646;
        snapshot.playlists.append(second);
        o.playlist = costOfJson(PlaylistDocumentIo::toJson(snapshot)) - onePlaylist;
        // Every item after the first also pays for the separator before it.
        snapshot.playlists.removeLast();
        PlaylistItemState item = widestItem();
        item.playlistNumber = snapshot.playlists.first().number;
        snapshot.items.append(item);
        const Cost oneItem = costOfJson(PlaylistDocumentIo::toJson(snapshot));
        snapshot.items.append(item);
        o.item = costOfJson(PlaylistDocumentIo::toJson(snapshot)) - oneItem;
        return o;
    }();
    return measured;
}

Cost textCost(const QString& text) {
    return {encodedTextBytes(text), 0, text.size()};
}

}  // namespace

ScanResult scanJson(const QByteArray& json, QString* error, const std::atomic<bool>* cancel,
                    const ScanLimits& limits) {
    return Scanner(json, error, cancel, limits).run();
}

qint64 encodedTextBytes(const QString& text) {
    qint64 bytes = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = text.at(i).unicode();
        if (u < 0x80) {
            if (u == '"' || u == '\\' || u == '\b' || u == '\f' || u == '\n' || u == '\r'
                || u == '\t') {
                bytes += 2;
            } else if (u < 0x20) {
                bytes += 6;  // \u00XX
            } else {
                bytes += 1;
            }
        } else if (u < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(u) && i + 1 < n
                   && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            bytes += 4;
            ++i;
        } else if (QChar::isSurrogate(u)) {
            bytes += 6;  // a lone surrogate is written as \uXXXX
        } else {
            bytes += 3;
        }
    }
    return bytes;
}

Cost itemCost(const PlaylistItemState& item) {
    return overheads().item + textCost(item.filePath) + textCost(item.displayName);
}

Cost playlistCost(const PlaylistState& playlist) {
    return overheads().playlist + textCost(playlist.name);
}

Cost rootCost() {
    return overheads().root;
}

Cost macrosCost(const QList<MacroDefinition>& macros, qint64* longestString) {
    if (macros.isEmpty()) {
        if (longestString) {
            *longestString = 0;
        }
        return {};
    }
    PlaylistModelSnapshot snapshot = widestRoot();
    snapshot.macros = macros;
    return costOfJson(PlaylistDocumentIo::toJson(snapshot), longestString) - overheads().root;
}

MacroCost macroCost(const MacroDefinition& macro) {
    MacroCost measured;
    measured.cost = macrosCost({macro}, &measured.longestString);
    return measured;
}

Cost macroJoinCost(qsizetype macroCount) {
    if (macroCount < 2) {
        return {};
    }
    // One macro written twice costs twice the one less what the list around them is written
    // once: measured once on the writer, the same for any two macros.
    static const Cost perJoin = [] {
        MacroDefinition sample;
        sample.name = QStringLiteral("join");
        const Cost one = macrosCost({sample});
        return macrosCost({sample, sample}) - one - one;
    }();
    Cost total;
    total.bytes = perJoin.bytes * (macroCount - 1);
    total.values = perJoin.values * (macroCount - 1);
    total.stringUnits = perJoin.stringUnits * (macroCount - 1);
    return total;
}

}  // namespace tavrin::playlist::document
