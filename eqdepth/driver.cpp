/*
 * The command line and the order of one run: options, model file, sort,
 * then either the probe or the render with its two output images.
 */
#include "eqdepth/eqdepth.h"
#include "common/input_check.h"
#include "common/metadata.h"
#include "common/option_check.h"
#include "common/parallel.h"
#include "common/owned.h"
#include "common/program_main.h"
#include "common/same_file.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <sys/time.h>

namespace eqdepth {

namespace {

// The units of -m's PNG, with the PNG samples a scene unit (a metre) makes.
const char *const METRIC_UNITS[] = {"m", "cm", "mm", nullptr};
const double METRIC_SCALES[] = {1, 100, 1000};

// Messages of the colour image's file.
const rastrum::OutputMessages COLOUR_IMAGE_MESSAGES = {"Failed to create output depth map file", false,
                                                       "Failed to write"};

// Every option with the kinds of its values, in the order ParseOptions tests
// them: the words it passes over, and values that are not numbers, are
// warned about.

const rastrum::options::Option KNOWN_OPTIONS[] = {
    {"-d", ""},   {"-r", "rr"},  {"-w", "i"}, {"-a", "i"}, {"-z", "r"}, {"-g", "r"},
    {"-p", "rr"}, {"-o", "rrr"}, {"-f", "s"}, {"-j", "i"}, {"-q", "i"}, {"-m", "", METRIC_UNITS},
};

// True when word is one of the options.
bool is_option(const char *word)
{
    for (const rastrum::options::Option &o : KNOWN_OPTIONS)
        if (std::strcmp(word, o.name) == 0)
            return true;
    return false;
}

} // namespace

void InitParams(State &state)
{
    DepthParams &params = state.params;
    params.width = 2048;
    params.camera = Vector3{0, 0, 0};
    params.antialias = 1;
    params.pan = 0;
    params.greypower = 1;
    params.depthmin = NO_HIT;
    params.depthmax = -NO_HIT;
    params.debug = 0;
    params.height = 1024;
    params.presetrange = 0;
    params.antialias2 = 1;
    params.threads = 0;
    params.quality = 0;
    params.metric = 0;
    params.metricscale = 0;
    state.outname.clear();
}

void GiveUsage(const State &state, const char *progname, FILE *out)
{
    const DepthParams &params = state.params;
    std::fprintf(out, "Usage: %s [options] modelfile\n", progname);
    std::fprintf(out, "Options\n");
    std::fprintf(out, "   -w n      Width of equirectangular depth map. Default: %d\n", params.width);
    std::fprintf(out, "   -a n      Antialias level. Default: %d\n", params.antialias);
    std::fprintf(out, "   -r r1 r2  Preset the depth range. Default is to find depth range\n");
    std::fprintf(out, "   -o x y z  Offset the camera position. Default: 0 0 0 (origin)\n");
    std::fprintf(out, "   -g n      Non linear greyscale mapping. Default: 1 (disabled)\n");
    std::fprintf(out, "   -z n      Pan (rotate) about up axis. Default: 0 (disabled)\n");
    std::fprintf(out, "   -p n n    Probe at supplied longitude and latitude. Default: off\n");
    std::fprintf(out, "   -f    output file name\n");
    std::fprintf(out, "   -d        Enable debug mode. Default: off\n");
    std::fprintf(out, "   -j n      Threads to render with. Default: all the machine has\n");
    std::fprintf(out, "   -q n      JPEG quality of the colour image, 1 to 100. Default: 100\n");
    std::fprintf(out, "   -m [unit] Also write the depth as float EXR; with unit m, cm or mm also as 16-bit PNG\n");
}

std::string DefaultOutputName(const std::string &modelname)
{
    // The model's own name loses its last extension; a dot that begins the
    // name or lies in a folder's name does not count.
    const std::size_t slash = modelname.rfind('/');
    const std::size_t own = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = modelname.rfind('.');
    if (dot == std::string::npos || dot <= own)
        return modelname;
    return modelname.substr(0, dot);
}

double GetRunTime()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1000000.0;
}

