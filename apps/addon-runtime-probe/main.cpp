// tavrin-addon-runtime-probe --kind KIND --addon-file PATH
// Verifies, loads and questions one add-on and prints {"detail":…,"status":…} on standard
// output. Every outcome of a valid command line ends with code 0; a malformed one ends with 1
// and prints nothing. A crash or hang inside the add-on is left to the caller's time limit.

#include "addon_interface_check.h"
#include "addons/addon_loader.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr std::size_t kReportBytes = 2048;

using RuntimeStatus = std::int32_t (*)(char* buffer, std::size_t size);

int report(const char* status, const QString& detail = QString()) {
    const QByteArray json =
        QJsonDocument(QJsonObject{{QStringLiteral("status"), QString::fromLatin1(status)},
                                  {QStringLiteral("detail"), detail}})
            .toJson(QJsonDocument::Compact);
    std::fwrite(json.constData(), 1, std::size_t(json.size()), stdout);
    std::fflush(stdout);
    return 0;
}

bool validKind(const QString& kind) {
    return kind == QLatin1String("atem") || kind == QLatin1String("network-video")
           || kind == QLatin1String("decklink") || kind == QLatin1String("vst3");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 5 || arguments[1] != QLatin1String("--kind") || !validKind(arguments[2])
        || arguments[3] != QLatin1String("--addon-file"))
        return 1;
    const QByteArray kind = arguments[2].toLatin1();
    const QString path = arguments[4];

    if (!QFileInfo(path).isFile())
        return report("addon_missing");

    // Only the bytes that were verified are loaded, whatever the path holds by then.
    QString error;
    const std::unique_ptr<tavrin::addons::VerifiedAddon> addon =
        tavrin::addons::VerifiedAddon::verify(path, &error);
    if (!addon)
        return report("incompatible", error);

    // The VST3 add-on is a program of its own and is never loaded here.
    if (kind == "vst3") {
        return report("check_unavailable",
                      QStringLiteral("VST3 processing and plug-in checks require the Linux VST3 "
                                     "integration."));
    }

    // Stays loaded until the process ends: its tables and texts are read after the calls.
    if (!addon->load(&error))
        return report("addon_error", error);

    if (!tavrin::addons::addonInterfaceMatches(*addon, kind.constData()))
        return report("addon_error", QStringLiteral("Incompatible add-on interface."));

    const auto runtimeStatus =
        reinterpret_cast<RuntimeStatus>(addon->resolve("tavrin_addon_runtime_status_v1"));
    if (!runtimeStatus) {
        return report("check_unavailable",
                      QStringLiteral("Update this add-on to enable runtime diagnostics."));
    }

    char buffer[kReportBytes] = {};
    const std::int32_t result = runtimeStatus(buffer, kReportBytes);
    buffer[kReportBytes - 1] = '\0';
    const QString text = QString::fromUtf8(buffer, qsizetype(std::strlen(buffer)));
    switch (result) {
        case 0:
            return report("ready");
        case 1:
            return report("missing", text);
        case 2:
            return report("incompatible", text);
        default:
            return report("error", text);
    }
}
