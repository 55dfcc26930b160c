// What the program shows where: whole runs on panoramas whose pixels name
// their own place, checked against the geometry and, pixel for pixel,
// against the model written from the formulas.
#include "eqrotate/eqrotate.h"
#include "tests/eqrotate/eqrotate_test.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace eqrotate;

using namespace testsupport;
using namespace eqtest;

namespace {

// Runs eqrotate with args on input and reads the TGA it wrote to output.
Image rotate(const std::vector<std::string> &args, const std::string &input, const std::string &output)
{
    std::vector<std::string> all = args;
    all.push_back("-f");
    all.push_back(output);
    all.push_back(input);
    const RunResult r = run_eqrotate(all);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    return read_tga(output);
}

bool black(const BitmapPixel &p)
{
    return p.red == 0 && p.green == 0 && p.blue == 0;
}

} // namespace

// Output pixels equal the model's, bit for bit, for each projection,
// rotation lists in both orders, antialiasing levels and the centre pixel.
TEST(Geometry, MatchesModel)
{
    TempDir dir;
    const Image in = coordinate_panorama(90, 45);
    const std::string input = dir.file("in.tga");
    write_tga(input, in);
    using model::Turn;
    const double d = DEG_TO_RAD;
    // -cp 30 10: tilt (2 * 10 / 45 - 1) * pi * 0.5, then pan (2 * 30 / 90 - 1) * pi.
    const double cp_v = 2 * 10.0 / 45 - 1, cp_u = 2 * 30.0 / 90 - 1;
    struct Case {
        std::vector<std::string> args;
        int width, height;
        model::Projection projection;
        std::vector<Turn> turns;
        int n;
    } cases[] = {
        {{}, 88, 44, model::EQUIRECTANGULAR, {}, 2},
        {{"-a", "1", "-x", "10", "-z", "20"}, 88, 44, model::EQUIRECTANGULAR, {{0, 10 * d}, {2, 20 * d}}, 1},
        {{"-a", "1", "-z", "20", "-x", "10"}, 88, 44, model::EQUIRECTANGULAR, {{2, 20 * d}, {0, 10 * d}}, 1},
        {{"-ham", "-a", "3", "-y", "30", "-x", "-15", "-z", "200", "-w", "60"},
         60,
         30,
         model::HAMMER,
         {{1, 30 * d}, {0, -15 * d}, {2, 200 * d}},
         3},
        {{"-mol", "-y", "-40", "-w", "64", "-h", "40"}, 64, 40, model::MOLLWEIDE, {{1, -40 * d}}, 2},
        {{"-mol", "-a", "4", "-w", "32"}, 32, 16, model::MOLLWEIDE, {}, 4},
        {{"-x", "5", "-cp", "30", "10", "-z", "7"},
         88,
         44,
         model::EQUIRECTANGULAR,
         {{0, cp_v * PI * 0.5}, {2, cp_u * PI}},
         2},
    };
    for (const Case &c : cases) {
        std::string label;
        for (const std::string &a : c.args)
            label += a + " ";
        SCOPED_TRACE(label);
        const Image out = rotate(c.args, input, dir.file("out.tga"));
        ASSERT_EQ(out.width, c.width);
        ASSERT_EQ(out.height, c.height);
        const Image expected = model::remap(in, c.width, c.height, c.projection, c.turns, c.n);
        int differing = 0;
        for (std::size_t k = 0; k < out.pixels.size(); k++) {
            const BitmapPixel &a = out.pixels[k], &b = expected.pixels[k];
            differing += a.red != b.red || a.green != b.green || a.blue != b.blue;
        }
        EXPECT_EQ(differing, 0);
    }
    // The list is applied in command-line order: the two orders differ.
    const Image tilt_pan = rotate({"-x", "10", "-z", "20"}, input, dir.file("a.tga"));
    const Image pan_tilt = rotate({"-z", "20", "-x", "10"}, input, dir.file("b.tga"));
    int differing = 0;
    for (std::size_t k = 0; k < tilt_pan.pixels.size(); k++)
        differing += !Same_BitmapPixel(tilt_pan.pixels[k], pan_tilt.pixels[k]);
    EXPECT_GT(differing, 100);
}

