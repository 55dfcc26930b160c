// The renderer: colours and depths that follow from the geometry, the
// antialiasing sums, the pan, and bit-for-bit agreement with the plain
// band scan over the sorted scene on scenes made to be hard for the tiles,
// at one thread and at several.
#include "common/maths.h"
#include "eqdepth/raycore.h"
#include "tests/eqdepth/eqdepth_test_util.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>

using namespace eqdepth_test;

namespace {

// The ray loop as the renderer's contract states it: the carried band start,
// the scan stopping at the first latmin above the row, the band and side
// tests, then the ray test, keeping the first of equal distances.
void reference_render(std::vector<BitmapPixel> &colour, std::vector<float> &depth)
{
    const int W = params.width, H = params.height, a = params.antialias;
    colour.assign(static_cast<std::size_t>(W) * H, BitmapPixel{0, 0, 0, 255});
    depth.assign(static_cast<std::size_t>(W) * H, 1e32f);
    auto byte = [](double v) { return static_cast<unsigned char>(static_cast<long long>(v) & 255); };
    int s = 0;
    for (int j = 0; j < H; j++) {
        const double lat0 = j * PI / H - PI / 2;
        while (s < ngeometry && lat0 > geometry[static_cast<std::size_t>(s)].latmax)
            s++;
        for (int i = 0; i < W; i++) {
            const double lon0 = i * 2 * PI / W - PI;
            double r = 0, g = 0, b = 0, sum = -1e-10;
            for (int k = 0; k < a; k++)
                for (int l = 0; l < a; l++) {
                    const double lon = k * 2 * PI / (W * a) + lon0;
                    const double lat = l * PI / (a * H) + lat0;
                    const Vector3 d = direction(lon, lat);
                    double best = 1e32;
                    Vector3 c{0, 0, 0};
                    for (int m = s; m < ngeometry; m++) {
                        const SceneTriangle &t = geometry[static_cast<std::size_t>(m)];
                        if (t.latmin > lat0)
                            break;
                        if (lat0 > t.latmax)
                            continue;
                        if ((d.z < 0 && t.zside == 1) || (d.z > 0 && t.zside == -1) || (d.y < 0 && t.yside == 1) ||
                            (d.y > 0 && t.yside == -1) || (d.x < 0 && t.xside == 1) || (d.x > 0 && t.xside == -1))
                            continue;
                        Vector3 hit;
                        if (Intersection(state, m, &hit, d) && DotProduct(hit, hit) < best) {
                            best = DotProduct(hit, hit);
                            c = t.colour;
                        }
                    }
                    if (best < 1e31) {
                        r += c.x;
                        g += c.y;
                        b += c.z;
                        sum += std::sqrt(best);
                    }
                }
            const std::size_t q = static_cast<std::size_t>(j) * W + i;
            colour[q] = BitmapPixel{byte(r * 255 / params.antialias2), byte(g * 255 / params.antialias2),
                                    byte(b * 255 / params.antialias2), 255};
            if (sum >= 0)
                depth[q] = static_cast<float>(sum / params.antialias2);
        }
    }
}

// A cluttered scene: every primitive kind, around, above, below and through
// the camera, with walls that cross the axis planes and the poles.
const char *const BUSY_SCENE = "cuboid -sx 20 -sy 16 -sz 8 -tz 1 -c 0.8 0.8 0.7\n"
                               "sphere -tx 3 -ty 2 -c 0.9 0.1 0.1\n"
                               "sphere -sx 0.5 -sy 0.5 -sz 0.5 -tx -2 -ty -3 -tz 1\n"
                               "cylinder -sx 0.3 -sy 0.3 -rx 30 -tx -4 -ty 1\n"
                               "cone -rx 90 -tz 2.5 -ty 4\n"
                               "pyramid -sx 2 -ry 20 -tz -2\n"
                               "disk -tz 3.5 -sx 2\n"
                               "plane -rx 90 -ty -5 -sz 3\n"
                               "triangle -1 -1 4 1 -1 4 0 1 4\n"
                               "quad 6 -6 -2 6 6 -2 6 6 3 6 -6 3\n"
                               "cuboid -tx -0.2 -ty 0.3 -tz -0.1\n"
                               "triangle 0 5 -1 0 5 1 0 5 1\n";

} // namespace

TEST(Render, EmptySceneIsBlackWithNoHits)
{
    render_model("", 16);
    for (int q = 0; q < 16 * 8; q++) {
        ASSERT_TRUE(Same_BitmapPixel(image8.get()[q], BitmapPixel{0, 0, 0, 255}));
        ASSERT_EQ(depthmap[static_cast<std::size_t>(q)], 1e32f);
    }
}

