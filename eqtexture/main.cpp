// eqtexture [options] datafile: cuts flat textures of the data file's
// polygons out of an equirectangular photograph.
// "--help" or "--version" as the only argument prints the usage text or the
// version on standard output; anywhere else they are ordinary words.
#include "eqtexture/eqtexture.h"

#include "common/program_main.h"

#include <cstdio>

int main(int argc, char **argv)
{
    return common::program::run_main("eqtexture", [&]() -> int {
        eqtexture::State state;
        eqtexture::Init(state);
        if (common::program::only_argument(argc, argv, "--help")) {
            eqtexture::PrintUsage(argv[0], stdout);
            return common::program::stdout_status("eqtexture");
        }
        if (common::program::only_argument(argc, argv, "--version"))
            return common::program::print_version("eqtexture");
        if (argc < 2) {
            eqtexture::PrintUsage(argc > 0 ? argv[0] : "eqtexture");
            return common::program::STATUS_FAILED;
        }
        if (eqtexture::ParseOptions(state, argc, argv) != eqtexture::RESULT_OK)
            return common::program::STATUS_FAILED;
        return eqtexture::Run(state, argv[argc - 1]);
    });
}