// The directions that the rotations bring to a given output pixel: with one
// sub-sample at the pixel's lower-left corner, the output pixel is exactly
// one input pixel, which names its place (up to one pixel of rounding at the
// exact borders).
TEST(Geometry, DirectionsShown)
{
    TempDir dir;
    const std::string input = dir.file("in.tga");
    write_tga(input, coordinate_panorama(360, 180)); // one pixel a degree
    struct Case {
        std::vector<std::string> args;
        int i, j;   // output pixel
        int column; // input column expected there (longitude + 180)
        int row;    // input row from the bottom (latitude + 90)
    } cases[] = {
        {{}, 100, 40, 100, 40},                              // no options keep the picture
        {{"-z", "90"}, 180, 90, 270, 90},                    // centre shows longitude +90
        {{"-z", "90"}, 300, 90, 30, 90},                     // ... and the seam wraps
        {{"-x", "30"}, 180, 90, 180, 60},                    // centre shows latitude -30
        {{"-y", "30"}, 270, 90, 270, 120},                   // lon +90 shows lon +90, lat +30
        {{"-cp", "270", "45"}, 180, 90, 270, 135},           // centre shows the given pixel
        {{"-cp", "-1", "45", "-z", "90"}, 180, 90, 270, 90}, // negative -cp ignored
    };
    for (const Case &c : cases) {
        std::string label;
        for (const std::string &a : c.args)
            label += a + " ";
        SCOPED_TRACE(label);
        std::vector<std::string> args = c.args;
        args.push_back("-a");
        args.push_back("1");
        const Image out = rotate(args, input, dir.file("out.tga"));
        ASSERT_EQ(out.width, 360);
        ASSERT_EQ(out.height, 180);
        const BitmapPixel &p = out.at(c.i, c.j);
        const int column_gap = (named_column(p) - c.column + 360) % 360;
        EXPECT_TRUE(column_gap <= 1 || column_gap == 359) << named_column(p);
        EXPECT_LE(std::abs(named_row(p) - c.row), 1) << named_row(p);
    }

    // Without options every pixel shows its own place, or the one below or
    // left of it where rounding at the exact border falls short.
    const Image out = rotate({"-a", "1"}, input, dir.file("plain.tga"));
    int exact = 0;
    for (int j = 0; j < 180; j++)
        for (int i = 0; i < 360; i++) {
            const BitmapPixel &p = out.at(i, j);
            const int column_gap = (i - named_column(p) + 360) % 360;
            ASSERT_LE(column_gap, 1) << i << "," << j;
            ASSERT_LE(j - named_row(p), 1) << i << "," << j;
            ASSERT_GE(j - named_row(p), 0) << i << "," << j;
            exact += column_gap == 0 && named_row(p) == j;
        }
    EXPECT_GT(exact, 360 * 180 / 2);
}

// A tilt of 180 degrees turns the output's centre column (longitude 0,
// y = +0) to x < 0 with y still +0: longitude exactly +180, the right edge,
// which is the left edge again. Every pixel of that column shows input
// column 0, in the row the independent model finds.
TEST(Geometry, LongitudePlus180TakesColumnZero)
{
    TempDir dir;
    const std::string input = dir.file("in.tga");
    const Image in = coordinate_panorama(360, 180);
    write_tga(input, in);
    const Image out = rotate({"-x", "180", "-a", "1"}, input, dir.file("out.tga"));
    const Image expected = model::remap(in, 360, 180, model::EQUIRECTANGULAR, {{0, 180 * DEG_TO_RAD}}, 1);
    ASSERT_EQ(out.width, 360);
    for (int j = 0; j < 180; j++) {
        ASSERT_EQ(named_column(out.at(180, j)), 0) << "row " << j;
        ASSERT_EQ(named_row(out.at(180, j)), named_row(expected.at(180, j))) << "row " << j;
    }
}

