// eqdepth [options] modelfile: see GiveUsage for the options.
// "--help" or "--version" as the only argument prints the usage text or the
// version on standard output; anywhere else they are ordinary words.
#include "eqdepth/eqdepth.h"

#include "common/program_main.h"

#include <cstdio>

int main(int argc, char **argv)
{
    return common::program::run_main("eqdepth", [&]() -> int {
        if (common::program::only_argument(argc, argv, "--help")) {
            eqdepth::State state;
            eqdepth::InitParams(state);
            eqdepth::GiveUsage(state, argv[0], stdout);
            return common::program::stdout_status("eqdepth");
        }
        if (common::program::only_argument(argc, argv, "--version"))
            return common::program::print_version("eqdepth");
        return eqdepth::RunDepth(argc, argv) == eqdepth::DEPTH_OK ? common::program::STATUS_OK
                                                                  : common::program::STATUS_FAILED;
    });
}
