/*
 * Checks the volume fader's scale, geometry, mouse, key and wheel input, and its gain on real
 * sound. Values are tenths of a dB, from -960, shown as minus infinity, up to 60. The mouse cases
 * use a shown window and aim through yForValue, so they rest on the geometry that scaleGeometry
 * pins down; the others send events to a bare widget or just set it. The last case plays a tone
 * through GStreamer at the fader's gain, which needs the gst_init of initTestCase.
 */
#include "common/tavrin_test.h"

#include "frame/ui_language_manager.h"

#include "frame/ui_scale.h"
#include "onair/audio_fader_widget.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <QKeyEvent>
#include <QWheelEvent>
#include <QtTest>

#include <memory>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Restores the process-wide UI scale when a case ends, also on failure.
struct ScaleGuard {
    // Build the guard before the widget under test: locals go in reverse order, so the widget is
    // gone before the scale changes back.
    explicit ScaleGuard(double scale) { tavrin::setUiScale(scale); }
    ~ScaleGuard() { tavrin::setUiScale(1.0); }
};

// A fader in a shown window for the mouse cases. The window owns the fader, so the pointer lasts
// as long as this struct. The fader's height is set first because the window takes its size from
// it.
struct ShownFader {
    QWidget window;
    AudioFaderWidget* fader;
    explicit ShownFader(AudioFaderWidget::Role role = AudioFaderWidget::Master) {
        fader = new AudioFaderWidget(role, &window);
        fader->setFixedHeight(tavrin::scalePx(400));
        window.resize(fader->width(), fader->height());
        window.show();
    }
    int centreX() const { return fader->trackRect().center().x(); }
    // y grows downwards, so a larger y than this means a level below 0 dB.
    int unityY() const { return fader->yForValue(0); }
};

// RMS of a 1 kHz sine through a GStreamer volume element at `gain`, relative to its level
// without the element, in dB.
double measuredGainDb(double gain, QString* error) {
    // Must equal the volume=0.25 in the pipeline text, since the result is measured against this
    // sine's RMS, 0.25 / sqrt(2) = 0.177.
    const double amplitude = 0.25;
    GError* parseError = nullptr;
    // Ten buffers of 4800 samples at 48 kHz make one second, 1000 whole periods of the tone, so no
    // cut period skews the RMS. F64LE lets the loop below read doubles, and sync=false spares the
    // wait for real time.
    GstElement* pipeline = gst_parse_launch(
        "audiotestsrc wave=sine freq=1000 volume=0.25 samplesperbuffer=4800 num-buffers=10 "
        "! audio/x-raw,format=F64LE,rate=48000,channels=1 ! volume name=gain "
        "! appsink name=sink sync=false",
        &parseError);
    if (!pipeline) {
        *error = QString::fromUtf8(parseError ? parseError->message : "no pipeline");
        g_clear_error(&parseError);
        return NAN;
    }
    GstElement* volume = gst_bin_get_by_name(GST_BIN(pipeline), "gain");
    g_object_set(volume, "volume", gain, nullptr);
    gst_object_unref(volume);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    double sumSquares = 0;
    std::size_t count = 0;
    // Pulling blocks until a sample comes and gives null at the end of the stream, which
    // num-buffers brings about.
    while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const auto* samples = reinterpret_cast<const double*>(map.data);
            const std::size_t n = map.size / sizeof(double);
            for (std::size_t i = 0; i < n; ++i)
                sumSquares += samples[i] * samples[i];
            count += n;
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    if (count == 0) {
        *error = QStringLiteral("no samples");
        return NAN;
    }
    const double rms = std::sqrt(sumSquares / count);
    // At a gain of 0.5 the RMS is 0.088 against 0.177, which gives 20 log10(0.5) = -6.02 dB.
    return 20.0 * std::log10(rms / (amplitude / std::sqrt(2.0)));
}

}  // namespace

class TestAudioFaderWidget : public QObject {
    Q_OBJECT

private:
    void installEnglish() {
        language_ = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
        QVERIFY(language_->setLanguage(tavrin::UiLanguage::English));
    }
    std::unique_ptr<tavrin::UiLanguageManager> language_;

private Q_SLOTS:
    void initTestCase() {
        installEnglish();
        gst_init(nullptr, nullptr);
    }

