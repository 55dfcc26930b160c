// eqtexture [options] datafile: cuts flat textures of the data file's
// polygons out of an equirectangular photograph.
#include "eqtexture.h"

int main(int argc, char **argv)
{
    Init();
    if (argc < 2) {
        PrintUsage(argc > 0 ? argv[0] : "eqtexture");
        return -1;
    }
    if (!ParseOptions(argc, argv))
        return -1;
    return Run(argv[argc - 1]) == 0 ? 0 : -1;
}