TEST(Render, SphereAroundTheCameraIsSeenEverywhere)
{
    // A 16 x 16 tessellated sphere of radius 10: every ray meets a face at a
    // distance between 10 cos(16 degrees) (a face's centre) and 10 (a vertex).
    // The sphere is turned off the pixel grid: a ray that runs exactly along
    // an edge or through a vertex (the pole, straight down) may slip through
    // the crack between two triangles by rounding.
    render_model("sphere -sx 10 -sy 10 -sz 10 -rz 7.3 -rx 4.1 -ry 2.9 -c 1 0.5 0\n", 64);
    for (int j = 0; j < 32; j++)
        for (int i = 0; i < 64; i++) {
            SCOPED_TRACE(std::to_string(i) + "," + std::to_string(j));
            ASSERT_TRUE(Same_BitmapPixel(pixel_at(i, j), BitmapPixel{255, 127, 0, 255}));
            ASSERT_GE(depth_at(i, j), 10 * std::cos(16 * PI / 180));
            ASSERT_LE(depth_at(i, j), 10.0f);
        }

    // Ahead at the image centre: the ray passes the vertex (0, 4, 0).
    render_model("sphere -ty 5\n", 256);
    EXPECT_EQ(depth_at(128, 64), 4.0f);
}

TEST(Render, CubeRoomDepthsAndColoursFollowFromTheWalls)
{
    // Six walls of a cube of half-size 3, each its own colour, as quads.
    const std::string room = "quad  3 -3 -3  3 3 -3  3 3 3  3 -3 3 -c 1 0 0\n"  // +x
                             "quad -3 -3 -3 -3 3 -3 -3 3 3 -3 -3 3 -c 0 1 0\n"  // -x
                             "quad -3 3 -3  3 3 -3  3 3 3 -3 3 3 -c 0 0 1\n"    // +y
                             "quad -3 -3 -3 3 -3 -3 3 -3 3 -3 -3 3 -c 1 1 0\n"  // -y
                             "quad -3 -3 3  3 -3 3  3 3 3 -3 3 3 -c 0 1 1\n"    // +z
                             "quad -3 -3 -3 3 -3 -3 3 3 -3 -3 3 -3 -c 1 0 1\n"; // -z
    const BitmapPixel wall[6] = {{255, 0, 0, 255},   {0, 255, 0, 255},   {0, 0, 255, 255},
                                 {255, 255, 0, 255}, {0, 255, 255, 255}, {255, 0, 255, 255}};
    const int w = 128, h = 64;
    render_model(room, w);
    int checked = 0;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            const Vector3 d = pixel_direction(i, j, w, h);
            const double c[6] = {d.x, -d.x, d.y, -d.y, d.z, -d.z};
            int face = 0;
            for (int f = 1; f < 6; f++)
                if (c[f] > c[face])
                    face = f;
            // Skip rays that run along an edge between two walls.
            bool near_edge = false;
            for (int f = 0; f < 6; f++)
                if (f != face && c[face] - c[f] < 1e-9)
                    near_edge = true;
            if (near_edge)
                continue;
            SCOPED_TRACE(std::to_string(i) + "," + std::to_string(j));
            ASSERT_TRUE(Same_BitmapPixel(pixel_at(i, j), wall[face]));
            ASSERT_NEAR(depth_at(i, j), 3 / c[face], 3 / c[face] * 1e-6);
            checked++;
        }
    EXPECT_GT(checked, w * h * 9 / 10);
}

TEST(Render, TileListsSortByBound)
{
    // Bounds that differ in every byte, in one byte only (so that some
    // passes of a byte-wise sort have nothing to do), or not at all, at
    // lengths around the switch between the two ways of sorting.
    const struct {
        const char *name;
        std::uint32_t fixed; // bits every bound shares
        std::uint32_t vary;  // bits drawn at random
    } PATTERNS[] = {{"every byte", 0, 0x7fffffffu},
                    {"lowest byte", 0x3f800000u, 0xffu},
                    {"second byte", 0x3f800000u, 0xff00u},
                    {"highest byte", 0x00123456u, 0x7f000000u},
                    {"all equal", 0x40490fdbu, 0}};
    std::mt19937_64 random(7);
    for (const auto &pattern : PATTERNS)
        for (std::size_t count : {0, 1, 63, 64, 65, 300, 5000}) {
            SCOPED_TRACE(std::string(pattern.name) + ", " + std::to_string(count) + " keys");
            std::vector<std::uint64_t> keys(count), spare;
            for (std::uint64_t &key : keys) {
                const std::uint32_t bound = pattern.fixed | (static_cast<std::uint32_t>(random()) & pattern.vary);
                key = std::uint64_t{bound} << 32 | (random() & 0xfffffu);
            }
            std::vector<std::uint64_t> want = keys;
            sort_by_bound(keys, spare);
            ASSERT_EQ(keys.size(), count);
            for (std::size_t k = 1; k < count; k++)
                ASSERT_LE(keys[k - 1] >> 32, keys[k] >> 32) << "at " << k;
            std::sort(want.begin(), want.end());
            std::sort(keys.begin(), keys.end());
            EXPECT_EQ(keys, want);
        }
}

