// eqtexture [options] datafile: cuts flat textures of the data file's
// polygons out of an equirectangular photograph.
// "--help" or "--version" as the only argument prints the usage text or the
// version on standard output; anywhere else they are ordinary words.
#include "eqtexture.h"

#include <cstdio>
#include <cstring>

namespace {

// Status of a run that only wrote to standard output: -1 when the text
// could not be written (a closed pipe, a full disk).
int stdout_status()
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return 0;
    std::fputs("eqtexture: failed to write to standard output\n", stderr);
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    Init();
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        PrintUsage(argv[0], stdout);
        return stdout_status();
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("eqtexture (rastrum) %s\n", RASTRUM_VERSION);
        return stdout_status();
    }
    if (argc < 2) {
        PrintUsage(argc > 0 ? argv[0] : "eqtexture");
        return -1;
    }
    if (!ParseOptions(argc, argv))
        return -1;
    return Run(argv[argc - 1]) == 0 ? 0 : -1;
}