    // Expected values are 20 log10(gain) in tenths, held within -960..60: 0.5 gives -6.02 dB and
    // so -60, 100 gives +40 dB and so 60, 1e-12 gives -240 dB and so -960. Infinity means silence
    // and not the top, unlike a merely large gain.
    void linearGainMapsToTenthsOfDb_data() {
        QTest::addColumn<double>("gain");
        QTest::addColumn<int>("value");
        const double inf = std::numeric_limits<double>::infinity();
        QTest::newRow("unity") << 1.0 << 0;
        QTest::newRow("half: -6.02 dB") << 0.5 << -60;
        QTest::newRow("double: +6.02 dB") << 2.0 << 60;
        QTest::newRow("-20 dB") << 0.1 << -200;
        QTest::newRow("above the top clamps") << 100.0 << 60;
        QTest::newRow("tiny clamps to silence") << 1e-12 << -960;
        QTest::newRow("zero") << 0.0 << -960;
        QTest::newRow("negative") << -1.0 << -960;
        QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN() << -960;
        QTest::newRow("infinity") << inf << -960;
        QTest::newRow("minus infinity") << -inf << -960;
    }
    void linearGainMapsToTenthsOfDb() {
        QFETCH(double, gain);
        QFETCH(int, value);
        AudioFaderWidget fader;
        // Starts away from every expected value, so a call that left the fader untouched would
        // fail.
        fader.setValue(-300);
        fader.setLinearGain(gain);
        QCOMPARE(fader.value(), value);
    }

    void valueTextsFollowTheValue_data() {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("silence") << -960 << QStringLiteral("\u2212\u221E");
        QTest::newRow("unity") << 0 << QStringLiteral("+0.00");
        QTest::newRow("negative") << -125 << QStringLiteral("-12.50");
        QTest::newRow("top") << 60 << QStringLiteral("+6.00");
    }
    void valueTextsFollowTheValue() {
        QFETCH(int, value);
        QFETCH(QString, text);
        AudioFaderWidget fader(AudioFaderWidget::Item);
        // Moves off the tested value first, so that the next call is a real change in every row, 0
        // included.
        fader.setValue(value == 0 ? -10 : 0);
        fader.setValue(value);
        QVERIFY2(fader.toolTip().contains(text + QStringLiteral(" dB")),
                 qPrintable(fader.toolTip()));
        QVERIFY(fader.accessibleDescription().contains(text));
        // A language change gives the role's name back, whatever the host set.
        fader.setAccessibleName(QStringLiteral("host name"));
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(&fader, &change);
        QCOMPARE(fader.accessibleName(), QStringLiteral("Current item volume fader"));
    }

    void scaleGeometry_data() {
        QTest::addColumn<double>("scale");
        QTest::addColumn<bool>("extended");
        QTest::newRow("1.0") << 1.0 << false;
        QTest::newRow("1.5") << 1.5 << false;
        QTest::newRow("1.0 extended") << 1.0 << true;
        QTest::newRow("1.5 extended") << 1.5 << true;
    }
    void scaleGeometry() {
        QFETCH(double, scale);
        QFETCH(bool, extended);
        ScaleGuard guard(scale);
        AudioFaderWidget fader;
        fader.setExtendedTopRange(extended);
        fader.resize(fader.width(), tavrin::scalePx(400));
        const QRect track = fader.trackRect();
        QCOMPARE(track.top(), tavrin::scalePx(extended ? 22 : 43));
        QCOMPARE(track.bottom(), fader.height() - tavrin::scalePx(55));
        const int span = track.bottom() - track.top();
        // 0 dB lies 80 % up the track. At scale 1.0, not extended, the span is 345 - 43 = 302, so
        // 0 dB is 242 px over the bottom, at y 103.
        QCOMPARE(fader.yForValue(0), track.bottom() - int(std::lround(0.8 * span)));
        QCOMPARE(fader.yForValue(60), track.top());
        QCOMPARE(fader.yForValue(-960), track.bottom());
        // The lower part follows 0.8 * 10^(value / 800) of the span, so -95.9 dB still stands 15
        // of 302 px up and only -960 drops to the bottom. Above 0 dB another rule has to hold:
        // this curve would put 60 at 0.95 of the span, not at the top.
        const int lift = track.bottom() - fader.yForValue(-959);
        QCOMPARE(lift, int(std::lround(0.8 * std::pow(10.0, -959.0 / 800.0) * span)));
        QVERIFY(lift > 0 && lift < span / 10);
        // The cap is centred on the value's line.
        fader.setValue(-100);
        const QRect cap = fader.faderCapRect();
        QCOMPARE(cap.top(), fader.yForValue(-100) - cap.height() / 2);
        QCOMPARE(cap.left(), (track.left() + track.right()) / 2 - cap.width() / 2);
    }