int ParseOptions(State &state, int argc, char **argv, ProbeRequest *probe)
{
    using Cursor = rastrum::program::ArgumentCursor;
    using rastrum::options::finite_value;
    DepthParams &params = state.params;
    // Each word is compared with the option names in this order; an option
    // that takes values moves on to its last value, which the comparisons
    // after it then see (so "-r 5 -w 100" also sets the width).
    for (Cursor arg(argc, argv, Cursor::Examine::ALL, Cursor::OneValue::COUNTED); arg.more(); arg.advance()) {
        if (arg.is("-d"))
            params.debug = 1;
        if (arg.is("-r")) {
            if (!arg.needs("-r", 2))
                return DEPTH_FAILED;
            if (!finite_value("-r", arg.next(), params.depthmin) || !finite_value("-r", arg.next(), params.depthmax))
                return DEPTH_FAILED;
            params.presetrange = 1;
        }
        if (arg.is("-w")) {
            if (!arg.needs("-w", 1))
                return DEPTH_FAILED;
            const int n = std::atoi(arg.next());
            params.width = (n / 4) * 4;
            params.height = (n / 4) * 2;
        }
        if (arg.is("-a")) {
            if (!arg.needs("-a", 1))
                return DEPTH_FAILED;
            const int n = std::atoi(arg.next());
            // n * n must fit the signed 32-bit divisor.
            if (n > 46340) {
                std::fprintf(stderr, "Antialias level %d is too large\n", n);
                return DEPTH_FAILED;
            }
            params.antialias = n > 0 ? n : 1;
            params.antialias2 = n >= 2 ? n * n : 1;
        }
        if (arg.is("-z")) {
            if (!arg.needs("-z", 1))
                return DEPTH_FAILED;
            double degrees = 0;
            if (!finite_value("-z", arg.next(), degrees))
                return DEPTH_FAILED;
            params.pan = degrees * DEG_TO_RAD;
        }
        if (arg.is("-g")) {
            if (!arg.needs("-g", 1))
                return DEPTH_FAILED;
            if (!finite_value("-g", arg.next(), params.greypower))
                return DEPTH_FAILED;
        }
        if (arg.is("-p")) {
            if (!arg.needs("-p", 2))
                return DEPTH_FAILED;
            probe->active = 1;
            double lon = 0, lat = 0;
            if (!finite_value("-p", arg.next(), lon) || !finite_value("-p", arg.next(), lat))
                return DEPTH_FAILED;
            probe->longitude = lon * DEG_TO_RAD;
            probe->latitude = lat * DEG_TO_RAD;
        }
        if (arg.is("-o")) {
            if (!arg.needs("-o", 3))
                return DEPTH_FAILED;
            double x = 0, y = 0, z = 0;
            if (!finite_value("-o", arg.next(), x) || !finite_value("-o", arg.next(), y) ||
                !finite_value("-o", arg.next(), z))
                return DEPTH_FAILED;
            params.camera = Vector3{x, y, z};
        }
        if (arg.is("-f")) {
            if (!arg.needs("-f", 1))
                return DEPTH_FAILED;
            state.outname = arg.next();
        }
        if (arg.is("-j")) {
            if (!arg.needs("-j", 1))
                return DEPTH_FAILED;
            const int n = std::atoi(arg.next());
            params.threads = n > 0 ? n : 0;
        }
        if (arg.is("-q")) {
            if (!arg.needs("-q", 1))
                return DEPTH_FAILED;
            params.quality = std::atoi(arg.next());
            if (params.quality < 1 || params.quality > 100) {
                std::fprintf(stderr, "Bad JPEG quality, must be 1 to 100\n");
                return DEPTH_FAILED;
            }
        }
        if (arg.is("-m")) {
            // The unit is optional: the next word is taken only when it
            // names one and is not the model file, the last argument (that
            // is, when two words follow). Another word there that is no
            // option is a unit misspelt: refused with the list of units.
            params.metric = 1;
            bool unit = false;
            for (int u = 0; METRIC_UNITS[u] != nullptr && arg.has_values(2); u++)
                if (std::strcmp(arg.peek(), METRIC_UNITS[u]) == 0) {
                    params.metricscale = METRIC_SCALES[u];
                    arg.next();
                    unit = true;
                    break;
                }
            if (!unit && arg.has_values(2) && !is_option(arg.peek())) {
                std::fprintf(stderr, "Option -m: unknown unit \"%s\", the units are m, cm and mm\n", arg.peek());
                return DEPTH_FAILED;
            }
        }
    }
    rastrum::options::check_command_line(KNOWN_OPTIONS, argc, argv, rastrum::options::Walk::Chained);
    return DEPTH_OK;
}