TEST(Render, ColourBytesAreTruncatedAndWrapped)
{
    // A wall covering the centre pixel, a = 1: 1 * 255, 0.5 * 255 = 127.5
    // truncated to 127, and 2 * 255 = 510 whose low 8 bits are 254.
    render_model("quad -5 5 -5 5 5 -5 5 5 5 -5 5 5 -c 1 0.5 2\n", 32);
    EXPECT_TRUE(Same_BitmapPixel(pixel_at(16, 8), BitmapPixel{255, 127, 254, 255}));
}

TEST(Render, AntialiasedSilhouetteAveragesOverAllSubSamples)
{
    // A wall at y = 10 whose left edge lies between the two sub-sample
    // longitudes of column i: there two of the four rays hit.
    const int w = 64, h = 32, a = 2, i = 36, j = 16;
    const double lon0 = i * 2 * PI / w - PI;
    const double step = 2 * PI / (w * a);
    const double x0 = 10 * std::tan(lon0 + step / 2);
    const std::string wall =
        "quad " + std::to_string(x0) + " 10 -10  100 10 -10  100 10 10  " + std::to_string(x0) + " 10 10 -c 1 1 0.5\n";
    render_model(wall, w, a);
    // Colour: two hits of 1 over four rays, 127.5, truncated.
    EXPECT_TRUE(Same_BitmapPixel(pixel_at(i, j), BitmapPixel{127, 127, 63, 255}));
    // Depth: the two hit distances (and the -1e-10 start) over four.
    double sum = 0;
    for (int l = 0; l < a; l++) {
        const Vector3 d = direction(lon0 + step, l * PI / (a * h) + (j * PI / h - PI / 2));
        sum += 10 / d.y;
    }
    EXPECT_NEAR(depth_at(i, j), sum / 4, 1e-5);
    // Fully covered and fully missed neighbours.
    EXPECT_TRUE(Same_BitmapPixel(pixel_at(i + 1, j), BitmapPixel{255, 255, 127, 255}));
    EXPECT_TRUE(Same_BitmapPixel(pixel_at(i - 1, j), BitmapPixel{0, 0, 0, 255}));
    EXPECT_EQ(depth_at(i - 1, j), 1e32f);
}

TEST(Render, PanOfNinetyDegreesMovesAheadToLongitudeMinusNinety)
{
    const int w = 64, h = 32;
    for (double pan : {0.0, 90.0}) {
        SCOPED_TRACE(pan);
        InitParams(state);
        params.width = w;
        params.height = h;
        params.pan = pan * DEG_TO_RAD;
        ASSERT_EQ(load_model("cuboid -ty 5 -c 1 1 1\n"), DEPTH_OK);
        SortScene(state);
        ASSERT_EQ(SetupRender(state), DEPTH_OK);
        ASSERT_EQ(RenderScene(state), DEPTH_OK);
        const int seen = pan == 0 ? w / 2 : w / 4; // longitude 0 or -90 degrees
        const int empty = pan == 0 ? w / 4 : w / 2;
        EXPECT_NEAR(depth_at(seen, h / 2), 4.5, 1e-5);
        EXPECT_EQ(depth_at(empty, h / 2), 1e32f);
    }
}

