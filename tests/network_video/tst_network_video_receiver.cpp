#include "common/tavrin_test.h"

#include <QtTest>

class TestNetworkVideo_receiver : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void placeholder() {}
};

TAVRIN_TEST(TestNetworkVideo_receiver)
#include "tst_network_video_receiver.moc"