void ProbeScene(const State &state, double longitude, double latitude)
{
    const Vector3 d{std::cos(latitude) * std::sin(longitude), std::cos(latitude) * std::cos(longitude),
                    std::sin(latitude)};
    double best = NO_HIT;
    Vector3 nearest{0, 0, 0};
    bool found = false;
    for (int m = 0; m < state.ngeometry; m++) {
        Vector3 hit;
        if (Intersection(state, m, &hit, d)) {
            const double d2 = hit.x * hit.x + hit.y * hit.y + hit.z * hit.z;
            if (d2 < best) {
                best = d2;
                nearest = hit;
                found = true;
            }
        }
    }
    std::fprintf(stderr, "Probe\n");
    std::fprintf(stderr, "   Longitude: %g\n", longitude * RAD_TO_DEG);
    std::fprintf(stderr, "   Latitude: %g\n", latitude * RAD_TO_DEG);
    std::fprintf(stderr, "   Vector: (%g,%g,%g)\n", d.x, d.y, d.z);
    if (!found) {
        std::fprintf(stderr, "   No intersection found\n");
        return;
    }
    std::fprintf(stderr, "   Intersection depth: %g\n", std::sqrt(best));
    std::fprintf(stderr, "   Intersection point: (%g,%g,%g)\n", nearest.x, nearest.y, nearest.z);
}

namespace {

// Writes the colour image as "<outname>.jpg", top row first, with the GPano
// tags that mark it as a whole equirectangular panorama. Quality 100 with the
// codec's default sampling unless -q chose one; a chosen quality of 90 or
// more keeps the full chroma resolution.
int save_colour_image(const State &state)
{
    const DepthParams &params = state.params;
    const std::string name = state.outname + ".jpg";
    rastrum::OutputFile file(name, COLOUR_IMAGE_MESSAGES);
    if (!file.is_open())
        return DEPTH_FAILED;
    if (params.quality == 0)
        JPEG_Write(file.get(), state.image8.get(), params.width, params.height, 100);
    else
        JPEG_Write_Sampled(file.get(), state.image8.get(), params.width, params.height, params.quality,
                           params.quality >= 90);
    if (!file.close_stream())
        return DEPTH_FAILED;
    // Tagged before it takes the final name, so that the name never holds
    // an untagged or half-tagged image.
    rastrum::metadata::Metadata tags = rastrum::metadata::Empty();
    rastrum::metadata::MarkEquirectangular(*tags, params.width, params.height);
    std::string error;
    if (!rastrum::metadata::Write(*tags, file.work_path(), error)) {
        std::fprintf(stderr, "Failed to write the metadata of \"%s\": %s\n", name.c_str(), error.c_str());
        return DEPTH_FAILED;
    }
    return file.commit() ? DEPTH_OK : DEPTH_FAILED;
}

// True (after a message) when an output of this run would replace the
// model file or a mesh file it reads: the run is then refused before
// anything is written.
bool overwrites_model(const State &state, const char *modelname, int probing)
{
    const DepthParams &params = state.params;
    std::vector<std::string> extensions;
    if (params.debug)
        extensions = {".stl", ".info"};
    if (!probing) {
        extensions.push_back(".jpg");
        extensions.push_back(".tif");
        if (params.metric)
            extensions.push_back("_depth.exr");
        if (params.metric && params.metricscale > 0)
            extensions.push_back("_depth.png");
    }
    for (const std::string &extension : extensions) {
        const std::string name = state.outname + extension;
        if (rastrum::same_file(name, modelname)) {
            std::fprintf(stderr, "Output file \"%s\" would overwrite the geometry file \"%s\"\n", name.c_str(),
                         modelname);
            return true;
        }
    }
    return false;
}

} // namespace