// Runs that must give the very same file: the centre pixel turned to the
// centre changes nothing and drops -x, -y, -z given before or after it; the
// later of -ham and -mol wins; antialiasing levels below 1 mean 1.
TEST(Geometry, EquivalentRuns)
{
    TempDir dir;
    const std::string input = dir.file("in.tga");
    write_tga(input, coordinate_panorama(80, 40));
    struct Case {
        std::vector<std::string> a, b;
    } cases[] = {
        {{"-cp", "40", "20"}, {}},          {{"-x", "10", "-cp", "40", "20", "-z", "30", "-y", "5"}, {}},
        {{"-ham", "-mol"}, {"-mol"}},       {{"-mol", "-ham"}, {"-ham"}},
        {{"-a", "0"}, {"-a", "1"}},         {{"-a", "-5"}, {"-a", "1"}},
        {{"-k", "-z", "10"}, {"-z", "10"}}, // an unknown option is ignored
    };
    for (const Case &c : cases) {
        std::string label;
        for (const std::string &a : c.a)
            label += a + " ";
        SCOPED_TRACE(label);
        rotate(c.a, input, dir.file("a.tga"));
        rotate(c.b, input, dir.file("b.tga"));
        const std::string a = read_file(dir.file("a.tga")), b = read_file(dir.file("b.tga"));
        EXPECT_FALSE(a.empty());
        EXPECT_EQ(a, b);
    }
}

// Hammer and Mollweide: black outside the ellipse inscribed in the output
// (the four corners), the picture inside.
TEST(Geometry, EqualAreaEllipse)
{
    TempDir dir;
    Image in = coordinate_panorama(80, 40);
    for (BitmapPixel &p : in.pixels)
        p.red |= 1; // never black
    const std::string input = dir.file("in.tga");
    write_tga(input, in);
    for (const char *projection : {"-ham", "-mol"}) {
        SCOPED_TRACE(projection);
        const Image out = rotate({projection, "-w", "100", "-h", "60"}, input, dir.file("out.tga"));
        ASSERT_EQ(out.width, 100);
        ASSERT_EQ(out.height, 60);
        for (int y : {0, 59})
            for (int x : {0, 99})
                EXPECT_TRUE(black(out.at(x, y))) << x << "," << y;
        for (int y = 0; y < 60; y++)
            for (int x = 0; x < 100; x++) {
                // Normalised pixel centre; well inside or well outside.
                const double nx = (x + 0.5) / 50 - 1, ny = (y + 0.5) / 30 - 1;
                const double r = nx * nx + ny * ny;
                if (r < 0.9) {
                    EXPECT_FALSE(black(out.at(x, y))) << x << "," << y;
                }
                if (r > 1.1) {
                    EXPECT_TRUE(black(out.at(x, y))) << x << "," << y;
                }
            }
    }
}

// Output sizes: the default from the input, -w rounded down to a multiple of
// 4, -h as given.
TEST(Geometry, OutputSize)
{
    TempDir dir;
    const std::string small = dir.file("small.tga"), wide = dir.file("wide.tga");
    write_tga(small, coordinate_panorama(90, 45));
    write_tga(wide, coordinate_panorama(1003, 10));
    struct Case {
        std::vector<std::string> args;
        const std::string &input;
        int width, height;
    } cases[] = {
        {{}, small, 88, 44},         {{"-w", "4"}, small, 4, 2},
        {{"-w", "10"}, small, 8, 4}, {{"-w", "10", "-h", "7"}, small, 8, 7},
        {{"-h", "5"}, small, 88, 5}, {{"-a", "1"}, wide, 1000, 500},
    };
    for (const Case &c : cases) {
        std::string label;
        for (const std::string &a : c.args)
            label += a + " ";
        SCOPED_TRACE(label);
        const Image out = rotate(c.args, c.input, dir.file("out.tga"));
        EXPECT_EQ(out.width, c.width);
        EXPECT_EQ(out.height, c.height);
    }
}

