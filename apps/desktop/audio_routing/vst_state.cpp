/*
 * Names, stores, loads and checks the JSON files that hold a plug-in's state. savedFile() and
 * valid() both go through moduleKey(), so the file name and the module recorded inside rest on the
 * same spelling of the path. write() and read() care only for size and JSON form; whether the
 * content fits a given plug-in is decided by valid(), which hands the stored blobs to decode().
 */
#include "audio_routing/vst_state.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

namespace tavrin::vststate {

QString savedFile(const QString& settingsFile, const QString& slotName, const QString& modulePath,
                  const QString& uid) {
    // The zero byte keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would
    // hash alike.
    QByteArray name = moduleKey(modulePath).toUtf8();
    name.append('\0');
    name.append(uid.toUtf8());
    const QString hash =
        QString::fromLatin1(QCryptographicHash::hash(name, QCryptographicHash::Sha256).toHex());
    return QFileInfo(settingsFile).absoluteDir().absolutePath() + QStringLiteral("/vst3-state/")
           + slotName + QLatin1Char('/') + hash + QStringLiteral(".json");
}

QString moduleKey(const QString& modulePath) {
    const QFileInfo info(modulePath);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

bool write(const QString& path, const QJsonObject& object) {
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (bytes.size() > kMaxStateBytes)
        return false;
    // Returning before commit() drops the temporary file and leaves an older state at `path` as it
    // was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The temporary file is owner-only before any byte is in it.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(bytes) != bytes.size())
        return false;
    return file.commit();
}

QJsonObject read(const QString& path, qint64 limit) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > limit)
        return {};
    // One byte more than allowed is asked for, so a file that grew after the size check still
    // shows up as too long.
    const QByteArray bytes = file.read(limit + 1);
    if (file.error() != QFileDevice::NoError || bytes.size() > limit)
        return {};
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    return document.object();
}

bool decode(const QJsonValue& blob, QByteArray& out) {
    if (!blob.isObject())
        return false;
    const QJsonValue data = blob.toObject().value(QStringLiteral("data"));
    if (!data.isString() || data.toString().size() > kMaxBlobText)
        return false;
    const QByteArray text = data.toString().toLatin1();
    const auto decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    // Text of 5,592,408 characters can hold 4,194,306 bytes, two over the blob limit, hence the
    // second size check. Encoding again admits one spelling per content: "QR==" and "QQ==" both
    // stand for the byte 0x41, but only the latter comes back unchanged.
    if (!decoded || decoded.decoded.size() > kMaxBlobBytes || decoded.decoded.toBase64() != text)
        return false;
    // `out` is filled before the digest is compared, so its content means nothing when the result
    // is false.
    out = decoded.decoded;
    const QJsonValue sha = blob.toObject().value(QStringLiteral("sha256"));
    return sha.isString()
           && sha.toString()
                  == QLatin1String(
                      QCryptographicHash::hash(out, QCryptographicHash::Sha256).toHex());
}

bool valid(const QJsonObject& state, const QString& modulePath, const QString& uid) {
    QByteArray bytes;
    if (state.value(QStringLiteral("format")).toString() != QLatin1String("tavrin-vst3-state"))
        return false;
    const QJsonValue version = state.value(QStringLiteral("version"));
    if (!version.isDouble() || version.toDouble() != 1.0)
        return false;
    const QJsonValue module = state.value(QStringLiteral("module"));
    if (!module.isString() || module.toString() != moduleKey(modulePath))
        return false;
    const QJsonValue id = state.value(QStringLiteral("uid"));
    if (!id.isString() || id.toString() != uid)
        return false;
    if (!decode(state.value(QStringLiteral("component")), bytes))
        return false;
    if (!state.contains(QStringLiteral("controller")))
        return false;
    const QJsonValue controller = state.value(QStringLiteral("controller"));
    // Null passes as "no controller blob"; a missing key was refused above.
    return controller.isNull() || decode(controller, bytes);
}

}  // namespace tavrin::vststate
