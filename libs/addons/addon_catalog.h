#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The maker's catalog of downloadable add-on packages.

namespace tavrin::addons {

struct CatalogEntry {
    QString id;
    QString version;
    QString sha256;  // of the package file
    QString url;
};

// The host every download address of the catalog must name.
QString catalogDownloadHost();
// The host of the controller's update catalog, download pages and activity notice. Both hosts
// are placeholders until the maker confirms them; they are kept here, together.
QString officialUpdateHost();

// Validates the whole catalog; one bad row refuses it. On success `entries` holds the rows for
// this platform in document order; on failure it is empty.
bool readCatalog(const QByteArray& bytes, QList<CatalogEntry>* entries, QString* error = nullptr);

}  // namespace tavrin::addons
