// The interpolation kernels of -i: identity runs, round trips on a real
// picture, the seam and the poles, clamping, the equal-area outputs, the
// same output at every thread count, and nearest left as it was.
#include "eqrotate/eqrotate.h"
#include "tests/eqrotate/eqrotate_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace eqrotate;
using namespace testsupport;
using namespace eqtest;

namespace {

const char *const KERNEL_NAMES[] = {"bilinear", "bicubic", "lanczos3", "bspline3", "bspline5", "best"};

Image rotate(const std::vector<std::string> &args, const std::string &input, const std::string &output)
{
    std::vector<std::string> all = args;
    all.insert(all.end(), {"-f", output, input});
    const RunResult r = run_eqrotate(all);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return read_tga(output);
}

// The real picture of the tests, 256 x 128.
Image earth()
{
    BitmapPixel *pixels = nullptr;
    int w = 0, h = 0, format = 0;
    const std::string name = data_dir() + "/third_party/xplanet/earth_256x128.png";
    EXPECT_EQ(Panorama_Read(name.c_str(), &pixels, &w, &h, &format), PANORAMA_READ_OK);
    Image image{w, h, std::vector<BitmapPixel>(pixels, pixels + static_cast<std::size_t>(w) * h)};
    Destroy_Bitmap(pixels);
    for (BitmapPixel &p : image.pixels)
        p.alpha = 255;
    return image;
}

// PSNR of red, green and blue over the rows within 67.5 degrees of the
// equator (the rows nearer the poles are stretched over few directions).
double psnr(const Image &a, const Image &b)
{
    double sum = 0;
    long count = 0;
    for (int r = 0; r < a.height; r++) {
        const double lat = (r + 0.5) / a.height * 180 - 90;
        if (std::fabs(lat) > 67.5)
            continue;
        for (int c = 0; c < a.width; c++) {
            const BitmapPixel &p = a.at(c, r), &q = b.at(c, r);
            for (int d : {p.red - q.red, p.green - q.green, p.blue - q.blue}) {
                sum += static_cast<double>(d) * d;
                count++;
            }
        }
    }
    return sum == 0 ? 999 : 10 * std::log10(255.0 * 255.0 * count / sum);
}

int largest_difference(const Image &a, const Image &b)
{
    int worst = 0;
    for (std::size_t k = 0; k < a.pixels.size(); k++) {
        const BitmapPixel &p = a.pixels[k], &q = b.pixels[k];
        worst = std::max({worst, std::abs(p.red - q.red), std::abs(p.green - q.green), std::abs(p.blue - q.blue)});
    }
    return worst;
}

} // namespace

// Nothing turned: the interpolating kernels give the input back byte for
// byte, the prefiltered B-splines within one level.
TEST(Kernels, IdentityRunsReturnTheInput)
{
    TempDir dir;
    const Image in = earth();
    const std::string input = dir.file("in.tga");
    write_tga(input, in);
    for (const char *k : KERNEL_NAMES) {
        SCOPED_TRACE(k);
        const Image out = rotate({"-i", k}, input, dir.file("out.tga"));
        ASSERT_EQ(out.width, in.width);
        ASSERT_EQ(out.height, in.height);
        const bool prefiltered = Sphere_Kernel_Prefiltered(Sphere_Kernel_From_Name(k));
        EXPECT_LE(largest_difference(out, in), prefiltered ? 1 : 0);
    }
    // The documented nearest blurs and shifts even here.
    EXPECT_GT(largest_difference(rotate({}, input, dir.file("out.tga")), in), 20);
}

