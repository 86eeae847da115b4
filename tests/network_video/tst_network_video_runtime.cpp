#include "common/tavrin_test.h"

#include <QtTest>

class TestNetworkVideo_runtime : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void placeholder() {}
};

TAVRIN_TEST(TestNetworkVideo_runtime)
#include "tst_network_video_runtime.moc"