    void dragAcrossUnitySticksThenLeaves_data() {
        QTest::addColumn<double>("scale");
        QTest::newRow("1.0") << 1.0;
        QTest::newRow("1.5") << 1.5;
    }
    // The fader catches within 2 px of the 0 dB line but lets go only beyond 4 px, so small
    // movements at the edge don't flip it in and out. The distances scale with the UI; the + 1 is
    // one real pixel past the limit.
    void dragAcrossUnitySticksThenLeaves() {
        QFETCH(double, scale);
        ScaleGuard guard(scale);
        ShownFader shown;
        AudioFaderWidget* fader = shown.fader;
        fader->setValue(-200);
        const int x = shown.centreX();
        const int unity = shown.unityY();
        // Pressing on the cap's centre grabs it without an offset, so from here on the pointer's y
        // is the cap's y.
        QTest::mousePress(fader, Qt::LeftButton, {}, QPoint(x, fader->yForValue(-200)));
        QCOMPARE(fader->value(), -200);

        // Approaching from below: 3 px away is still a plain value, 2 px catches.
        QTest::mouseMove(fader, QPoint(x, unity + tavrin::scalePx(2) + 1));
        QVERIFY(fader->value() < 0);
        QTest::mouseMove(fader, QPoint(x, unity + tavrin::scalePx(2)));
        QCOMPARE(fader->value(), 0);
        // Held across the line up to 4 px on the other side.
        QTest::mouseMove(fader, QPoint(x, unity - tavrin::scalePx(4)));
        QCOMPARE(fader->value(), 0);
        QTest::mouseMove(fader, QPoint(x, unity - tavrin::scalePx(4) - 1));
        QVERIFY(fader->value() > 0);
        QTest::mouseRelease(fader, Qt::LeftButton, {}, QPoint(x, unity - tavrin::scalePx(4) - 1));

        // A drag that starts at 0 dB starts stuck.
        fader->setValue(0);
        QTest::mousePress(fader, Qt::LeftButton, {}, QPoint(x, unity));
        // No catch has to happen first: the wider release distance applies from the press on.
        QTest::mouseMove(fader, QPoint(x, unity + tavrin::scalePx(4)));
        QCOMPARE(fader->value(), 0);
        QTest::mouseMove(fader, QPoint(x, unity + tavrin::scalePx(4) + 1));
        QVERIFY(fader->value() < 0);
        QTest::mouseRelease(fader, Qt::LeftButton, {}, QPoint(x, unity + tavrin::scalePx(4) + 1));
    }

    void trackClickJumpsCapPressGrabs() {
        ShownFader shown;
        AudioFaderWidget* fader = shown.fader;
        const int x = shown.centreX();
        fader->setValue(0);
        QTest::mouseClick(fader, Qt::LeftButton, {}, QPoint(x, fader->yForValue(-300)));
        // The pointer hits whole pixels only, and by the curve in scaleGeometry one is worth over
        // 3 tenths near -30 dB, so 5 tenths is less than two pixels.
        QVERIFY2(std::abs(fader->value() + 300) <= 5, qPrintable(QString::number(fader->value())));

        fader->setValue(-100);
        const int centre = fader->yForValue(-100);
        const int offset = 5;
        QTest::mousePress(fader, Qt::LeftButton, {}, QPoint(x, centre + offset));
        QCOMPARE(fader->value(), -100);
        // The cap was taken 5 px under its centre, so the centre has to end at centre - 20.
        // Without the offset it would end at centre - 15, outside the 1 px allowed below.
        QTest::mouseMove(fader, QPoint(x, centre + offset - 20));
        // The cap keeps its distance to the pointer instead of jumping under it.
        QVERIFY2(std::abs(fader->yForValue(fader->value()) - (centre - 20)) <= 1,
                 qPrintable(QString::number(fader->value())));
        QTest::mouseRelease(fader, Qt::LeftButton, {}, QPoint(x, centre + offset - 20));
    }

