// One run of eqtexture after the option scan: the data file, the limits,
// the spherical image, one texture per polygon, and in verbose mode the
// marked copy of the image and the debug scene.
//
// A polygon that gets no texture does not stop the run, and neither does a
// file or bitmap that fails: it is reported, the other outputs are still
// made, and the run ends with status -1.
#include "eqtexture/eqtexture.h"
#include "common/parallel.h"
#include "common/program_main.h"
#include "common/same_file.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace eqtexture {

namespace {

bool write_debug_image(const State &state)
{
    common::OutputFile file(DEBUG_IMAGE_FILE, OUTPUT_MESSAGES);
    if (!file.is_open())
        return false;
    JPEG_Write(file.get(), state.debug_image.get(), state.sph_w, state.sph_h, 100);
    return file.finish();
}

// True (after a message) when an output would replace the photograph or the
// data file; the run is then refused before anything is written.
bool overwrites_input(const State &state, const char *datafile)
{
    const struct {
        std::string name;
        const char *what;
    } inputs[] = {{state.params.sphericalname, "equirectangular image"}, {datafile, "data file"}};
    for (const std::string &name : OutputNames(state))
        for (const auto &input : inputs)
            if (common::same_file(name, input.name)) {
                std::fprintf(stderr, "Output file \"%s\" would overwrite the %s \"%s\"\n", name.c_str(), input.what,
                             input.name.c_str());
                return true;
            }
    return false;
}

} // namespace

std::vector<std::string> OutputNames(const State &state)
{
    std::vector<std::string> names;
    for (const Polygon &poly : state.polys) {
        PolygonFiles files = PolygonFileNames(state.params, poly);
        names.push_back(std::move(files.texture));
        names.push_back(std::move(files.vertices));
    }
    if (state.params.verbose)
        names.insert(names.end(), {DEBUG_IMAGE_FILE, DEBUG_OBJ_FILE, DEBUG_MTL_FILE});
    return names;
}

int Run(State &state, const char *datafile)
{
    using common::program::STATUS_FAILED;
    using common::program::STATUS_OK;
    const Params &params = state.params;
    if (ReadData(state, datafile) != RESULT_OK) {
        std::fprintf(stderr, "Error reading triangle data file\n");
        return STATUS_FAILED;
    }
    CheckParams(state);
    if (overwrites_input(state, datafile))
        return STATUS_FAILED;
    // One progress line for the rest of the run (on a terminal, not in
    // verbose mode): decoding the image, then the textures, then the
    // verbose files. It is erased before anything else is printed, so that
    // messages are never torn by it.
    common::parallel::Progress progress(1, !params.verbose);
    progress.tick();
    const int read = ReadImage(state, params.sphericalname.c_str());
    progress.clear();
    if (read != RESULT_OK) {
        std::fprintf(stderr, "Error reading equirectangular image \"%s\"\n", params.sphericalname.c_str());
        return STATUS_FAILED;
    }
    const double largest = FindMaxDimension(state);

    bool failed = false;
    if (params.verbose) {
        state.debug_image.reset(Create_Bitmap(state.sph_w, state.sph_h));
        if (state.debug_image) {
            std::copy(state.spherical.get(),
                      state.spherical.get() + static_cast<std::size_t>(state.sph_w) * state.sph_h,
                      state.debug_image.get());
        } else {
            std::fprintf(stderr, "Error allocating a %d x %d bitmap for \"%s\"\n", state.sph_w, state.sph_h,
                         DEBUG_IMAGE_FILE);
            failed = true;
        }
    }

    {
        progress.reach(0.2);
        common::parallel::Progress textures(static_cast<std::int64_t>(state.polys.size()) * POLYGON_PROGRESS_UNITS,
                                             true, common::parallel::Share{&progress, 0.2, 1});
        for (const Polygon &poly : state.polys) {
            textures.clear();
            if (ProcessPoly(state, largest, poly, &textures) == PROCESS_FAILED)
                failed = true;
        }
    }
    progress.finish();

    if (params.verbose) {
        if (state.debug_image && !write_debug_image(state))
            failed = true;
        if (SaveObj(state) != RESULT_OK)
            failed = true;
    }
    return failed ? STATUS_FAILED : STATUS_OK;
}

} // namespace eqtexture
