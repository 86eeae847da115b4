#include "common/tavrin_test.h"

#include <QtTest>

class TestNetworkVideo_settings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void placeholder() {}
};

TAVRIN_TEST(TestNetworkVideo_settings)
#include "tst_network_video_settings.moc"
