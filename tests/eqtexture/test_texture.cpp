// Texture sizing, the mapping to the spherical image, and the textures
// themselves: closed loops through images whose pixels say where they are,
// coverage alpha, output files and their names, and failures.
#include "tests/eqtexture/eqtexture_fixtures.h"
#include "eqtexture/direction_pixels.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace eqtexture_test;
using common::angles::double2;

namespace {

// ReadData on text, with its messages swallowed; ASSERTs success.
void read_polygons(const TempDir &dir, const std::string &text)
{
    const std::string path = dir.file("data.txt");
    write_file(path, text);
    testing::internal::CaptureStderr();
    const int result = ReadData(state, path.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(result, 1) << err;
}

// A w x h rectangle in the plane y = 5 from (x0, z0), facing the camera:
// its frame coordinates are its own x and z.
std::string rectangle(const std::string &name, double x0, double z0, double w, double h)
{
    char text[512];
    std::snprintf(text, sizeof text,
                  "%s 4  %.17g 5 %.17g  %.17g 5 %.17g  %.17g 5 %.17g  %.17g 5 %.17g  2 0 1 2 0 2 3\n", name.c_str(), x0,
                  z0, x0 + w, z0, x0 + w, z0 + h, x0, z0 + h);
    return text;
}

// A spherical image whose pixels encode their own column and row.
Bitmap position_pattern(int w, int h)
{
    Bitmap bm = make_bitmap(w, h);
    for (int v = 0; v < h; v++)
        for (int u = 0; u < w; u++)
            bm.get()[v * w + u] = BitmapPixel{static_cast<unsigned char>(u & 255), static_cast<unsigned char>(v & 255),
                                              static_cast<unsigned char>((u >> 8) | ((v >> 8) << 4)), 255};
    return bm;
}

void decode_position(BitmapPixel p, int &u, int &v)
{
    u = p.red | ((p.blue & 15) << 8);
    v = p.green | ((p.blue >> 4) << 8);
}

// The point of the polygon's plane at frame position (x, z).
Vector3 plane_point(const Polygon &poly, double plane, double x, double z)
{
    return VectorAdd(VectorAdd(Vector3{poly.right.x * x, poly.right.y * x, poly.right.z * x},
                               Vector3{poly.normal.x * plane, poly.normal.y * plane, poly.normal.z * plane}),
                     Vector3{poly.up.x * z, poly.up.y * z, poly.up.z * z});
}

// Pixel (i, j) of a texture read by a peer (rows from the top); j counts
// from the bottom like the bitmap.
BitmapPixel peer_pixel(const PeerImage &image, int i, int j)
{
    const int y = image.height - 1 - j;
    return BitmapPixel{image.at(i, y, 0), image.at(i, y, 1), image.at(i, y, 2), image.at(i, y, 3)};
}

std::string pixel_text(BitmapPixel p)
{
    return "(" + std::to_string(p.red) + ", " + std::to_string(p.green) + ", " + std::to_string(p.blue) + ", " +
           std::to_string(p.alpha) + ")";
}

} // namespace

// The common scale from -w or -m, the enlargement of small textures, and
// the polygons that get no texture.
TEST(Sizing, ScaleSizeAndEnlargement)
{
    struct Expect {
        int result, w, h;
        double scale;
    };
    struct Case {
        const char *what;
        std::string text;
        int maxdimension;
        double magnification;
        std::vector<Expect> expect;
        const char *message;
    } cases[] = {
        {"largest 2 x 1 sets the scale",
         rectangle("a_quad", -1, -0.5, 2, 1) + rectangle("b_quad", 0, 0, 0.5, 0.5),
         2048,
         -1,
         {{1, 2048, 1024, 1024}, {1, 512, 512, 1024}},
         ""},
        {"-w follows the largest", rectangle("a_quad", -1, -0.5, 2, 1), 512, -1, {{1, 512, 256, 256}}, ""},
        {"-m sets the scale, -w does nothing", rectangle("a_quad", -1, -0.5, 2, 1), 512, 100, {{1, 200, 100, 100}}, ""},
        {"10 x 10 doubled three times", rectangle("a_quad", 0, 0, 0.1, 0.1), 2048, 100, {{1, 80, 80, 800}}, ""},
        {"40 x 200 doubled once", rectangle("a_quad", 0, 0, 0.4, 2), 2048, 100, {{1, 80, 400, 200}}, ""},
        {"-m 0",
         rectangle("a_quad", 0, 0, 2, 2),
         2048,
         0,
         {{0, 0, 0, 0}},
         "Warning, zero size image for polygon \"a_quad\"\n"},
        {"every polygon degenerate",
         "p_quad 3  1 5 1  1 5 1  1 5 1  1 0 1 2\n",
         2048,
         -1,
         {{0, 0, 0, 0}},
         "Warning, zero size image for polygon \"p_quad\"\n"},
        // Its bounds stay at +-1e32, which also spreads its y.
        {"no vertices",
         "p_quad 0 0\n",
         2048,
         -1,
         {{0, 0, 0, 0}},
         "Warning, points not coplanar for polygon \"p_quad\"\nWarning, zero size image for polygon \"p_quad\"\n"},
        {"a coordinate that overflows to infinity",
         "n_quad 3  -1e308 5 0  1e308 5 0  0 5 1  1 0 1 2\n",
         2048,
         100,
         {{0, 0, 0, 0}},
         "Warning, zero size image for polygon \"n_quad\"\n"},
        {"not coplanar",
         "c_quad 4  0 5 0  1 5 0  1 5 1  0 5.04 1  2 0 1 2 0 2 3\n",
         2048,
         100,
         {{1, -1, -1, 100}},
         "Warning, points not coplanar for polygon \"c_quad\"\n"},
        {"side past a JPEG",
         rectangle("a_quad", -1, -0.5, 2, 1),
         2048,
         1e5,
         {{0, 0, 0, 0}},
         "Warning, texture of 200000 x 100000 pixels too large for polygon \"a_quad\"\n"},
        {"more pixels than the cap",
         rectangle("a_quad", -1, -0.5, 2, 1),
         2048,
         20000,
         {{0, 0, 0, 0}},
         "Warning, texture of 40000 x 20000 pixels too large for polygon \"a_quad\"\n"},
        {"a sliver enlarged past the cap",
         rectangle("a_quad", -1, -1, 2, 2) + rectangle("s_quad", 0, -1, 0.001, 2),
         2048,
         -1,
         {{1, 2048, 2048, 1024}, {0, 0, 0, 0}},
         "Warning, texture of 64 x 131072 pixels too large for polygon \"s_quad\"\n"},
        {"a product past 32 bits",
         rectangle("a_quad", -1, -0.5, 2, 1),
         2048,
         1e10,
         {{0, 0, 0, 0}},
         "Warning, zero size image for polygon \"a_quad\"\n"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset_state();
        read_polygons(dir, c.text);
        params.maxdimension = c.maxdimension;
        params.magnification = c.magnification;
        const double largest = FindMaxDimension(state);
        ASSERT_EQ(npolys(), static_cast<int>(c.expect.size()));
        std::string err;
        for (int k = 0; k < npolys(); k++) {
            TextureLayout layout;
            testing::internal::CaptureStderr();
            const int result = SizeTexture(state, largest, polys[k], &layout);
            err += testing::internal::GetCapturedStderr();
            EXPECT_EQ(result, c.expect[k].result);
            if (result == 1 && c.expect[k].w > 0) {
                EXPECT_EQ(layout.width, c.expect[k].w);
                EXPECT_EQ(layout.height, c.expect[k].h);
                EXPECT_EQ(layout.scale, c.expect[k].scale);
                EXPECT_EQ(layout.frame.size(), polys[k].vertices.size());
            }
        }
        EXPECT_EQ(err, c.message);
    }
}

// The verbose sizing report; with -m given, the scale line still shows -w
// over the largest extent.
TEST(Sizing, VerboseReport)
{
    TempDir dir;
    reset_state();
    read_polygons(dir, rectangle("wall_quad", -1, -0.5, 2, 1));
    params.verbose = 1;
    params.magnification = 10;
    testing::internal::CaptureStderr();
    const double largest = FindMaxDimension(state);
    TextureLayout layout;
    EXPECT_EQ(SizeTexture(state, largest, polys[0], &layout), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "FindMaxDimension() - Maximum dimension: 2\n"
                                                      "                     Image scale factor 1024\n"
                                                      "Polygon: wall_quad\n"
                                                      "   X Bounds: -1 <= x <= 1\n"
                                                      "   Y Bounds: -5 <= y <= -5\n"
                                                      "   Z Bounds: -0.5 <= z <= 0.5\n"
                                                      "   Projected dimensions: 2 x 1\n"
                                                      "   Image dimensions: 20 x 10\n");
    EXPECT_EQ(layout.width, 160);
    EXPECT_EQ(layout.height, 80);
    EXPECT_EQ(layout.scale, 80);
}

TEST(Sizing, DirectionToSphericalPixel)
{
    struct Case {
        int w, h;
        Vector3 d;
        int u, v;
    } cases[] = {
        {2048, 1024, {0, 1, 0}, 1024, 512},
        {2048, 1024, {0, 7, 0}, 1024, 512},
        {2048, 1024, {1, 0, 0}, 1536, 512},
        {2048, 1024, {-1, 0, 0}, 512, 512},
        {2048, 1024, {0, 0, -1}, 1024, 0},
        {2048, 1024, {0, 0, 1}, 1024, 1023},    // the zenith lies on the top edge of the top row
        {2048, 1024, {0, -1, 0}, 0, 512},       // +0 towards -y: longitude +pi, wrapped to the left edge
        {2048, 1024, {-0.0, -1, 0}, 0, 512},    // -0 towards -y: longitude -pi, the left edge
        {2048, 1024, {1e-3, -1, 0}, 2047, 512}, // just before the seam
        {2048, 1024, {0, -3, 2}, 0, 703},
        {2048, 1024, {0, 0, 0}, 1024, 512},
        {1000, 500, {0, 1, 0}, 499, 249}, // pi * 500 / pi falls just below 500; pi / 2 * 500 / pi too
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " (" + std::to_string(c.d.x) + ", " + std::to_string(c.d.y) + ", " +
                     std::to_string(c.d.z) + ")");
        sph_w = c.w;
        sph_h = c.h;
        int u = -1, v = -1;
        Transform2(state, c.d, &u, &v);
        EXPECT_EQ(u, c.u);
        EXPECT_EQ(v, c.v);
    }
}

// The pair form the texture loop uses gives Transform2's pixel in each
// lane: on the cases above, on random directions of every length, on
// directions at pixel borders (where only the library decides), and on
// zero, infinite and not-a-number ones.
TEST(Sizing, DirectionPairsMatchTransform2)
{
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> unit(-1, 1), exponent(-20, 20);
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    std::vector<Vector3> directions = {{0, 1, 0},     {0, -1, 0}, {-0.0, -1, 0},      {0, 0, 1},
                                       {0, 0, -1},    {0, 0, 0},  {nan, 1, 0},        {inf, 1, 2},
                                       {1e-3, -1, 0}, {0, -3, 2}, {1e-200, 0, 1e-200}};
    for (int k = 0; k < 20000; k++) {
        const double s = std::pow(2.0, exponent(rng));
        directions.push_back(Vector3{s * unit(rng), s * unit(rng), s * unit(rng)});
    }
    for (int c = 0; c <= 64; c++) { // column and row borders of a 64 x 32 image
        const double lon = c * PI / 32 - PI, lat = c * PI / 64 - PI / 2;
        directions.push_back(Vector3{std::sin(lon), std::cos(lon), 0.3});
        directions.push_back(Vector3{0.6 * std::cos(lat), 0.8 * std::cos(lat), std::sin(lat)});
    }
    for (const int width : {64, 1000, 4096}) {
        sph_w = width;
        sph_h = width / 2;
        for (std::size_t k = 0; k + 1 < directions.size(); k++) {
            const Vector3 &a = directions[k], &b = directions[k + 1];
            int u[2], v[2], plain_u[2], plain_v[2];
            eqtexture::detail::DirectionPixels2(double2{a.x, b.x}, double2{a.y, b.y}, double2{a.z, b.z}, sph_w, sph_h,
                                                u, v);
            Transform2(state, a, &plain_u[0], &plain_v[0]);
            Transform2(state, b, &plain_u[1], &plain_v[1]);
            for (int l = 0; l < 2; l++) {
                ASSERT_EQ(u[l], plain_u[l]) << width << " " << k << " lane " << l;
                ASSERT_EQ(v[l], plain_v[l]) << width << " " << k << " lane " << l;
            }
        }
    }
}

TEST(Sizing, PointInsideAndWhichSide)
{
    // The unit square of the plane y = 5, as two counter-clockwise triangles.
    Polygon square;
    square.vertices = {{0, 5, 0}, {1, 5, 0}, {1, 5, 1}, {0, 5, 1}};
    square.triangles = {{0, 1, 2}, {0, 2, 3}};
    square.normal = {0, -1, 0};
    square.right = {1, 0, 0};
    square.up = {0, 0, 1};
    Polygon clockwise = square;
    clockwise.triangles = {{0, 2, 1}};
    struct Case {
        const Polygon &poly;
        double x, z;
        int inside;
    } cases[] = {
        {square, 0.5, 0.5, 1},    {square, 0, 0, 1},          {square, 1, 0, 1},          {square, 1, 1, 1},
        {square, 0, 1, 1},        {square, 0.5, 0, 1},        {square, 1 + 1e-9, 0.5, 0}, {square, 0.5, -1e-9, 0},
        {square, -1e-9, 0.5, 0},  {square, 0.5, 1 + 1e-9, 0}, {square, 2, 2, 0},          {clockwise, 0.7, 0.2, 0},
        {clockwise, 0.9, 0.5, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.z));
        EXPECT_EQ(PointInside(Vector3{c.x, 123, c.z}, c.poly), c.inside);
    }
    EXPECT_EQ(WhichSide({0.5, 1, 9}, {0, 0, 0}, {1, 0, 0}), -1);
    EXPECT_EQ(WhichSide({0.5, -1, 9}, {0, 0, 0}, {1, 0, 0}), 1);
    EXPECT_EQ(WhichSide({2, 0, 9}, {0, 0, 0}, {1, 0, 0}), 0);
}

