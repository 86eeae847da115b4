// A unit that runs only in the child processes tst_controller_skin_screens starts: a skin is
// applied at start-up on a real X11 display, before any window exists, and the empty controller
// window is then shown and photographed at the full and at the smallest window scale.

#include "common/tavrin_test.h"
#include "frame/application_log.h"
#include "frame/controller_skin.h"
#include "frame/controller_window_scaling.h"
#include "frame/ui_scale.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <memory>

namespace {

// Style sheets find a widget through its object name with `#name` selectors, so the names given
// here and below must stay exactly as a skin spells them. Without a parent the label belongs to
// nobody until a layout installed on a widget takes it in.
QLabel* label(const char* name, const QString& text, QWidget* parent = nullptr) {
    auto* widget = new QLabel(text, parent);
    widget->setObjectName(QLatin1String(name));
    return widget;
}

QPushButton* button(const char* name, const QString& text) {
    auto* widget = new QPushButton(text);
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// A bare QWidget stands in for the video picture. WA_StyledBackground has Qt draw its background
// from the style, and the minimum of 320 by 180 keeps the layout from squeezing it away.
QWidget* monitor(const char* name) {
    auto* widget = new QWidget;
    widget->setObjectName(QLatin1String(name));
    widget->setAttribute(Qt::WA_StyledBackground);
    widget->setMinimumSize(320, 180);
    return widget;
}

// Hands back two things: the panel as the return value and its column layout through `layout`,
// which is written unconditionally and so must not be null. The panel owns the layout, so callers
// fill it but never delete it.
QWidget* panel(const char* name, QVBoxLayout** layout) {
    auto* widget = new QWidget;
    widget->setObjectName(QLatin1String(name));
    widget->setAttribute(Qt::WA_StyledBackground);
    *layout = new QVBoxLayout(widget);
    (*layout)->setContentsMargins(10, 8, 10, 8);
    (*layout)->setSpacing(6);
    return widget;
}

// A strip with a styled background and a row layout, added to `into`.
QHBoxLayout* styledRow(const char* name, QBoxLayout* into) {
    auto* widget = new QWidget;
    widget->setObjectName(QLatin1String(name));
    widget->setAttribute(Qt::WA_StyledBackground);
    into->addWidget(widget);
    // Returns the layout rather than the strip, since callers mostly add to it; the strip itself
    // is still reachable through parentWidget(), as the message bar does.
    return new QHBoxLayout(widget);
}

// The controller window as it stands before any media is loaded: the menu bar, the wood trim,
// the EDIT, playlist and ON AIR modules and the message bar.
std::unique_ptr<QWidget> emptyControllerWindow() {
    // The unique_ptr owns the whole tree: each widget made below becomes a child of the window
    // once its layout hangs under `outer`, so nothing else is deleted by hand and the raw pointers
    // last only as long as the window.
    auto window = std::make_unique<QWidget>();
    window->setObjectName(QStringLiteral("controllerWindow"));
    window->setAttribute(Qt::WA_StyledBackground);
    window->setWindowTitle(QStringLiteral("Tavrin Controller"));
    auto* outer = new QVBoxLayout(window.get());
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* menuBar = new QMenuBar;
    menuBar->setObjectName(QStringLiteral("applicationMenuBar"));
    for (const char* title : {"File", "Edit", "Playlist", "View", "Help"})
        menuBar->addMenu(QLatin1String(title));
    outer->addWidget(menuBar);
    auto* trim = new QWidget;
    trim->setObjectName(QStringLiteral("controllerWoodTrim"));
    trim->setAttribute(Qt::WA_StyledBackground);
    outer->addWidget(trim);

    auto* modules = new QHBoxLayout;
    modules->setContentsMargins(10, 10, 10, 10);
    modules->setSpacing(10);
    // Stretch 1 gives the modules the spare height, while the menu bar, the trim and the message
    // bar keep the height they ask for.
    outer->addLayout(modules, 1);

    QVBoxLayout* edit = nullptr;
    // The three modules share the same stretch factor, so they get equal widths while their
    // minimums allow it: at 1600 pixels, less 20 of margins and 20 of spacing, 1560 remain, or 520
    // each.
    modules->addWidget(panel("editControlPanel", &edit), 3);
    edit->addWidget(label("editControlModuleTitle", QStringLiteral("EDIT")));
    edit->addWidget(monitor("editMonitor"), 1);
    edit->addWidget(label("editFileLabel", QStringLiteral("No item")));
    auto* editSeek = new QSlider(Qt::Horizontal);
    editSeek->setObjectName(QStringLiteral("editSeekBar"));
    edit->addWidget(editSeek);
    auto* editTransport = new QHBoxLayout;
    // std::pair deduces `const char*` for both halves, so literals of different lengths still form
    // one list of a single type.
    for (const auto& [name, text] :
         {std::pair{"editJumpToStartButton", "|<"}, std::pair{"editRewindButton", "<<"},
          std::pair{"editPlayButton", "PLAY"}, std::pair{"editPauseButton", "PAUSE"},
          std::pair{"editForwardButton", ">>"}, std::pair{"editPflButton", "PFL"}})
        editTransport->addWidget(button(name, QLatin1String(text)));
    edit->addLayout(editTransport);
    auto* editSettings = new QGridLayout;
    auto* fadeIn = new QCheckBox(QStringLiteral("Fade in"));
    fadeIn->setObjectName(QStringLiteral("editFadeInCheckBox"));
    auto* fadeInDuration = new QSpinBox;
    fadeInDuration->setObjectName(QStringLiteral("editFadeInDurationSpinBox"));
    // A dynamic property that a style sheet can select on with an attribute selector. It is set
    // before the widget is polished, because Qt does not re-evaluate such selectors by itself when
    // a property changes later.
    fadeInDuration->setProperty("fadeDurationSpinBox", true);
    auto* repeatMode = new QComboBox;
    repeatMode->setObjectName(QStringLiteral("editRepeatEndModeComboBox"));
    repeatMode->addItem(QStringLiteral("Stop"));
    editSettings->addWidget(fadeIn, 0, 0);
    editSettings->addWidget(fadeInDuration, 0, 1);
    editSettings->addWidget(label("editRepeatEndModeLabel", QStringLiteral("End mode")), 1, 0);
    editSettings->addWidget(repeatMode, 1, 1);
    edit->addLayout(editSettings);

    QVBoxLayout* playlist = nullptr;
    modules->addWidget(panel("playlistPanel", &playlist), 3);
    playlist->addWidget(label("playlistTitle", QStringLiteral("PLAYLIST")));
    auto* clockLayout = styledRow("playlistClockRow", playlist);
    clockLayout->addWidget(label("playlistClockTitle", QStringLiteral("TIME")));
    // A fixed text instead of the real time, so the picture does not depend on when it is taken.
    clockLayout->addWidget(label("playlistCurrentTime", QStringLiteral("12:00:00")));
    clockLayout->addStretch(1);
    clockLayout->addWidget(label("playlistItemCount", QStringLiteral("0 items")));
    auto* tabs = new QTabWidget;
    tabs->setObjectName(QStringLiteral("playlistTabs"));
    auto* list = new QListWidget;
    list->setObjectName(QStringLiteral("playlistList"));
    tabs->addTab(list, QStringLiteral("Playlist 1"));
    playlist->addWidget(tabs, 1);
    auto* actionLayout = styledRow("playlistActionPanel", playlist);
    for (const auto& [name, text] :
         {std::pair{"playlistAddButton", "Add"}, std::pair{"playlistDeleteButton", "Delete"},
          std::pair{"playlistMoveUpButton", "Up"}, std::pair{"playlistMoveDownButton", "Down"},
          std::pair{"playlistOnAirButton", "ON AIR"}})
        actionLayout->addWidget(button(name, QLatin1String(text)));

    QVBoxLayout* program = nullptr;
    modules->addWidget(panel("programControlPanel", &program), 3);
    program->addWidget(label("programControlModuleTitle", QStringLiteral("ON AIR")));
    program->addWidget(monitor("onAirMonitor"), 1);
    auto* status = new QHBoxLayout;
    // The stretch lets the file name take the free width and pushes the remaining time to the
    // right edge.
    status->addWidget(label("onAirFileLabel", QStringLiteral("No item")), 1);
    status->addWidget(label("programRemainingTime", QStringLiteral("00:00:00.0")));
    program->addLayout(status);
    auto* programSeek = new QSlider(Qt::Horizontal);
    programSeek->setObjectName(QStringLiteral("programSeekBar"));
    program->addWidget(programSeek);
    auto* transportLayout = styledRow("programTransportActionPanel", program);
    for (const auto& [name, text] :
         {std::pair{"programPlayButton", "PLAY"}, std::pair{"programPauseButton", "PAUSE"},
          std::pair{"offAirButton", "OFF AIR"}, std::pair{"dskOnButton", "DSK"},
          std::pair{"ftbButton", "FTB"}})
        transportLayout->addWidget(button(name, QLatin1String(text)));

    auto* barLayout = styledRow("userInfoBar", outer);
    // parentWidget() is the strip made by styledRow(); the height is set on it because a layout is
    // not a widget and has no style or minimum of its own to give the bar.
    barLayout->parentWidget()->setMinimumHeight(34);
    barLayout->setContentsMargins(6, 3, 8, 3);
    barLayout->setSpacing(6);
    barLayout->addWidget(label("userInfoSeverityLabel", QStringLiteral("INFO")));
    barLayout->addWidget(label("userInfoSourceLabel", QStringLiteral("SYSTEM")));
    barLayout->addWidget(label("userInfoMessageLabel", QStringLiteral("Ready")), 1);
    auto* load = new QWidget;
    load->setObjectName(QStringLiteral("systemLoadWidget"));
    auto* loadLayout = new QHBoxLayout(load);
    loadLayout->setContentsMargins(8, 0, 12, 0);
    // These labels carry no object name, so a sheet reaches them only by type or through their
    // parent, `systemLoadWidget`.
    loadLayout->addWidget(new QLabel(QStringLiteral("CPU 3.0%")));
    loadLayout->addWidget(new QLabel(QStringLiteral("|")));
    loadLayout->addWidget(new QLabel(QStringLiteral("GPU --")));
    barLayout->addWidget(load);
    return window;
}

// Pending events are handled first, so that queued layout and style changes are in the picture.
// grab() renders the widget and its children itself instead of reading the screen, so other
// windows on the display cannot cover it. The result is false if the file cannot be written.
bool save(QWidget* window, const QString& path) {
    QApplication::processEvents();
    return window->grab().save(path, "PNG");
}

}  // namespace

// The single test slot depends on its order: log, skin, window, full-size picture, scaling, small
// picture, and only then the checks on what the log gathered along the way.
class ControllerSkinScreensChild : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void appliesAtStartupAndPhotographsTheWindow() {
        const QString key = qEnvironmentVariable("TAVRIN_SKIN_SCREENS_KEY");
        const QString directory = qEnvironmentVariable("TAVRIN_SKIN_SCREENS_DIR");
        // An unset variable reads as empty too, so running the program by itself is reported as a
        // skip and not as a failure.
        if (key.isEmpty() || directory.isEmpty())
            QSKIP("runs only as the child of controller_skin_screens");
        // Any other platform plugin, such as offscreen, fails here, before a picture is taken that
        // does not come from X11.
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVERIFY(QDir().mkpath(directory));

