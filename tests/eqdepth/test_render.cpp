// The renderer: colours and depths that follow from the geometry, the
// antialiasing sums, the pan, and bit-for-bit agreement with the nearest
// hit over every triangle on scenes made to be hard for the tiles and the
// latitude bands, at one thread and at several, and with the probe.
#include "rastrum/maths.h"
#include "eqdepth/latband.h"
#include "eqdepth/raycore.h"
#include "eqdepth/render.h"
#include "eqdepth/tile_cast.h"
#include "eqdepth/tile_plan.h"
#include "tests/eqdepth/eqdepth_test_util.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <thread>

using namespace eqdepth_test;

namespace {

// The render's contract, ray by ray: the nearest hit of RayHit
// (as Intersection calls it) over every triangle of the scene, squared distances
// below 1e32 only, of equal ones the lower index; where there is none, the
// same over the hits of RayHitTolerant (a ray that passes between two
// triangles by rounding, along the edge they share). The ray hits when that
// distance is below 1e31. With banded, a band scan over the scene in its
// order visits only the triangles whose admission band reaches into the
// ray's row: the carried start passes over the leading triangles whose band
// ends below the row, and the scan stops where no later triangle's band
// starts low enough (the least band start from each index on: the scene is
// sorted by the sampled latmin, not by the admission band, so the first
// band start above the row does not end the scan). Both give the same
// result when the bands are sound (for both tests). Beside it, the rule
// the render kept before the tolerant test, RayHit's nearest alone, and
// the pixels where RayHit hits every sub-sample.
struct Image {
    std::vector<BitmapPixel> colour;
    std::vector<float> depth;
};

struct Reference {
    Image nearest;                        // with the tolerant test where RayHit hits nothing
    Image exact;                          // RayHit's nearest alone
    std::vector<unsigned char> all_exact; // per pixel: RayHit hits on every sub-sample
    std::size_t tolerant_rays = 0;        // rays that only the tolerant test hits
};

Reference reference_render(bool banded = false)
{
    const int W = params.width, H = params.height, a = params.antialias;
    const int n = ngeometry();
    Reference ref;
    for (Image *image : {&ref.nearest, &ref.exact}) {
        image->colour.assign(static_cast<std::size_t>(W) * H, BitmapPixel{0, 0, 0, 255});
        image->depth.assign(static_cast<std::size_t>(W) * H, 1e32f);
    }
    ref.all_exact.assign(static_cast<std::size_t>(W) * H, 1);
    // Each triangle's ray test as Intersection prepares it, once.
    std::vector<RayTriangle> prepared;
    for (int m = 0; m < n; m++)
        prepared.push_back(PrepareTriangle(geometry[static_cast<std::size_t>(m)]));
    std::vector<LatitudeRange> band(static_cast<std::size_t>(n));
    std::vector<double> least_start(static_cast<std::size_t>(n) + 1, std::numeric_limits<double>::infinity());
    for (int m = n - 1; m >= 0; m--) {
        const SceneTriangle &t = geometry[static_cast<std::size_t>(m)];
        band[static_cast<std::size_t>(m)] = AdmissionLatitudes(t.p0, t.edge1, t.edge2);
        least_start[static_cast<std::size_t>(m)] =
            std::min(least_start[static_cast<std::size_t>(m) + 1], band[static_cast<std::size_t>(m)].lo);
    }
    int s = 0;
    for (int j = 0; j < H; j++) {
        const double lat0 = j * PI / H - PI / 2;
        const double top = (a - 1) * PI / (a * H) + lat0;
        while (banded && s < n && lat0 > band[static_cast<std::size_t>(s)].hi)
            s++;
        // The nearest hit of test over the ray's candidates: best stays
        // 1e32 and c black where there is none.
        auto nearest = [&](Vector3 d, bool tolerant, double &best, Vector3 &c) {
            for (int m = banded ? s : 0; m < n; m++) {
                if (banded) {
                    if (least_start[static_cast<std::size_t>(m)] > top)
                        break;
                    const LatitudeRange &in = band[static_cast<std::size_t>(m)];
                    if (in.lo > top || lat0 > in.hi)
                        continue;
                }
                Vector3 hit;
                const RayTriangle &t = prepared[static_cast<std::size_t>(m)];
                if ((tolerant ? RayHitTolerant(t, d, &hit) : RayHit(t, d, &hit)) && DotProduct(hit, hit) < best) {
                    best = DotProduct(hit, hit);
                    c = geometry[static_cast<std::size_t>(m)].colour;
                }
            }
        };
        // A pixel's sums of the hits below 1e31, and its bytes.
        struct Sums {
            double r = 0, g = 0, b = 0, depth = -1e-10;
            void add(double best, Vector3 c)
            {
                if (best < 1e31) {
                    r += c.x;
                    g += c.y;
                    b += c.z;
                    depth += std::sqrt(best);
                }
            }
            void write(Image &image, std::size_t q) const
            {
                auto byte = [](double v) { return static_cast<unsigned char>(static_cast<long long>(v) & 255); };
                image.colour[q] = BitmapPixel{byte(r * 255 / antialias2()), byte(g * 255 / antialias2()),
                                              byte(b * 255 / antialias2()), 255};
                if (depth >= 0)
                    image.depth[q] = static_cast<float>(depth / antialias2());
            }
        };
        for (int i = 0; i < W; i++) {
            const std::size_t q = static_cast<std::size_t>(j) * W + i;
            const double lon0 = i * 2 * PI / W - PI;
            Sums with, without;
            for (int k = 0; k < a; k++)
                for (int l = 0; l < a; l++) {
                    const double lon = k * 2 * PI / (W * a) + lon0;
                    const double lat = l * PI / (a * H) + lat0;
                    const Vector3 d = direction(lon, lat);
                    double best = 1e32;
                    Vector3 c{0, 0, 0};
                    nearest(d, false, best, c);
                    without.add(best, c);
                    if (!(best < 1e32)) {
                        ref.all_exact[q] = 0;
                        nearest(d, true, best, c);
                        ref.tolerant_rays += best < 1e32 ? 1 : 0;
                    }
                    with.add(best, c);
                }
            with.write(ref.nearest, q);
            without.write(ref.exact, q);
        }
    }
    return ref;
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
    // Turned off the pixel grid, and upright, where the rays of every fourth
    // column run along a meridian's edges and those of the lowest row pass
    // the pole's vertex (rays that RayHit rounds into the cracks between
    // the triangles, and the tolerant test finds).
    for (const char *sphere : {"sphere -sx 10 -sy 10 -sz 10 -rz 7.3 -rx 4.1 -ry 2.9 -c 1 0.5 0\n",
                               "sphere -sx 10 -sy 10 -sz 10 -c 1 0.5 0\n"})
        for (int w : {64, 256}) {
            SCOPED_TRACE(std::string(sphere) + std::to_string(w) + " wide");
            render_model(sphere, w);
            for (int j = 0; j < w / 2; j++)
                for (int i = 0; i < w; i++) {
                    SCOPED_TRACE(std::to_string(i) + "," + std::to_string(j));
                    ASSERT_TRUE(Same_BitmapPixel(pixel_at(i, j), BitmapPixel{255, 127, 0, 255}));
                    ASSERT_GE(depth_at(i, j), 10 * std::cos(16 * PI / 180));
                    ASSERT_LE(depth_at(i, j), 10.0f);
                }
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
            tiles::SortByBound(keys, spare);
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

bool same_buffers(const std::vector<BitmapPixel> &c1, const std::vector<float> &d1, const std::vector<BitmapPixel> &c2,
                  const std::vector<float> &d2)
{
    if (c1.size() != c2.size() || d1.size() != d2.size())
        return false;
    for (std::size_t q = 0; q < c1.size(); q++)
        if (!Same_BitmapPixel(c1[q], c2[q]) || std::memcmp(&d1[q], &d2[q], sizeof(float)) != 0)
            return false;
    return true;
}

// Renders the scene in geometry at each of the thread counts, with every
// ray kernel this processor runs (one ray at a time, and four at once with
// AVX2), with the prepared ray tests in one table and made per tile, and
// compares colour and depth, bit for bit, with the nearest hit over every
// triangle; the band scan must give that too. Where RayHit hits every
// sub-sample of a pixel, the pixel must also be what the rule without the
// tolerant test gives, the bytes the render wrote before it had one.
// Returns the number of rays only the tolerant test hits.
std::size_t expect_same_as_nearest_hit(std::initializer_list<int> thread_counts, bool with_band_scan = true)
{
    const Reference want = reference_render();
    if (with_band_scan) {
        const Reference scan = reference_render(true);
        EXPECT_TRUE(same_buffers(scan.nearest.colour, scan.nearest.depth, want.nearest.colour, want.nearest.depth))
            << "the band scan";
    }
    std::vector<BitmapPixel> colour;
    std::vector<float> depth;
    for (int threads : thread_counts)
        for (RayKernel kernel : {RayKernel::Scalar, RayKernel::Avx2})
            for (int table_limit : {PREPARED_TABLE_LIMIT, 0}) {
                if (!RayKernelAvailable(kernel))
                    continue;
                const std::string name = std::string(kernel == RayKernel::Scalar ? "scalar" : "AVX2") +
                                         (table_limit > 0 ? ", one table" : ", per tile");
                colour.assign(want.nearest.colour.size(), BitmapPixel{0, 0, 0, 255});
                depth.assign(want.nearest.depth.size(), 1e32f);
                EXPECT_EQ(RenderTrianglesWith(kernel, geometry.data(), ngeometry(), params.width, params.height,
                                              params.antialias, threads, colour.data(), depth.data(), nullptr,
                                              table_limit),
                          DEPTH_OK);
                auto same = [&](const Image &image, std::size_t q) {
                    return Same_BitmapPixel(colour[q], image.colour[q]) &&
                           std::memcmp(&depth[q], &image.depth[q], sizeof(float)) == 0;
                };
                for (std::size_t q = 0; q < colour.size(); q++) {
                    const bool nearest = same(want.nearest, q);
                    const bool kept = want.all_exact[q] == 0 || same(want.exact, q);
                    if (!nearest || !kept) {
                        ADD_FAILURE() << "pixel " << q << " (column " << q % params.width << ", row "
                                      << q / params.width << "), " << threads << " threads, " << name
                                      << (nearest ? ": a pixel RayHit hits changed" : ": not the nearest hit");
                        return want.tolerant_rays;
                    }
                }
            }
    return want.tolerant_rays;
}

// Fresh parameters for an image of width x height at antialias level a.
void start_view(int width, int height, int a)
{
    InitParams(state);
    params.width = width;
    params.height = height;
    params.antialias = a;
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
    // Every vertex at x > 0, one of them at 1e-300, yet RayHit reports a hit
    // at x < 0 for the ray of column 0, row 12 (longitude -180 degrees, its
    // x component -1.1e-16): side flags from the vertices' signs would cull
    // the triangle for that ray.
    {"a vertex within rounding of an axis plane",
     "triangle 1e-300 -1.0883340519630005 -0.45080272471553962 3.9802682266482847 1.8224154319189163 "
     "2.3877502151245493 2.8364930673696467 -2.2024914799435114 0.27045752603167894\n"},
    {"numbers beyond any bound",
     "triangle -1e200 -1e200 -2 1e200 -1e200 -2 0 1e200 3\ntriangle 1e-300 2 0 0 2 1e-300 -1e-300 2 -1e-300\n"
     // NaN and infinity from finite numbers that overflow (those written
     // as such are refused).
     "triangle 1e300 1 1 2 2 2 3 3 1 -sx 1e300 -sx 0\ntriangle 1e300 1 1 2 2 2 3 3 1 -sx 1e300\nsphere -ty 4\n"
     "cuboid -tz -3\n"},
};

TEST(Render, TilesGiveTheNearestHitOverEveryTriangle)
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
                expect_same_as_nearest_hit({1, many});
            }
}

TEST(Render, HitsAcrossAnAxisPlaneFromTrianglesOnOneSideOfIt)
{
    // Triangles whose vertices all lie at x > 0, one within rounding of the
    // plane x = 0, and a ray of column 0 (longitude -180 degrees, x
    // component -1.2e-16 cos(latitude)) that RayHit reports a hit for at
    // x < 0: the render must keep the triangle for that ray, which side
    // flags from the vertices' signs (rather than from the hit box) would
    // cull.
    const struct {
        int row; // of 32
        Vector3 p0, p1, p2;
    } cases[] = {
        {12,
         {1e-300, -1.0883340519630005, -0.45080272471553962},
         {3.9802682266482847, 1.8224154319189163, 2.3877502151245493},
         {2.8364930673696467, -2.2024914799435114, 0.27045752603167894}},
        {23,
         {1e-300, -1.8404620961520406, 1.5104282076360378},
         {3.5640718972348497, -1.0905738052158311, 2.0744150156209193},
         {3.4574118388004047, -1.9224567217890751, 1.5663431768807607}},
        {8,
         {1e-30, -1.0251570804235726, -1.0251570804235723},
         {3.9702253118442679, -3.6882487971622622, -3.9300305321151732},
         {4.0357492944205884, -3.4916279164972766, 0.75042987520150839}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("row " + std::to_string(c.row));
        char model[512];
        std::snprintf(model, sizeof model, "triangle %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n", c.p0.x,
                      c.p0.y, c.p0.z, c.p1.x, c.p1.y, c.p1.z, c.p2.x, c.p2.y, c.p2.z);
        start_view(64, 32, 1);
        ASSERT_EQ(load_model(model), DEPTH_OK);
        SortScene(state);
        const SceneTriangle &g = geometry[0];
        ASSERT_GT(std::min({g.p0.x, g.p1.x, g.p2.x}), 0.0);
        const Vector3 d = direction(-PI, c.row * PI / 32 - PI / 2);
        Vector3 hit;
        ASSERT_TRUE(RayHit(PrepareTriangle(g), d, &hit));
        EXPECT_LT(hit.x, 0.0);
        expect_same_as_nearest_hit({1});
        ASSERT_EQ(SetupRender(state), DEPTH_OK);
        ASSERT_EQ(RenderScene(state), DEPTH_OK);
        EXPECT_EQ(depth_at(0, c.row), static_cast<float>(-1e-10 + std::sqrt(HitDistance2(hit))));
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
        expect_same_as_nearest_hit({1, 2});
    }
}

TEST(Render, ScenesOutOfOrderGiveTheNearestHit)
{
    // The order of the scene decides only ties: the render and the band
    // scan (whose stop must not hide a triangle that comes after a band
    // starting above the row) find every triangle in any order. The busy
    // scene as read, and sorted then reversed.
    for (bool reversed : {false, true})
        for (int a : {1, 2}) {
            SCOPED_TRACE(std::string(reversed ? "reversed" : "as read") + ", antialias " + std::to_string(a));
            start_view(64, 32, a);
            ASSERT_EQ(load_model(BUSY_SCENE), DEPTH_OK);
            if (reversed) {
                SortScene(state);
                std::reverse(geometry.begin(), geometry.end());
            }
            expect_same_as_nearest_hit({1, 2});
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
        expect_same_as_nearest_hit({1, 2});
    }
}

// Scenes where a triangle is seen at latitudes beyond its sampled band (the
// extreme of a long edge passing close to the camera lies between two
// samples, far past the band's degree), and scenes whose rays run exactly
// along an edge that two triangles share, where RayHit rounds the ray to
// lie outside both (a room's corner edge straight ahead of the column, a
// quad's diagonal in the plane of a column, the vertices at the poles of a
// sphere around the camera): each is rendered from its camera offsets and
// must equal the nearest hit over every triangle, a closed room must show no
// hole, and the rays along shared edges must hit (some of them only by the
// tolerant test: without it they would be holes).
TEST(Render, LongEdgesNearTheCameraLeaveNoHoles)
{
    const unsigned hardware = std::thread::hardware_concurrency();
    const int many = hardware > 1 ? static_cast<int>(hardware) + 1 : 3;
    const char *const room = "cuboid -sx 8 -sy 10 -sz 3 -c 0.6 0.5 0.4\n";
    const char *const box = "cuboid -sx 6 -sy 6 -sz 3 -c 0.7 0.7 0.7\n";
    // Its diagonal from (-2.5, 2.5, -0.6) to (-0.9, 0.9, 2.6) lies in the
    // plane x = -y, that of the rays of longitude -45 degrees.
    const char *const diagonal = "quad -2.5 2.5 -0.6 -0.9 2.6 0.6 -0.9 0.9 2.6 -2.7 0.8 1.4 -c 0.2 0.9 0.4\n";
    const struct {
        const char *name;
        const char *model;
        Vector3 camera;
        int width;
        bool closed;
        bool along_edges; // some rays are hit by the tolerant test alone
    } scenes[] = {
        {"large floor off centre", "plane -sx 1000 -sy 1000 -tx 1.3 -ty -0.7 -tz -1.9 -c 0.5 0.5 0.5\n", {0, 0, 0},
         128, false, false},
        // At this offset the rays of longitude -45 degrees (column 48 of
        // 128, 768 of 2048) run exactly along the room's corner edge.
        {"room from near a corner", room, {-3.5, 4.5, -1.2}, 128, true, true},
        {"room from near a corner, 2048 wide", room, {-3.5, 4.5, -1.2}, 2048, true, true},
        // The camera in the plane x = -y of the floor's and the ceiling's
        // diagonals, which holds two corner edges too.
        {"box from its diagonal plane", box, {0.7, -0.7, 0.4}, 128, true, true},
        {"a quad's diagonal seen along it", diagonal, {0, 0, 0}, 128, false, true},
        {"an upright sphere around the camera, its poles and meridians on the grid",
         "sphere -sx 10 -sy 10 -sz 10 -c 1 0.5 0\n", {0, 0, 0}, 64, true, true},
        {"room from nearer a corner", room, {-3.8, 4.7, -1.3}, 128, true, false},
        {"floor seen from above", "plane -sx 40 -sy 40 -tz -1.5\n", {0.5, 0, 0.5}, 512, false, false},
        {"long thin triangles centimetres below and above",
         "triangle -50 0.1 -0.02 53 0.1 -0.02 53 0.11 -0.02 -c 1 0 0\n"
         "triangle -50 -0.1 0.01 51.7 -0.1 0.01 -50 -0.11 0.012 -c 0 1 0\n"
         "triangle 0.03 -40 -0.015 0.03 41 -0.015 0.05 41 -0.016 -c 0 0 1\n"
         "triangle -0.02 -40 0.03 -0.02 41 0.03 -0.04 -40 0.031 -c 1 1 0\n",
         {0, 0, 0}, 128, false, false},
        {"box near a wall", box, {2.98, 0.1, 0.2}, 96, true, false},
        {"box near the floor", box, {0.3, -0.2, -1.49}, 96, true, false},
        {"box near a lower corner", box, {2.97, -2.96, -1.48}, 96, true, false},
        {"box near an upper corner", box, {-2.99, 2.97, 1.495}, 96, true, false},
        {"across the seam and the poles",
         "triangle -3 -2 0.5 3 -2 0.5 0 -2 2 -c 1 0 0\ntriangle -1 -1 1 1 -1 1 0 1 1 -c 0 1 0\n"
         "triangle -1 -1 -1 1 -1 -2 0 1 -1.5 -c 0 0 1\nquad -20 -0.3 -1 20 -0.3 -1 20 -0.3 1 -20 -0.3 1 -c 1 1 0\n"
         "triangle -30 -0.05 -0.2 30 -0.04 -0.2 0 30 -0.2 -c 0 1 1\n",
         {0, 0, 0}, 96, false, false},
    };
    for (const auto &scene : scenes) {
        std::size_t along = 0;
        for (int a : {1, 2, 3}) {
            if (scene.width > 128 && a > 1)
                continue;
            SCOPED_TRACE(std::string(scene.name) + ", antialias " + std::to_string(a));
            start_view(scene.width, scene.width / 2, a);
            params.camera = scene.camera;
            ASSERT_EQ(load_model(scene.model), DEPTH_OK);
            SortScene(state);
            along += expect_same_as_nearest_hit({1, many}, scene.width <= 128);
            // The program's own render: no hole in a closed room, none
            // along the quad's diagonal (rows of latitudes strictly between
            // its ends, -9.6 and 63.9 degrees, in the column of -45).
            ASSERT_EQ(SetupRender(state), DEPTH_OK);
            ASSERT_EQ(RenderScene(state), DEPTH_OK);
            const int h = params.height;
            for (int j = 0; j < h; j++)
                for (int i = 0; i < params.width; i++) {
                    const double lat = j * 180.0 / h - 90;
                    const bool on_diagonal = scene.model == diagonal && i * 8 == params.width * 3 && lat > -9 && lat < 63;
                    if (scene.closed || on_diagonal) {
                        ASSERT_LT(depth_at(i, j), 1e32f) << "column " << i << ", row " << j;
                    }
                }
        }
        if (scene.along_edges) {
            EXPECT_GT(along, 0u) << scene.name << ": no ray hit by the tolerant test alone";
        }
    }
}

TEST(Render, RandomLargeTrianglesFromRandomOffsets)
{
    // Large triangles anywhere around the camera, some of them long and
    // thin and close to it, from camera offsets that bring it near them.
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> unit(-1, 1);
    for (int table = 0; table < 6; table++) {
        std::string model;
        for (int t = 0; t < 24; t++) {
            double v[9];
            for (double &c : v)
                c = 20 * unit(rng);
            if (t % 3 == 0) { // long and thin, along one axis, near the origin
                const int axis = t % 9 / 3;
                for (int k = 0; k < 3; k++)
                    for (int c = 0; c < 3; c++)
                        v[3 * k + c] = c == axis ? 40 * unit(rng) : 0.05 * unit(rng) + (k == 2 ? 0.01 : 0);
            }
            model += "triangle";
            for (double c : v)
                model += " " + std::to_string(c);
            model += " -c " + std::to_string(t / 24.0) + " " + std::to_string(1 - t / 24.0) + " 0.5\n";
        }
        const Vector3 camera{2 * unit(rng), 2 * unit(rng), 2 * unit(rng)};
        for (int a : {1, 2, 3}) {
            SCOPED_TRACE("table " + std::to_string(table) + ", antialias " + std::to_string(a));
            start_view(64, 32, a);
            params.camera = camera;
            params.pan = 40 * unit(rng) * DEG_TO_RAD;
            ASSERT_EQ(load_model(model), DEPTH_OK);
            SortScene(state);
            expect_same_as_nearest_hit({1, 3});
        }
    }
}

TEST(Render, AgreesWithTheProbe)
{
    // At 720 x 360 the pixel (i, j) looks at longitude i / 2 - 180 and
    // latitude j / 2 - 90 degrees (a = 1), the direction the probe of those
    // degrees looks at to within rounding: the depth the probe prints and
    // the depth of the pixel are the same surface's.
    testsupport::TempDir dir;
    const struct {
        const char *model;
        const char *offset[3];
        double lon, lat; // degrees, on the pixel grid
    } probes[] = {
        {"plane -sx 1000 -sy 1000 -tx 1.3 -ty -0.7 -tz -1.9\n", {"0", "0", "0"}, 60, -65},
        {"plane -sx 1000 -sy 1000 -tx 1.3 -ty -0.7 -tz -1.9\n", {"0", "0", "0"}, -120, -70.5},
        {"cuboid -sx 8 -sy 10 -sz 3\n", {"-3.5", "4.5", "-1.2"}, 45, -80},
        {"cuboid -sx 8 -sy 10 -sz 3\n", {"-3.5", "4.5", "-1.2"}, -150.5, 70},
        {"cuboid -sx 8 -sy 10 -sz 3\n", {"-3.5", "4.5", "-1.2"}, 10, 0},
        // Along the room's corner edge, where RayHit misses both walls (and
        // the probe, as the render, takes the tolerant test's hit).
        {"cuboid -sx 8 -sy 10 -sz 3\n", {"-3.5", "4.5", "-1.2"}, -45, -22.5},
        {"cuboid -sx 8 -sy 10 -sz 3\n", {"-3.5", "4.5", "-1.2"}, -45, 25},
    };
    for (const auto &p : probes) {
        SCOPED_TRACE(std::string(p.model) + " at " + std::to_string(p.lon) + ", " + std::to_string(p.lat));
        const std::string file = dir.file("probe.model");
        testsupport::write_file(file, p.model);
        char lon[32], lat[32];
        std::snprintf(lon, sizeof lon, "%g", p.lon);
        std::snprintf(lat, sizeof lat, "%g", p.lat);
        const testsupport::RunResult r =
            run_eqdepth({"-o", p.offset[0], p.offset[1], p.offset[2], "-p", lon, lat, file}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const std::size_t at = r.err.find("Intersection depth: ");
        ASSERT_NE(at, std::string::npos) << r.err;
        const double probed = std::atof(r.err.c_str() + at + 20);

        InitParams(state);
        params.width = 720;
        params.height = 360;
        params.camera = Vector3{std::atof(p.offset[0]), std::atof(p.offset[1]), std::atof(p.offset[2])};
        ASSERT_EQ(load_model(p.model), DEPTH_OK);
        SortScene(state);
        ASSERT_EQ(SetupRender(state), DEPTH_OK);
        ASSERT_EQ(RenderScene(state), DEPTH_OK);
        const int i = static_cast<int>((p.lon + 180) * 2), j = static_cast<int>((p.lat + 90) * 2);
        EXPECT_NEAR(depth_at(i, j), probed, probed * 1e-5);
    }
}

TEST(Render, ScreenedTestIsRayHitAndScreensForTheTolerantOne)
{
    // The kernels' test (RayHitScreened) against RayHit and RayHitTolerant
    // on rays aimed inside triangles, at their edges, just beyond them and
    // anywhere: its answer and hit point are RayHit's, bit for bit, and a
    // ray it does not mark near is one the tolerant test misses too (the
    // render passes over the tolerant walk of a ray no entry marked).
    std::mt19937_64 rng(4711);
    std::uniform_real_distribution<double> unit(-1, 1);
    int hits = 0, near_misses = 0, far = 0;
    for (int n = 0; n < 300; n++) {
        const double s = std::pow(10.0, 3 * unit(rng));
        const Vector3 p0{s * unit(rng), s * unit(rng), s * unit(rng)};
        const Vector3 e1{s * unit(rng), s * unit(rng), s * unit(rng)};
        const Vector3 e2{s * unit(rng), s * unit(rng), s * unit(rng)};
        const RayTriangle t = PrepareTriangle(p0, e1, e2);
        for (int r = 0; r < 100; r++) {
            const double f = std::fabs(unit(rng)), g = std::fabs(unit(rng)) * (1 - f);
            const double out = HIT_TOLERANCE * 3 * unit(rng);
            const double uv[5][2] = {{f, g}, {f, out}, {out, f}, {f + out, 1 - f + out}, {unit(rng), unit(rng)}};
            const double u = uv[r % 5][0], v = uv[r % 5][1];
            Vector3 x{p0.x + u * e1.x + v * e2.x, p0.y + u * e1.y + v * e2.y, p0.z + u * e1.z + v * e2.z};
            if (r % 10 == 9)
                x = Vector3{unit(rng), unit(rng), unit(rng)}; // anywhere
            const double len = std::sqrt(x.x * x.x + x.y * x.y + x.z * x.z);
            const Vector3 d{x.x / len, x.y / len, x.z / len};
            Vector3 want{7, 7, 7}, got{7, 7, 7}, tolerant;
            bool near = true;
            const bool exact = RayHit(t, d, &want);
            ASSERT_EQ(RayHitScreened(t, d, &got, &near), exact) << n << " " << r;
            ASSERT_EQ(std::memcmp(&want, &got, sizeof want), 0) << n << " " << r;
            const bool loose = RayHitTolerant(t, d, &tolerant);
            ASSERT_TRUE(near || !loose) << n << " " << r;
            hits += exact ? 1 : 0;
            near_misses += near && !exact ? 1 : 0;
            far += near ? 0 : 1;
        }
    }
    EXPECT_GT(hits, 5000);
    EXPECT_GT(near_misses, 2000);
    EXPECT_GT(far, 5000);
}

TEST(Render, TolerantHitsLieInsideTheHitBounds)
{
    // Rays aimed at points just outside triangles, up to 0.9 of the
    // tolerance beyond an edge or a corner (where RayHit misses and
    // RayHitTolerant hits): every hit the tolerant test reports lies inside
    // the box the tiles' footprints, side flags and distance bounds come
    // from, and many lie outside the box that bounds RayHit's own hits
    // alone (the vertex box widened by a few hundred units in the last
    // place), so the box must hold the tolerance.
    std::mt19937_64 rng(1212);
    std::uniform_real_distribution<double> unit(-1, 1);
    const double out = 0.9 * HIT_TOLERANCE;
    // (u, v) of the aim: beyond each corner, each edge's middle, and
    // random points of each edge.
    auto aim = [&](int r, double &u, double &v) {
        const double f = std::fabs(unit(rng));
        switch (r % 6) {
        case 0: u = -out, v = -out; break;
        case 1: u = 1 + 2 * out, v = -out; break;
        case 2: u = -out, v = 1 + 2 * out; break;
        case 3: u = f, v = -out; break;
        case 4: u = -out, v = f; break;
        default: u = f + out, v = 1 - f + out; break;
        }
    };
    int tolerant_only = 0, beyond_exact_box = 0;
    for (int n = 0; n < 400; n++) {
        const double s = std::pow(10.0, 3 * unit(rng));
        SceneTriangle g{};
        g.p0 = Vector3{s * unit(rng), s * unit(rng), s * unit(rng)};
        g.p1 = Vector3{s * unit(rng), s * unit(rng), s * unit(rng)};
        g.p2 = Vector3{s * unit(rng), s * unit(rng), s * unit(rng)};
        g.edge1 = Vector3{g.p1.x - g.p0.x, g.p1.y - g.p0.y, g.p1.z - g.p0.z};
        g.edge2 = Vector3{g.p2.x - g.p0.x, g.p2.y - g.p0.y, g.p2.z - g.p0.z};
        const RayTriangle t = PrepareTriangle(g);
        double lo[3], hi[3];
        ASSERT_TRUE(HitBounds(g, t, lo, hi)) << n;
        double maxabs = 0;
        for (const Vector3 &p : {g.p0, g.p1, g.p2})
            maxabs = std::max({maxabs, std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
        for (int r = 0; r < 60; r++) {
            double u, v;
            aim(r, u, v);
            const Vector3 x{g.p0.x + u * g.edge1.x + v * g.edge2.x, g.p0.y + u * g.edge1.y + v * g.edge2.y,
                            g.p0.z + u * g.edge1.z + v * g.edge2.z};
            const double len = std::sqrt(x.x * x.x + x.y * x.y + x.z * x.z);
            const Vector3 d{x.x / len, x.y / len, x.z / len};
            Vector3 hit, exact;
            if (!RayHitTolerant(t, d, &hit))
                continue;
            tolerant_only += RayHit(t, d, &exact) ? 0 : 1;
            const double h[3] = {hit.x, hit.y, hit.z};
            const double a[3] = {g.p0.x, g.p0.y, g.p0.z}, b[3] = {g.p1.x, g.p1.y, g.p1.z},
                         c[3] = {g.p2.x, g.p2.y, g.p2.z};
            bool outside = false;
            for (int axis = 0; axis < 3; axis++) {
                ASSERT_GE(h[axis], lo[axis]) << "triangle " << n << " ray " << r;
                ASSERT_LE(h[axis], hi[axis]) << "triangle " << n << " ray " << r;
                const double margin = 1e-13 * maxabs;
                outside = outside || h[axis] < std::min({a[axis], b[axis], c[axis]}) - margin ||
                          h[axis] > std::max({a[axis], b[axis], c[axis]}) + margin;
            }
            beyond_exact_box += outside ? 1 : 0;
        }
    }
    EXPECT_GT(tolerant_only, 8000);
    EXPECT_GT(beyond_exact_box, 1000);
}

TEST(Render, DocumentedPixelDirectionsPutTheDepthsOnTheSurface)
{
    // The README's and the manual's recipe, in C++: the direction of the
    // pixel in column c and row r from the top, times its depth, then the
    // roll, the tilt and the pan undone in that order (each the transposed
    // turn, as a row vector times the matrix the recipe writes), then the
    // offset added back: every point of a box seen from a camera that is
    // moved and turned every way lies on the box.
    const double pan = 30, tilt = 12, roll = -7;
    const Vector3 camera{0.5, -0.7, 0.3};
    InitParams(state);
    params.width = 128;
    params.height = 64;
    params.camera = camera;
    params.pan = pan * DEG_TO_RAD;
    params.tilt = tilt * DEG_TO_RAD;
    params.roll = roll * DEG_TO_RAD;
    ASSERT_EQ(load_model("cuboid -sx 6 -sy 5 -sz 3 -tx 0.2 -ty -0.3 -tz 0.4\n"), DEPTH_OK);
    SortScene(state);
    ASSERT_EQ(SetupRender(state), DEPTH_OK);
    ASSERT_EQ(RenderScene(state), DEPTH_OK);
    auto times = [](Vector3 p, const double m[3][3]) {
        return Vector3{p.x * m[0][0] + p.y * m[1][0] + p.z * m[2][0], p.x * m[0][1] + p.y * m[1][1] + p.z * m[2][1],
                       p.x * m[0][2] + p.y * m[1][2] + p.z * m[2][2]};
    };
    const double cp = std::cos(params.pan), sp = std::sin(params.pan), ct = std::cos(params.tilt),
                 st = std::sin(params.tilt), cr = std::cos(params.roll), sr = std::sin(params.roll);
    const double undo_roll[3][3] = {{cr, 0, sr}, {0, 1, 0}, {-sr, 0, cr}};
    const double undo_tilt[3][3] = {{1, 0, 0}, {0, ct, st}, {0, -st, ct}};
    const double undo_pan[3][3] = {{cp, -sp, 0}, {sp, cp, 0}, {0, 0, 1}};
    const int w = params.width, h = params.height;
    double worst = 0;
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) {
            const double lon = -PI + 2 * PI * c / w, lat = PI / 2 - PI * (r + 1) / h;
            // The image's row r from the top is the render's row h - 1 - r.
            const double depth = depth_at(c, h - 1 - r);
            ASSERT_LT(depth, 1e32) << c << ", " << r;
            Vector3 p{depth * std::cos(lat) * std::sin(lon), depth * std::cos(lat) * std::cos(lon),
                      depth * std::sin(lat)};
            p = times(times(times(p, undo_roll), undo_tilt), undo_pan);
            p = Vector3{p.x + camera.x, p.y + camera.y, p.z + camera.z};
            const double scaled =
                std::max({std::fabs(p.x - 0.2) / 3, std::fabs(p.y + 0.3) / 2.5, std::fabs(p.z - 0.4) / 1.5});
            worst = std::max(worst, std::fabs(scaled - 1));
        }
    EXPECT_LT(worst, 1e-6);
}