// Debug mode: every message in its order, the rotations in degrees, and the
// progress every tenth of the rows (every row when there are fewer than 10).
TEST(Geometry, DebugMessages)
{
    TempDir dir;
    const std::string input = dir.file("in.tga");
    write_tga(input, coordinate_panorama(90, 45));
    struct Case {
        std::vector<std::string> args;
        int height, step, antialias;
        std::string rotations;
    } cases[] = {
        {{"-x", "10", "-y", "-20", "-z", "30.5", "-h", "20"},
         20,
         2,
         2,
         "Rotations: 3\n   x rotate (tilt): 10\n   y rotate (roll): -20\n   z rotate (pan): 30.5\n"},
        {{"-h", "4", "-a", "3"}, 4, 1, 3, "Rotations: 0\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"-d", "-w", "40", "-f", dir.file("out.tga")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(input);
        const RunResult r = run_eqrotate(args);
        ASSERT_EQ(r.status, 0) << r.err;
        char header[200];
        std::snprintf(header, sizeof header,
                      "Input image\n   Spherical image dimensions: 90 x 45\nOutput image\n   Dimensions: 40 x %d\n"
                      "   Antialiasing: %d\n",
                      c.height, c.antialias);
        std::string expected = std::string(header) + c.rotations;
        for (int j = 0; j < c.height; j += c.step) {
            char line[64];
            std::snprintf(line, sizeof line, "Processing column %5d or %5d\n", j, c.height);
            expected += line;
        }
        EXPECT_EQ(r.err, expected);
        EXPECT_EQ(r.out, "");
    }
}

// Rows wider than the longitude table (a million sub-samples) are computed
// pixel by pixel and must give the same pixels as the model too.
TEST(Geometry, WideRowMatchesModel)
{
    const Image in = coordinate_panorama(90, 45);
    Params params;
    Init(params);
    params.rotations = {{ROTATION_ROLL, 0.4, 0, 0}, {ROTATION_PAN, -2.0, 0, 0}};
    SineCosine(params.rotations, 0);
    const int width = (1 << 19) + 4, height = 2;
    std::vector<BitmapPixel> out(static_cast<std::size_t>(width) * height, params.background);
    Resample(params, in.pixels.data(), in.width, in.height, out.data(), width, height);
    const Image expected = model::remap(in, width, height, model::EQUIRECTANGULAR, {{1, 0.4}, {2, -2.0}}, 2);
    int differing = 0;
    for (std::size_t k = 0; k < out.size(); k++)
        differing += !Same_BitmapPixel(out[k], expected.pixels[k]);
    EXPECT_EQ(differing, 0);
}

// Every thread count writes the same bytes and the same messages, in debug
// mode too, for each projection, the centre pixel and the line search (whose
// result line is compared as well). Three and seven threads split the 45 or
// 60 rows unevenly, and seven also splits the search's 181 rolls.
TEST(Geometry, ThreadCountsGiveTheSameOutput)
{
    TempDir dir;
    const std::string input = dir.file("in.tga");
    write_tga(input, coordinate_panorama(90, 45));
    const std::vector<std::vector<std::string>> cases = {
        {"-a", "1", "-x", "10", "-y", "-20", "-z", "30.5"},
        {"-a", "3", "-z", "200", "-y", "7"},
        {"-ham", "-x", "-15", "-w", "120", "-h", "60"},
        {"-mol", "-a", "3", "-y", "-40"},
        {"-cp", "30", "10"},
        {"-l2", "12.5", "30", "20", "-35", "-100", "45", "-80", "-20"},
    };
    for (const std::vector<std::string> &c : cases) {
        std::string label;
        for (const std::string &a : c)
            label += a + " ";
        SCOPED_TRACE(label);
        std::string first_out, first_err, first_image;
        for (const char *threads : {"1", "3", "7"}) {
            SCOPED_TRACE(threads);
            std::vector<std::string> args = c;
            const std::string output = dir.file(std::string("out") + threads + ".tga");
            args.insert(args.end(), {"-d", "-j", threads, "-f", output, input});
            const RunResult r = run_eqrotate(args);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string image = read_file(output);
            ASSERT_FALSE(image.empty());
            if (first_image.empty()) {
                first_out = r.out;
                first_err = r.err;
                first_image = image;
                continue;
            }
            EXPECT_EQ(r.out, first_out);
            EXPECT_EQ(r.err, first_err);
            EXPECT_TRUE(image == first_image);
        }
    }
}

// The Hammer and Mollweide outputs find the cosines and sines of their
// longitudes (and Hammer of its latitudes) without the library where that
// provably gives the same pixel, and fall back to the library near the
// poles, the seam, pixel borders and the rim, and for long rotation lists.
// On a large input (fine bins, so many samples fall near a border) every
// pixel must still be the model's, with short and long lists, at one and
// at several sub-samples, and with a list that turns a pole into the
// picture.
TEST(Geometry, LargeEqualAreaMatchesModel)
{
    const Image in = coordinate_panorama(4000, 2000);
    struct Case {
        std::vector<model::Turn> turns;
        int width, height, n;
    } cases[] = {
        {{{1, 0.2}, {0, -0.35}, {2, 1.1}}, 400, 200, 2},
        {{{0, PI / 2}}, 301, 150, 1},
        {{}, 256, 128, 3},
        {std::vector<model::Turn>(70, model::Turn{2, 0.01}), 200, 100, 1},
    };
    for (const model::Projection projection : {model::HAMMER, model::MOLLWEIDE})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(projection) + " " + std::to_string(c.turns.size()));
            Params params;
            Init(params);
            params.view = projection == model::HAMMER ? VIEW_HAMMER : VIEW_MOLLWEIDE;
            params.antialias = c.n;
            for (const model::Turn &t : c.turns)
                params.rotations.push_back(Rotation{t.kind, t.angle, 0, 0});
            SineCosine(params.rotations, 0);
            std::vector<BitmapPixel> out(static_cast<std::size_t>(c.width) * c.height, params.background);
            Resample(params, in.pixels.data(), in.width, in.height, out.data(), c.width, c.height);
            const Image expected = model::remap(in, c.width, c.height, projection, c.turns, c.n);
            int differing = 0;
            for (std::size_t k = 0; k < out.size(); k++) {
                const BitmapPixel &a = out[k], &b = expected.pixels[k];
                differing += a.red != b.red || a.green != b.green || a.blue != b.blue;
            }
            EXPECT_EQ(differing, 0);
        }
}

