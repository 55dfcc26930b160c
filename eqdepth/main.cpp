// eqdepth [options] modelfile: see GiveUsage for the options.
// Parses the command line, runs, and turns the outcome into the exit status.
// "--help" or "--version" as the only argument prints the usage text or the
// version on standard output; anywhere else they are ordinary words.
#include "eqdepth/eqdepth.h"

#include "common/program_main.h"

#include <cstdio>

int main(int argc, char **argv)
{
    return common::program::run_main("eqdepth", [&]() -> int {
        eqdepth::State state;
        eqdepth::InitParams(state);
        if (common::program::only_argument(argc, argv, "--help")) {
            eqdepth::GiveUsage(state, argv[0], stdout);
            return common::program::stdout_status("eqdepth");
        }
        if (common::program::only_argument(argc, argv, "--version"))
            return common::program::print_version("eqdepth");
        if (argc < 2) {
            eqdepth::GiveUsage(state, argc > 0 && argv[0] != nullptr ? argv[0] : "eqdepth");
            return common::program::STATUS_FAILED;
        }
        eqdepth::ProbeRequest probe;
        if (eqdepth::ParseOptions(state, argc, argv, &probe) != eqdepth::DEPTH_OK)
            return common::program::STATUS_FAILED;
        return eqdepth::RunDepth(state, probe, argv[argc - 1]);
    });
}