// A rotation and its inverse keep the picture: above a floor per kernel,
// and well above the documented nearest resampling.
TEST(Kernels, RoundTripsKeepThePicture)
{
    TempDir dir;
    const Image in = earth();
    const std::string input = dir.file("in.tga"), there = dir.file("there.tga"), back = dir.file("back.tga");
    write_tga(input, in);
    const std::vector<std::vector<std::string>> trips[] = {
        {{"-x", "12"}, {"-x", "-12"}},
        {{"-x", "10", "-y", "20", "-z", "30"}, {"-z", "-30", "-y", "-20", "-x", "-10"}},
    };
    struct Floor {
        const char *kernel;
        double db;
    } floors[] = {{"nearest", 25}, {"bilinear", 30.5}, {"bicubic", 34.5}, {"lanczos3", 36},
                  {"bspline3", 36}, {"bspline5", 36.2}};
    for (const auto &trip : trips) {
        double nearest = 0;
        for (const Floor &f : floors) {
            SCOPED_TRACE(std::string(f.kernel) + " " + trip[0][1]);
            std::vector<std::string> go = trip[0], come = trip[1];
            go.insert(go.begin(), {"-i", f.kernel});
            come.insert(come.begin(), {"-i", f.kernel});
            rotate(go, input, there);
            const double p = psnr(rotate(come, there, back), in);
            EXPECT_GE(p, f.db);
            if (std::string(f.kernel) == "nearest")
                nearest = p;
            else
                EXPECT_GT(p, nearest + 4);
        }
    }
}

// A field smooth on the sphere, turned so that the north pole comes to the
// equator and the seam crosses the picture: every output pixel is the
// field in the direction it shows, within a level or two. A kernel that
// clamped its taps at the poles or the seam would be off by several levels
// there.
TEST(Kernels, SeamAndPolesStayContinuous)
{
    TempDir dir;
    const int w = 128, h = 64;
    auto field = [](double lon, double lat) {
        const double x = std::cos(lat) * std::cos(lon), y = std::cos(lat) * std::sin(lon), z = std::sin(lat);
        return 128 + 60 * x + 40 * y * z + 30 * z;
    };
    Image in{w, h, std::vector<BitmapPixel>(static_cast<std::size_t>(w) * h)};
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) {
            const unsigned char v =
                Sphere_Channel_To_Byte(field((c + 0.5) / w * 2 * PI - PI, (r + 0.5) / h * PI - PI / 2));
            in.at(c, r) = BitmapPixel{v, v, v, 255};
        }
    const std::string input = dir.file("in.tga");
    write_tga(input, in);
    const std::vector<model::Turn> turns = {{0, 80 * DEG_TO_RAD}, {2, 171.3 * DEG_TO_RAD}};
    for (const char *k : KERNEL_NAMES) {
        SCOPED_TRACE(k);
        const Image out = rotate({"-i", k, "-x", "80", "-z", "171.3"}, input, dir.file("out.tga"));
        double worst = 0;
        for (int r = 0; r < h; r++)
            for (int c = 0; c < w; c++) {
                double lon = (c + 0.5) / w * 2 * PI - PI, lat = (r + 0.5) / h * PI - PI / 2;
                model::turn(turns, lon, lat);
                worst = std::max(worst, std::fabs(out.at(c, r).red - field(lon, lat)));
            }
        EXPECT_LE(worst, std::string(k) == "bilinear" ? 2.5 : 1.6);
    }
}

// Hard edges ring beyond 0..255 with the kernels that have negative lobes;
// the output is clamped there, never wrapped round to the other end.
TEST(Kernels, RingingIsClamped)
{
    TempDir dir;
    const int w = 64, h = 32;
    Image in{w, h, std::vector<BitmapPixel>(static_cast<std::size_t>(w) * h)};
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++)
            in.at(c, r) = c % 16 < 8 ? BitmapPixel{0, 0, 0, 255} : BitmapPixel{255, 255, 255, 255};
    const std::string input = dir.file("in.tga");
    write_tga(input, in);
    for (const char *k : {"bicubic", "lanczos3", "bspline5"}) {
        SCOPED_TRACE(k);
        // A pan of a quarter pixel: every sample between two columns.
        const Image out = rotate({"-i", k, "-z", "1.40625"}, input, dir.file("out.tga"));
        for (int r = 0; r < h; r++)
            for (int c = 0; c < w; c++) {
                const int v = out.at(c, r).red;
                // Columns 8 .. 14 of each 16 sample the white stripe (the
                // ones beside its edges overshoot 255, a wrapped 261 would
                // be 5), 0 .. 6 the black one (those beside its edges
                // undershoot 0; the far lobes reach a few levels).
                if (c % 16 >= 8 && c % 16 <= 14) {
                    ASSERT_GE(v, 240) << c << "," << r;
                }
                if (c % 16 <= 6) {
                    ASSERT_LE(v, 16) << c << "," << r;
                }
            }
    }
}

