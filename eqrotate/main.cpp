// eqrotate [options] sphericalimage
// Parses the command line, runs, and turns the outcome into the exit status.
#include "eqrotate.h"

int main(int argc, char *argv[])
{
    static Params params;
    Init(params);
    if (argc < 2) {
        GiveUsage(argc > 0 ? argv[0] : "eqrotate", params.antialias);
        return EQROTATE_FAILED;
    }
    if (ParseOptions(params, argc, argv) != EQROTATE_OK)
        return EQROTATE_FAILED;
    return Eqrotate(params);
}
