// eqtexture [options] datafile: cuts flat textures of the data file's
// polygons out of an equirectangular photograph.
// "--help" or "--version" as the only argument prints the usage text or the
// version on standard output; anywhere else they are ordinary words.
#include "eqtexture/eqtexture.h"

#include "common/program_main.h"

#include <cstdio>

int main(int argc, char **argv)
{
    Init();
    if (rastrum::program::only_argument(argc, argv, "--help")) {
        PrintUsage(argv[0], stdout);
        return rastrum::program::stdout_status("eqtexture");
    }
    if (rastrum::program::only_argument(argc, argv, "--version"))
        return rastrum::program::print_version("eqtexture");
    if (argc < 2) {
        PrintUsage(argc > 0 ? argv[0] : "eqtexture");
        return -1;
    }
    if (!ParseOptions(argc, argv))
        return -1;
    return Run(argv[argc - 1]) == 0 ? 0 : -1;
}
