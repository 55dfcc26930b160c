// eqdepth [options] modelfile: see GiveUsage for the options.
// "--help" or "--version" as the only argument prints the usage text or the
// version on standard output; anywhere else they are ordinary words.
#include "eqdepth/eqdepth.h"

#include <cstdio>
#include <cstring>

namespace {

// Status of a run that only wrote to standard output: -1 when the text
// could not be written (a closed pipe, a full disk).
int stdout_status()
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return 0;
    std::fputs("eqdepth: failed to write to standard output\n", stderr);
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        InitParams();
        GiveUsage(argv[0], stdout);
        return stdout_status();
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("eqdepth (rastrum) %s\n", RASTRUM_VERSION);
        return stdout_status();
    }
    return RunDepth(argc, argv) == DEPTH_OK ? 0 : -1;
}
