#pragma once

// Registration of Qt Test classes into the one test executable of a subsystem role.
//
//   class TestPlaylistModel : public QObject { Q_OBJECT ... };
//   TAVRIN_TEST(TestPlaylistModel)
//   #include "tst_playlist_model.moc"
//
// The unit name is the file name without "tst_" and ".cpp"; CTest runs each unit as
// "<executable> --unit <name>". Each process gets its own XDG directories, so no test ever
// touches the user's settings, logs or caches.

#include <QObject>
#include <QString>
#include <QTest>

#include <functional>
#include <memory>

namespace tavrin::test {

using TestFactory = std::function<std::unique_ptr<QObject>()>;

bool registerTest(const char* file, TestFactory factory);

// Root of the build tree and of the sources, for tests that start the built programs or read
// shipped data files.
QString buildRoot();
QString sourceRoot();

// A directory private to this test process (removed at exit).
QString scratchDirectory();

// The running unit as CTest names it ("player.dual_deck"), for the lines of a test that the test
// command's summary collects.
QString currentUnit();

// The exit code of a unit whose every test function was skipped (CTest's SKIP_RETURN_CODE for
// the units), so that a skipped unit is counted as skipped, not passed.
inline constexpr int kSkippedExitCode = 77;

}  // namespace tavrin::test

#define TAVRIN_TEST(Class)                                                                  \
    static const bool tavrinTestRegistered_##Class = ::tavrin::test::registerTest(          \
        __FILE__, [] { return std::unique_ptr<QObject>(new Class); });
