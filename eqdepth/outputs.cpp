/*
 * Output files: the 16-bit grey depth map (TIFF, nearer is lighter) tagged
 * with its depth range by exiftool, and the debug dumps of the scene as
 * ASCII STL and as a text listing of each triangle's derived data.
 */
#include "eqdepth/eqdepth.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace eqdepth {

namespace {

// v truncated toward zero, of which the low 16 bits are kept; a value beyond
// any integer (or not a number) gives 0.
std::uint16_t low_16_bits(double v)
{
    if (!(v > -9.2e18 && v < 9.2e18))
        return 0;
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) & 0xffffu);
}

std::string format_g(const char *prefix, double v)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s%g", prefix, v);
    return buffer;
}

} // namespace

std::string ExifToolConfigPath()
{
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return "";
        if (static_cast<std::size_t>(n) < buffer.size()) {
            std::string exe(buffer.data(), static_cast<std::size_t>(n));
            // The link is absolute and free of symbolic links: cut it lexically.
            const std::size_t slash = exe.rfind('/');
            if (slash == std::string::npos)
                return "";
            return exe.substr(0, slash) + "/../share/rastrum/ExifTool_config";
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool RunExifTool(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("exiftool"));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, "exiftool", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int DepthGreyImage(State &state, std::vector<BitmapPixel16> &image)
{
    DepthParams &params = state.params;
    const std::vector<float> &depthmap = state.depthmap;
    const std::size_t pixels = static_cast<std::size_t>(params.width) * static_cast<std::size_t>(params.height);
    try {
        image.assign(pixels, BitmapPixel16{0, 0, 0});
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "Not enough memory for the depth map of %d x %d pixels\n", params.width, params.height);
        return DEPTH_FAILED;
    }

    if (!params.presetrange) {
        for (std::size_t q = 0; q < pixels; q++) {
            const double d = depthmap[q];
            // The no-hit value in single precision lies just above 1e32.
            if (!(d > 1e32)) {
                if (d < params.depthmin)
                    params.depthmin = d;
                if (d > params.depthmax)
                    params.depthmax = d;
            }
        }
    }
    if (params.depthmin > params.depthmax) {
        const double t = params.depthmin;
        params.depthmin = params.depthmax;
        params.depthmax = t;
    }
    if (params.depthmax - params.depthmin < 0.01) {
        params.depthmax = params.depthmax + 0.01;
        params.depthmin = params.depthmin - 0.01;
    }
    if (params.debug)
        std::fprintf(stderr, "Depth range: %g -> %g\n", params.depthmin, params.depthmax);

    for (std::size_t q = 0; q < pixels; q++) {
        const double d = depthmap[q];
        if (d > 1e31)
            continue; // nothing hit: black
        double f = (d - params.depthmin) / (params.depthmax - params.depthmin);
        if (f < 0)
            f = 0;
        if (f > 1)
            f = 1;
        if (params.greypower != 1)
            f = std::pow(f, params.greypower);
        const std::uint16_t v = low_16_bits(65535 - f * 65535);
        image[q] = BitmapPixel16{v, v, v};
    }
    return DEPTH_OK;
}

int SaveDepthImage(State &state, const char *base)
{
    DepthParams &params = state.params;
    std::vector<BitmapPixel16> image;
    if (DepthGreyImage(state, image) != DEPTH_OK)
        return DEPTH_FAILED;

    // Written and tagged as a temporary file, which then takes the name.
    const std::string name = std::string(base) + ".tif";
    rastrum::OutputFile file(name, DEPTH_MAP_MESSAGES);
    if (!file.close_stream())
        return DEPTH_FAILED;
    errno = 0;
    if (TIFF_Write16(file.work_path().c_str(), image.data(), params.width, params.height) != 1) {
        file.fail(errno);
        return DEPTH_FAILED;
    }

    // exiftool loads its -config file as Perl code: pass the absolute path of
    // the configuration installed with this program, never a name looked up
    // in the current directory, and end the options before the file name.
    const std::string config = ExifToolConfigPath();
    bool tagged = false;
    if (!config.empty() && access(config.c_str(), R_OK) == 0)
        tagged = RunExifTool({"-config", config, "-overwrite_original", "-q", "-q",
                              format_g("-DepthMapFurthest=", params.depthmin),
                              format_g("-DepthMapNearest=", params.depthmax), "--", file.work_path()});
    if (!tagged)
        std::fprintf(stderr, "Warning: exiftool did not run on \"%s\": the depth range was not tagged\n", name.c_str());
    return file.commit() ? DEPTH_OK : DEPTH_FAILED;
}

int SaveSTL(const State &state, const char *base)
{
    rastrum::OutputFile file(std::string(base) + ".stl", DUMP_MESSAGES, "w");
    if (!file.is_open())
        return DEPTH_FAILED;
    FILE *f = file.get();
    std::fprintf(f, "solid\n");
    for (int i = 0; i < state.ngeometry; i++) {
        const SceneTriangle &t = state.geometry[static_cast<std::size_t>(i)];
        // The unit vector from the centroid toward the camera, not the
        // plane normal; (0, 0, 0) for a centroid at the camera.
        Vector3 n{-t.centroid.x, -t.centroid.y, -t.centroid.z};
        Normalise(&n);
        std::fprintf(f, "facet normal %g %g %g\n", n.x, n.y, n.z);
        std::fprintf(f, "outer loop\n");
        std::fprintf(f, "vertex %g %g %g\n", t.p0.x, t.p0.y, t.p0.z);
        std::fprintf(f, "vertex %g %g %g\n", t.p1.x, t.p1.y, t.p1.z);
        std::fprintf(f, "vertex %g %g %g\n", t.p2.x, t.p2.y, t.p2.z);
        std::fprintf(f, "endloop\n");
        std::fprintf(f, "endfacet\n");
    }
    std::fprintf(f, "endsolid\n");
    return file.finish() ? DEPTH_OK : DEPTH_FAILED;
}

int SaveInfo(const State &state, const char *base)
{
    rastrum::OutputFile file(std::string(base) + ".info", DUMP_MESSAGES, "w");
    if (!file.is_open())
        return DEPTH_FAILED;
    FILE *f = file.get();
    for (int i = 0; i < state.ngeometry; i++) {
        const SceneTriangle &t = state.geometry[static_cast<std::size_t>(i)];
        std::fprintf(f, "triangle: %d\n", i);
        std::fprintf(f, "   latitude range: %g -> %g\n", t.latmin * RAD_TO_DEG, t.latmax * RAD_TO_DEG);
        std::fprintf(f, "   xside: %d\n", t.xside);
        std::fprintf(f, "   yside: %d\n", t.yside);
        std::fprintf(f, "   zside: %d\n", t.zside);
        std::fprintf(f, "   plane: %g x + %g y + %g z + %g = 0\n", t.plane[0], t.plane[1], t.plane[2], t.plane[3]);
        std::fprintf(f, "   colour: %g %g %g\n", t.colour.x, t.colour.y, t.colour.z);
    }
    return file.finish() ? DEPTH_OK : DEPTH_FAILED;
}

} // namespace eqdepth