// The closed loop: every spherical pixel encodes its own column and row, so
// each texture pixel tells where its sample came from. With one sample per
// pixel (at its lower-left corner) that must be the pixel holding the
// direction of the sample's point on the polygon's plane.
TEST(Texture, EveryPixelShowsItsDirection)
{
    const int w = 512, h = 256;
    Bitmap pattern = position_pattern(w, h);
    TempDir dir;
    reset_state();
    set_spherical(pattern.get(), w, h);
    params.antialias = 1;
    params.magnification = 24;
    read_polygons(dir, wall_square("wall_quad") +
                           "tilted_triangle 3  -2 4 -1  2 3 -2  0 3 2  1 0 1 2\n"
                           "floor_quad 4  -0.9 -1 -2  1.1 -1 -2  1.1 1 -2  -0.9 1 -2  2 0 1 2 0 2 3\n"
                           "behind_quad 4  0.95 -5 -1  -1.05 -5 -1  -1.05 -5 1  0.95 -5 1  2 0 1 2 0 2 3\n");
    ASSERT_EQ(npolys(), 4);
    for (int k = 0; k < npolys(); k++) {
        const Polygon &poly = polys[k];
        SCOPED_TRACE(poly.name);
        TextureLayout layout;
        ASSERT_EQ(SizeTexture(state, 0, poly, &layout), 1);
        Bitmap texture = make_bitmap(layout.width, layout.height);
        testing::internal::CaptureStderr();
        RenderTexture(state, poly, layout, texture.get());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        int covered = 0, checked = 0, left_edge = 0, right_edge = 0;
        for (int j = 0; j < layout.height; j++)
            for (int i = 0; i < layout.width; i++) {
                const BitmapPixel p = texture.get()[j * layout.width + i];
                if (p.alpha == 0) {
                    ASSERT_TRUE(Same_BitmapPixel(p, BitmapPixel{0, 0, 0, 0})) << pixel_text(p);
                    continue;
                }
                ASSERT_EQ(p.alpha, 255);
                covered++;
                const double x = layout.min.x + i / layout.scale;
                const double z = layout.min.z + j / layout.scale;
                int u = 0, v = 0, eu = 0, ev = 0;
                bool exact = true;
                expected_pixel(plane_point(poly, layout.min.y, x, z), w, h, eu, ev, exact);
                decode_position(p, u, v);
                left_edge += u < 16;
                right_edge += u >= w - 16;
                if (!exact)
                    continue;
                checked++;
                ASSERT_EQ(u, eu) << "texture pixel " << i << ", " << j;
                ASSERT_EQ(v, ev) << "texture pixel " << i << ", " << j;
            }
        const int pixels = layout.width * layout.height;
        EXPECT_GT(checked, covered * 9 / 10);
        if (poly.name == "tilted_triangle") {
            EXPECT_GT(covered, pixels * 2 / 10);
            EXPECT_LT(covered, pixels * 6 / 10);
        } else {
            EXPECT_EQ(covered, pixels);
        }
        // The wall behind the camera straddles longitude +-180 degrees and
        // samples both edges of the image.
        if (poly.name == "behind_quad") {
            EXPECT_GT(left_edge, 0);
            EXPECT_GT(right_edge, 0);
        }
    }
}

