/*
 * Records one switcher check as a list of timed events plus the operator's answers, and turns both
 * into one JSON report. A start clears the former record, events are accepted until the stop, and
 * the stop itself adds the last event. Answers are stored apart from the events and may still
 * change after the stop. The report can be read at any time after the first start, also while
 * recording runs.
 */
#include "switchers/switcher_check_session.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QRegularExpression>
#include <QSysInfo>

namespace tavrin {

namespace {

// When the list is full, each new event pushes out the oldest, so the opening SESSION event is the
// first to go; droppedEventCount tells how many are gone.
constexpr int kMaximumEvents = 2000;

QString nowText() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

const QRegularExpression& dottedQuad() {
    static const QRegularExpression pattern(QStringLiteral("\\b(?:[0-9]{1,3}\\.){3}[0-9]{1,3}\\b"));
    return pattern;
}

// The report holds exactly these keys; setAnswers ignores any other. The check window uses the
// same five.
const char* const kAnswerKeys[] = {"connection", "inputSend", "inputReceive", "fade", "reconnect"};

}  // namespace

void SwitcherCheckSession::start(RolandSwitcherModel newModel,
                                 const RolandModelSettings& newSettings) {
    model = newModel;
    settings = newSettings;
    startedAt = nowText();
    endedAt.clear();
    stopReason.clear();
    firmwareReportedByUser.clear();
    operatorComment.clear();
    operatorResults = QJsonObject();
    events = QJsonArray();
    droppedEventCount = 0;
    // Must come before the append, which drops events while recording is false.
    recording = true;
    append(QStringLiteral("SESSION"),
           QStringLiteral("Recording started. Operator observations are independent of protocol "
                          "responses."));
}

void SwitcherCheckSession::append(const QString& kind, QString detail) {
    if (!recording)
        return;
    const QString omitted = QStringLiteral("[address omitted]");
    // The empty test matters: replacing an empty string would insert the marker around every
    // character of the detail.
    if (!settings.password.isEmpty())
        detail.replace(settings.password, QStringLiteral("[password omitted]"), Qt::CaseSensitive);
    if (!settings.host.isEmpty())
        detail.replace(settings.host, omitted, Qt::CaseSensitive);
    detail.replace(dottedQuad(), omitted);
    if (events.size() >= kMaximumEvents) {
        events.removeFirst();
        ++droppedEventCount;
    }
    // The detail is cut to 512 characters after the replacements. Cut earlier, a password split at
    // the end would not match and its first part would stay.
    events.append(QJsonObject{{QStringLiteral("time"), nowText()},
                              {QStringLiteral("kind"), kind.left(32)},
                              {QStringLiteral("detail"), detail.left(512)}});
}

// The closing event has to be appended while recording is still true. A second stop does nothing,
// so the first reason and end time stay.
void SwitcherCheckSession::stop(const QString& reason) {
    if (!recording)
        return;
    append(QStringLiteral("SESSION"),
           reason.isEmpty() ? QStringLiteral("Recording stopped.") : reason);
    stopReason = reason;
    endedAt = nowText();
    recording = false;
}

// Does not ask whether recording runs, so answers can follow the stop. Each call replaces the
// former answers as a whole: a missing key, a value that is no string or an unknown word becomes
// "not-tested".
void SwitcherCheckSession::setAnswers(const QString& firmware, const QJsonObject& answers,
                                      const QString& comment) {
    firmwareReportedByUser = firmware.left(80);
    operatorComment = comment.left(4096);
    QJsonObject results;
    for (const char* key : kAnswerKeys) {
        const QJsonValue value = answers.value(QLatin1String(key));
        const QString word = value.isString() ? value.toString() : QString();
        const bool accepted = word == QLatin1String("worked") || word == QLatin1String("failed")
                              || word == QLatin1String("unavailable");
        results.insert(QLatin1String(key), accepted ? word : QStringLiteral("not-tested"));
    }
    operatorResults = results;
}

QJsonObject SwitcherCheckSession::report() const {
    // startedAt doubles as the mark that a check was ever started.
    if (startedAt.isEmpty())
        return QJsonObject();
    // Uses the model kept at the start, so a later change of the settings elsewhere does not alter
    // the report.
    const RolandSwitcherProfile& profile = rolandSwitcherProfile(model);
    return QJsonObject{
        {QStringLiteral("format"), QStringLiteral("tavrin-switcher-check")},
        {QStringLiteral("version"), 1},
        {QStringLiteral("applicationVersion"), QCoreApplication::applicationVersion()},
        {QStringLiteral("implementation"), QStringLiteral("mac-roland-report-2")},
        {QStringLiteral("build"), QStringLiteral(__DATE__ " " __TIME__)},
        {QStringLiteral("os"), QSysInfo::prettyProductName()},
        {QStringLiteral("architecture"), QSysInfo::buildCpuArchitecture()},
        {QStringLiteral("model"), QString::fromLatin1(profile.key)},
        {QStringLiteral("modelName"), QString::fromUtf8(profile.name)},
        {QStringLiteral("transport"), rolandTransportName(profile.transport)},
        {QStringLiteral("firmwareReportedByUser"), firmwareReportedByUser},
        {QStringLiteral("startedAt"), startedAt},
        {QStringLiteral("endedAt"), endedAt},
        {QStringLiteral("recording"), recording},
        {QStringLiteral("stopReason"), stopReason},
        {QStringLiteral("capabilities"),
         QJsonObject{{QStringLiteral("inputSend"), true},
                     {QStringLiteral("inputReceive"), profile.canReceive},
                     {QStringLiteral("fade"), profile.canFtb}}},
        {QStringLiteral("settings"),
         QJsonObject{{QStringLiteral("sourceNumber"), settings.sourceNumber},
                     {QStringLiteral("tcpPort"), settings.port},
                     {QStringLiteral("baudRate"), settings.baudRate},
                     {QStringLiteral("midiDeviceId"), settings.midiDeviceId},
                     {QStringLiteral("inputSendEnabled"), settings.takeProgramWhenOnAir},
                     {QStringLiteral("inputReceiveEnabled"), settings.takeOnAirWhenProgramSelected},
                     {QStringLiteral("fadeEnabled"), settings.ftbFollowsProgram}}},
        {QStringLiteral("operatorResults"), operatorResults},
        {QStringLiteral("operatorComment"), operatorComment},
        {QStringLiteral("droppedEventCount"), droppedEventCount},
        {QStringLiteral("events"), events},
    };
}

}  // namespace tavrin