// Hammer and Mollweide with a kernel: transparent outside the ellipse,
// opaque inside, partly covered rims with straight colours, black corners
// in TGA; the centre shows the input's centre.
TEST(Kernels, EqualAreaOutputs)
{
    TempDir dir;
    const Image in = earth();
    const std::string input = dir.file("in.tga");
    write_tga(input, in);
    for (const char *projection : {"-ham", "-mol"}) {
        SCOPED_TRACE(projection);
        const std::string png = dir.file("out.png");
        const RunResult r = run_eqrotate({"-i", "bicubic", "-a", "3", projection, "-f", png, input});
        ASSERT_EQ(r.status, 0) << r.err;
        PeerImage peer;
        ASSERT_TRUE(decode_with_imagemagick(png, peer));
        ASSERT_EQ(peer.channels, 4);
        const Image out = from_peer(peer);
        EXPECT_EQ(out.at(0, 0).alpha, 0);
        EXPECT_EQ(out.at(out.width - 1, out.height - 1).alpha, 0);
        EXPECT_EQ(out.at(out.width / 2, out.height / 2).alpha, 255);
        int rim = 0;
        for (const BitmapPixel &p : out.pixels)
            rim += p.alpha > 0 && p.alpha < 255;
        EXPECT_GT(rim, out.width);
        // The centre of the picture is the input's centre (smooth there).
        const BitmapPixel &c = out.at(out.width / 2, out.height / 2), &e = in.at(in.width / 2, in.height / 2);
        EXPECT_LE(std::abs(c.green - e.green), 12);
        const Image tga = rotate({"-i", "bicubic", projection}, input, dir.file("out.tga"));
        const BitmapPixel &corner = tga.at(0, 0);
        EXPECT_EQ(corner.red + corner.green + corner.blue, 0);
    }

    // On a flat picture every covered pixel of PNG has the flat colour, the
    // rims' too (straight colours, rounded once); in TGA the rims are that
    // colour darkened towards the black outside.
    Image flat;
    flat.width = 128;
    flat.height = 64;
    const BitmapPixel colour{201, 37, 114, 255};
    flat.pixels.assign(static_cast<std::size_t>(flat.width) * flat.height, colour);
    const std::string flat_input = dir.file("flat.tga");
    write_tga(flat_input, flat);
    for (const char *projection : {"-ham", "-mol"})
        for (const char *kernel : {"bilinear", "bicubic", "lanczos3", "best"}) {
            SCOPED_TRACE(std::string(projection) + " " + kernel);
            const std::string png = dir.file("flat.png");
            const RunResult r = run_eqrotate({"-i", kernel, "-a", "3", "-x", "20", projection, "-f", png, flat_input});
            ASSERT_EQ(r.status, 0) << r.err;
            PeerImage peer;
            ASSERT_TRUE(decode_with_imagemagick(png, peer));
            const Image out = from_peer(peer);
            int rim = 0, worst = 0;
            for (const BitmapPixel &p : out.pixels) {
                if (p.alpha == 0)
                    continue;
                rim += p.alpha < 255;
                for (const int d : {p.red - colour.red, p.green - colour.green, p.blue - colour.blue})
                    worst = std::max(worst, std::abs(d));
            }
            EXPECT_GT(rim, out.width);
            EXPECT_LE(worst, 1);
            const Image tga = rotate({"-i", kernel, "-a", "3", "-x", "20", projection}, flat_input, dir.file("flat.tga2.tga"));
            int darkened = 0;
            for (const BitmapPixel &p : tga.pixels)
                darkened += p.red > 0 && p.red + 1 < colour.red;
            EXPECT_GT(darkened, out.width);
        }
}

