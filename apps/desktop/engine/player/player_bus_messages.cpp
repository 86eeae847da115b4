#include "player/player_bus_messages.h"

#include "decks/async_file_preparation.h"

#include <QDebug>

namespace tavrin::player {

BusError readBusError(GstMessage* message, const char* unknownText) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    qWarning().noquote() << "GST_BUS"
                         << QString::fromUtf8(error && error->message ? error->message
                                                                      : "Unknown error")
                         << QString::fromUtf8(debug ? debug : "");
    BusError result;
    result.detail = error && error->message && *error->message ? QString::fromUtf8(error->message)
                                                               : QString::fromLatin1(unknownText);
    result.mediaOffline = error && error->domain == GST_RESOURCE_ERROR
                          && (error->code == GST_RESOURCE_ERROR_NOT_FOUND
                              || error->code == GST_RESOURCE_ERROR_OPEN_READ
                              || error->code == GST_RESOURCE_ERROR_READ);
    if (error)
        g_error_free(error);
    g_free(debug);
    return result;
}

void logStateChange(GstMessage* message) {
    GstState oldState = GST_STATE_VOID_PENDING;
    GstState newState = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    gst_message_parse_state_changed(message, &oldState, &newState, &pending);
    const char* source = GST_MESSAGE_SRC_NAME(message);
    qDebug("GST_STATE %s %s -> %s pending=%s", source ? source : "(NULL)",
           gst_element_state_get_name(oldState), gst_element_state_get_name(newState),
           gst_element_state_get_name(pending));
}

bool stopPipelineSynchronously(GstElement* pipeline, const char* label) {
    if (!pipeline)
        return true;
    if (gst_element_set_state(pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
        qWarning("%s rejected GST_STATE_NULL", label);
        return false;
    }
    GstState current = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    const GstStateChangeReturn query =
        gst_element_get_state(pipeline, &current, &pending, 2 * GST_SECOND);
    if (query != GST_STATE_CHANGE_FAILURE && current == GST_STATE_NULL)
        return true;
    qWarning("%s did not reach GST_STATE_NULL; current= %s pending= %s", label,
             gst_element_state_get_name(current), gst_element_state_get_name(pending));
    return false;
}

bool seekWithOutPoint(GstElement* pipeline, qint64 targetMs, qint64 outMs, bool segment) {
    if (!pipeline)
        return false;
    return gst_element_seek(pipeline, 1.0, GST_FORMAT_TIME,
                            GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE
                                         | (segment ? GST_SEEK_FLAG_SEGMENT : GST_SEEK_FLAG_NONE)),
                            GST_SEEK_TYPE_SET, targetMs * GST_MSECOND,
                            outMs >= 0 ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE,
                            outMs >= 0 ? GstClockTime(outPointStopNs(outMs)) : GST_CLOCK_TIME_NONE);
}

qint64 queryPipelineMs(GstElement* pipeline, bool position) {
    if (!pipeline)
        return -1;
    gint64 value = -1;
    const bool ok = position ? gst_element_query_position(pipeline, GST_FORMAT_TIME, &value)
                             : gst_element_query_duration(pipeline, GST_FORMAT_TIME, &value);
    return ok && value >= 0 ? value / GST_MSECOND : -1;
}

}  // namespace tavrin::player