        // The log has to run before the skin is applied, because the records checked at the end
        // are written from that point on.
        tavrin::startApplicationLog(tavrin::test::scratchDirectory() + QStringLiteral("/logs"));
        QString error;
        QVERIFY2(tavrin::applyControllerSkin(*qApp, key, &error), qPrintable(error));

        std::unique_ptr<QWidget> window = emptyControllerWindow();
        window->resize(1600, 900);
        window->show();
        // On X11 a window is mapped asynchronously, so show() returning does not mean it is on the
        // display yet.
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QVERIFY(save(window.get(), directory + QStringLiteral("/%1-100.png").arg(key)));

        // Created only after the first picture, which is therefore taken before this object
        // exists. The new size is three quarters of the old in both directions, 1200 / 1600 = 675
        // / 900 = 0.75, which is the scale expected next.
        new tavrin::ControllerWindowScaling(window.get());
        window->resize(1200, 675);
        QTRY_COMPARE(tavrin::uiScale(), 0.75);
        // The size is checked after the scale, since a minimum size still too large for 0.75 would
        // push the window beyond 1200 by 675.
        QTRY_COMPARE(window->size(), QSize(1200, 675));
        QVERIFY(save(window.get(), directory + QStringLiteral("/%1-75.png").arg(key)));

        // Taken after both pictures, so it covers both scales, and before the deliberately broken
        // sheet below adds a parse failure of its own.
        const QStringList log = tavrin::applicationLogSnapshot();
        // Proves that skin reading reached the log; with an empty log the parse check that follows
        // would pass without having looked at anything.
        QVERIFY(!log.filter(QStringLiteral("READ_SOURCE skin")).isEmpty());
        const QStringList parseFailures = log.filter(QStringLiteral("Could not parse"));
        QVERIFY2(parseFailures.isEmpty(), qPrintable(parseFailures.join(QLatin1Char('\n'))));
        // The guard above can see such a record: a broken sheet is reported into the log.
        QLabel broken;
        broken.setStyleSheet(QStringLiteral("QLabel { color: "));
        // Polishing applies the sheet now, without the label ever being shown.
        broken.ensurePolished();
        // Each retry takes a fresh snapshot, so a record that arrives a little later still counts.
        QTRY_VERIFY(
            !tavrin::applicationLogSnapshot().filter(QStringLiteral("Could not parse")).isEmpty());
        // The window goes first, so that whatever its destruction logs still finds the log
        // running.
        window.reset();
        tavrin::stopApplicationLog();
    }
};

TAVRIN_TEST(ControllerSkinScreensChild)
#include "controller_skin_screens_child.moc"
