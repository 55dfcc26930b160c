#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

std::string suite_dir()
{
    return data_dir() + "/third_party/pngsuite";
}

// The PngSuite file names, sorted; corrupt ones start with "x".
std::vector<std::string> suite_files(bool corrupt)
{
    std::vector<std::string> names;
    DIR *dir = opendir(suite_dir().c_str());
    if (dir == nullptr)
        return names;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0 && (name[0] == 'x') == corrupt)
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The documented calling order: size query (which rewinds), create, read on
// the same stream. Returns the first non-zero result, or 0.
int read_png(const std::string &path, Bitmap &bm, int &w, int &h)
{
    File f = open_file(path, "rb");
    if (!f)
        return -1;
    int depth = 0;
    int result = PNG_Info(f.get(), &w, &h, &depth);
    if (result != 0)
        return result;
    bm = make_bitmap(w, h);
    if (!bm)
        return -1;
    int rw = -7, rh = -7;
    result = PNG_Read(f.get(), bm.get(), &rw, &rh);
    if (result == 0 && (rw != w || rh != h))
        return -2;
    return result;
}

void write_png(const std::string &path, const BitmapPixel *bm, int w, int h, int flip)
{
    File f = open_file(path, "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(PNG_Write(f.get(), bm, w, h, flip), 0);
}

} // namespace

TEST(Png, NameTest)
{
    struct Case {
        const char *name;
        int expected;
    } cases[] = {
        {"a.png", 1}, {"A.PNG", 1}, {"dir/x.PnG", 1}, {"t.png.jpg", 1}, {"png", 0},
        {"a_png", 0}, {"a.pn", 0},  {"a.apng", 0},    {"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsPNG(c.name), c.expected);
    }
    EXPECT_EQ(IsPNG((std::string(300, 'b') + ".png").c_str()), 1);
}

// Round trips through our own reader at sizes that hit one row, one column
// and odd widths; flag 0 keeps the picture upright, any other flag turns it
// upside down. Alpha travels unchanged.
TEST(Png, RoundTripKeepsPixelsAndFlagFlipsRows)
{
    TempDir dir;
    const int sizes[][2] = {{1, 1}, {1, 9}, {11, 1}, {7, 5}, {64, 3}};
    for (const auto &size : sizes) {
        const int w = size[0], h = size[1];
        for (int flip : {0, 1, -5}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " flip " + std::to_string(flip));
            Bitmap bm = make_pattern(w, h, 3);
            const std::string path = dir.file("rt.png");
            write_png(path, bm.get(), w, h, flip);
            Bitmap back;
            int rw = 0, rh = 0;
            ASSERT_EQ(read_png(path, back, rw, rh), 0);
            ASSERT_EQ(rw, w);
            ASSERT_EQ(rh, h);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    const int source = flip == 0 ? y : h - 1 - y;
                    ASSERT_TRUE(Same_BitmapPixel(back.get()[y * w + x], bm.get()[source * w + x]))
                        << "at " << x << "," << y;
                }
        }
    }
}

TEST(Png, InfoReportsSizeAndBitsAndRewinds)
{
    struct Case {
        const char *name;
        int w, h, depth;
    } cases[] = {
        {"basn0g01.png", 32, 32, 1}, {"basn0g16.png", 32, 32, 16}, {"basn3p04.png", 32, 32, 4},
        {"s01n3p01.png", 1, 1, 1},   {"s37i3p04.png", 37, 37, 4},  {"basn6a08.png", 32, 32, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        File f = open_file(suite_dir() + "/" + c.name, "rb");
        ASSERT_TRUE(f);
        int w = 0, h = 0, depth = 0;
        ASSERT_EQ(PNG_Info(f.get(), &w, &h, &depth), 0);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        EXPECT_EQ(depth, c.depth);
        EXPECT_EQ(std::ftell(f.get()), 0L);
    }
}

// Our files open in real peers with the same pixels, alpha included.
TEST(Png, WrittenFilesDecodeAlikeInPillowAndImageMagick)
{
    TempDir dir;
    const int w = 13, h = 6;
    Bitmap bm = make_pattern(w, h, 11);
    const std::string path = dir.file("peer.png");
    write_png(path, bm.get(), w, h, 0);
    PeerImage pillow, magick;
    ASSERT_TRUE(decode_with_pillow(path, pillow));
    ASSERT_TRUE(decode_with_imagemagick(path, magick));
    EXPECT_EQ(peer_mismatches(pillow, bm.get(), w, h, false, true), 0);
    EXPECT_EQ(peer_mismatches(magick, bm.get(), w, h, false, true), 0);
}

// Every valid PngSuite file (all colour types and depths, interlaced or not,
// tRNS, odd sizes) reads as Pillow decodes it. Pillow has no 8-bit view of
// 16-bit grey (mode "I"), so its samples are reduced to their high byte
// here, the rule of the reader. Pillow compares a tRNS colour given at a
// depth other than 8 bits with samples it has already scaled to 8 bits, and
// so never finds it; in the files where that shows, alpha is held against
// ImageMagick instead, which applies the chunk at the file's own depth (its
// colours there are gamma-corrected, so they still come from Pillow).
TEST(Png, SuiteDecodesLikeThePeers)
{
    TempDir dir;
    const std::vector<std::string> names = suite_files(false);
    ASSERT_GT(names.size(), 140u);

    const std::string script = "import sys, os\n"
                               "from PIL import Image\n"
                               "out = sys.argv[1]\n"
                               "for path in sys.argv[2:]:\n"
                               "    im = Image.open(path)\n"
                               "    im.load()\n"
                               "    t = im.info.get('transparency')\n"
                               "    if im.mode in ('I', 'I;16'):\n"
                               "        data = bytearray()\n"
                               "        for v in im.getdata():\n"
                               "            g = v >> 8\n"
                               "            data += bytes((g, g, g, 0 if v == t else 255))\n"
                               "    else:\n"
                               "        data = im.convert('RGBA').tobytes()\n"
                               "    w, h = im.size\n"
                               "    with open(os.path.join(out, os.path.basename(path) + '.pam'), 'wb') as f:\n"
                               "        f.write(b'P7\\nWIDTH %d\\nHEIGHT %d\\nDEPTH 4\\nMAXVAL 255\\nTUPLTYPE "
                               "RGB_ALPHA\\nENDHDR\\n' % (w, h))\n"
                               "        f.write(bytes(data))\n";
    std::vector<std::string> argv = {python_with_pillow(), "-c", script, dir.path()};
    for (const std::string &name : names)
        argv.push_back(suite_dir() + "/" + name);
    RunResult r = run(argv);
    ASSERT_EQ(r.status, 0) << r.err;

    const std::vector<std::string> pillow_misses_trns = {"tbbn0g04.png", "tbbn2c16.png", "tbgn2c16.png"};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        Bitmap bm;
        int w = 0, h = 0;
        ASSERT_EQ(read_png(suite_dir() + "/" + name, bm, w, h), 0);
        PeerImage peer;
        ASSERT_TRUE(parse_pnm(read_file(dir.file(name + ".pam")), peer));
        if (std::count(pillow_misses_trns.begin(), pillow_misses_trns.end(), name) != 0) {
            PeerImage magick;
            ASSERT_TRUE(decode_with_imagemagick(suite_dir() + "/" + name, magick));
            ASSERT_EQ(magick.data.size(), peer.data.size());
            for (std::size_t i = 3; i < peer.data.size(); i += 4)
                peer.data[i] = magick.data[i];
            // The white of the tRNS chunk is transparent in these files.
            EXPECT_EQ(bm.get()[0].alpha, 0);
        }
        EXPECT_EQ(peer_mismatches(peer, bm.get(), w, h, false, true), 0);
    }
}

