// lyrafold-decode <song file> <out.wav>: decodes a file with the program's own decoder (the
// accepted containers only, at the engine rate) and writes its first channel as a WAV file, so
// tests can read back what the app exports. Prints the decoder's text and exits 1 on failure.
#include <cstdio>

#include "media/decode.h"
#include "media/wav_writer.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: lyrafold-decode <song file> <out.wav>\n");
        return 2;
    }
    auto channels = lyrafold::decode(argv[1]);
    if (!channels) {
        std::fprintf(stderr, "%s\n", channels.error().c_str());
        return 1;
    }
    auto written = lyrafold::write_wav(argv[2], (*channels)[0]);
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().c_str());
        return 1;
    }
    return 0;
}