// Renders the scene in geometry at the given thread count, with every ray
// kernel this processor runs (one ray at a time, and four at once with
// AVX2), with the prepared ray tests in one table and made per tile, and
// compares colour and depth, bit for bit, with the plain loop.
void expect_same_as_band_scan(int threads)
{
    std::vector<BitmapPixel> colour, want_colour;
    std::vector<float> depth, want_depth;
    reference_render(want_colour, want_depth);
    for (RayKernel kernel : {RayKernel::Scalar, RayKernel::Avx2})
        for (int table_limit : {PREPARED_TABLE_LIMIT, 0}) {
            if (!RayKernelAvailable(kernel))
                continue;
            const std::string name = std::string(kernel == RayKernel::Scalar ? "scalar" : "AVX2") +
                                     (table_limit > 0 ? ", one table" : ", per tile");
            colour.assign(want_colour.size(), BitmapPixel{0, 0, 0, 255});
            depth.assign(want_depth.size(), 1e32f);
            ASSERT_EQ(RenderTrianglesWith(kernel, geometry.data(), ngeometry, params.width, params.height,
                                          params.antialias, threads, colour.data(), depth.data(), nullptr, table_limit),
                      DEPTH_OK);
            for (std::size_t q = 0; q < colour.size(); q++) {
                ASSERT_TRUE(Same_BitmapPixel(colour[q], want_colour[q]))
                    << "pixel " << q << ", " << threads << " threads, " << name;
                ASSERT_EQ(std::memcmp(&depth[q], &want_depth[q], sizeof(float)), 0)
                    << "pixel " << q << ", " << threads << " threads, " << name;
            }
        }
}

// Fresh parameters for an image of width x height at antialias level a.
void start_view(int width, int height, int a)
{
    InitParams(state);
    params.width = width;
    params.height = height;
    params.antialias = a;
    params.antialias2 = a >= 2 ? a * a : 1;
}

// Scenes that stress what the tiles may pass over: ties of equal distance
// (whose winner shows in the colour: every primitive has its own), equal
// latmin values, shared edges and vertices on the pixel grid's own rays,
// triangles around, through and far beyond the camera, and numbers outside
// the range where a triangle's box can be bounded.
const struct {
    const char *name;
    const char *model;
} HARD_SCENES[] = {
    {"busy", BUSY_SCENE},
    {"empty", ""},
    {"coplanar overlapping copies", "quad -2 4 -2 2 4 -2 2 4 2 -2 4 2\n"
                                    "quad -2 4 -2 2 4 -2 2 4 2 -2 4 2\n"
                                    "quad -1 4 -3 3 4 -3 3 4 1 -1 4 1\n"
                                    "triangle 0 -4 0 3 -4 3 -3 -4 3\n"
                                    "triangle 0 -4 0 3 -4 3 -3 -4 3\n"
                                    "triangle 0 -4 0 -3 -4 3 3 -4 3\n"},
    {"equal latmin ring", "cuboid -sx 0.5 -sy 0.5 -sz 0.5 -ty 3\ncuboid -sx 0.5 -sy 0.5 -sz 0.5 -ty -3\n"
                          "cuboid -sx 0.5 -sy 0.5 -sz 0.5 -tx 3\ncuboid -sx 0.5 -sy 0.5 -sz 0.5 -tx -3\n"
                          "plane -sx 8 -sy 8 -tz -1\nplane -sx 8 -sy 8 -tz 1\n"},
    {"vertices on axis rays",
     "triangle 0 5 0 1 5 1 -1 5 1\ntriangle 0 5 0 -1 5 -1 1 5 -1\ntriangle 0 5 0 1 5 -1 1 5 1\n"
     "triangle 0 5 0 -1 5 1 -1 5 -1\ntriangle 5 0 0 5 1 1 5 -1 1\ntriangle -5 0 0 -5 1 1 -5 1 -1\n"
     "triangle 0 -5 0 1 -5 1 -1 -5 1\ntriangle 0 -5 0 1 -5 -1 -1 -5 -1\n"
     "triangle 0 0 5 1 1 5 -1 1 5\ntriangle 0 0 5 -1 -1 5 1 -1 5\ntriangle 0 0 -5 1 1 -5 -1 1 -5\n"
     "triangle 0 0 -5 1 -1 -5 -1 -1 -5\n"},
    {"spheres around the camera", "sphere -sx 10 -sy 10 -sz 10\nsphere -sx 6 -sy 6 -sz 6 -rz 7.3 -rx 4.1\n"
                                  "sphere -sx 0.2 -sy 0.2 -sz 0.2 -ty 1\n"},
    {"planes through the camera", "quad 0 -5 -5 0 5 -5 0 5 5 0 -5 5\nquad -5 -5 0 5 -5 0 5 5 0 -5 5 0\n"
                                  "triangle 0 0 0 3 3 1 3 -3 1\nsphere -ty 6\n"},
    {"one huge triangle", "triangle -1e7 -1e7 -2 1e7 -1e7 -2 0 1e7 3\n"},
    {"colours beyond 32-bit integers",
     "quad -2 4 -2 2 4 -2 2 4 2 -2 4 2 -c 1e10 -3 0.5\n"
     "sphere -ty -4 -c -1e12 8421504.9 2\ncuboid -sx 20 -sy 20 -sz 20 -c 1e300 1 -0\n"},
    {"numbers beyond any bound",
     "triangle -1e200 -1e200 -2 1e200 -1e200 -2 0 1e200 3\ntriangle 1e-300 2 0 0 2 1e-300 -1e-300 2 -1e-300\n"
     // NaN and infinity from finite numbers that overflow (those written
     // as such are refused).
     "triangle 1e300 1 1 2 2 2 3 3 1 -sx 1e300 -sx 0\ntriangle 1e300 1 1 2 2 2 3 3 1 -sx 1e300\nsphere -ty 4\n"
     "cuboid -tz -3\n"},
};