// Every kernel and projection gives the same bytes at every thread count.
TEST(Kernels, ThreadCountsGiveTheSameOutput)
{
    TempDir dir;
    const std::string input = dir.file("in.tga");
    write_tga(input, earth());
    const std::vector<std::vector<std::string>> cases = {
        {"-i", "bilinear", "-x", "10", "-y", "-20", "-z", "30.5"},
        {"-i", "bicubic", "-a", "2", "-z", "200", "-y", "7"},
        {"-i", "lanczos3", "-ham", "-x", "-15", "-w", "120", "-h", "60"},
        {"-i", "bspline3", "-mol", "-a", "3", "-y", "-40"},
        {"-i", "best", "-x", "33", "-z", "-12"},
    };
    for (const std::vector<std::string> &c : cases) {
        SCOPED_TRACE(c[1] + " " + c[2]);
        std::string first;
        for (const char *threads : {"1", "3"}) {
            std::vector<std::string> args = c;
            const std::string output = dir.file(std::string("out") + threads + ".tga");
            args.insert(args.end(), {"-j", threads, "-f", output, input});
            const RunResult r = run_eqrotate(args);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string image = read_file(output);
            ASSERT_FALSE(image.empty());
            if (first.empty())
                first = image;
            else
                EXPECT_TRUE(image == first);
        }
    }
}

// -i nearest is the documented resampling, bit for bit the model's, with
// the documented default level 2; the other kernels default to one
// sub-sample, which -a changes.
TEST(Kernels, NearestIsTheDocumentedResampling)
{
    TempDir dir;
    const Image in = coordinate_panorama(90, 45);
    const std::string input = dir.file("in.tga");
    write_tga(input, in);
    const std::vector<model::Turn> turns = {{0, 10 * DEG_TO_RAD}, {2, 20 * DEG_TO_RAD}};
    const Image out = rotate({"-i", "nearest", "-x", "10", "-z", "20"}, input, dir.file("out.tga"));
    const Image expected = model::remap(in, 88, 44, model::EQUIRECTANGULAR, turns, 2);
    ASSERT_EQ(out.pixels.size(), expected.pixels.size());
    int differing = 0;
    for (std::size_t k = 0; k < out.pixels.size(); k++) {
        const BitmapPixel &a = out.pixels[k], &b = expected.pixels[k];
        differing += a.red != b.red || a.green != b.green || a.blue != b.blue;
    }
    EXPECT_EQ(differing, 0);

    Params params;
    Init(params);
    EXPECT_EQ(EffectiveAntialias(params), 2);
    params.kernel = SPHERE_KERNEL_BICUBIC;
    EXPECT_EQ(EffectiveAntialias(params), KERNEL_DEFAULT_ANTIALIAS);
    const char *argv[] = {"eqrotate", "-i", "lanczos3", "-a", "3", "in.tga"};
    Init(params);
    ASSERT_EQ(ParseOptions(params, 6, argv), EQROTATE_OK);
    EXPECT_EQ(params.kernel, SPHERE_KERNEL_LANCZOS3);
    EXPECT_EQ(EffectiveAntialias(params), 3);
    EXPECT_DOUBLE_EQ(SubsampleFraction(SPHERE_KERNEL_NEAREST, 1, 4), 0.25);
    EXPECT_DOUBLE_EQ(SubsampleFraction(SPHERE_KERNEL_BICUBIC, 1, 4), 0.375);
}

TEST(Kernels, UnknownKernelRefused)
{
    TempDir dir;
    const std::string input = dir.file("in.tga");
    write_tga(input, coordinate_panorama(40, 20));
    const std::string output = dir.file("out.tga");
    for (const char *name : {"cubic", "Bicubic", "lanczos"}) {
        const RunResult r = run_eqrotate({"-i", name, "-f", output, input});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, std::string("Unknown interpolation kernel \"") + name +
                             "\", must be one of: nearest, bilinear, bicubic, lanczos3, bspline3, bspline5, best\n");
        EXPECT_FALSE(file_exists(output));
    }
}
