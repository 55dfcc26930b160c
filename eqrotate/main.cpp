// eqrotate [options] sphericalimage
// Parses the command line, runs, and turns the outcome into the exit status.
// "--help" or "--version" as the only argument prints the usage text or the
// version on standard output; anywhere else they are ordinary words.
#include "eqrotate/eqrotate.h"

#include "common/program_main.h"

#include <cstdio>

int main(int argc, char *argv[])
{
    return common::program::run_main("eqrotate", [&]() -> int {
        eqrotate::Params params{};
        eqrotate::Init(params);
        if (common::program::only_argument(argc, argv, "--help")) {
            eqrotate::GiveUsage(argv[0], params.antialias, stdout);
            return common::program::stdout_status("eqrotate");
        }
        if (common::program::only_argument(argc, argv, "--version"))
            return common::program::print_version("eqrotate");
        if (argc < 2) {
            eqrotate::GiveUsage(argc > 0 ? argv[0] : "eqrotate", params.antialias);
            return common::program::STATUS_FAILED;
        }
        if (eqrotate::ParseOptions(params, argc, argv) != eqrotate::EQROTATE_OK)
            return common::program::STATUS_FAILED;
        return eqrotate::Eqrotate(params);
    });
}