TEST(Render, TilesGiveTheSameBitsAsTheBandScan)
{
    const unsigned hardware = std::thread::hardware_concurrency();
    const int many = hardware > 1 ? static_cast<int>(hardware) + 1 : 3;
    struct View {
        double pan;
        Vector3 camera;
    };
    const View views[] = {{0, {0, 0, 0}}, {33, {0.3, -0.2, 0.1}}};
    for (const auto &scene : HARD_SCENES)
        for (const View &view : views)
            for (int a : {1, 2, 3}) {
                SCOPED_TRACE(std::string(scene.name) + ", antialias " + std::to_string(a) + ", pan " +
                             std::to_string(view.pan));
                start_view(64, 32, a);
                params.pan = view.pan * DEG_TO_RAD;
                params.camera = view.camera;
                ASSERT_EQ(load_model(scene.model), DEPTH_OK);
                SortScene(state);
                for (int threads : {1, many})
                    expect_same_as_band_scan(threads);
            }
}

TEST(Render, TilesGiveTheSameBitsAtWidthsAcrossTileEdges)
{
    // Widths that leave a partial tile, the smallest image, and rows of more
    // than one tile, on the busy scene seen from off the origin.
    for (int width : {4, 20, 30, 100, 260}) {
        SCOPED_TRACE("width " + std::to_string(width));
        InitParams(state);
        params.width = width;
        params.height = width / 2;
        params.camera = Vector3{0.1, 0.2, -0.3};
        ASSERT_EQ(load_model(BUSY_SCENE), DEPTH_OK);
        SortScene(state);
        expect_same_as_band_scan(1);
        expect_same_as_band_scan(2);
    }
}

TEST(Render, ScenesOutOfOrderGiveTheSameBitsAsTheBandScan)
{
    // The plain loop stops at the first triangle whose latmin lies above the
    // row's latitude, which in a scene out of order hides the triangles
    // after it: the tiles must hide the same ones. The busy scene as read,
    // and sorted then reversed.
    for (bool reversed : {false, true})
        for (int a : {1, 2}) {
            SCOPED_TRACE(std::string(reversed ? "reversed" : "as read") + ", antialias " + std::to_string(a));
            start_view(64, 32, a);
            ASSERT_EQ(load_model(BUSY_SCENE), DEPTH_OK);
            if (reversed) {
                SortScene(state);
                std::reverse(geometry.begin(), geometry.end());
            }
            expect_same_as_band_scan(1);
            expect_same_as_band_scan(2);
        }
}

TEST(Render, LargeTrianglesPassOverTilesOnlyBeyondTheirEdges)
{
    // Large triangles cover many tiles of a 256 x 128 image, and tiles are
    // passed over by the planes through the camera and their edges. Here
    // those planes hold rays of the grid: the shared edge lies in the plane
    // x = 0 (the centre column's rays), another edge runs through the
    // camera's horizon (row 64), and the walls around meet at edges seen
    // along the diagonals. Coplanar copies make ties of equal distance.
    const char *const scene = "triangle 0 5 -5 0 5 5 5 5 0 -c 1 0 0\n"
                              "triangle 0 5 -5 0 5 5 -5 5 0 -c 0 1 0\n"
                              "triangle 0 5 5 -5 5 0 0 5 -5 -c 0 0 1\n"
                              "triangle -6 -6 0 6 -6 0 0 -6 6 -c 1 1 0\n"
                              "cuboid -sx 30 -sy 30 -sz 30 -c 0.5 0.5 0.5\n"
                              "quad 7 -7 -7 7 7 -7 7 7 7 7 -7 7 -c 0 1 1\n"
                              "triangle 1e5 1e5 -3 -1e5 1e5 -3 0 -1e5 -3 -c 1 0 1\n";
    for (int a : {1, 2}) {
        SCOPED_TRACE("antialias " + std::to_string(a));
        start_view(256, 128, a);
        ASSERT_EQ(load_model(scene), DEPTH_OK);
        SortScene(state);
        expect_same_as_band_scan(1);
        expect_same_as_band_scan(2);
    }
}
