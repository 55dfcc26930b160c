// Textures with an interpolation kernel (-i): every kernel's PNG opens in
// Pillow with its coverage alpha intact, JPEG keeps premultiplied colours,
// the option is read from the command line and the data file, and the
// texture is the same at every thread count.
#include "tests/eqtexture/eqtexture_fixtures.h"

#include <string>

using namespace eqtexture_test;

namespace {

const char *const KERNEL_NAMES[] = {"bilinear", "bicubic", "lanczos3", "bspline3", "bspline5", "best"};

// The triangle 2 x + 3 z <= -1 of the wall y = 5, from (-0.5, -1) in frame
// coordinates; with -m 8 its texture is enlarged to 64 pixels a unit.
const char *const EDGE_TRIANGLE = "edge_triangle 3  -0.5 5 -1  1 5 -1  -0.5 5 0  1 0 1 2\n";

// How many of the 2 x 2 sub-samples of texture pixel (i, j), at the centres
// of their cells, fall in EDGE_TRIANGLE. No sub-sample lies on the edge
// (2 x + 3 z stays a quarter of a pixel off it), so rounding cannot move
// one across.
int centred_samples(int i, int j)
{
    const double scale = 64;
    int k = 0;
    for (int a = 0; a < 2; a++)
        for (int b = 0; b < 2; b++)
            k += 2 * (-0.5 + (i + (a + 0.5) / 2) / scale) + 3 * (-1 + (j + (b + 0.5) / 2) / scale) <= -1;
    return k;
}

BitmapPixel peer_pixel(const PeerImage &image, int i, int j)
{
    const int y = image.height - 1 - j;
    return BitmapPixel{image.at(i, y, 0), image.at(i, y, 1), image.at(i, y, 2), image.at(i, y, 3)};
}

} // namespace

