/*
 * Shows one group per known add-on with its state and its install and uninstall buttons, and
 * queues the changes; it installs nothing itself. The first show fetches the catalog,
 * catalogFinished() copies the offers into the rows, and an install then runs through
 * downloadAndQueue(), downloadFinished(), reviewAndQueue() and the agreement dialog to the job
 * queue. A local file joins that path at reviewAndQueue(). m_busy covers an install and
 * m_catalogInFlight a catalog check; after changing either, call reload(), which derives the
 * labels and buttons from these flags, the rows and the disk.
 */
#include "settings/addon_management_page.h"

#include "addons/addon_catalog.h"
#include "addons/addon_jobs.h"
#include "addons/addon_package.h"
#include "addons/addon_registry.h"
#include "addons/consent_receipt.h"
#include "frame/file_dialogs.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "settings/addon_runtime_status_widget.h"
#include "settings/saved_time_settings.h"
#include "settings/settings_style.h"
#include "settings/settings_style_sheet.h"
#include "shared/installation_layout.h"
#include "shared/product_identity.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryFile>
#include <QUrl>
#include <QVBoxLayout>

namespace tavrin {
namespace {

// Checked while the catalog arrives and again on the finished body, and named in the message for a
// catalog that is too large.
constexpr qint64 kMaxCatalogBytes = 65536;
constexpr qint64 kMaxPackageBytes = 314572800;  // 300 MiB
// 8 MiB, used both as the reply's read buffer and as the size of the chunk copied to disk.
constexpr qint64 kDownloadBufferBytes = 8 << 20;
// Counts time without any transfer, not the whole duration, so a slow download that keeps moving
// is not cut off.
constexpr int kTransferTimeoutMs = 30000;
constexpr char kCatalogPath[] = "/tavrin/addon/download/catalog-linux.json";
// Must end in a slash: validPackageAddress() appends the file name directly to it.
constexpr char kPackageBasePath[] = "/tavrin/addon/download/";

struct FixedRow {
    const char* id;
    const char* name;
    AddonRuntimeKind kind;
};

constexpr FixedRow kFixedRows[] = {
    {"tavrin-atem-addon", "ATEM", AddonRuntimeKind::Atem},
    {"tavrin-network-video-addon", "NDI", AddonRuntimeKind::NetworkVideo},
    {"tavrin-vst3-addon", "VST3", AddonRuntimeKind::Vst3},
    {"tavrin-decklink-addon", "DeckLink", AddonRuntimeKind::DeckLink},
};

// The result points into the constant table and needs no release; it is null for an id that the
// table does not hold.
const FixedRow* fixedRow(const QString& id) {
    for (const FixedRow& row : kFixedRows) {
        if (id == QLatin1String(row.id))
            return &row;
    }
    return nullptr;
}

QString descriptionText(const QString& id) {
    if (id == QLatin1String("tavrin-atem-addon"))
        return uiText("settings.addons.atem");
    if (id == QLatin1String("tavrin-network-video-addon"))
        return uiText("settings.addons.ndi");
    if (id == QLatin1String("tavrin-vst3-addon"))
        return uiText("settings.addons.vst3");
    // What the add-on does, as for the others: its output settings live on the DeckLink page.
    return uiText("settings.addons.decklink") + QLatin1Char('\n') + uiText("decklink.trial.notice");
}

// Texts from the catalog, packages, error files and the network are outside input.
QLabel* plainLabel(QWidget* parent, const char* role) {
    auto* label = new QLabel(parent);
    // By default QLabel guesses the format and would render text that looks like markup; plain
    // text shows it as written.
    label->setTextFormat(Qt::PlainText);
    setSettingsRole(label, role);
    return label;
}

}  // namespace

QString AddonManagementPage::catalogAddress() {
    return QStringLiteral("https://") + addons::catalogDownloadHost() + QLatin1String(kCatalogPath);
}

// Shares its host with catalogAddress(). validPackageAddress() measures the package links of the
// catalog against this address.
QString AddonManagementPage::packageBaseAddress() {
    return QStringLiteral("https://") + addons::catalogDownloadHost()
           + QLatin1String(kPackageBasePath);
}

// A manager passed in stays with its owner; without one the page makes its own as a child. The
// executable directory has to be known before the rows are built, as their file paths derive from
// it.
AddonManagementPage::AddonManagementPage(QWidget* parent, QNetworkAccessManager* network)
    : QWidget(parent),
      m_executableDirectory(QCoreApplication::applicationDirPath()),
      m_network(network ? network : new QNetworkAccessManager(this)) {
    const SettingsPageHeader header = beginSettingsPage(this, "addonManagementPage");
    QVBoxLayout* layout = header.layout;
    m_title = header.title;
    m_description = header.description;
    // At the top, in place of the description, why this copy accepts no add-ons: every install
    // below is off for that reason.
    m_noVerificationRoot = plainLabel(this, "status");
    m_noVerificationRoot->setObjectName(QStringLiteral("addonVerificationRootMissing"));
    m_noVerificationRoot->setWordWrap(true);
    m_noVerificationRoot->setProperty("error", true);
    layout->addWidget(m_noVerificationRoot);

    auto* catalogRow = new QHBoxLayout;
    m_catalogStatus = plainLabel(this, "status");
    m_catalogStatus->setObjectName(QStringLiteral("addonCatalogStatus"));
    m_catalogStatus->setWordWrap(true);
    catalogRow->addWidget(m_catalogStatus, 1);
    m_refresh = new QPushButton(this);
    m_refresh->setObjectName(QStringLiteral("addonCatalogRefresh"));
    connect(m_refresh, &QPushButton::clicked, this, &AddonManagementPage::refreshCatalog);
    catalogRow->addWidget(m_refresh);
    layout->addLayout(catalogRow);

    const QStringList ids = addons::ids();
    for (int index = 0; index < ids.size(); ++index) {
        const FixedRow* fixed = fixedRow(ids.at(index));
        Row row;
        row.id = ids.at(index);
        // An id without a table entry still gets a row and shows the id as its name.
        row.displayName = fixed ? QString::fromLatin1(fixed->name) : row.id;
        auto* group = new QGroupBox(this);
        group->setObjectName(QStringLiteral("addonRow%1").arg(index));
        auto* inner = new QVBoxLayout(group);
        row.name = new QLabel(row.displayName, group);
        setSettingsRole(row.name, "fieldLabel");
        inner->addWidget(row.name);
        row.description = new QLabel(group);
        row.description->setWordWrap(true);
        setSettingsRole(row.description, "description");
        inner->addWidget(row.description);
        row.status = plainLabel(group, "status");
        row.status->setWordWrap(true);
        inner->addWidget(row.status);
        inner->addWidget(new AddonRuntimeStatusWidget(
            fixed ? fixed->kind : AddonRuntimeKind::NetworkVideo,
            addons::addonFilePath(m_executableDirectory, row.id), group));
        auto* buttons = new QHBoxLayout;
        row.install = new QPushButton(group);
        row.install->setObjectName(QStringLiteral("addonInstall%1").arg(index));
        // The handler keeps the index rather than a reference, because appending further rows may
        // move those already in the list. Rows are neither removed nor reordered later, so the
        // index stays right.
        connect(row.install, &QPushButton::clicked, this,
                [this, index] { downloadAndQueue(index); });
        row.uninstall = new QPushButton(group);
        row.uninstall->setObjectName(QStringLiteral("addonUninstall%1").arg(index));
        connect(row.uninstall, &QPushButton::clicked, this, [this, index] { uninstall(index); });
        buttons->addWidget(row.install);
        buttons->addWidget(row.uninstall);
        buttons->addStretch();
        inner->addLayout(buttons);
        layout->addWidget(group);
        // The row holds plain pointers to the widgets; the group, as their parent, owns them, so
        // copying the row is harmless.
        m_rows.append(row);
    }

    auto* localRow = new QHBoxLayout;
    m_installLocal = new QPushButton(this);
    m_installLocal->setObjectName(QStringLiteral("addonInstallLocal"));
    connect(m_installLocal, &QPushButton::clicked, this, &AddonManagementPage::installLocal);
    localRow->addWidget(m_installLocal, 0, Qt::AlignTop);
    localRow->addStretch();
    layout->addLayout(localRow);
    m_operationStatus = plainLabel(this, "status");
    m_operationStatus->setObjectName(QStringLiteral("addonOperationStatus"));
    m_operationStatus->setWordWrap(true);
    layout->addWidget(m_operationStatus);
    layout->addStretch();

    // The buttons and descriptions were created without text and get it here.
    retranslate();
    reload();
}

AddonManagementPage::~AddonManagementPage() {
    // The replies belong to a manager that may outlive the page.
    for (QNetworkReply* reply : {m_catalogReply.data(), m_downloadReply.data()}) {
        if (!reply)
            continue;
        // Has to come before abort(), which emits finished() at once and would otherwise run a
        // handler of this page while it is being destroyed.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

// Looks at the disk on each call, so a certificate that appears or vanishes while the page is open
// counts from the next reload() or click. It tests that the file exists, not what it contains.
bool AddonManagementPage::verificationRootPresent() const {
    return QFileInfo(codesignRootCertificate(m_executableDirectory)).isFile();
}

// Rebuilds all state-dependent texts and buttons from scratch, so it can be called at any time and
// as often as needed. It changes no state of its own and starts no request.
void AddonManagementPage::reload() {
    // Without the maker's root certificate no add-on signature can ever be verified, so nothing
    // can be installed: an install would only fail once the add-on manager checks it.
    const bool rootPresent = verificationRootPresent();
    // Stays empty while the certificate is there, which also clears the label and the tooltips set
    // from it below.
    const QString noRoot = rootPresent ? QString()
                                       : uiText(isDistributionDirectory(m_executableDirectory)
                                                    ? "settings.addons.no_root"
                                                    : "settings.addons.no_root_build_tree")
                                             .arg(codesignRootCertificate(m_executableDirectory));
    // The description promises changes after the controller exits; a copy that can make none
    // says why instead.
    m_noVerificationRoot->setVisible(!rootPresent);
    m_noVerificationRoot->setText(noRoot);
    m_description->setVisible(rootPresent);
    const QString state = addons::stateDirectory(m_executableDirectory);
    CatalogSummary summary;
    summary.rootPresent = rootPresent;
    for (const Row& row : m_rows) {
        const QJsonObject record = addons::installed(m_executableDirectory, row.id);
        const bool hasRecord = !record.isEmpty();
        // Missing or mistyped JSON values turn into empty ones along this chain, so a damaged
        // record gives an empty version instead of an error.
        const QString version = record.value(QLatin1String("manifest"))
                                    .toObject()
                                    .value(QLatin1String("version"))
                                    .toString();
        // A job file named after the add-on marks a change that is queued but not yet carried out,
        // such as tavrin-vst3-addon.job.json.
        const bool pending =
            QFileInfo::exists(state + QLatin1Char('/') + row.id + QLatin1String(".job.json"));
        const QString file = addons::addonFilePath(m_executableDirectory, row.id);
        const bool filePresent = !file.isEmpty() && QFileInfo::exists(file);

        QString text;
        // The order decides. A waiting job hides everything else; after that, a file without a
        // record was put there by hand, and neither file nor record means not installed.
        if (pending)
            text = uiText("settings.addons.waiting");
        else if (!hasRecord && filePresent)
            text = uiText("settings.addons.manual");
        else if (!hasRecord)
            text = uiText("settings.addons.not_installed");
        else
            text = uiText("settings.addons.installed").arg(version);
        // The error file tells of an earlier attempt, so it is left out while a new job is
        // waiting.
        if (!pending) {
            QFile error(state + QLatin1Char('/') + row.id + QLatin1String(".error.txt"));
            if (error.open(QIODevice::ReadOnly))
                text += QLatin1Char('\n')
                        + uiText("settings.addons.last_error")
                              .arg(QString::fromUtf8(error.readAll()).trimmed());
        }
        if (!row.catalogVersion.isEmpty())
            text += QStringLiteral("  ·  ")
                    + uiText("settings.addons.available").arg(row.catalogVersion);
        row.status->setText(text);

        row.install->setText(
            uiText(hasRecord ? "settings.addons.update" : "settings.addons.install"));
        // With a record, the catalog must be strictly newer: 1.2.0 against 1.2.0 is not offered,
        // 1.3.0 is. Without one, a file already in place blocks the offer, so a manually placed
        // add-on is not replaced from the catalog.
        const bool offered =
            hasRecord ? addons::compareVersions(version, row.catalogVersion) < 0 : !filePresent;
        // The address is empty until a catalog check has succeeded and listed this add-on, so the
        // button stays off until then whatever the version comparison says.
        row.install->setEnabled(rootPresent && !m_busy && !pending && !row.catalogAddress.isEmpty()
                                && offered);
        row.install->setToolTip(noRoot);
        // Removing needs neither the root certificate nor the catalog, so it remains possible when
        // installing is not.
        row.uninstall->setEnabled(!m_busy && !pending && (hasRecord || filePresent));
        // Leaves out m_busy on purpose of meaning: it records whether anything could be removed,
        // so the status sentence does not change while an operation runs.
        summary.uninstallable |= !pending && (hasRecord || filePresent);
        if (!row.catalogVersion.isEmpty()) {
            // Counts what the catalog lists, up to date or not; updates are a part of that. Three
            // listed add-ons, one of them newer than its installed version, give 3 and 1.
            ++summary.offered;
            if (hasRecord && addons::compareVersions(version, row.catalogVersion) < 0)
                ++summary.updates;
        }
    }
    m_installLocal->setEnabled(rootPresent && !m_busy);
    m_installLocal->setToolTip(noRoot);
    m_refresh->setEnabled(!m_busy && !m_catalogInFlight);
    m_catalogStatus->setText(catalogStatusText(summary));
}

QString AddonManagementPage::catalogStatusText(const CatalogSummary& summary) const {
    if (m_catalogInFlight)
        return uiText("settings.addons.checking");
    // The time is invalid until the first check has finished, and until then there is nothing to
    // report.
    if (!m_catalogCheckedAt.isValid())
        return QString();
    // The time tells one check from the next when both find the same. It is read in the zone of
    // the controller's clock, named as the time settings name it, so it matches the clock beside
    // the page rather than the computer's zone.
    const QTimeZone zone = savedClockTimeZone();
    // The time is stored in UTC and converted just for display: 12:00 UTC with the zone Asia/Tokyo
    // reads 21:00:00, followed by the zone's id.
    const QString checked =
        uiText("settings.addons.checked_at")
            .arg(m_catalogCheckedAt.toTimeZone(zone).toString(QStringLiteral("HH:mm:ss")),
                 QString::fromUtf8(zone.id()))
        + QLatin1Char(' ');
    QString reason;
    switch (m_catalogFailure) {
        case CatalogFailure::None:
            // A catalog can be read correctly and still yield no entry; that gets its own text
            // rather than a count of 0.
            if (m_catalogEntries == 0)
                return checked + uiText("settings.addons.catalog_no_platform");
            return checked
                   + uiText("settings.addons.catalog_found")
                         .arg(summary.offered)
                         .arg(summary.updates);
        case CatalogFailure::TooLarge:
            reason = uiText("settings.addons.catalog_too_large").arg(kMaxCatalogBytes);
            break;
        case CatalogFailure::Http:
            reason = uiText("settings.addons.catalog_http").arg(m_catalogFailureDetail);
            break;
        case CatalogFailure::Network:
            reason = m_catalogFailureDetail;
            break;
        case CatalogFailure::Invalid:
            reason = uiText("settings.addons.catalog_invalid");
            break;
    }
    // Reached by failures alone, since success returns inside the switch.
    QString text = checked + uiText("settings.addons.catalog_failed").arg(reason);
    // What is left without the catalog, as the buttons allow it.
    if (summary.uninstallable && summary.rootPresent)
        text += QLatin1Char(' ') + uiText("settings.addons.still_both");
    else if (summary.uninstallable)
        text += QLatin1Char(' ') + uiText("settings.addons.still_uninstall");
    else if (summary.rootPresent)
        text += QLatin1Char(' ') + uiText("settings.addons.still_local");
    return text;
}

// Sets the texts that depend on the language alone and leaves the rest to reload(). The last
// operation message stays in the language it was written in.
void AddonManagementPage::retranslate() {
    m_title->setText(uiText("settings.addons.title"));
    m_description->setText(uiText("settings.addons.description_mac"));
    m_refresh->setText(uiText("settings.addons.refresh"));
    m_installLocal->setText(uiText("settings.addons.local"));
    for (const Row& row : m_rows) {
        row.description->setText(descriptionText(row.id));
        row.uninstall->setText(uiText("settings.addons.uninstall"));
    }
    reload();
}

void AddonManagementPage::setMessage(const QString& text) {
    m_operationStatus->setText(text);
}

QNetworkReply* AddonManagementPage::get(const QString& address) {
    QNetworkRequest request{QUrl(address)};
    // A redirect is not followed, so the address that validPackageAddress() approved is the one
    // fetched. For the catalog, a redirect shows up as a status other than 200 and is reported as
    // such.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(kTransferTimeoutMs);
    return m_network->get(request);
}

void AddonManagementPage::refreshCatalog() {
    if (m_busy || m_catalogInFlight)
        return;
    // Set before reload(), which then shows the checking text and disables the refresh button.
    m_catalogInFlight = true;
    m_catalogTooLarge = false;
    reload();
    QNetworkReply* reply = get(catalogAddress());
    m_catalogReply = reply;
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        // Nothing is read before the reply finishes, so the bytes available are all that has
        // arrived so far.
        if (reply->bytesAvailable() > kMaxCatalogBytes) {
            // Must be set before abort(), which emits finished() and so runs catalogFinished()
            // straight away; otherwise the result would be reported as a cancelled transfer.
            m_catalogTooLarge = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { catalogFinished(reply); });
}

void AddonManagementPage::catalogFinished(QNetworkReply* reply) {
    m_catalogInFlight = false;
    m_catalogReply = nullptr;
    // Old offers go first, whatever the outcome: after a failed check no row can be installed from
    // an earlier catalog.
    for (Row& row : m_rows) {
        row.catalogVersion.clear();
        row.catalogAddress.clear();
        row.catalogSha256.clear();
    }
    const QByteArray body = reply->readAll();
    QList<addons::CatalogEntry> entries;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Failed checks are stamped too, as the status text names the time in both cases.
    m_catalogCheckedAt = QDateTime::currentDateTimeUtc();
    m_catalogEntries = 0;
    m_catalogFailureDetail.clear();
    // The order picks the most telling cause. An aborted oversized catalog also carries a network
    // error, and so does a reply such as 404, so size and status are tested before the general
    // error. Without any answer the status is invalid and the network error is used.
    if (m_catalogTooLarge || body.size() > kMaxCatalogBytes) {
        m_catalogFailure = CatalogFailure::TooLarge;
    } else if (status.isValid() && status.toInt() != 200) {
        m_catalogFailure = CatalogFailure::Http;
        m_catalogFailureDetail = QString::number(status.toInt());
    } else if (reply->error() != QNetworkReply::NoError) {
        m_catalogFailure = CatalogFailure::Network;
        m_catalogFailureDetail = reply->errorString();
    } else if (parseError.error != QJsonParseError::NoError || !document.isObject()
               || !addons::hasUniqueJsonKeys(body) || !addons::readCatalog(body, &entries)) {
        // Covers text that is not JSON, a top level that is not an object, repeated keys and
        // entries that readCatalog() refuses. Repeated keys are looked for in the raw body,
        // because a parsed object holds one value per key.
        m_catalogFailure = CatalogFailure::Invalid;
    } else {
        m_catalogFailure = CatalogFailure::None;
    }
    if (m_catalogFailure == CatalogFailure::None) {
        m_catalogEntries = int(entries.size());
        for (const addons::CatalogEntry& entry : entries) {
            // An entry whose id has no row is passed over. The address is stored as given and
            // checked in downloadAndQueue().
            for (Row& row : m_rows) {
                if (row.id != entry.id)
                    continue;
                row.catalogVersion = entry.version;
                row.catalogAddress = entry.url;
                row.catalogSha256 = entry.sha256;
            }
        }
    }
    // This runs inside a signal of the reply, so it must not be deleted on the spot.
    reply->deleteLater();
    reload();
}

// Accepts exactly one address per row and version. For tavrin-vst3-addon 1.2.0 the path must be
// the base path, then "tavrin-vst3-addon-1.2.0-", the platform id and ".tavrinaddon".
bool AddonManagementPage::validPackageAddress(const Row& row) const {
    const QUrl url(row.catalogAddress, QUrl::StrictMode);
    const QUrl base(packageBaseAddress());
    // A port of -1 means that none is written, so even an explicit 443 is refused. The paths are
    // compared fully encoded, so an escaped character does not pass for the plain one.
    return url.isValid() && url.scheme() == QLatin1String("https") && url.host() == base.host()
           && url.port() == -1 && url.userInfo().isEmpty() && !url.hasQuery() && !url.hasFragment()
           && url.path(QUrl::FullyEncoded)
                  == base.path(QUrl::FullyEncoded) + row.id + QLatin1Char('-') + row.catalogVersion
                         + QLatin1Char('-') + addons::platformId() + QLatin1String(".tavrinaddon");
}

void AddonManagementPage::downloadAndQueue(int index) {
    // Repeats conditions that reload() applied to the button, because the certificate may have
    // gone since then.
    if (index < 0 || index >= m_rows.size() || m_busy || !verificationRootPresent())
        return;
    const Row& row = m_rows.at(index);
    if (!validPackageAddress(row))
        return;
    // The body goes to disk as it arrives: a package of hundreds of MiB is never held in memory.
    auto* file =
        new QTemporaryFile(QDir::tempPath() + QStringLiteral("/tavrin-addon-XXXXXX"), this);
    // Opening creates the file under a unique name. m_busy is not yet set, so this early return
    // has nothing to undo.
    if (!file->open()) {
        delete file;
        setMessage(uiText("settings.addons.operation_failed")
                       .arg(QStringLiteral("Could not save the downloaded package.")));
        return;
    }
    m_download = file;
    // The file and the flags must be in place before the reply is connected, as its handlers use
    // them.
    m_downloadFailed = false;
    m_busy = true;
    setMessage(uiText("settings.addons.downloading").arg(row.displayName));
    reload();
    QNetworkReply* reply = get(row.catalogAddress);
    m_downloadReply = reply;
    // Bounds what waits in memory while the GUI thread is busy; the network thread pauses.
    reply->setReadBufferSize(kDownloadBufferBytes);
    // One buffer serves all reads of the download, so readyRead does not allocate each time.
    m_downloadChunk.resize(kDownloadBufferBytes);
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        // Adds what waits in the reply to what is already on disk, so the limit holds before the
        // excess is written.
        if (reply->bytesAvailable() + m_download->size() > kMaxPackageBytes) {
            // abort() runs downloadFinished() before it returns, and that clears m_download and
            // deletes the file. The handler must therefore leave at once.
            reply->abort();
            return;
        }
        // Empties the reply completely, so that the network side has room in the limited read
        // buffer to go on.
        while (reply->bytesAvailable() > 0) {
            const qint64 read = reply->read(m_downloadChunk.data(), m_downloadChunk.size());
            if (read <= 0)
                return;
            if (m_download->write(m_downloadChunk.constData(), read) != read) {
                // Set before abort(), so that downloadFinished() can tell a failed write from a
                // failed transfer.
                m_downloadFailed = true;
                reply->abort();
                return;
            }
        }
    });
    connect(reply, &QNetworkReply::finished, this,
            [this, index, reply] { downloadFinished(index, reply); });
}

void AddonManagementPage::downloadFinished(int index, QNetworkReply* reply) {
    // A copy, because reviewAndQueue() keeps references to these strings while its dialog runs an
    // event loop, in which a catalog check still under way may finish and clear the row.
    const Row row = m_rows.at(index);
    m_downloadReply = nullptr;
    QTemporaryFile* file = m_download;
    m_download = nullptr;
    QString error;
    bool queued = false;
    bool replyFailed = reply->error() != QNetworkReply::NoError;
    if (!m_downloadFailed && !replyFailed
        && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200) {
        // Bytes can still be waiting when finished() arrives, so they are fetched here and
        // measured against the limit once more.
        const QByteArray rest = reply->readAll();
        if (file->size() + rest.size() <= kMaxPackageBytes) {
            // Flushing brings out a write error, such as a full disk, before the package is read
            // back.
            if (file->write(rest) != rest.size() || !file->flush()) {
                error = QStringLiteral("Could not save the downloaded package.");
            } else {
                // Closing a QTemporaryFile leaves it on disk until the object is deleted, so the
                // package can now be opened by its path.
                file->close();
                queued = reviewAndQueue(file->fileName(), row.id, row.catalogVersion,
                                        row.catalogSha256, &error);
            }
        }
    } else if (m_downloadFailed) {
        // The abort also left a cancellation error on the reply; the message names the failed
        // write, which caused it.
        error = QStringLiteral("Could not save the downloaded package.");
        replyFailed = false;
    }
    delete file;  // removes the temporary file

    // Three outcomes: queued, failed with a reason, or neither. The last includes a declined
    // agreement, for which reviewAndQueue() clears the error, and it empties the message line.
    if (queued)
        setMessage(uiText("settings.addons.pending"));
    else if (!error.isEmpty() || replyFailed)
        setMessage(uiText("settings.addons.operation_failed")
                       .arg(error.isEmpty() ? reply->errorString() : error));
    else
        setMessage(QString());
    // Released after the agreement dialog has closed, so no second operation can start while it is
    // open. The restart question comes last, when the page is already up to date.
    m_busy = false;
    reply->deleteLater();
    reload();
    if (queued)
        promptRestart();
}

// Common end of both install paths. An empty expected value skips its comparison, which is how
// installLocal() calls it. False with an empty error means that the user declined; callers rely on
// that to stay silent. The error pointer may be null.
bool AddonManagementPage::reviewAndQueue(const QString& packagePath, const QString& expectedId,
                                         const QString& expectedVersion,
                                         const QString& expectedSha256, QString* error) {
    addons::Package package;
    QString readError;
    if (!addons::readPackage(packagePath, &package, &readError)) {
        if (error)
            *error = readError;
        return false;
    }
    const QString id = package.manifest.value(QLatin1String("id")).toString();
    const QString version = package.manifest.value(QLatin1String("version")).toString();
    // Compares the package's own manifest and hash with the catalog. This happens before the
    // dialog, so nobody is asked to agree to a package that will be refused.
    if ((!expectedId.isEmpty() && id != expectedId)
        || (!expectedVersion.isEmpty() && version != expectedVersion)
        || (!expectedSha256.isEmpty() && package.sha256 != expectedSha256)) {
        if (error)
            *error = QStringLiteral("The package does not match the catalog.");
        return false;
    }
    // Without an agreement there is nothing to consent to, so the package is refused rather than
    // queued without consent.
    if (package.agreements.isEmpty()) {
        if (error)
            *error = uiText("settings.addons.agreement_missing");
        return false;
    }
    if (!confirmAgreement(package)) {
        if (error)
            error->clear();
        return false;
    }
    // The hash read before the dialog goes into the job together with the receipt, which ties the
    // consent to the contents that were shown.
    return addons::queueInstall(m_executableDirectory, packagePath, id, version, package.sha256,
                                addons::consentReceipt(package), error);
}

// Blocks in a modal dialog until the user decides. Agreements come first in the tabs, followed by
// the notices; the dialog and all its children go when the function returns.
bool AddonManagementPage::confirmAgreement(const addons::Package& package) {
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("addonAgreementDialog"));
    styleLikeTheSettings(&dialog);
    dialog.setWindowTitle(uiText("settings.addons.agreement_title"));
    dialog.resize(scalePx(760), scalePx(580));
    auto* layout = new QVBoxLayout(&dialog);
    auto* intro = new QLabel(&dialog);
    intro->setTextFormat(Qt::PlainText);
    intro->setWordWrap(true);
    intro->setText(uiText("settings.addons.agreement_intro")
                       .arg(package.manifest.value(QLatin1String("id")).toString(),
                            package.manifest.value(QLatin1String("version")).toString()));
    layout->addWidget(intro);
    auto* tabs = new QTabWidget(&dialog);
    tabs->setObjectName(QStringLiteral("addonAgreementDocuments"));
    const auto addTabs = [&](const QList<addons::File>& files, const char* titleId) {
        for (const addons::File& document : files) {
            auto* text = new QPlainTextEdit(tabs);
            text->setReadOnly(true);
            text->setPlainText(QString::fromUtf8(document.contents));
            // The tab shows just the last part of the path: "licenses/EULA.txt" appears as
            // "EULA.txt" after the translated prefix.
            tabs->addTab(text, uiText(titleId) + document.path.section(QLatin1Char('/'), -1));
        }
    };
    addTabs(package.agreements, "settings.addons.agreement_tab");
    addTabs(package.notices, "settings.addons.notice_tab");
    layout->addWidget(tabs, 1);
    auto* check = new QCheckBox(uiText("settings.addons.agreement_check"), &dialog);
    check->setObjectName(QStringLiteral("addonAgreementCheck"));
    layout->addWidget(check);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, &dialog);
    auto* accept = buttons->addButton(uiText("settings.addons.agreement_accept"),
                                      QDialogButtonBox::AcceptRole);
    accept->setObjectName(QStringLiteral("addonAgreementAccept"));
    // Acceptance starts disabled and follows the check box in both directions, so clearing the
    // tick disables it again.
    accept->setEnabled(false);
    connect(check, &QCheckBox::toggled, accept, &QPushButton::setEnabled);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    // Cancelling or closing the dialog gives Rejected. The tick is tested as well, so acceptance
    // alone is not enough.
    return dialog.exec() == QDialog::Accepted && check->isChecked();
}

