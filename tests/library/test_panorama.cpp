// Reading a panorama of any format: the format from the file's signature,
// and every format as the 8-bit RGB that ImageMagick makes of it.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using namespace testsupport;

namespace {

constexpr int W = 23, H = 11;

// A 16-bit binary PPM whose samples are spread over the whole range and are
// mostly not multiples of 257, so that cutting to the high byte and rounding
// differ. Rows from the top.
std::string ppm16(std::vector<std::uint16_t> &samples)
{
    std::string bytes = "P6\n" + std::to_string(W) + " " + std::to_string(H) + "\n65535\n";
    std::uint32_t state = 12345;
    samples.clear();
    for (int k = 0; k < W * H * 3; k++) {
        state = state * 1103515245u + 12345u;
        const auto v = static_cast<std::uint16_t>(state >> 8);
        samples.push_back(v);
        bytes += static_cast<char>(v >> 8);
        bytes += static_cast<char>(v & 255);
    }
    return bytes;
}

struct Read {
    int result = -1;
    int format = -1;
    int width = 0, height = 0;
    Bitmap bitmap;
};

Read read_panorama(const std::string &path)
{
    Read r;
    BitmapPixel *pixels = nullptr;
    r.result = Panorama_Read(path.c_str(), &pixels, &r.width, &r.height, &r.format);
    r.bitmap.reset(pixels);
    return r;
}

} // namespace

// Every format, under a name that says nothing of it, is recognised by its
// first bytes and read as the same 8-bit RGBA that ImageMagick gives.
// 16-bit samples v become round(v / 257), checked against the samples
// themselves as well. ImageMagick (6.9, Q16) cuts them to floor(v / 257)
// instead, so 16-bit files are held within 1 of it.
TEST(Panorama, EveryFormatReadsAsImageMagicksEightBits)
{
    TempDir dir;
    std::vector<std::uint16_t> samples;
    const std::string src = dir.file("src.ppm");
    write_file(src, ppm16(samples));
    struct Case {
        const char *name;
        std::vector<std::string> options; // for convert, before the output
        const char *output;               // with ImageMagick's format prefix
        int format;
        int tolerance;  // largest difference from ImageMagick's decode
        bool rounded16; // RGB is the rounded 16-bit source
    } cases[] = {
        {"rgb16_png", {"-depth", "16"}, "PNG48:", PANORAMA_PNG, 1, true},
        {"grey16_png", {"-colorspace", "Gray", "-depth", "16"}, "PNG:", PANORAMA_PNG, 1, false},
        {"grey8_png", {"-colorspace", "Gray", "-depth", "8"}, "PNG8:", PANORAMA_PNG, 0, false},
        {"rgba16_png",
         {"-alpha", "set", "-channel", "A", "-evaluate", "set", "40%", "+channel", "-depth", "16"},
         "PNG64:",
         PANORAMA_PNG,
         1,
         true},
        {"rgb16_tif", {"-depth", "16", "-compress", "lzw"}, "TIFF:", PANORAMA_TIFF, 1, true},
        {"grey16_tif", {"-colorspace", "Gray", "-depth", "16"}, "TIFF:", PANORAMA_TIFF, 1, false},
        {"rgb8_tif", {"-depth", "8", "-compress", "zip"}, "TIFF:", PANORAMA_TIFF, 0, false},
        {"grey_jpg", {"-colorspace", "Gray", "-type", "Grayscale", "-quality", "95"}, "JPEG:", PANORAMA_JPEG, 0, false},
        {"cmyk_jpg", {"-colorspace", "CMYK", "-quality", "95"}, "JPEG:", PANORAMA_JPEG, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".pano");
        std::vector<std::string> argv = {"convert", src};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(c.output + path);
        const RunResult made = run(argv);
        ASSERT_EQ(made.status, 0) << made.err;

        const Read r = read_panorama(path);
        ASSERT_EQ(r.result, PANORAMA_READ_OK);
        EXPECT_EQ(r.format, c.format);
        ASSERT_EQ(r.width, W);
        ASSERT_EQ(r.height, H);
        PeerImage peer;
        ASSERT_TRUE(decode_with_imagemagick(path, peer));
        ASSERT_EQ(peer.width, W);
        int worst = 0, grey_off = 0, rounding_off = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const BitmapPixel p = r.bitmap.get()[(H - 1 - y) * W + x];
                const int ours[4] = {p.red, p.green, p.blue, p.alpha};
                for (int ch = 0; ch < 4; ch++)
                    worst = std::max(worst, std::abs(ours[ch] - peer.at(x, y, ch)));
                grey_off += std::string(c.name).find("grey") == 0 && (p.red != p.green || p.green != p.blue);
                if (c.rounded16)
                    for (int ch = 0; ch < 3; ch++)
                        rounding_off += ours[ch] != (samples[(y * W + x) * 3 + ch] + 128) / 257;
            }
        EXPECT_LE(worst, c.tolerance);
        EXPECT_EQ(grey_off, 0);
        EXPECT_EQ(rounding_off, 0);
    }
}

