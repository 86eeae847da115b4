// A controller stand-in: one EditPflOutput on its own feed, switched on at once on the device
// given. Prints "reader <pid>" when PFL is on, then runs until it is killed.
//   pfl_output_stand_in PROGRAM_DIRECTORY DEVICE

#include "audio_routing/edit_pfl_feed.h"
#include "audio_routing/edit_pfl_output.h"

#include <QCoreApplication>

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    EditPflOutput output(std::make_shared<tavrin::EditPflFeed>(), nullptr,
                         QString::fromLocal8Bit(argv[1]));
    bool told = false;
    QObject::connect(&output, &EditPflOutput::stateChanged, [&] {
        if (!told && output.enabled()) {
            told = true;
            std::printf("reader %lld\n", static_cast<long long>(output.programProcessId()));
            std::fflush(stdout);
        }
    });
    output.setDeviceId(QString::fromLocal8Bit(argv[2]));
    output.setEnabled(true);
    return app.exec();
}