void AddonManagementPage::uninstall(int index) {
    if (index < 0 || index >= m_rows.size() || m_busy)
        return;
    const Row& row = m_rows.at(index);
    // Read afresh, so that the question matches the disk: a file placed by hand has no record and
    // gets a different text.
    const bool hasRecord = !addons::installed(m_executableDirectory, row.id).isEmpty();
    const QString text = uiText(hasRecord ? "settings.addons.confirm_uninstall"
                                          : "settings.addons.confirm_manual_uninstall")
                             .arg(row.displayName);
    // Cancel is the default button, so pressing Enter by habit removes nothing.
    if (QMessageBox::question(this, uiText("settings.addons.title"), text,
                              QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel)
        != QMessageBox::Yes)
        return;
    QString error;
    if (addons::queueUninstall(m_executableDirectory, row.id, &error))
        setMessage(uiText("settings.addons.pending"));
    else
        setMessage(uiText("settings.addons.operation_failed").arg(error));
    reload();
}

void AddonManagementPage::installLocal() {
    if (m_busy || !verificationRootPresent())
        return;
    const QString path = tavrin::getOpenFileName(this, uiText("settings.addons.local"), QString(),
                                                 QStringLiteral("Tavrin add-on (*.tavrinaddon)"));
    if (path.isEmpty())
        return;
    // Set after the file choice, since cancelling that returns early. It then keeps the other
    // operations off while the agreement dialog runs its event loop.
    m_busy = true;
    reload();
    QString error;
    // There is no catalog entry to compare with, but the agreement is still required. The chosen
    // file belongs to the user and, unlike a download, is not deleted here.
    const bool queued = reviewAndQueue(path, QString(), QString(), QString(), &error);
    if (queued)
        setMessage(uiText("settings.addons.pending"));
    else if (!error.isEmpty())
        setMessage(uiText("settings.addons.operation_failed").arg(error));
    else
        setMessage(QString());
    m_busy = false;
    reload();
    if (queued)
        promptRestart();
}

// Asks and passes the answer on as a signal; the restart itself is left to whoever is connected.
// No is the default, and closing the box also leaves the application running.
void AddonManagementPage::promptRestart() {
    QMessageBox box(QMessageBox::Question, uiText("settings.addons.restart_title"),
                    uiText("settings.addons.restart_question") + QStringLiteral("\nRestart now?"),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName(QStringLiteral("addonRestartDialog"));
    styleLikeTheSettings(&box);
    box.setDefaultButton(QMessageBox::No);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("Yes"));
    box.button(QMessageBox::No)->setText(QStringLiteral("No"));
    if (box.exec() == QMessageBox::Yes)
        Q_EMIT restartRequested();
}

// Starts the catalog check at the first show, so creating the page causes no network traffic.
void AddonManagementPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_catalogRequested)
        return;
    // Set whatever the check brings, so a failed one is not repeated on each show; from then on
    // the refresh button starts it.
    m_catalogRequested = true;
    refreshCatalog();
}

void AddonManagementPage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Texts are looked up when they are set, so a language change has to set them again.
    if (event->type() == QEvent::LanguageChange)
        retranslate();
}

}  // namespace tavrin
