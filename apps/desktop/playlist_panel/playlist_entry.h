#pragma once

#include <QFont>
#include <QIcon>
#include <QListWidgetItem>
#include <QPixmap>
#include <QString>

#include <memory>

class PlaylistModel;
class PlaylistThumbnailStore;

// Reads what the entries show from the model and the thumbnail store. One per panel; the
// entries keep a pointer to it.
class PlaylistEntrySource {
public:
    PlaylistEntrySource(const PlaylistModel* model, const PlaylistThumbnailStore* thumbnails)
        : m_model(model), m_thumbnails(thumbnails) {}

    const PlaylistModel* model() const { return m_model; }
    const PlaylistThumbnailStore* thumbnails() const { return m_thumbnails; }

private:
    const PlaylistModel* m_model;
    const PlaylistThumbnailStore* m_thumbnails;
};

// One row of the playlist list. It holds its item id, the ON AIR highlight and the separator
// flag; every other role is derived from the model when it is first read after the panel
// marked it out of date, so building, renumbering or repainting a long list writes no text
// for the rows nobody looks at.
class PlaylistEntry final : public QListWidgetItem {
public:
    // Groups of roles that are derived together.
    enum Part : unsigned {
        DisplayPart = 1,    // display text, accessible text and the roles 262 to 280
        VisualPart = 2,     // flags, status, decoration, font and accessible description
        ThumbnailPart = 4,  // the picture
        AllParts = DisplayPart | VisualPart | ThumbnailPart,
    };

    PlaylistEntry(quint64 itemId, int number, const PlaylistEntrySource* source, double highlight,
                  bool separatorBelow);
    ~PlaylistEntry() override;

    quint64 itemId() const { return m_itemId; }
    // The item number the entry was last told; its texts follow on their next read.
    int number() const { return m_number; }
    void setNumber(int number) { m_number = number; }
    bool separatorBelow() const { return m_separatorBelow; }
    double highlight() const { return m_highlight; }

    QVariant data(int role) const override;
    void setData(int role, const QVariant& value) override;

    // Marks parts to be derived again on their next read.
    void invalidate(unsigned parts) { m_stale |= parts; }
    // Tells the view that this row changed; nothing when the entry is in no list.
    void announce();
    // False when the value equals the stored one.
    bool setHighlight(double value);
    bool setSeparatorBelow(bool separator);

private:
    struct Roles;
    void refresh(unsigned parts) const;
    void deriveDisplay() const;
    void deriveVisual() const;
    void deriveThumbnail() const;

    quint64 m_itemId;
    int m_number;
    const PlaylistEntrySource* m_source;
    double m_highlight;
    bool m_separatorBelow;
    mutable unsigned m_stale = AllParts;
    mutable std::unique_ptr<Roles> m_roles;
    int m_revision = 0;
};