// Each kernel's PNG texture, read by Pillow: alpha is 255 k / 4 for the k
// centred sub-samples inside, and the colour of every pixel with one inside
// is the photograph's one colour (straight alpha; the weights of every
// kernel sum to one).
TEST(TextureKernels, PngOpensInPillowWithCoverageAlpha)
{
    TempDir dir;
    const BitmapPixel colour = write_flat_jpeg(dir.file("pano.jpg"), 128, 64, BitmapPixel{200, 100, 48, 255});
    write_file(dir.file("data.txt"), std::string("-s pano.jpg -a 2 -m 8\n") + EDGE_TRIANGLE);
    for (const char *k : KERNEL_NAMES) {
        SCOPED_TRACE(k);
        const RunResult r = run_eqtexture(dir, {"-i", k, "data.txt"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        PeerImage peer;
        ASSERT_TRUE(decode_with_pillow(dir.file("edge_triangle.png"), peer));
        ASSERT_EQ(peer.width, 96);
        ASSERT_EQ(peer.height, 64);
        int counts[5] = {0, 0, 0, 0, 0};
        for (int j = 0; j < peer.height; j++)
            for (int i = 0; i < peer.width; i++) {
                const int n = centred_samples(i, j);
                const BitmapPixel p = peer_pixel(peer, i, j);
                const BitmapPixel expected =
                    n > 0 ? BitmapPixel{colour.red, colour.green, colour.blue, static_cast<unsigned char>(n * 255 / 4)}
                          : BitmapPixel{0, 0, 0, 0};
                ASSERT_TRUE(Same_BitmapPixel(p, expected)) << i << ", " << j << ": " << int(p.red) << " " << int(p.alpha);
                counts[n]++;
            }
        EXPECT_GT(counts[0], 0);
        EXPECT_GT(counts[1] + counts[2] + counts[3], 0);
        EXPECT_GT(counts[4], 0);
    }
}

// JPEG has no alpha: its colours are premultiplied by the coverage,
// k c / 4, rounded, fading to the black outside.
TEST(TextureKernels, JpegColoursArePremultiplied)
{
    const BitmapPixel colour{200, 100, 48, 255};
    const int w = 128, h = 64;
    Bitmap flat = make_bitmap(w, h);
    Erase_Bitmap(flat.get(), w, h, colour);
    TempDir dir;
    for (int kernel : {SPHERE_KERNEL_BICUBIC, SPHERE_KERNEL_BSPLINE5}) {
        SCOPED_TRACE(Sphere_Kernel_Name(kernel));
        reset_state();
        set_spherical(flat.get(), w, h);
        params.format = OUTPUT_JPEG;
        params.magnification = 8;
        params.kernel = kernel;
        write_file(dir.file("data.txt"), EDGE_TRIANGLE);
        ASSERT_EQ(ReadData(state, dir.file("data.txt").c_str()), RESULT_OK);
        TextureLayout layout;
        ASSERT_EQ(SizeTexture(state, 0, polys[0], &layout), 1);
        Bitmap texture = make_bitmap(layout.width, layout.height);
        RenderTexture(state, polys[0], layout, texture.get());
        for (int j = 0; j < layout.height; j++)
            for (int i = 0; i < layout.width; i++) {
                const int n = centred_samples(i, j);
                const BitmapPixel expected{static_cast<unsigned char>(n * colour.red / 4),
                                           static_cast<unsigned char>(n * colour.green / 4),
                                           static_cast<unsigned char>(n * colour.blue / 4),
                                           static_cast<unsigned char>(n * 255 / 4)};
                ASSERT_TRUE(Same_BitmapPixel(texture.get()[j * layout.width + i], expected)) << i << ", " << j;
            }
    }
}

// A texture of a patterned photograph is the same at every thread count,
// with each kernel family (the coefficients of a B-spline are made once,
// split among the threads).
TEST(TextureKernels, ThreadCountsGiveTheSameTexture)
{
    Bitmap pattern = make_pattern(160, 80, 4);
    TempDir dir;
    write_file(dir.file("data.txt"), "wall_quad 4  -1 5 -1  1.3 5 -1  1.3 5 1  -1 5 1  2 0 1 2 0 2 3\n");
    for (int kernel : {SPHERE_KERNEL_BILINEAR, SPHERE_KERNEL_LANCZOS3, SPHERE_KERNEL_BSPLINE5}) {
        SCOPED_TRACE(Sphere_Kernel_Name(kernel));
        std::vector<BitmapPixel> first;
        for (int threads : {1, 3}) {
            reset_state();
            set_spherical(pattern.get(), 160, 80);
            params.magnification = 40;
            params.antialias = 2;
            params.kernel = kernel;
            params.threads = threads;
            ASSERT_EQ(ReadData(state, dir.file("data.txt").c_str()), RESULT_OK);
            TextureLayout layout;
            ASSERT_EQ(SizeTexture(state, 0, polys[0], &layout), 1);
            Bitmap texture = make_bitmap(layout.width, layout.height);
            RenderTexture(state, polys[0], layout, texture.get());
            std::vector<BitmapPixel> pixels(texture.get(),
                                            texture.get() + static_cast<std::size_t>(layout.width) * layout.height);
            if (first.empty()) {
                first = pixels;
                continue;
            }
            ASSERT_EQ(pixels.size(), first.size());
            int differing = 0;
            for (std::size_t n = 0; n < pixels.size(); n++)
                differing += !Same_BitmapPixel(pixels[n], first[n]);
            EXPECT_EQ(differing, 0);
        }
    }
}

// -i on the command line and in the data file (which overrides it), and
// an unknown name refused from either with the list of names.
TEST(TextureKernels, OptionFromCommandLineAndDataFile)
{
    TempDir dir;
    reset_state();
    const char *argv[] = {"eqtexture", "-i", "bicubic", "data.txt"};
    ASSERT_EQ(ParseOptions(state, 4, const_cast<char **>(argv)), RESULT_OK);
    EXPECT_EQ(params.kernel, SPHERE_KERNEL_BICUBIC);
    write_file(dir.file("data.txt"), "-i best\n-s pano.jpg\n");
    ASSERT_EQ(ReadData(state, dir.file("data.txt").c_str()), RESULT_OK);
    EXPECT_EQ(params.kernel, SPHERE_KERNEL_BSPLINE5);

    const std::string names = "nearest, bilinear, bicubic, lanczos3, bspline3, bspline5, best";
    write_flat_jpeg(dir.file("pano.jpg"), 64, 32, BitmapPixel{90, 120, 150, 255});
    write_file(dir.file("bad.txt"), std::string("-s pano.jpg\n-i sinc\n") + wall_square("wall_quad"));
    RunResult r = run_eqtexture(dir, {"bad.txt"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Unknown interpolation kernel \"sinc\", must be one of: " + names +
                         "\nError reading triangle data file\n");
    EXPECT_FALSE(file_exists(dir.file("wall_quad.png")));
    write_file(dir.file("good.txt"), std::string("-s pano.jpg\n") + wall_square("wall_quad"));
    r = run_eqtexture(dir, {"-i", "Lanczos3", "good.txt"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Unknown interpolation kernel \"Lanczos3\", must be one of: " + names + "\n");
    EXPECT_FALSE(file_exists(dir.file("wall_quad.png")));
}
