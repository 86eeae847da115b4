// A unit that exists only in the child processes tst_media_runtime starts: the media runtime
// set-up changes the process environment before GStreamer starts, which a test can only watch
// in a fresh process. The child sets the runtime up for the program directory it is given,
// initialises GStreamer and writes what it saw to a JSON report.

#include "common/tavrin_test.h"
#include "frame/media_runtime.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <gst/gst.h>

namespace {

QStringList& capturedLines() {
    static QStringList lines;
    return lines;
}

void captureMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    capturedLines().append(message);
}

QJsonValue environmentValue(const char* name) {
    if (!qEnvironmentVariableIsSet(name))
        return QJsonValue::Null;
    return QString::fromLocal8Bit(qgetenv(name));
}

bool runs(const char* description) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description, &error);
    if (!pipeline) {
        g_clear_error(&error);
        return false;
    }
    g_clear_error(&error);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ended = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message)
        gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ended;
}

}  // namespace

class MediaRuntimeChild : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void run() {
        const QString programDirectory = qEnvironmentVariable("TAVRIN_MEDIA_RUNTIME_PROGRAM_DIR");
        const QString reportPath = qEnvironmentVariable("TAVRIN_MEDIA_RUNTIME_REPORT");
        QVERIFY(!reportPath.isEmpty());

        const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
        tavrin::configureGStreamerRegistryLocation(programDirectory);
        const bool check = tavrin::configureBundledMediaRuntime(programDirectory);
        qInstallMessageHandler(previous);

        QJsonObject report;
        report[QStringLiteral("check")] = check;
        report[QStringLiteral("lines")] = QJsonArray::fromStringList(capturedLines());
        report[QStringLiteral("cacheLocation")] =
            QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        QJsonObject variables;
        for (const char* name : {"GST_REGISTRY_1_0", "GST_PLUGIN_SYSTEM_PATH_1_0",
                                 "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_PATH",
                                 "GST_PLUGIN_SCANNER_1_0", "GST_PLUGIN_SCANNER"})
            variables[QLatin1String(name)] = environmentValue(name);
        report[QStringLiteral("variables")] = variables;

        if (check) {
            QVERIFY(gst_init_check(nullptr, nullptr, nullptr));
            QJsonArray plugins;
            GList* list = gst_registry_get_plugin_list(gst_registry_get());
            for (GList* item = list; item; item = item->next) {
                const gchar* file = gst_plugin_get_filename(GST_PLUGIN(item->data));
                plugins.append(file ? QString::fromUtf8(file) : QString());
            }
            gst_plugin_list_free(list);
            report[QStringLiteral("plugins")] = plugins;
            report[QStringLiteral("registryFileExists")] =
                QFile::exists(QFile::decodeName(qgetenv("GST_REGISTRY_1_0")));
            report[QStringLiteral("pipelineRuns")] = runs("videotestsrc num-buffers=3 ! fakesink");
        }

        QFile file(reportPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(report).toJson());
    }
};

static const bool mediaRuntimeChildRegistered =
    qEnvironmentVariableIsSet("TAVRIN_MEDIA_RUNTIME_CHILD")
    && ::tavrin::test::registerTest("tst_media_runtime_child.cpp",
                                    [] { return std::unique_ptr<QObject>(new MediaRuntimeChild); });

#include "media_runtime_child.moc"
