// eqrotate [options] sphericalimage
// Parses the command line, runs, and turns the outcome into the exit status.
// "--help" or "--version" as the only argument prints the usage text or the
// version on standard output; anywhere else they are ordinary words.
#include "eqrotate.h"

#include <cstdio>
#include <cstring>

namespace {

// Status of a run that only wrote to standard output: -1 when the text
// could not be written (a closed pipe, a full disk).
int stdout_status()
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return EQROTATE_OK;
    std::fputs("eqrotate: failed to write to standard output\n", stderr);
    return EQROTATE_FAILED;
}

} // namespace

int main(int argc, char *argv[])
{
    static Params params;
    Init(params);
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        GiveUsage(argv[0], params.antialias, stdout);
        return stdout_status();
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("eqrotate (rastrum) %s\n", RASTRUM_VERSION);
        return stdout_status();
    }
    if (argc < 2) {
        GiveUsage(argc > 0 ? argv[0] : "eqrotate", params.antialias);
        return EQROTATE_FAILED;
    }
    if (ParseOptions(params, argc, argv) != EQROTATE_OK)
        return EQROTATE_FAILED;
    return Eqrotate(params);
}