// Every PngSuite file that is not corrupt reads; files of 8 bits or fewer
// read exactly as PNG_Read reads them, 16-bit files within the one step
// between the high byte and rounding.
TEST(Panorama, PngSuiteReadsWhole)
{
    const std::string suite = data_dir() + "/third_party/pngsuite";
    DIR *d = opendir(suite.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (const dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".png") == 0 && n[0] != 'x')
            names.push_back(n);
    }
    closedir(d);
    ASSERT_GT(names.size(), 140u);
    for (const std::string &n : names) {
        SCOPED_TRACE(n);
        const Read r = read_panorama(suite + "/" + n);
        ASSERT_EQ(r.result, PANORAMA_READ_OK);
        EXPECT_EQ(r.format, PANORAMA_PNG);
        File f = open_file(suite + "/" + n, "rb");
        int w = 0, h = 0, depth = 0;
        ASSERT_EQ(PNG_Info(f.get(), &w, &h, &depth), PNG_RESULT_OK);
        Bitmap high = make_bitmap(w, h);
        ASSERT_EQ(PNG_Read(f.get(), high.get(), &w, &h), PNG_RESULT_OK);
        ASSERT_EQ(w, r.width);
        ASSERT_EQ(h, r.height);
        int worst = 0;
        for (int k = 0; k < w * h; k++) {
            const BitmapPixel a = r.bitmap.get()[k], b = high.get()[k];
            worst = std::max({worst, std::abs(a.red - b.red), std::abs(a.green - b.green), std::abs(a.blue - b.blue),
                              std::abs(a.alpha - b.alpha)});
        }
        EXPECT_LE(worst, depth == 16 ? 1 : 0);
    }
}

// Failures: a missing file, a cut PNG or TIFF, a file too short for any
// signature (read as TGA, whose header is then short). Nothing is returned
// but the result (and the size where the header was read).
TEST(Panorama, FailuresLeaveNoBitmap)
{
    TempDir dir;
    const std::string png = dir.file("p.png");
    ASSERT_EQ(run({"convert", "-size", "16x8", "gradient:red-blue", png}).status, 0);
    const std::string tif = dir.file("p.tif");
    ASSERT_EQ(run({"convert", "-size", "16x8", "gradient:red-blue", "-compress", "none", tif}).status, 0);
    write_file(dir.file("cut.png"), read_file(png).substr(0, 60));
    write_file(dir.file("cut.tif"), read_file(tif).substr(0, 200));
    write_file(dir.file("two"), "\xFF\xD8");
    struct Case {
        const char *name;
        int result;
        int format;
    } cases[] = {
        {"none.jpg", PANORAMA_READ_CANNOT_OPEN, PANORAMA_TGA},
        {"cut.png", PANORAMA_READ_FAILED, PANORAMA_PNG},
        {"cut.tif", PANORAMA_READ_FAILED, PANORAMA_TIFF},
        {"two", PANORAMA_READ_FAILED, PANORAMA_TGA},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = read_panorama(dir.file(c.name));
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.format, c.format);
        EXPECT_EQ(r.bitmap, nullptr);
    }
}

// Panorama_Over_Pixel_Limit says which refusals are the pixel limit's: a
// file of more pixels than RASTRUM_MAX_PIXELS (and fewer than 2^31) is
// refused with PANORAMA_READ_NO_MEMORY, and only such a size is over it.
TEST(Panorama, OverThePixelLimitIsWhatTheReaderRefuses)
{
    TempDir dir;
    const char *previous = std::getenv("RASTRUM_MAX_PIXELS");
    const std::string saved = previous != nullptr ? previous : "";
    ASSERT_EQ(setenv("RASTRUM_MAX_PIXELS", "100", 1), 0);
    for (const auto &size : std::vector<std::pair<int, int>>{{10, 10}, {11, 10}, {1, 101}}) {
        SCOPED_TRACE(std::to_string(size.first) + " x " + std::to_string(size.second));
        // An uncompressed 24-bit TGA: the format read for want of a signature.
        std::string tga(18, '\0');
        tga[2] = 2;
        tga[12] = static_cast<char>(size.first);
        tga[14] = static_cast<char>(size.second);
        tga[16] = 24;
        const std::string path = dir.file("p.tga");
        write_file(path, tga + std::string(static_cast<std::size_t>(size.first * size.second * 3), '\x40'));
        testing::internal::CaptureStderr();
        const Read r = read_panorama(path);
        testing::internal::GetCapturedStderr();
        const bool over = size.first * size.second > 100;
        EXPECT_EQ(r.result == PANORAMA_READ_NO_MEMORY, over);
        EXPECT_EQ(Panorama_Over_Pixel_Limit(size.first, size.second), over ? 1 : 0);
    }
    // Sizes no file of the limit's reach declares.
    EXPECT_EQ(Panorama_Over_Pixel_Limit(0, 1000), 0);
    EXPECT_EQ(Panorama_Over_Pixel_Limit(65536, 32768), 0); // 2^31 pixels
    if (previous != nullptr)
        setenv("RASTRUM_MAX_PIXELS", saved.c_str(), 1);
    else
        unsetenv("RASTRUM_MAX_PIXELS");
}