int RunDepth(int argc, char **argv)
{
    State state;
    const DepthParams &params = state.params;
    const std::string &outname = state.outname;
    InitParams(state);
    if (argc < 2) {
        GiveUsage(state, argc > 0 && argv[0] != nullptr ? argv[0] : "eqdepth");
        return DEPTH_FAILED;
    }
    ProbeRequest probe;
    if (ParseOptions(state, argc, argv, &probe) != DEPTH_OK)
        return DEPTH_FAILED;
    if (params.width < 4) {
        std::fprintf(stderr, "The image width must be at least 4 pixels\n");
        return DEPTH_FAILED;
    }
    // A folder opens for reading but reads as nothing, and a binary file
    // (an image given by mistake) would read as a scene of nothing: both
    // are refused with what they are.
    const char *modelname = argv[argc - 1];
    std::string problem = rastrum::input::open_problem(modelname);
    rastrum::OwnedFile model(problem.empty() ? std::fopen(modelname, "r") : nullptr);
    if (!model) {
        if (problem.empty())
            problem = std::strerror(errno);
        std::fprintf(stderr, "Failed to open geometry file \"%s\": %s\n", modelname, problem.c_str());
        return DEPTH_FAILED;
    }
    if (rastrum::input::is_binary(rastrum::input::head_of(modelname, rastrum::input::TEXT_CHECK_BYTES))) {
        std::fprintf(stderr, "Geometry file \"%s\" is not a model file: it holds binary data\n", modelname);
        return DEPTH_FAILED;
    }
    if (state.outname.empty())
        state.outname = DefaultOutputName(modelname);
    const std::size_t longest = params.metric ? MAX_METRIC_OUTPUT_BASE_NAME : MAX_OUTPUT_BASE_NAME;
    if (outname.size() > longest) {
        std::fprintf(stderr, "Output name \"%s\" is too long: at most %zu bytes\n", outname.c_str(), longest);
        return DEPTH_FAILED;
    }
    if (overwrites_model(state, modelname, probe.active))
        return DEPTH_FAILED;
    std::vector<std::string> meshes;
    const int read = ReadModel(state, model.get(), FolderOf(modelname), &meshes);
    model.reset();
    if (read != DEPTH_OK)
        return DEPTH_FAILED;
    for (const std::string &mesh : meshes)
        if (overwrites_model(state, mesh.c_str(), probe.active))
            return DEPTH_FAILED;
    // Not a failure (an empty scene renders black), but most likely not the
    // model file that was meant: another format, or a folder.
    if (state.ngeometry == 0)
        std::fprintf(stderr, "Warning: no primitives in \"%s\"\n", modelname);
    // One progress line for the rest of the run (on a terminal, not in
    // debug mode or for a probe): set-up, render, the image files.
    rastrum::parallel::Progress progress(1, !params.debug && !probe.active);
    progress.tick();
    SortScene(state);

    if (params.debug) {
        std::fprintf(stderr, "%d geometric objects\n", state.ngeometry);
        if (SaveSTL(state, outname.c_str()) != DEPTH_OK || SaveInfo(state, outname.c_str()) != DEPTH_OK)
            return DEPTH_FAILED;
    }
    if (probe.active) {
        ProbeScene(state, probe.longitude, probe.latitude);
        return DEPTH_OK;
    }

    const int set_up = SetupRender(state);
    progress.clear();
    if (set_up != DEPTH_OK)
        return DEPTH_FAILED;
    progress.reach(0.1);
    const double t0 = GetRunTime();
    const int rendered = RenderScene(state);
    progress.clear();
    if (rendered != DEPTH_OK)
        return DEPTH_FAILED;
    const double t1 = GetRunTime();
    if (params.debug)
        std::fprintf(stderr, "Run time: %.2lf sec\n", t1 - t0);

    // The image files, each cleared of the line before its messages.
    progress.reach(0.8);
    const int colour = save_colour_image(state);
    progress.clear();
    if (colour != DEPTH_OK)
        return DEPTH_FAILED;
    progress.reach(0.9);
    const int depth = SaveDepthImage(state, outname.c_str());
    progress.clear();
    if (depth != DEPTH_OK)
        return DEPTH_FAILED;
    progress.reach(0.95);
    const int metric = SaveMetricDepth(state, outname.c_str());
    progress.finish();
    return metric;
}

} // namespace eqdepth
