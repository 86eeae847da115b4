// tavrin-audio-devices --list: prints the PulseAudio sinks and the default sink as one line of
// compact JSON. Exit 0 after printing, 1 when the server cannot be asked within 3 s, 2 for any
// other command line; nothing is printed on failure.

#include "sink_list.h"

#include <clocale>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "--list") != 0)
        return 2;
    // The locale-aware sort follows the user's locale.
    std::setlocale(LC_ALL, "");
    tavrin::AudioOutputList list;
    if (!tavrin::queryAudioOutputs(3000, &list))
        return 1;
    const QByteArray line = tavrin::audioOutputsJson(list) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