// An output that keeps alpha (RIMS_COVERAGE) takes it from the sub-samples
// the resampling counts inside the projection: with nearest every channel
// is the model's straight colour and coverage alpha; with a kernel alpha is
// the coverage of the centred grid and the colours are those of the plain
// run (straight already). Equirectangular pixels are all 255. The same at
// every thread count.
TEST(Geometry, CoverageAlphaMatchesModel)
{
    const Image in = coordinate_panorama(400, 200);
    const std::vector<model::Turn> turns = {{1, 0.3}, {2, -0.8}};
    const int width = 97, height = 50;
    for (const model::Projection projection : {model::EQUIRECTANGULAR, model::HAMMER, model::MOLLWEIDE})
        for (const int kernel : {static_cast<int>(SPHERE_KERNEL_NEAREST), static_cast<int>(SPHERE_KERNEL_BICUBIC)})
            for (int n = 1; n <= 3; n++)
                for (const int threads : {1, 4}) {
                    SCOPED_TRACE(std::to_string(projection) + " kernel " + std::to_string(kernel) + " -a " +
                                 std::to_string(n) + " -j " + std::to_string(threads));
                    Params params;
                    Init(params);
                    params.view = static_cast<ViewKind>(projection);
                    params.antialias = n;
                    params.antialias_given = 1;
                    params.kernel = kernel;
                    params.threads = threads;
                    for (const model::Turn &t : turns)
                        params.rotations.push_back(Rotation{t.kind, t.angle, 0, 0});
                    SineCosine(params.rotations, 0);
                    Mapping mapping = BindMapping(params, params.rotations);
                    std::vector<BitmapPixel> plain(static_cast<std::size_t>(width) * height);
                    std::vector<BitmapPixel> out(plain.size());
                    Resample(mapping, in.pixels.data(), in.width, in.height, plain.data(), width, height);
                    mapping.rims = RIMS_COVERAGE;
                    Resample(mapping, in.pixels.data(), in.width, in.height, out.data(), width, height);
                    int wrong = 0, rims = 0;
                    if (kernel == SPHERE_KERNEL_NEAREST) {
                        const Image expected = model::remap_straight(in, width, height, projection, turns, n);
                        for (std::size_t k = 0; k < out.size(); k++) {
                            const BitmapPixel &a = out[k], &b = expected.pixels[k];
                            wrong += a.red != b.red || a.green != b.green || a.blue != b.blue || a.alpha != b.alpha;
                            rims += a.alpha > 0 && a.alpha < 255;
                        }
                    } else {
                        const std::vector<unsigned char> alpha = model::coverage(width, height, projection, n, true);
                        for (std::size_t k = 0; k < out.size(); k++) {
                            const BitmapPixel &a = out[k], &b = plain[k];
                            wrong += a.red != b.red || a.green != b.green || a.blue != b.blue || a.alpha != alpha[k];
                            rims += a.alpha > 0 && a.alpha < 255;
                        }
                    }
                    EXPECT_EQ(wrong, 0);
                    // Rims exist where they can: n > 1 off the equirectangular output.
                    EXPECT_EQ(rims > 0, projection != model::EQUIRECTANGULAR && n > 1);
                }
}
