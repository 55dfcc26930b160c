// eqdepth [options] modelfile: see GiveUsage for the options.
// "--help" or "--version" as the only argument prints the usage text or the
// version on standard output; anywhere else they are ordinary words.
#include "eqdepth/eqdepth.h"

#include "common/program_main.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (rastrum::program::only_argument(argc, argv, "--help")) {
        InitParams();
        GiveUsage(argv[0], stdout);
        return rastrum::program::stdout_status("eqdepth");
    }
    if (rastrum::program::only_argument(argc, argv, "--version"))
        return rastrum::program::print_version("eqdepth");
    return RunDepth(argc, argv) == DEPTH_OK ? 0 : -1;
}
