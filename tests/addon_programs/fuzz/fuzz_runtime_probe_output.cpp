#include "addons/runtime_probe_output.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>

// The reader's own rules, checked against what it returns for any output: a judgement never
// depends on how the JSON spelt its text (escapes included), only on what it decodes to.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tavrin::addons::readRuntimeProbeOutput;
    using tavrin::addons::RuntimeProbeOutcome;
    const QByteArray output(reinterpret_cast<const char*>(data), qsizetype(size));
    const RuntimeProbeOutcome outcome = readRuntimeProbeOutput(output, 0, true);
    if (outcome.detail.size() > 2048 || outcome.state.isEmpty())
        __builtin_trap();

    // A detail only ever comes from an object that the JSON parser accepted.
    const QJsonDocument document = QJsonDocument::fromJson(output);
    if (!outcome.detail.isEmpty() && !document.isObject())
        __builtin_trap();
    if (outcome.state != QLatin1String("error")
        && document.object().value(QLatin1String("status")).toString() != outcome.state)
        __builtin_trap();

    // The outcome written the way the probe writes it reads back unchanged.
    const QByteArray again = QJsonDocument(QJsonObject{{QStringLiteral("status"), outcome.state},
                                                       {QStringLiteral("detail"), outcome.detail}})
                                 .toJson(QJsonDocument::Compact);
    const RuntimeProbeOutcome back = readRuntimeProbeOutput(again, 0, true);
    if (back.state != outcome.state || back.detail != outcome.detail)
        __builtin_trap();

    // A run that failed or crashed is an error whatever it printed.
    for (const RuntimeProbeOutcome& failed :
         {readRuntimeProbeOutput(output, 1, true), readRuntimeProbeOutput(output, 0, false)}) {
        if (failed.state != QLatin1String("error") || !failed.detail.isEmpty())
            __builtin_trap();
    }
    return 0;
}
