// Helpers shared by the eqdepth tests.
#ifndef EQDEPTH_TEST_UTIL_H
#define EQDEPTH_TEST_UTIL_H

#include "eqdepth/eqdepth.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

using namespace eqdepth;

namespace eqdepth_test {

// The run state the tests work on, one per test program like the program's
// own, with its members under their documented names.
inline State state;
inline DepthParams &params = state.params;
inline std::string &outname = state.outname;
inline std::vector<SceneTriangle> &geometry = state.geometry;
inline common::OwnedBitmap &image8 = state.image8;
inline std::vector<float> &depthmap = state.depthmap;

// The number of triangles in the scene.
inline int ngeometry()
{
    return state.triangle_count();
}

// The divisor of a pixel's sums: the square of the antialias level (a
// level below 1 renders as 1).
inline int antialias2()
{
    return params.antialias >= 2 ? params.antialias * params.antialias : 1;
}

// A string literal with its NUL bytes.
template <std::size_t N>
std::string bytes(const char (&literal)[N])
{
    return std::string(literal, N - 1);
}

// Runs the program with args in directory cwd.
inline testsupport::RunResult run_eqdepth(const std::vector<std::string> &args, const std::string &cwd = "")
{
    std::vector<std::string> argv{EQDEPTH_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv, cwd);
}

// Fresh parameters, then ParseOptions over "eqdepth", args and
// "scene.model"; its result. trace gets the arguments, for SCOPED_TRACE.
inline int parse_arguments(const std::vector<const char *> &args, ProbeRequest *probe, std::string *trace)
{
    std::vector<char *> argv{const_cast<char *>("eqdepth")};
    for (const char *a : args) {
        argv.push_back(const_cast<char *>(a));
        *trace += std::string(a) + " ";
    }
    argv.push_back(const_cast<char *>("scene.model"));
    InitParams(state);
    return ParseOptions(state, static_cast<int>(argv.size()), argv.data(), probe);
}

// Reads model text (NUL bytes allowed) into an empty scene with the
// current params; returns ReadModel's result.
inline int load_model(const std::string &text)
{
    ClearScene(state);
    FILE *f = tmpfile();
    EXPECT_NE(f, nullptr);
    if (f == nullptr)
        return DEPTH_FAILED;
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    const int result = ReadModel(state, f);
    std::fclose(f);
    return result;
}

// Fresh parameters, a scene read from text and sorted, rendered at the
// given width and antialias level.
inline void render_model(const std::string &text, int width, int antialias = 1)
{
    InitParams(state);
    params.width = width;
    params.height = width / 2;
    params.antialias = antialias;
    ASSERT_EQ(load_model(text), DEPTH_OK);
    SortScene(state);
    ASSERT_EQ(SetupRender(state), DEPTH_OK);
    ASSERT_EQ(RenderScene(state), DEPTH_OK);
}

// Direction of longitude lon and latitude lat (radians).
inline Vector3 direction(double lon, double lat)
{
    return Vector3{std::cos(lat) * std::sin(lon), std::cos(lat) * std::cos(lon), std::sin(lat)};
}

// Direction of the first (a = 1) ray of pixel (i, j).
inline Vector3 pixel_direction(int i, int j, int w, int h)
{
    return direction(i * 6.283185307179586 / w - 3.141592653589793, j * 3.141592653589793 / h - 1.5707963267948966);
}

inline BitmapPixel pixel_at(int i, int j)
{
    return image8.get()[static_cast<std::size_t>(j) * params.width + i];
}

inline float depth_at(int i, int j)
{
    return depthmap[static_cast<std::size_t>(j) * params.width + i];
}

// A 16-bit grey image decoded by ImageMagick (orientation applied): the red
// sample of each pixel, rows from the top.
struct Grey16 {
    int width = 0;
    int height = 0;
    std::vector<std::uint16_t> value;
    std::uint16_t at(int x, int y_from_top) const { return value[static_cast<std::size_t>(y_from_top) * width + x]; }
};

inline bool decode_grey16(const std::string &tif, Grey16 &out)
{
    testsupport::TempDir dir;
    const std::string ppm = dir.file("d.ppm");
    if (testsupport::run({"convert", tif, "-auto-orient", "-depth", "16", ppm}).status != 0)
        return false;
    const std::string bytes = testsupport::read_file(ppm);
    int w = 0, h = 0, maxval = 0, used = 0;
    if (std::sscanf(bytes.c_str(), "P6 %d %d %d%n", &w, &h, &maxval, &used) != 3 || maxval != 65535)
        return false;
    const std::size_t start = static_cast<std::size_t>(used) + 1;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    if (w <= 0 || h <= 0 || bytes.size() < start + n * 6)
        return false;
    out.width = w;
    out.height = h;
    out.value.resize(n);
    for (std::size_t i = 0; i < n; i++)
        out.value[i] = static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[start + 6 * i]) << 8) |
                                                  static_cast<unsigned char>(bytes[start + 6 * i + 1]));
    return true;
}

// The value exiftool reads for a tag by name, without any configuration.
inline std::string exif_tag(const std::string &path, const std::string &tag)
{
    testsupport::RunResult r = testsupport::run({"exiftool", "-config", "", "-s3", "-" + tag, path});
    std::string v = r.out;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
        v.pop_back();
    return v;
}

// Both depth-range tags as exiftool reads them by name, "furthest nearest".
inline std::string exif_depth_range(const std::string &path)
{
    testsupport::RunResult r =
        testsupport::run({"exiftool", "-config", "", "-s3", "-DepthMapFurthest", "-DepthMapNearest", path});
    std::string v = r.out;
    for (char &c : v)
        if (c == '\n')
            c = ' ';
    while (!v.empty() && v.back() == ' ')
        v.pop_back();
    return v;
}

} // namespace eqdepth_test

#endif
