/*
 * One run of eqtexture after the option scan: the data file, the limits,
 * the spherical image, one texture per polygon, and in verbose mode the
 * marked copy of the image and the debug scene.
 *
 * A polygon that gets no texture does not stop the run, and neither does a
 * file or bitmap that fails: it is reported, the other outputs are still
 * made, and the run ends with status -1.
 */
#include "eqtexture/eqtexture.h"
#include "eqtexture/output.h"
#include "common/parallel.h"
#include "common/same_file.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using eqtexture::detail::OutputFile;

namespace {

bool write_debug_image()
{
    OutputFile file("debugimage.jpg");
    if (!file.is_open())
        return false;
    JPEG_Write(file.get(), debugimage.get(), sph_w, sph_h, 100);
    return file.finish();
}

// Every file the run may write: each polygon's texture and vertex file, and
// the verbose outputs.
std::vector<std::string> output_names()
{
    std::vector<std::string> names;
    const char *extension = params.format == OUTPUT_JPEG ? ".jpg" : ".png";
    for (int k = 0; k < npolys; k++) {
        const std::string base = OutputName(polys[k].name);
        names.push_back(base + extension);
        names.push_back(base + ".txt");
    }
    if (params.verbose) {
        names.emplace_back("debugimage.jpg");
        names.emplace_back("debug.obj");
        names.emplace_back("debug.mtl");
    }
    return names;
}

// True (after a message) when an output would replace the photograph or the
// data file; the run is then refused before anything is written.
bool overwrites_input(const char *datafile)
{
    const struct {
        std::string name;
        const char *what;
    } inputs[] = {{params.sphericalname, "equirectangular image"}, {datafile, "data file"}};
    for (const std::string &name : output_names())
        for (const auto &input : inputs)
            if (rastrum::same_file(name, input.name)) {
                std::fprintf(stderr, "Output file \"%s\" would overwrite the %s \"%s\"\n", name.c_str(), input.what,
                             input.name.c_str());
                return true;
            }
    return false;
}

} // namespace

int Run(const char *datafile)
{
    if (!ReadData(datafile)) {
        std::fprintf(stderr, "Error reading triangle data file\n");
        return -1;
    }
    CheckParams();
    if (overwrites_input(datafile))
        return -1;
    if (!ReadImage(params.sphericalname.c_str())) {
        std::fprintf(stderr, "Error reading equirectangular image \"%s\"\n", params.sphericalname.c_str());
        return -1;
    }
    const double largest = FindMaxDimension();

    bool failed = false;
    if (params.verbose) {
        debugimage.reset(Create_Bitmap(sph_w, sph_h));
        if (debugimage) {
            std::copy(spherical.get(), spherical.get() + static_cast<std::size_t>(sph_w) * sph_h, debugimage.get());
        } else {
            std::fprintf(stderr, "Error allocating a %d x %d bitmap for \"debugimage.jpg\"\n", sph_w, sph_h);
            failed = true;
        }
    }

    {
        // The progress line (on a terminal only) is erased before anything
        // else is printed, so that messages are never torn by it.
        rastrum::parallel::Progress progress(npolys * POLYGON_PROGRESS_UNITS, !params.verbose);
        for (int k = 0; k < npolys; k++) {
            progress.clear();
            if (ProcessPoly(largest, polys[k], &progress) == PROCESS_FAILED)
                failed = true;
        }
    }

    if (params.verbose) {
        if (debugimage && !write_debug_image())
            failed = true;
        if (!SaveObj())
            failed = true;
    }
    return failed ? -1 : 0;
}