// Corrupt files (bad signature, CRC, chunk order, missing data, bad sizes)
// give result 1 without a crash, from the size query or from the reader. A
// reader that fails in the header never touches the bitmap, so a 1 x 1
// bitmap is safe to offer it.
TEST(Png, CorruptSuiteFilesAreRefused)
{
    const std::vector<std::string> names = suite_files(true);
    ASSERT_EQ(names.size(), 14u);
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        Bitmap bm;
        int w = 0, h = 0;
        EXPECT_EQ(read_png(suite_dir() + "/" + name, bm, w, h), PNG_RESULT_FAILED);
        File f = open_file(suite_dir() + "/" + name, "rb");
        Bitmap one = make_bitmap(1, 1);
        if (!bm) {
            EXPECT_EQ(PNG_Read(f.get(), one.get(), &w, &h), 1);
        }
    }
}

// A file cut at every length fails cleanly and leaves the outputs alone.
TEST(Png, TruncatedFilesFailCleanly)
{
    TempDir dir;
    const int w = 9, h = 4;
    Bitmap bm = make_pattern(w, h);
    const std::string whole_path = dir.file("whole.png");
    write_png(whole_path, bm.get(), w, h, 0);
    const std::string whole = read_file(whole_path);
    ASSERT_GT(whole.size(), 60u);
    // Beyond the end of the image data only IEND remains, which the reader
    // does not need; every cut before the last IDAT byte must fail.
    const std::size_t idat_end = whole.rfind("IEND") - 8;
    for (std::size_t length = 0; length < idat_end; length++) {
        SCOPED_TRACE(length);
        const std::string path = dir.file("cut.png");
        write_file(path, whole.substr(0, length));
        File f = open_file(path, "rb");
        Bitmap target = make_bitmap(w, h);
        int rw = -7, rh = -7;
        ASSERT_EQ(PNG_Read(f.get(), target.get(), &rw, &rh), 1);
        EXPECT_EQ(rw, -7);
        EXPECT_EQ(rh, -7);
    }
}

TEST(Png, WriteFailuresAreReported)
{
    TempDir dir;
    Bitmap bm = make_pattern(4, 4);
    struct Case {
        const char *what;
        int w, h;
        const char *mode;
    } cases[] = {
        {"zero width", 0, 4, "wb"},
        {"zero height", 4, 0, "wb"},
        {"negative size", -4, 4, "wb"},
        {"stream open for reading only", 4, 4, "rb"},
    };
    write_file(dir.file("existing.png"), "x");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        File f = open_file(dir.file("existing.png"), c.mode);
        ASSERT_TRUE(f);
        EXPECT_EQ(PNG_Write(f.get(), bm.get(), c.w, c.h, 0), 1);
    }
    // A device that is full: unbuffered, so the codec's own write fails.
    File full = open_file("/dev/full", "wb");
    if (full) {
        std::setvbuf(full.get(), nullptr, _IONBF, 0);
        EXPECT_EQ(PNG_Write(full.get(), bm.get(), 4, 4, 0), 1);
    }
}
