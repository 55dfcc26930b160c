#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testsupport;

namespace {

std::string jpeg_dir()
{
    return data_dir() + "/third_party/libjpeg-turbo";
}

// Writes bm with JPEG_Write at the given quality and returns the file name.
std::string write_jpeg(const TempDir &dir, const std::string &name, const BitmapPixel *bm, int w, int h, int quality)
{
    const std::string path = dir.file(name);
    File f = open_file(path, "wb");
    EXPECT_TRUE(f);
    EXPECT_EQ(JPEG_Write(f.get(), bm, w, h, quality), 1);
    return path;
}

// Reads a JPEG through the documented calling order: size, create, read.
Bitmap read_jpeg(const std::string &path, int &w, int &h, int &result)
{
    File f = open_file(path, "rb");
    EXPECT_TRUE(f);
    int depth = 0;
    EXPECT_EQ(JPEG_Info(f.get(), &w, &h, &depth), 1);
    Bitmap bm = make_bitmap(w, h);
    result = JPEG_Read(f.get(), bm.get(), &w, &h);
    return bm;
}

// A bitmap whose top half is red and bottom half blue: survives JPEG.
Bitmap two_bands(int w, int h, unsigned char alpha)
{
    Bitmap bm = make_bitmap(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            bm.get()[y * w + x] = y >= h / 2 ? BitmapPixel{230, 20, 20, alpha} : BitmapPixel{20, 20, 230, alpha};
    return bm;
}

} // namespace

TEST(Jpeg, NameTest)
{
    struct Case {
        const char *name;
        int expected;
    } cases[] = {
        {"a.jpg", 1},
        {"A.JPG", 1},
        {"x.JpEg", 1},
        {"dir/p.JPEG", 1},
        {"pic.jpg.tga", 1}, // anywhere in the name, not only the end
        {"jpg", 0},
        {"a_jpg", 0},
        {"a.jpe", 0},
        {"a.jfif", 0},
        {"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsJPEG(c.name), c.expected);
    }
    // Names longer than a path buffer are examined whole, never truncated.
    EXPECT_EQ(IsJPEG((std::string(300, 'a') + ".jpg").c_str()), 1);
    EXPECT_EQ(IsJPEG((std::string(300, 'a') + ".tga").c_str()), 0);
}

TEST(Jpeg, RoundTripKeepsTheTopRowOnTopAndNegativeQualityFlips)
{
    TempDir dir;
    const int w = 32, h = 16;
    Bitmap bm = two_bands(w, h, 255);
    const std::string upright = write_jpeg(dir, "up.jpg", bm.get(), w, h, 100);
    const std::string flipped = write_jpeg(dir, "down.jpg", bm.get(), w, h, -100);

    int rw = 0, rh = 0, result = -1;
    Bitmap back = read_jpeg(upright, rw, rh, result);
    ASSERT_EQ(result, JPEG_READ_OK);
    ASSERT_EQ(rw, w);
    ASSERT_EQ(rh, h);
    const BitmapPixel top = back.get()[(h - 1) * w];
    const BitmapPixel bottom = back.get()[0];
    EXPECT_GT(top.red, 200);
    EXPECT_LT(top.blue, 50);
    EXPECT_GT(bottom.blue, 200);
    EXPECT_EQ(top.alpha, 255);

    Bitmap back2 = read_jpeg(flipped, rw, rh, result);
    ASSERT_EQ(result, JPEG_READ_OK);
    EXPECT_GT(back2.get()[(h - 1) * w].blue, 200);
    EXPECT_GT(back2.get()[0].red, 200);

    // The peer agrees on which way is up: djpeg's first row is the top.
    RunResult r = run({"djpeg", "-pnm", "-outfile", dir.file("up.ppm"), upright});
    ASSERT_EQ(r.status, 0) << r.err;
    PeerImage peer;
    ASSERT_TRUE(parse_pnm(read_file(dir.file("up.ppm")), peer));
    EXPECT_GT(peer.at(0, 0, 0), 200);
}

TEST(Jpeg, AlphaHasNoEffectOnTheFile)
{
    TempDir dir;
    Bitmap opaque = two_bands(16, 8, 255);
    Bitmap clear = two_bands(16, 8, 0);
    const std::string a = write_jpeg(dir, "a.jpg", opaque.get(), 16, 8, 100);
    const std::string b = write_jpeg(dir, "b.jpg", clear.get(), 16, 8, 100);
    EXPECT_EQ(read_file(a), read_file(b));
}

TEST(Jpeg, DecodesRealFilesExactlyAsDjpeg)
{
    // Baseline, and arithmetic-coded: both through the same codec defaults.
    for (const char *name : {"testorig.jpg", "testimgari.jpg", "testimgint.jpg"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string path = jpeg_dir() + "/" + name;
        int w = 0, h = 0, result = -1;
        Bitmap bm = read_jpeg(path, w, h, result);
        ASSERT_EQ(result, JPEG_READ_OK);
        RunResult r = run({"djpeg", "-pnm", "-outfile", dir.file("peer.ppm"), path});
        ASSERT_EQ(r.status, 0) << r.err;
        PeerImage peer;
        ASSERT_TRUE(parse_pnm(read_file(dir.file("peer.ppm")), peer));
        ASSERT_EQ(peer.width, w);
        ASSERT_EQ(peer.height, h);
        // djpeg writes RGB, so every pixel read here must also be opaque.
        EXPECT_EQ(peer_mismatches(peer, bm.get(), w, h, false, true), 0);
    }
}

TEST(Jpeg, GreyscaleIsSizedButRefusedAndTheStreamIsRewound)
{
    TempDir dir;
    const std::string grey = dir.file("grey.jpg");
    RunResult r = run({"cjpeg", "-grayscale", "-outfile", grey, jpeg_dir() + "/testorig.jpg"});
    if (r.status != 0) // cjpeg reads only its own input formats: go through a PPM
    {
        ASSERT_EQ(run({"djpeg", "-pnm", "-outfile", dir.file("t.ppm"), jpeg_dir() + "/testorig.jpg"}).status, 0);
        r = run({"cjpeg", "-grayscale", "-outfile", grey, dir.file("t.ppm")});
    }
    ASSERT_EQ(r.status, 0) << r.err;

    File f = open_file(grey, "rb");
    int w = 0, h = 0, depth = 0;
    ASSERT_EQ(JPEG_Info(f.get(), &w, &h, &depth), 1);
    EXPECT_EQ(depth, 8);
    EXPECT_EQ(std::ftell(f.get()), 0); // rewound for the reader
    Bitmap bm = make_bitmap(w, h);
    Erase_Bitmap(bm.get(), w, h, BitmapPixel{1, 2, 3, 4});
    int rw = 0, rh = 0;
    EXPECT_EQ(JPEG_Read(f.get(), bm.get(), &rw, &rh), JPEG_READ_NOT_RGB);
    EXPECT_EQ(rw, w);
    EXPECT_EQ(rh, h);
    for (int i = 0; i < w * h; i++)
        ASSERT_TRUE(Same_BitmapPixel(bm.get()[i], BitmapPixel{1, 2, 3, 4}));
}

namespace {

// Runs the size query on a file and ends the process with status 0: a codec
// error ends it earlier, with the codec's status and message.
void query_then_exit(const std::string &path)
{
    File f = open_file(path, "rb");
    int w, h, d;
    JPEG_Info(f.get(), &w, &h, &d);
    std::exit(0);
}

} // namespace

TEST(JpegDeathTest, CodecErrorsEndTheProcessWithTheCodecsMessage)
{
    TempDir dir;
    write_file(dir.file("not.jpg"), "this is not a JPEG file at all");
    write_file(dir.file("cut.jpg"), read_file(jpeg_dir() + "/testorig.jpg").substr(0, 100));
    for (const char *name : {"not.jpg", "cut.jpg"}) {
        SCOPED_TRACE(name);
        EXPECT_EXIT(query_then_exit(dir.file(name)), ::testing::ExitedWithCode(1), ".+");
    }
    // A 12-bit JPEG is beyond an 8-bit codec: refused by the codec, not misread.
    EXPECT_EXIT(query_then_exit(jpeg_dir() + "/monkey12.jpg"), ::testing::ExitedWithCode(1), "precision");
}

// The size query reads the header only; its answers are the decoder's output
// size and components, as a peer reports them, for baseline, progressive,
// arithmetic-coded, odd-sized, greyscale and four-component files.
TEST(Jpeg, InfoMatchesPeer)
{
    TempDir dir;
    const std::string orig = jpeg_dir() + "/testorig.jpg";
    struct Case {
        std::string path;
        std::vector<std::string> make; // convert arguments, empty for a file as is
        int depth;
    } cases[] = {
        {orig, {}, 24},
        {jpeg_dir() + "/testimgari.jpg", {}, 24},
        {dir.file("progressive.jpg"), {orig, "-interlace", "Plane"}, 24},
        {dir.file("odd.jpg"), {orig, "-resize", "37x5!"}, 24},
        {dir.file("grey.jpg"), {orig, "-colorspace", "Gray", "-type", "Grayscale"}, 8},
        {dir.file("cmyk.jpg"), {orig, "-colorspace", "CMYK"}, 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        if (!c.make.empty()) {
            std::vector<std::string> args = {"convert"};
            args.insert(args.end(), c.make.begin(), c.make.end());
            args.push_back(c.path);
            ASSERT_EQ(run(args).status, 0);
        }
        const RunResult peer = run({"identify", "-format", "%w %h", c.path});
        ASSERT_EQ(peer.status, 0);
        File f = open_file(c.path, "rb");
        int w = 0, h = 0, depth = 0;
        ASSERT_EQ(JPEG_Info(f.get(), &w, &h, &depth), 1);
        EXPECT_EQ(std::to_string(w) + " " + std::to_string(h), peer.out);
        EXPECT_EQ(depth, c.depth);
        EXPECT_EQ(std::ftell(f.get()), 0);
    }
}