    void doubleClickAsksForUnity() {
        ShownFader shown;
        AudioFaderWidget* fader = shown.fader;
        QList<int> requested;
        // With a handler set, user input is only reported; the fader moves here because the
        // handler calls setValue itself.
        fader->setUserValueHandler([&](int value) {
            requested.append(value);
            fader->setValue(value);
        });
        fader->setValue(-250);
        QTest::mouseDClick(fader, Qt::LeftButton, {},
                           QPoint(shown.centreX(), fader->yForValue(-250)));
        QVERIFY(!requested.isEmpty());
        // Only the last request counts, as the presses within a double click may report values of
        // their own.
        QCOMPARE(requested.last(), 0);
        QCOMPARE(fader->value(), 0);
    }

    void handlerThatIgnoresValuesKeepsItStill() {
        ShownFader shown;
        AudioFaderWidget* fader = shown.fader;
        int calls = 0;
        fader->setUserValueHandler([&](int) { ++calls; });
        fader->setValue(-100);
        const int x = shown.centreX();
        QTest::mousePress(fader, Qt::LeftButton, {}, QPoint(x, fader->yForValue(-400)));
        QTest::mouseMove(fader, QPoint(x, fader->yForValue(30)));
        QTest::mouseRelease(fader, Qt::LeftButton, {}, QPoint(x, fader->yForValue(30)));
        QTest::keyClick(fader, Qt::Key_Home);
        QTest::keyClick(fader, Qt::Key_End);
        QVERIFY(calls >= 4);
        QCOMPARE(fader->value(), -100);
        QCOMPARE(fader->sliderPosition(), -100);

        // Without a handler the slider actions apply.
        fader->setUserValueHandler({});
        QTest::keyClick(fader, Qt::Key_End);
        QCOMPARE(fader->value(), 60);
    }

    // Home and End are not among these keys: they do act on the fader, as the case before shows.
    void wheelAndKeysNeverChangeIt() {
        AudioFaderWidget fader;
        fader.setValue(-100);
        QWheelEvent wheel(QPointF(10, 100), QPointF(10, 100), QPoint(), QPoint(0, 240),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        // A new event starts accepted, so without this the check below would pass even if the
        // fader ignored the wheel. The key loops likewise start from the opposite of the state
        // they expect.
        wheel.ignore();
        QCoreApplication::sendEvent(&fader, &wheel);
        QVERIFY(wheel.isAccepted());
        QCOMPARE(fader.value(), -100);
        for (int key : {Qt::Key_PageUp, Qt::Key_PageDown, Qt::Key_Left, Qt::Key_Right}) {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            QCoreApplication::sendEvent(&fader, &press);
            QVERIFY2(!press.isAccepted(), "the key must go on to the parent");
        }
        for (int key : {Qt::Key_Up, Qt::Key_Down}) {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            press.ignore();
            QCoreApplication::sendEvent(&fader, &press);
            QVERIFY(press.isAccepted());
        }
        QCOMPARE(fader.value(), -100);
    }

    void gainLawOnRealAudio_data() {
        QTest::addColumn<int>("value");
        QTest::newRow("-20 dB") << -200;
        QTest::newRow("-6 dB") << -60;
        QTest::newRow("0 dB") << 0;
        QTest::newRow("+6 dB") << 60;
    }
    void gainLawOnRealAudio() {
        QFETCH(int, value);
        AudioFaderWidget fader;
        fader.setValue(value);
        QString error;
        const double db = measuredGainDb(fader.linearGain(), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // 0.05 dB is half a step of the fader, so a gain one tenth off fails. For -60 the gain
        // should be 10^(-6 / 20) = 0.501 and the tone 6.0 dB down.
        QVERIFY2(std::abs(db - value / 10.0) <= 0.05, qPrintable(QString::number(db, 'f', 4)));
    }
};

TAVRIN_TEST(TestAudioFaderWidget)
#include "tst_audio_fader_widget.moc"