// The same loop through the program and a real peer: the spherical image is
// a JPEG, the texture a PNG read back by Pillow; each texture pixel holds the
// colour the JPEG decodes to in the pixel of its direction.
TEST(Texture, ProgramClosedLoopThroughPillow)
{
    TempDir dir;
    const int w = 256, h = 128;
    Bitmap pattern = make_pattern(w, h, 5);
    Bitmap seen = write_spherical_jpeg(dir.file("pano.jpg"), pattern.get(), w, h);
    write_file(dir.file("room.txt"),
               "-s pano.jpg\n" + wall_square("wall_quad") + "side_triangle 3  3 2 -1  3 -1 -1  3 -1 1  1 0 1 2\n");
    RunResult r = run_eqtexture(dir, {"-a", "1", "-m", "32", "room.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    reset_state();
    read_polygons(dir, wall_square("wall_quad") + "side_triangle 3  3 2 -1  3 -1 -1  3 -1 1  1 0 1 2\n");
    params.magnification = 32;
    for (int k = 0; k < npolys(); k++) {
        const Polygon &poly = polys[k];
        SCOPED_TRACE(poly.name);
        TextureLayout layout;
        ASSERT_EQ(SizeTexture(state, 0, poly, &layout), 1);
        PeerImage peer;
        ASSERT_TRUE(decode_with_pillow(dir.file(poly.name + ".png"), peer));
        ASSERT_EQ(peer.width, layout.width);
        ASSERT_EQ(peer.height, layout.height);
        int covered = 0, outside = 0;
        for (int j = 0; j < layout.height; j++)
            for (int i = 0; i < layout.width; i++) {
                const BitmapPixel p = peer_pixel(peer, i, j);
                if (p.alpha == 0) {
                    ASSERT_TRUE(Same_BitmapPixel(p, BitmapPixel{0, 0, 0, 0}));
                    outside++;
                    continue;
                }
                ASSERT_EQ(p.alpha, 255);
                covered++;
                int eu = 0, ev = 0;
                bool exact = true;
                expected_pixel(
                    plane_point(poly, layout.min.y, layout.min.x + i / layout.scale, layout.min.z + j / layout.scale),
                    w, h, eu, ev, exact);
                if (exact) {
                    ASSERT_TRUE(Same_BitmapPixel(p, seen.get()[ev * w + eu]))
                        << "texture pixel " << i << ", " << j << ": " << pixel_text(p);
                }
            }
        EXPECT_GT(covered, 0);
        EXPECT_EQ(outside > 0, poly.name == "side_triangle");
    }
}

namespace {

// The number of the AA = 2 sub-samples of texture pixel (i, j) that fall in
// the triangle 2 x + 3 z <= -1 of the wall y = 5 (frame coordinates from
// (-0.5, -1), 64 pixels a unit): a slope that gives every count from 0 to 4.
int edge_samples(int i, int j)
{
    const double scale = 64;
    int k = 0;
    for (int a = 0; a < 2; a++)
        for (int b = 0; b < 2; b++)
            k += 2 * (-0.5 + (i + a / 2.0) / scale) + 3 * (-1 + (j + b / 2.0) / scale) <= -1;
    return k;
}

const char *const EDGE_TRIANGLE = "edge_triangle 3  -0.5 5 -1  1 5 -1  -0.5 5 0  1 0 1 2\n";

} // namespace

// Coverage alpha is 255 k / 4 for k of the four sub-samples inside. A PNG
// texture keeps straight alpha: the colour of every pixel with a sample
// inside is the mean of those samples, here the image's one colour. A JPEG
// texture has no alpha and keeps the colour premultiplied, k c / 4,
// truncated, fading to the black outside.
TEST(Texture, CoverageAlphaIsStraightForPngAndPremultipliedForJpeg)
{
    const BitmapPixel colour{200, 100, 50, 255};
    const int w = 128, h = 64;
    Bitmap flat = make_bitmap(w, h);
    Erase_Bitmap(flat.get(), w, h, colour);
    TempDir dir;
    for (OutputFormat format : {OUTPUT_PNG, OUTPUT_JPEG}) {
        SCOPED_TRACE(format == OUTPUT_PNG ? "png" : "jpg");
        reset_state();
        set_spherical(flat.get(), w, h);
        params.format = format;
        params.magnification = 8;
        read_polygons(dir, EDGE_TRIANGLE);
        TextureLayout layout;
        ASSERT_EQ(SizeTexture(state, 0, polys[0], &layout), 1);
        ASSERT_EQ(layout.width, 96); // 1.5 x 1 units at 8 pixels a unit, doubled three times
        ASSERT_EQ(layout.height, 64);
        Bitmap texture = make_bitmap(layout.width, layout.height);
        RenderTexture(state, polys[0], layout, texture.get());
        int counts[5] = {0, 0, 0, 0, 0};
        for (int j = 0; j < layout.height; j++)
            for (int i = 0; i < layout.width; i++) {
                const int k = edge_samples(i, j);
                const int c = format == OUTPUT_PNG ? (k > 0 ? 4 : 0) : k;
                const BitmapPixel expected{
                    static_cast<unsigned char>(c * colour.red / 4), static_cast<unsigned char>(c * colour.green / 4),
                    static_cast<unsigned char>(c * colour.blue / 4), static_cast<unsigned char>(k * 255 / 4)};
                const BitmapPixel p = texture.get()[j * layout.width + i];
                ASSERT_TRUE(Same_BitmapPixel(p, expected)) << i << ", " << j << ": " << pixel_text(p);
                counts[k]++;
            }
        for (int k = 0; k <= 4; k++)
            EXPECT_GT(counts[k], 0) << "no pixel with " << k << " sub-samples";
    }
}

// The PNG texture drawn over a coloured background by ImageMagick and by
// Pillow: every pixel is the background blended with the polygon's own colour
// by the coverage, so the edge shows no dark fringe (a premultiplied colour
// would be blended darker by up to three quarters of it).
TEST(Texture, PngEdgesCompositeWithoutADarkFringe)
{
    TempDir dir;
    const BitmapPixel colour = write_flat_jpeg(dir.file("flat.jpg"), 128, 64, BitmapPixel{200, 100, 50, 255});
    write_file(dir.file("tri.txt"), std::string("-s flat.jpg -a 2 -m 8\n") + EDGE_TRIANGLE);
    RunResult r = run_eqtexture(dir, {"tri.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string texture = dir.file("edge_triangle.png");
    const int width = 96, height = 64;
    const int background[3] = {30, 170, 220};
    const std::string bg = "rgb(30,170,220)";
    const std::string magick_out = dir.file("magick.ppm"), pillow_out = dir.file("pillow.ppm");
    ASSERT_EQ(run({"convert", texture, "-background", bg, "-flatten", "-depth", "8", magick_out}).status, 0);
    const char *script = "import sys\n"
                         "from PIL import Image\n"
                         "im = Image.open(sys.argv[1]).convert('RGBA')\n"
                         "bg = Image.new('RGBA', im.size, (30, 170, 220, 255))\n"
                         "Image.alpha_composite(bg, im).convert('RGB').save(sys.argv[2])\n";
    ASSERT_EQ(run({python_with_pillow(), "-c", script, texture, pillow_out}).status, 0);
    const int fg[3] = {colour.red, colour.green, colour.blue};
    for (const std::string &path : {magick_out, pillow_out}) {
        SCOPED_TRACE(path);
        PeerImage peer;
        ASSERT_TRUE(parse_pnm(read_file(path), peer));
        ASSERT_EQ(peer.width, width);
        ASSERT_EQ(peer.height, height);
        ASSERT_EQ(peer.channels, 3);
        int edge = 0;
        for (int j = 0; j < height; j++)
            for (int i = 0; i < width; i++) {
                const int alpha = edge_samples(i, j) * 255 / 4;
                edge += alpha > 0 && alpha < 255;
                for (int c = 0; c < 3; c++) {
                    const double over = (fg[c] * alpha + background[c] * (255 - alpha)) / 255.0;
                    ASSERT_NEAR(peer.at(i, height - 1 - j, c), over, 1.0)
                        << "channel " << c << " of pixel " << i << ", " << j << " (alpha " << alpha << ")";
                }
            }
        EXPECT_GT(edge, 0);
    }
}

// Many sub-samples of a fully covered white area average back to white.
TEST(Texture, HighAntialiasingKeepsFullCoverageWhite)
{
    // 16 goes in blocks of pixels, 17 (above the blocks' limit) one
    // sub-sample at a time.
    struct Case {
        int antialias;
        double magnification;
        int width;
    } cases[] = {{16, 32, 64}, {17, 32, 64}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.antialias);
        reset_state();
        const int w = 64, h = 32;
        Bitmap white = make_bitmap(w, h);
        Erase_Bitmap(white.get(), w, h, BitmapPixel{255, 255, 255, 255});
        set_spherical(white.get(), w, h);
        params.antialias = c.antialias;
        params.magnification = c.magnification;
        Polygon square;
        square.vertices = {{-1, 5, -1}, {1, 5, -1}, {1, 5, 1}, {-1, 5, 1}};
        square.triangles = {{0, 1, 2}, {0, 2, 3}};
        square.normal = {0, -1, 0};
        square.right = {1, 0, 0};
        square.up = {0, 0, 1};
        TextureLayout layout;
        ASSERT_EQ(SizeTexture(state, 0, square, &layout), 1);
        ASSERT_EQ(layout.width, c.width);
        Bitmap texture = make_bitmap(layout.width, layout.height);
        RenderTexture(state, square, layout, texture.get());
        for (int n = 0; n < layout.width * layout.height; n++)
            ASSERT_TRUE(Same_BitmapPixel(texture.get()[n], BitmapPixel{255, 255, 255, 255})) << n;
    }
}

TEST(Texture, OutputNames)
{
    struct Case {
        const char *name, *base;
    } cases[] = {
        {"poly.a.b", "poly.a"}, {".quad", ".quad"}, {"quad_3", "quad_3"}, {"quad.", "quad"},
        {"a.b/quad", "a"},      {"..quad", "."},    {"q", "q"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OutputName(c.name), c.base);
    }
}

// The files of each polygon, named after it in the working directory, and
// the vertex file: each vertex's texture position from the left and bottom
// edges, a vertex at the far side giving the width or height.
TEST(Texture, FilesPerPolygon)
{
    TempDir dir;
    write_flat_jpeg(dir.file("pano.jpg"), 128, 64, BitmapPixel{90, 160, 40, 255});
    write_file(dir.file("room.txt"),
               wall_square("poly.a.b") + wall_square(".quad") + "quad_3 3  -1 5 -1  1 5 -1  -1 5 1  1 0 1 2\n");
    for (const char *format : {"png", "jpg"}) {
        SCOPED_TRACE(format);
        RunResult r = run_eqtexture(dir, {"-s", "pano.jpg", "-w", "256", "-f", format, "room.txt"});
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char *base : {"poly.a", ".quad", "quad_3"}) {
            SCOPED_TRACE(base);
            PeerImage image;
            ASSERT_TRUE(decode_with_imagemagick(dir.file(std::string(base) + "." + format), image));
            EXPECT_EQ(image.width, 256);
            EXPECT_EQ(image.height, 256);
        }
        EXPECT_EQ(read_file(dir.file("poly.a.txt")), "0 0\n256 0\n256 256\n0 256\n");
        EXPECT_EQ(read_file(dir.file(".quad.txt")), "0 0\n256 0\n256 256\n0 256\n");
        EXPECT_EQ(read_file(dir.file("quad_3.txt")), "0 0\n256 0\n0 256\n");
    }
    // The JPEG texture of the triangle: black outside, the colour inside.
    PeerImage jpeg;
    ASSERT_TRUE(decode_with_pillow(dir.file("quad_3.jpg"), jpeg));
    const BitmapPixel inside = peer_pixel(jpeg, 30, 30), outside = peer_pixel(jpeg, 225, 225);
    EXPECT_LT(std::abs(inside.red - 90) + std::abs(inside.green - 160) + std::abs(inside.blue - 40), 12)
        << pixel_text(inside);
    EXPECT_LT(outside.red + outside.green + outside.blue, 12) << pixel_text(outside);
}

// A sample whose direction has x exactly +0 with y below 0 (longitude +pi)
// takes column 0, where the image wraps; one straight up takes the top row.
// Neither is reported, and every pixel of the polygon is covered.
TEST(Texture, SamplesAtTheSeamAndTheZenithAreKept)
{
    const int w = 64, h = 32;
    Bitmap pattern = position_pattern(w, h);
    TempDir dir;
    // The floor z = -2 and the ceiling z = 2, x and y in -1 .. 1, at 32
    // pixels a unit: texture column 32 is x = 0, which on the floor runs
    // along the direction -y for its lower half, and the ceiling's pixel
    // (32, 32) samples straight up.
    struct Case {
        const char *data;
        int i, j, u, v;
    } cases[] = {
        {"floor_quad 4 -1 -1 -2 1 -1 -2 1 1 -2 -1 1 -2 2 0 1 2 0 2 3\n", 32, 0, 0, 4},
        {"ceiling_quad 4 -1 -1 2 1 -1 2 1 1 2 -1 1 2 2 0 1 2 0 2 3\n", 32, 32, 32, h - 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        reset_state();
        set_spherical(pattern.get(), w, h);
        params.antialias = 1;
        params.magnification = 32;
        read_polygons(dir, c.data);
        TextureLayout layout;
        ASSERT_EQ(SizeTexture(state, 0, polys[0], &layout), 1);
        ASSERT_EQ(layout.width, 64);
        Bitmap texture = make_bitmap(layout.width, layout.height);
        testing::internal::CaptureStderr();
        RenderTexture(state, polys[0], layout, texture.get());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        for (int n = 0; n < layout.width * layout.height; n++)
            ASSERT_EQ(texture.get()[n].alpha, 255) << "pixel " << n % layout.width << ", " << n / layout.width;
        int u = -1, v = -1;
        decode_position(texture.get()[c.j * layout.width + c.i], u, v);
        EXPECT_EQ(u, c.u);
        EXPECT_EQ(v, c.v);
    }
}

// A box room centred on the camera, walls symmetric about x = 0 and y = 0:
// the back wall's middle column looks exactly along the seam and the
// ceiling's middle pixel straight up, yet every texture is opaque all over
// and nothing is reported, at every scale that puts samples there.
TEST(Texture, CentredBoxRoomTexturesAreOpaque)
{
    TempDir dir;
    Bitmap pattern = make_pattern(256, 128, 3);
    write_spherical_jpeg(dir.file("room.jpg"), pattern.get(), 256, 128);
    // Each wall counter-clockwise as the camera sees it.
    const char *room = "-s room.jpg\n"
                       "front_quad 4  -2 2 -1  2 2 -1  2 2 1.5  -2 2 1.5  2 0 1 2 0 2 3\n"
                       "back_quad 4  2 -2 -1  -2 -2 -1  -2 -2 1.5  2 -2 1.5  2 0 1 2 0 2 3\n"
                       "right_quad 4  2 2 -1  2 -2 -1  2 -2 1.5  2 2 1.5  2 0 1 2 0 2 3\n"
                       "left_quad 4  -2 -2 -1  -2 2 -1  -2 2 1.5  -2 -2 1.5  2 0 1 2 0 2 3\n"
                       "floor_quad 4  -2 -2 -1  2 -2 -1  2 2 -1  -2 2 -1  2 0 1 2 0 2 3\n"
                       "ceiling_quad 4  -2 -2 1.5  2 -2 1.5  2 2 1.5  -2 2 1.5  2 0 1 2 0 2 3\n";
    write_file(dir.file("room.txt"), room);
    for (const char *width : {"64", "256"}) {
        for (const char *aa : {"1", "2"}) {
            SCOPED_TRACE(std::string("-w ") + width + " -a " + aa);
            const RunResult r = run_eqtexture(dir, {"-w", width, "-a", aa, "room.txt"});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            for (const char *wall :
                 {"front_quad", "back_quad", "right_quad", "left_quad", "floor_quad", "ceiling_quad"}) {
                SCOPED_TRACE(wall);
                PeerImage texture;
                ASSERT_TRUE(decode_with_pillow(dir.file(std::string(wall) + ".png"), texture));
                ASSERT_GT(texture.width, 0);
                int clear = 0;
                for (int y = 0; y < texture.height; y++)
                    for (int x = 0; x < texture.width; x++)
                        clear += texture.at(x, y, 3) != 255;
                EXPECT_EQ(clear, 0);
            }
        }
    }
}

// In verbose mode the debug copy shows every sampled pixel in red (alpha 0),
// inside the polygon's footprint, and nothing else changes.
TEST(Texture, DebugImageMarksTheFootprint)
{
    reset_state();
    const int w = 256, h = 128;
    Bitmap pattern = position_pattern(w, h);
    set_spherical(pattern.get(), w, h);
    debug_image.reset(Create_Bitmap(w, h));
    std::copy(pattern.get(), pattern.get() + w * h, debug_image.get());
    params.verbose = 1;
    params.magnification = 16;
    Polygon wall;
    wall.name = "wall";
    wall.vertices = {{-1, 5, -1}, {1, 5, -1}, {1, 5, 1}, {-1, 5, 1}};
    wall.triangles = {{0, 1, 2}, {0, 2, 3}};
    wall.normal = {0, -1, 0};
    wall.right = {1, 0, 0};
    wall.up = {0, 0, 1};
    TextureLayout layout;
    testing::internal::CaptureStderr();
    ASSERT_EQ(SizeTexture(state, 0, wall, &layout), 1);
    testing::internal::GetCapturedStderr();
    Bitmap texture = make_bitmap(layout.width, layout.height);
    RenderTexture(state, wall, layout, texture.get());

    // The wall spans longitudes atan2(+-1, 5) and latitudes atan2(+-1, 5)
    // at its centre line.
    const double reach = std::atan2(1, 5);
    int marked = 0;
    for (int v = 0; v < h; v++)
        for (int u = 0; u < w; u++) {
            const BitmapPixel p = debug_image.get()[v * w + u];
            const double longitude = ((u + 0.5) / w - 0.5) * 2 * PI;
            const double latitude = ((v + 0.5) / h - 0.5) * PI;
            const bool far = std::fabs(longitude) > reach + 0.05 || std::fabs(latitude) > reach + 0.05;
            const bool near = std::fabs(longitude) < reach - 0.05 && std::fabs(latitude) < reach * 0.98 - 0.05;
            if (Same_BitmapPixel(p, BitmapPixel{255, 0, 0, 0})) {
                marked++;
                EXPECT_FALSE(far) << u << ", " << v;
            } else {
                EXPECT_TRUE(Same_BitmapPixel(p, pattern.get()[v * w + u]));
                EXPECT_FALSE(near) << u << ", " << v;
            }
        }
    EXPECT_GT(marked, 0);
    EXPECT_TRUE(Same_BitmapPixel(debug_image.get()[(h / 2) * w + w / 2], BitmapPixel{255, 0, 0, 0}));
}

// Files that cannot be made are reported by name; the other polygons still
// get theirs, and the run ends with status -1. Polygons without a texture
// only warn.
TEST(Texture, FailedOutputsDoNotStopTheRun)
{
    TempDir dir;
    write_flat_jpeg(dir.file("pano.jpg"), 128, 64, BitmapPixel{90, 160, 40, 255});
    // Folders where quad1's files would go: they cannot be created.
    for (const char *name : {"quad1.png", "quad1.txt"})
        ASSERT_EQ(testsupport::run({"mkdir", dir.file(name)}).status, 0);
    write_file(dir.file("room.txt"), "-s pano.jpg -w 64\n" + wall_square("quad1") + wall_square("quad2") +
                                         "flat_quad 3  0 5 0  0 5 0  0 5 1  1 0 1 2\n");
    RunResult r = run_eqtexture(dir, {"room.txt"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error creating file \"quad1.png\": Is a directory\n"
                     "Error creating file \"quad1.txt\": Is a directory\n"
                     "Warning, zero size image for polygon \"flat_quad\"\n");
    EXPECT_TRUE(file_exists(dir.file("quad2.png")));
    EXPECT_TRUE(file_exists(dir.file("quad2.txt")));
    EXPECT_FALSE(file_exists(dir.file("flat_quad.png")));

    // Only the warning: status 0.
    write_file(dir.file("room.txt"),
               "-s pano.jpg -w 64\n" + wall_square("quad2") + "flat_quad 3  0 5 0  0 5 0  0 5 1  1 0 1 2\n");
    r = run_eqtexture(dir, {"room.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Warning, zero size image for polygon \"flat_quad\"\n");

    // The verbose outputs: one that cannot be written does not stop the
    // others.
    ASSERT_EQ(mkdir(dir.file("debugimage.jpg").c_str(), 0755), 0);
    r = run_eqtexture(dir, {"-d", "room.txt"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Error creating file \"debugimage.jpg\": Is a directory\n"), std::string::npos) << r.err;
    EXPECT_TRUE(file_exists(dir.file("debug.obj")));

    // A full device: the write fails at the latest when the file is closed.
    if (file_exists("/dev/full")) {
        ASSERT_EQ(symlink("/dev/full", dir.file("full_quad.png").c_str()), 0);
        write_file(dir.file("room.txt"), "-s pano.jpg -w 64\n" + wall_square("full_quad") + wall_square("quad2"));
        r = run_eqtexture(dir, {"room.txt"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "Error writing file \"full_quad.png\": No space left on device\n");
        EXPECT_TRUE(file_exists(dir.file("full_quad.txt")));
    }
}

// The verbose run writes the marked copy of the image at its full size.
TEST(Texture, VerboseRunWritesTheDebugImage)
{
    TempDir dir;
    write_flat_jpeg(dir.file("pano.jpg"), 128, 64, BitmapPixel{20, 60, 200, 255});
    write_file(dir.file("room.txt"),
               "-s pano.jpg -w 64 -d\nbig_quad 4 -3 2 -3  3 2 -3  3 2 3  -3 2 3  2 0 1 2 0 2 3\n");
    RunResult r = run_eqtexture(dir, {"room.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    PeerImage debug;
    ASSERT_TRUE(decode_with_pillow(dir.file("debugimage.jpg"), debug));
    ASSERT_EQ(debug.width, 128);
    ASSERT_EQ(debug.height, 64);
    const BitmapPixel centre = peer_pixel(debug, 64, 32), corner = peer_pixel(debug, 5, 5);
    EXPECT_GT(centre.red, 200) << pixel_text(centre);
    EXPECT_LT(centre.blue, 60) << pixel_text(centre);
    EXPECT_GT(corner.blue, 170) << pixel_text(corner);
}

// The textures and vertex files, bit for bit, against an independent model
// in Python (the same IEEE doubles and C library atan2), with the spherical
// JPEG decoded by djpeg. Odd sizes, a tilted polygon, a floor, a ceiling
// triangle and three sub-samples a side exercise the order of operations.
TEST(Texture, MatchesAnIndependentModelBitForBit)
{
    TempDir dir;
    Bitmap pattern = make_pattern(320, 160, 9);
    write_spherical_jpeg(dir.file("pano.jpg"), pattern.get(), 320, 160);
    const std::string data = "-s pano.jpg -a 3 -w 100\n"
                             "wall_quad 4  -1 5 -1  1.3 5 -1  1.3 5 1  -1 5 1  2 0 1 2 0 2 3\n"
                             "tilt_poly.v2 3  -2 4 -1  2 3 -2  0 3 2  1 0 1 2\n"
                             "floor_quad 4  -1 -1 -2  1 -1 -2  1 1 -2  -1 1 -2  2 0 1 2 0 2 3\n"
                             "roof_triangle 3  0.3 0.2 3  -1 2 3.5  1 1 2.5  1 0 2 1\n";
    write_file(dir.file("data.txt"), data);
    RunResult r = run_eqtexture(dir, {"data.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(run({"sh", "-c", "djpeg -pnm \"$0\" > \"$1\"", dir.file("pano.jpg"), dir.file("pano.ppm")}).status, 0);
    r = run({python_with_pillow(), EQTEXTURE_MODEL, dir.file("data.txt"), dir.file("pano.ppm"), dir.path()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
}

// Every thread count, from the command line or the data file, writes the
// same files and the same messages: textures of both formats, vertex files,
// and the debug image and scene. The floor's texture columns past the
// middle look along x = +0, y < 0, the seam of the panorama, which three
// threads share between the second and the third.
TEST(Texture, ThreadCountsGiveTheSameFilesAndMessages)
{
    TempDir root;
    Bitmap pattern = make_pattern(160, 80, 4);
    const std::string polygons = "wall_quad 4  -1 5 -1  1.3 5 -1  1.3 5 1  -1 5 1  2 0 1 2 0 2 3\n"
                                 "floor_quad 4  -1 1 -2  -1 -1 -2  1 -1 -2  1 1 -2  2 0 1 2 0 2 3\n"
                                 "roof_triangle 3  0.3 0.2 3  -1 2 3.5  1 1 2.5  1 0 2 1\n";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string options; // data file lines before the polygons
    } cases[] = {
        {"one", {"-j", "1"}, ""},
        {"three", {"-j", "3"}, ""},
        {"file_seven", {"-j", "1"}, "-j 7\n"},
    };
    for (const char *format : {"png", "jpg"}) {
        std::string first_err;
        std::map<std::string, std::string> first_files;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(format) + " " + c.name);
            const std::string dir = root.file(std::string(format) + "_" + c.name);
            std::filesystem::create_directory(dir);
            write_spherical_jpeg(dir + "/pano.jpg", pattern.get(), 160, 80);
            write_file(dir + "/data.txt",
                       "-s pano.jpg -a 3 -m 32 -d -f " + std::string(format) + "\n" + c.options + polygons);
            std::vector<std::string> args = c.args;
            args.push_back("data.txt");
            const RunResult r = run({EQTEXTURE_EXE, args[0], args[1], args[2]}, dir);
            ASSERT_EQ(r.status, 0) << r.err;
            std::map<std::string, std::string> files;
            for (const auto &entry : std::filesystem::directory_iterator(dir))
                files[entry.path().filename().string()] = read_file(entry.path().string());
            EXPECT_EQ(files.size(), 11u); // three textures and vertex files, debug image and scene, inputs
            if (first_files.empty()) {
                first_err = r.err;
                first_files = files;
                continue;
            }
            EXPECT_EQ(r.err, first_err);
            for (const auto &[name, bytes] : first_files) {
                SCOPED_TRACE(name);
                EXPECT_TRUE(files[name] == bytes || name == "data.txt");
            }
        }
    }
}

// The photograph may be JPEG (also greyscale), PNG or TIFF of 8 or 16 bits,
// whatever its name: each gives the texture that an 8-bit RGB PNG of the
// same pixels gives. The 16-bit samples lie a little above 257 times the
// 8-bit ones, where rounding and ImageMagick's conversion agree.
TEST(Texture, PhotographInEveryFormat)
{
    TempDir dir;
    constexpr int w = 96, h = 48;
    std::string p8 = "P6\n96 48\n255\n", p16 = "P6\n96 48\n65535\n";
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int rgb[3] = {x * 2 + y, (x * 5 + y * 3) & 255, 255 - y * 4};
            for (int c = 0; c < 3; c++) {
                const int v = rgb[c] * 257 + (x * 7 + y + c * 13) % 101;
                p8 += static_cast<char>(rgb[c]);
                p16 += static_cast<char>(v >> 8);
                p16 += static_cast<char>(v & 255);
            }
        }
    write_file(dir.file("p8.ppm"), p8);
    write_file(dir.file("p16.ppm"), p16);
    const struct {
        const char *source;
        std::vector<std::string> options;
        const char *photo; // ImageMagick's format prefix and our name
    } made[] = {
        {"p8.ppm", {}, "PNG24:ref.png"},
        {"p8.ppm", {}, "TIFF:t8.img"},
        {"p16.ppm", {"-depth", "16"}, "PNG48:p16.img"},
        {"p16.ppm", {"-depth", "16"}, "TIFF:t16.img"},
        {"p8.ppm", {"-colorspace", "Gray", "-type", "Grayscale"}, "JPEG:grey.img"},
    };
    for (const auto &m : made) {
        std::vector<std::string> argv = {"convert", dir.file(m.source)};
        argv.insert(argv.end(), m.options.begin(), m.options.end());
        const std::string photo = m.photo;
        argv.push_back(photo.substr(0, photo.find(':') + 1) + dir.file(photo.substr(photo.find(':') + 1)));
        ASSERT_EQ(run(argv).status, 0) << m.photo;
    }
    // The greyscale JPEG's reference: ImageMagick's RGB PNG of its decode.
    ASSERT_EQ(run({"convert", dir.file("grey.img"), "-type", "TrueColor", "PNG24:" + dir.file("greyref.png")}).status,
              0);
    write_file(dir.file("room.txt"), wall_square("wall_quad"));

    auto texture = [&](const std::string &photo) {
        const RunResult r = run_eqtexture(dir, {"-s", photo, "-w", "64", "room.txt"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return read_file(dir.file("wall_quad.png"));
    };
    const std::string reference = texture("ref.png");
    ASSERT_FALSE(reference.empty());
    for (const char *photo : {"t8.img", "p16.img", "t16.img"}) {
        SCOPED_TRACE(photo);
        EXPECT_EQ(texture(photo), reference);
    }
    const std::string grey = texture("grey.img");
    EXPECT_EQ(grey, texture("greyref.png"));
    EXPECT_NE(grey, reference);
}

// A photograph's ICC colour profile goes with every texture cut out of it,
// PNG or JPEG, and nothing else of its metadata; a photograph without one
// gives textures without one.
TEST(Texture, TexturesCarryThePhotographsColourProfile)
{
    TempDir dir;
    write_flat_jpeg(dir.file("plain.jpg"), 128, 64, BitmapPixel{90, 160, 40, 255});
    write_file(dir.file("profiled.jpg"), read_file(dir.file("plain.jpg")));
    const RunResult tag =
        run({"exiftool", "-q", "-overwrite_original", "-ICC_Profile<=/usr/share/color/icc/ghostscript/default_rgb.icc",
             "-DateTimeOriginal=2020:01:02 03:04:05", dir.file("profiled.jpg")});
    ASSERT_EQ(tag.status, 0) << tag.err;
    write_file(dir.file("room.txt"), wall_square("wall_quad"));
    for (const char *format : {"png", "jpg"}) {
        for (const char *photo : {"plain.jpg", "profiled.jpg"}) {
            SCOPED_TRACE(std::string(format) + " " + photo);
            const RunResult r = run_eqtexture(dir, {"-s", photo, "-w", "64", "-f", format, "room.txt"});
            ASSERT_EQ(r.status, 0) << r.err;
            const RunResult tags = run({"exiftool", "-s3", "-ProfileClass", "-ColorSpaceData", "-DateTimeOriginal",
                                        dir.file(std::string("wall_quad.") + format)});
            EXPECT_EQ(tags.out, std::string(photo) == "plain.jpg" ? "" : "Display Device Profile\nRGB\n");
        }
    }
}
