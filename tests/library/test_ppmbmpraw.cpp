/*
 * Checks the PPM, RAW and BMP readers and writers, together with their name tests and byte
 * helpers, against files built byte by byte, third-party suites and the decodes of ImageMagick and
 * Pillow. Bitmaps keep their bottom row first while PPM, RAW and the peers put the top row first,
 * so many comparisons go through row h - 1 - y. The helpers at the top build patterns, files and
 * expected palettes, and each test writes into its own TempDir, queries the size, reads the pixels
 * and compares. Bitmaps are filled with a marker before many of the reads, so that a pixel or
 * alpha byte the reader should leave alone shows up when it changes. BMP palettes start from
 * rand(), so the tests that compare such colours must seed it with the value their expectation was
 * built from.
 */
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

using Image16 = std::vector<BitmapPixel16>;

// 16-bit samples whose two bytes differ and encode the coordinates.
Image16 pattern16(int w, int h)
{
    // The cast comes before the multiplication, so the product is formed in size_t and not in int.
    Image16 image(static_cast<std::size_t>(w) * h);
    // Pixel (1, 0) becomes 0x1301, 0x3400, 0xFCEF, so exchanged bytes, channels or rows all give a
    // different value. In the 64 x 64 image blue goes below zero from row 16 on, where the cast to
    // 16 bits wraps it modulo 65536.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            image[y * w + x] = BitmapPixel16{static_cast<std::uint16_t>(x * 0x0101 + 0x1200),
                                             static_cast<std::uint16_t>(y * 0x0301 + 0x3400),
                                             static_cast<std::uint16_t>(0xFE00 - x * 0x0111 - y * 0x1001)};
    return image;
}

bool same16(const BitmapPixel16 &a, const BitmapPixel16 &b)
{
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

std::string show(const BitmapPixel &p)
{
    // Pixels are compared as text so that a failed expectation prints both of them. The int()
    // casts matter: an unsigned char would be streamed as a character and not as a number.
    std::ostringstream s;
    s << int(p.red) << "," << int(p.green) << "," << int(p.blue) << "," << int(p.alpha);
    return s.str();
}

std::string data_file(const std::string &suite, const std::string &name)
{
    return data_dir() + "/third_party/" + suite + "/" + name;
}

/* ---- files built in the test ---- */

void put16(std::string &s, unsigned v)
{
    // The low byte goes first because BMP fields are little-endian on every machine; shifting,
    // unlike copying memory, gives that order anywhere. 2835 is 0x0B13 and is stored as 13 0B.
    // Bits above the sixteenth are dropped.
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}

// Appends the low half and then the high half, so all four bytes are little-endian. Negative
// fields arrive already cast to unsigned: a height of -2 is stored as FE FF FF FF.
void put32(std::string &s, std::uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// An uncompressed BMP with a 40-byte information header, held as its separate parts. Nothing
// checks that the fields agree with the palette and pixels, which lets a test change one field and
// leave the rest valid.
struct BmpFile {
    std::int32_t width = 0; // fields as stored
    std::int32_t height = 0;
    int bits = 24;
    std::int32_t colours_used = 0;
    std::string palette;      // entries of blue, green, red, reserved
    std::string pixels;       // rows as stored, with any padding
    std::uint32_t offset = 0; // 0: right after the palette

    // Joins 14 bytes of file header, 40 of information header, the palette, any gap and the
    // pixels. The fields have no names in the output, so the order of the put calls is the format
    // itself; moving one shifts everything behind it.
    std::string bytes() const
    {
        // Pixels normally start at 54 plus the palette, which is 62 for two entries of four bytes.
        const std::uint32_t data = offset ? offset : 54 + static_cast<std::uint32_t>(palette.size());
        std::string s = "BM";
        put32(s, data + static_cast<std::uint32_t>(pixels.size()));
        put32(s, 0);
        put32(s, data);
        put32(s, 40);
        put32(s, static_cast<std::uint32_t>(width));
        put32(s, static_cast<std::uint32_t>(height));
        put16(s, 1);
        put16(s, static_cast<unsigned>(bits));
        // Compression 0 means plain, uncompressed rows.
        put32(s, 0);
        put32(s, static_cast<std::uint32_t>(pixels.size()));
        put32(s, 2835);
        put32(s, 2835);
        put32(s, static_cast<std::uint32_t>(colours_used));
        put32(s, 0);
        s += palette;
        // Fills the gap when the offset points beyond the palette: offset 5000 after 62 bytes of
        // headers and palette adds 4938 zeros. An offset smaller than what is already written adds
        // nothing, and the pixels then simply follow the palette.
        if (s.size() < data)
            s.append(data - s.size(), '\0');
        return s + pixels;
    }
};

// The palette BMP_Read starts from after srand(seed): four rand() calls an
// entry, low byte each, red, green, blue, fourth.
std::vector<BitmapPixel> random_palette(unsigned seed)
{
    // Each draw is a statement of its own, which fixes the order of the rand() calls. The fourth
    // draw has to be made although the reader leaves alpha alone, since entry k starts at draw 4k;
    // without it every later entry would shift.
    std::srand(seed);
    std::vector<BitmapPixel> palette(256);
    for (BitmapPixel &p : palette) {
        p.red = static_cast<unsigned char>(std::rand() & 0xFF);
        p.green = static_cast<unsigned char>(std::rand() & 0xFF);
        p.blue = static_cast<unsigned char>(std::rand() & 0xFF);
        p.alpha = static_cast<unsigned char>(std::rand() & 0xFF);
    }
    return palette;
}

// The fields start at -1, which is none of the results or sizes the tests expect, so a value the
// reader failed to set is noticed.
struct BmpRead {
    int result = -1;
    int width = -1;
    int height = -1;
};

// Reads a BMP into bm (which must hold the file's pixels) after srand(seed).
BmpRead read_bmp(const std::string &path, BitmapPixel *bm, unsigned seed = 1)
{
    File f = open_file(path, "rb");
    EXPECT_TRUE(f);
    BmpRead r;
    // Seeding comes directly before the read, so no other rand() call can get between the seed and
    // the reader's palette and make it differ from random_palette(seed).
    std::srand(seed);
    r.result = BMP_Read(f.get(), bm, &r.width, &r.height);
    return r;
}

// Writes the image and returns the path; the stream is a local, so callers open the finished file
// anew. The checks are EXPECT and not ASSERT because a fatal assertion can only be used in a
// function returning void.
std::string write_ppm(const TempDir &dir, const std::string &name, const Image16 &image, int w, int h, int maximum)
{
    const std::string path = dir.file(name);
    File f = open_file(path, "wb");
    EXPECT_TRUE(f);
    EXPECT_EQ(PPM_Write(f.get(), image.data(), w, h, maximum), PPM_RAW_OK);
    return path;
}

// An 8-bit binary PPM of a bitmap, top row first: input for peers.
std::string ppm8_of(const Bitmap &bm, int w, int h)
{
    // Rows are taken from h - 1 down to 0 because the bitmap starts at the bottom and a PPM at the
    // top. Alpha is left out, as P6 has three samples a pixel.
    std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int y = h - 1; y >= 0; y--)
        for (int x = 0; x < w; x++) {
            const BitmapPixel p = bm.get()[y * w + x];
            s += static_cast<char>(p.red);
            s += static_cast<char>(p.green);
            s += static_cast<char>(p.blue);
        }
    return s;
}

} // namespace

/* ------------------------------------------------------------------------
 * Name tests and byte helpers
 * ---------------------------------------------------------------------- */

TEST(PpmBmpRaw, NameTests)
{
    // The two name tests are independent, so one name may pass both, as "b.rgb.ppm" does. The
    // extension is found anywhere and in either case: "a.rgba" counts as raw because it contains
    // ".rgb", and "dir.ppm/file" passes on its directory. The dot is required.
    struct Case {
        std::string name;
        int ppm, raw;
    } cases[] = {
        {"a.ppm", 1, 0},
        {"A.PPM", 1, 0},
        {"x.PpM.gz", 1, 0},
        {"dir.ppm/file", 1, 0},
        {"a.raw", 0, 1},
        {"a.RAW", 0, 1},
        {"a.Rgb", 0, 1},
        {"b.rgb.ppm", 1, 1},
        {"ppm", 0, 0},
        {"a_raw", 0, 0},
        {"a.pgm", 0, 0},
        {"a.rgba", 0, 1},
        {"", 0, 0},
        // Names beyond a path buffer are examined whole.
        {std::string(300, 'a') + ".ppm", 1, 0},
        {std::string(300, 'a') + ".RGB", 0, 1},
    };
    for (const Case &c : cases) {
        // Cutting the trace keeps the 300-character names out of the failure message.
        SCOPED_TRACE(c.name.substr(0, 40));
        EXPECT_EQ(IsPPM(c.name.c_str()), c.ppm);
        EXPECT_EQ(IsRAW(c.name.c_str()), c.raw);
    }
}

TEST(PpmBmpRaw, ByteHelpersReadAndWriteWithOptionalSwap)
{
    TempDir dir;
    const std::string path = dir.file("bytes");
    // The two bytes differ, so an exchange is visible. Copying the value into native gives the
    // machine's own order, 34 12 on a little-endian one, and the expectations below hold on either
    // kind of machine.
    const std::uint16_t value = 0x1234;
    unsigned char native[2];
    std::memcpy(native, &value, 2);
    {
        // The block ends the life of f before the file is read back; bytes still waiting in an
        // open stream's buffer would be missing there.
        File f = open_file(path, "wb");
        EXPECT_EQ(Write_UShort(f.get(), value, 0), PPM_RAW_OK);
        EXPECT_EQ(Write_UShort(f.get(), value, 1), PPM_RAW_OK);
    }
    const std::string bytes = read_file(path);
    ASSERT_EQ(bytes.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), native[0]); // machine order
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), native[1]);
    EXPECT_EQ(static_cast<unsigned char>(bytes[2]), native[1]); // exchanged
    EXPECT_EQ(static_cast<unsigned char>(bytes[3]), native[0]);

    // Seven bytes are chosen so that two short reads leave three, too few for a four-byte read.
    write_file(path, std::string("\x01\x02\x03\x04\x05\x06\x07", 7));
    File f = open_file(path, "rb");
    unsigned char b[4] = {0, 0, 0, 0};
    EXPECT_EQ(Read_UShort(f.get(), b, 0), PPM_RAW_OK);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 2);
    // Takes bytes 03 04 and hands them over exchanged, as 04 03.
    EXPECT_EQ(Read_UShort(f.get(), b, 1), PPM_RAW_OK);
    EXPECT_EQ(b[0], 4);
    EXPECT_EQ(b[1], 3);
    EXPECT_EQ(Read_UInt(f.get(), b, 0), PPM_RAW_FAILED); // three bytes left
    // Returns to the start and clears the end-of-file state left by the failed read, so the next
    // read sees 01 02 03 04 and reverses all four bytes.
    std::rewind(f.get());
    EXPECT_EQ(Read_UInt(f.get(), b, 1), PPM_RAW_OK);
    EXPECT_EQ(std::memcmp(b, "\x04\x03\x02\x01", 4), 0);
    EXPECT_EQ(Read_UInt(f.get(), b, 0), PPM_RAW_FAILED);
    // From offset 6 a single byte is left, one too few. Seeking also clears the end-of-file state,
    // so the failure comes from the missing byte and not from the read before.
    std::fseek(f.get(), 6, SEEK_SET);
    EXPECT_EQ(Read_UShort(f.get(), b, 0), PPM_RAW_FAILED);
}

/* ------------------------------------------------------------------------
 * PPM
 * ---------------------------------------------------------------------- */

TEST(PpmBmpRaw, PpmWriteThenReadGivesBackTheImage)
{
    TempDir dir;
    // The maximum is only recorded in the header. Samples such as 0x1200 (4608) lie above 255 and
    // 1023 and must still come back unchanged, which shows that neither side scales or clamps
    // them.
    for (int maximum : {65535, 255, 1023}) {
        SCOPED_TRACE(maximum);
        const int w = 5, h = 3;
        const Image16 image = pattern16(w, h);
        const std::string path = write_ppm(dir, "a.ppm", image, w, h, maximum);

        // The writer puts a comment on the second line, so reading the file back also exercises
        // the skipping of comments. The literal "5 3" has to follow w and h if those are changed.
        const std::string header = "P6\n# Saved from rastrum (Zembrik)\n5 3\n" + std::to_string(maximum) + "\n";
        const std::string bytes = read_file(path);
        ASSERT_EQ(bytes.size(), header.size() + 6u * w * h); // two bytes a sample, whatever the maximum
        EXPECT_EQ(bytes.substr(0, header.size()), header);
        // The top row comes first, most significant byte first.
        const BitmapPixel16 first = image[(h - 1) * w];
        // The first stored pixel is image[10], the left end of the top row in a 5 x 3 image. Its
        // red is 0x1200, so the file must continue with 12 and then 00 on any machine.
        EXPECT_EQ(static_cast<unsigned char>(bytes[header.size()]), first.red >> 8);
        EXPECT_EQ(static_cast<unsigned char>(bytes[header.size() + 1]), first.red & 0xFF);

        File f = open_file(path, "rb");
        int iw = 0, ih = 0, im = 0;
        ASSERT_EQ(PPM_Info(f.get(), &iw, &ih, &im), PPM_RAW_OK);
        EXPECT_EQ(iw, w);
        EXPECT_EQ(ih, h);
        EXPECT_EQ(im, maximum);
        Image16 back(static_cast<std::size_t>(iw) * ih);
        int rw = 0, rh = 0, rm = 0;
        ASSERT_EQ(PPM_Read(f.get(), back.data(), &rw, &rh, &rm), PPM_RAW_OK); // Info rewound the stream
        EXPECT_EQ(rw, w);
        EXPECT_EQ(rh, h);
        EXPECT_EQ(rm, maximum);
        for (int i = 0; i < w * h; i++)
            EXPECT_TRUE(same16(back[i], image[i])) << i;
    }
}

TEST(PpmBmpRaw, PpmHeaderVariants)
{
    // Samples for a 1 x 1 image: red 0x0102, green 0x0304, blue 0x0506.
    const std::string sample("\x01\x02\x03\x04\x05\x06", 6);
    // The info and read columns hold the expected return values of the two calls, 1 for success
    // and 0 for failure; the rest is what the size query must report. Comments are skipped only
    // between the first line and the size line, and the maximum needs a line of its own. 65536 x
    // 32768 is 2^31, one more than a 32-bit int can hold.
    struct Case {
        const char *what;
        std::string file;
        int info, read, width, height, maximum;
    } cases[] = {
        {"plain", "P6\n1 1\n65535\n" + sample, 1, 1, 1, 1, 65535},
        {"comments after line 1", "P6\n# one\n#two\n1 1\n9\n" + sample, 1, 1, 1, 1, 9},
        {"format code not checked", "P3\n1 1\n255\n" + sample, 1, 1, 1, 1, 255},
        {"comment before the maximum", "P6\n1 1\n# no\n65535\n" + sample, 0, 0, 0, 0, 0},
        {"maximum on the size line", "P6\n1 1 65535\n" + sample, 0, 0, 0, 0, 0},
        {"one number", "P6\n1\n65535\n" + sample, 0, 0, 0, 0, 0},
        {"no maximum", "P6\n1 1\n", 0, 0, 0, 0, 0},
        {"only comments", "P6\n#\n#\n", 0, 0, 0, 0, 0},
        {"empty", "", 0, 0, 0, 0, 0},
        {"width beyond int", "P6\n99999999999 1\n65535\n" + sample, 0, 0, 0, 0, 0},
        {"maximum beyond int", "P6\n1 1\n4294967296\n" + sample, 0, 0, 0, 0, 0},
        {"2^31 pixels", "P6\n65536 32768\n65535\n" + sample, 0, 0, 0, 0, 0},
        {"sizes far beyond", "P6\n2147483647 2147483647\n65535\n", 0, 0, 0, 0, 0},
        // A comment of more than 253 characters is read as two lines; the
        // second does not start with "#" and is no size line.
        {"long comment", "P6\n#" + std::string(300, 'c') + "\n1 1\n65535\n" + sample, 0, 0, 0, 0, 0},
        // Sizes not above 0 read no samples and succeed.
        {"negative width", "P6\n-3 2\n65535\n", 1, 1, -3, 2, 65535},
        {"zero height", "P6\n4 0\n65535\n", 1, 1, 4, 0, 65535},
        {"short samples", "P6\n1 1\n65535\n" + sample.substr(0, 5), 1, 0, 1, 1, 65535},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("h.ppm");
        write_file(path, c.file);
        File f = open_file(path, "rb");
        // Starting from -1 shows that a failed size query sets all three outputs to 0, as the rows
        // of zeros expect, and does not merely leave them alone.
        int w = -1, h = -1, m = -1;
        EXPECT_EQ(PPM_Info(f.get(), &w, &h, &m), c.info);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_EQ(m, c.maximum);
        // The reader parses the header again, so it has to start at the beginning whatever the
        // query did with the position.
        std::rewind(f.get());
        // One pixel is room enough: the table's larger sizes are refused in the header, and sizes
        // not above 0 store nothing.
        BitmapPixel16 one{7, 7, 7};
        EXPECT_EQ(PPM_Read(f.get(), &one, &w, &h, &m), c.read);
        // The width test separates the one-pixel successes from those for -3 x 2 and 4 x 0, where
        // the 7s must survive. They must also survive the "short samples" case: five of six bytes
        // make no whole pixel, so not even red is stored.
        if (c.read == 1 && c.width == 1)
            EXPECT_TRUE(same16(one, BitmapPixel16{0x0102, 0x0304, 0x0506}));
        else
            EXPECT_TRUE(same16(one, BitmapPixel16{7, 7, 7}));
    }
}

TEST(PpmBmpRaw, PpmTruncatedAtEveryLength)
{
    TempDir dir;
    const int w = 4, h = 3;
    const Image16 image = pattern16(w, h);
    const std::string full = read_file(write_ppm(dir, "full.ppm", image, w, h, 65535));
    // The writer's header up to the maximum, which adds the six characters of "65535\n". That
    // makes 38 and 44 bytes, and with 12 pixels of 6 bytes the whole file has 116.
    const std::string before_maximum = "P6\n# Saved from rastrum (Zembrik)\n4 3\n";
    const std::size_t header = before_maximum.size() + 6;
    for (std::size_t length = 0; length <= full.size(); length++) {
        SCOPED_TRACE(length);
        const std::string path = dir.file("cut.ppm");
        write_file(path, full.substr(0, length));
        File f = open_file(path, "rb");
        int iw = 0, ih = 0, im = 0;
        // The maximum is taken from whatever digits the last line holds.
        EXPECT_EQ(PPM_Info(f.get(), &iw, &ih, &im), length > before_maximum.size() ? 1 : 0);
        std::rewind(f.get());
        // A fresh image of 1s for every cut. The pattern never has a red of 1, so a stored pixel
        // cannot be mistaken for an untouched one.
        Image16 back(static_cast<std::size_t>(w) * h, BitmapPixel16{1, 1, 1});
        EXPECT_EQ(PPM_Read(f.get(), back.data(), &iw, &ih, &im), length == full.size() ? 1 : 0);
        // Whole pixels that arrived are kept, top row first; nothing else changes.
        const std::size_t arrived = length > header ? (length - header) / 6 : 0;
        for (std::size_t k = 0; k < static_cast<std::size_t>(w * h); k++) {
            // Turns the k-th pixel of the file into its place in the bottom-up image: pixel 0 goes
            // to index 8, pixel 5 to 5 and pixel 11 to 3. With a cut at 60 bytes, (60 - 44) / 6
            // gives 2 whole pixels, so only indices 8 and 9 may have changed.
            const std::size_t index = (h - 1 - k / w) * w + k % w;
            EXPECT_TRUE(same16(back[index], k < arrived ? image[index] : BitmapPixel16{1, 1, 1})) << k;
        }
    }
}

TEST(PpmBmpRaw, RealSixteenBitPpmEqualsItsTwins)
{
    // r16a.ppm is the ASCII twin (maximum 3855 = 65535 / 17) and the PNG the
    // 8-bit decode (high bytes) of the binary r16b.ppm.
    const std::string binary = data_file("image-rs-pnm", "r16b.ppm");
    // Splits the ASCII file into numbers. Text from "#" on is dropped, and a line without one is
    // kept whole because find then returns npos. The format code is stored as 0, since std::stol
    // would throw on it; it still takes a place, so width, height and maximum are tokens 1 to 3
    // and samples start at token 4.
    std::istringstream text(read_file(data_file("image-rs-pnm", "r16a.ppm")));
    std::vector<long> tokens;
    for (std::string line; std::getline(text, line);) {
        std::istringstream words(line.substr(0, line.find('#')));
        for (std::string word; words >> word;)
            tokens.push_back(word[0] == 'P' ? 0 : std::stol(word));
    }
    // Four header tokens and 189 samples. Checking the count first keeps the indexing further down
    // within the vector.
    ASSERT_EQ(tokens.size(), 4u + 9 * 7 * 3);
    ASSERT_EQ(tokens[3], 3855);
    PeerImage png;
    ASSERT_TRUE(decode_with_pillow(data_file("image-rs-pnm", "ref_r16b.ppm.png"), png));

    // r16b.ppm puts its maximum on the size line, which this reader does not
    // take: it is refused. ImageMagick rewrites it with the maximum on a line
    // of its own, keeping every 16-bit sample.
    {
        File f = open_file(binary, "rb");
        int w = 0, h = 0, m = 0;
        EXPECT_EQ(PPM_Info(f.get(), &w, &h, &m), PPM_RAW_FAILED);
    }
    TempDir dir;
    const std::string rewritten = dir.file("r16b.ppm");
    RunResult r = run({"convert", binary, "-depth", "16", rewritten});
    ASSERT_EQ(r.status, 0) << r.err;

    File f = open_file(rewritten, "rb");
    int w = 0, h = 0, m = 0;
    ASSERT_EQ(PPM_Info(f.get(), &w, &h, &m), PPM_RAW_OK);
    ASSERT_EQ(w, 9);
    ASSERT_EQ(h, 7);
    EXPECT_EQ(m, 65535);
    Image16 image(static_cast<std::size_t>(w) * h);
    ASSERT_EQ(PPM_Read(f.get(), image.data(), &w, &h, &m), PPM_RAW_OK);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            const BitmapPixel16 p = image[(h - 1 - y) * w + x];
            const std::uint16_t got[3] = {p.red, p.green, p.blue};
            for (int c = 0; c < 3; c++) {
                // The twin's scale ends at 3855 and this one at 65535, so each ASCII sample is
                // multiplied by 17. The line after it checks the same sample against the PNG by
                // its high byte.
                EXPECT_EQ(got[c], tokens[4 + (y * w + x) * 3 + c] * 17);
                EXPECT_EQ(got[c] >> 8, png.at(x, y, c));
            }
        }
}

TEST(PpmBmpRaw, PpmWrittenHereOpensInImageMagickWithTheSameSamples)
{
    TempDir dir;
    const int w = 7, h = 4;
    const Image16 image = pattern16(w, h);
    const std::string path = write_ppm(dir, "ours.ppm", image, w, h, 65535);
    // "rgb:-" makes convert send bare samples, without a header, to standard output. The byte
    // order is stated, so the result does not depend on the machine: 7 x 4 pixels of 6 bytes are
    // 168 bytes, top row first.
    RunResult r = run({"convert", path, "-depth", "16", "-endian", "MSB", "rgb:-"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 6u * w * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // Viewed as unsigned char, since a plain char above 0x7F could be negative and would
            // spoil the sample when the two bytes are joined.
            const unsigned char *s = reinterpret_cast<const unsigned char *>(r.out.data()) + (y * w + x) * 6;
            const BitmapPixel16 p = image[(h - 1 - y) * w + x];
            EXPECT_TRUE(same16(p, BitmapPixel16{static_cast<std::uint16_t>(s[0] << 8 | s[1]),
                                                static_cast<std::uint16_t>(s[2] << 8 | s[3]),
                                                static_cast<std::uint16_t>(s[4] << 8 | s[5])}))
                << x << "," << y;
        }
}

// Every write to /dev/full fails for lack of space, which the writers must pass on as their
// result.
TEST(PpmBmpRaw, WritersReportAFullDevice)
{
    const Image16 image = pattern16(64, 64);
    File ppm = open_file("/dev/full", "wb");
    ASSERT_TRUE(ppm);
    EXPECT_EQ(PPM_Write(ppm.get(), image.data(), 64, 64, 65535), PPM_RAW_FAILED);
    File raw = open_file("/dev/full", "wb");
    EXPECT_EQ(RAW_Write(raw.get(), image.data(), 64, 64), PPM_RAW_FAILED);
    // With width 0 only the header is written. On a buffered stream those few bytes fit the
    // buffer, so the failure can be seen only if the writer flushes before it returns.
    File header_only = open_file("/dev/full", "wb");
    EXPECT_EQ(PPM_Write(header_only.get(), image.data(), 0, 64, 65535), PPM_RAW_FAILED);
}

/* ------------------------------------------------------------------------
 * RAW
 * ---------------------------------------------------------------------- */

TEST(PpmBmpRaw, RawWriteThenReadWithAndWithoutSwap)
{
    TempDir dir;
    for (auto [w, h] : {std::pair{1, 1}, std::pair{3, 2}, std::pair{4, 5}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const Image16 image = pattern16(w, h);
        const std::string path = dir.file("a.raw");
        {
            File f = open_file(path, "wb");
            EXPECT_EQ(RAW_Write(f.get(), image.data(), w, h), PPM_RAW_OK);
        }
        // RAW has no header, so the size is exactly 6 bytes a pixel, and a reader has to be told
        // width and height.
        const std::string bytes = read_file(path);
        ASSERT_EQ(bytes.size(), 6u * w * h);
        // Top row first, in the machine's byte order.
        EXPECT_EQ(std::memcmp(bytes.data(), &image[(h - 1) * w], 6), 0);

        // The file is in machine order, so swap 0 must return the image itself and swap 1 each
        // sample with its bytes exchanged.
        for (int swap : {0, 1}) {
            SCOPED_TRACE(swap);
            Image16 back(image.size());
            File f = open_file(path, "rb");
            EXPECT_EQ(RAW_Read(f.get(), back.data(), w, h, swap), PPM_RAW_OK);
            // The shifts are done in int, and the cast cuts the result back to 16 bits: 0x1301
            // gives 0x130113 and then 0x0113.
            auto turn = [swap](std::uint16_t v) { return swap ? static_cast<std::uint16_t>(v << 8 | v >> 8) : v; };
            for (std::size_t i = 0; i < image.size(); i++)
                EXPECT_TRUE(
                    same16(back[i], BitmapPixel16{turn(image[i].red), turn(image[i].green), turn(image[i].blue)}))
                    << i;
        }
    }
}

TEST(PpmBmpRaw, RawShortFilesAndEmptySizes)
{
    TempDir dir;
    const int w = 3, h = 2;
    const Image16 image = pattern16(w, h);
    const std::string path = dir.file("a.raw");
    {
        File f = open_file(path, "wb");
        RAW_Write(f.get(), image.data(), w, h);
    }
    const std::string full = read_file(path);
    // One row and half a pixel: the top row arrives, the rest is left alone.
    write_file(path, full.substr(0, 6 * w + 3));
    // The cut file has 21 of 36 bytes: 18 for the top row, which is stored at indices 3 to 5, and
    // 3 that belong to an unfinished pixel. Indices 0 to 2 must keep their 1s.
    Image16 back(image.size(), BitmapPixel16{1, 1, 1});
    {
        File f = open_file(path, "rb");
        EXPECT_EQ(RAW_Read(f.get(), back.data(), w, h, 0), PPM_RAW_FAILED);
    }
    for (int x = 0; x < w; x++) {
        EXPECT_TRUE(same16(back[(h - 1) * w + x], image[(h - 1) * w + x])) << x;
        EXPECT_TRUE(same16(back[x], BitmapPixel16{1, 1, 1})) << x;
    }
    // Sizes not above 0 read and write nothing, and succeed.
    for (auto [ew, eh] : {std::pair{0, 2}, std::pair{3, 0}, std::pair{-1, 5}, std::pair{5, -1}}) {
        SCOPED_TRACE(std::to_string(ew) + "x" + std::to_string(eh));
        File in = open_file(path, "rb");
        // A single pixel serves both directions, because with no positive area nothing may be
        // stored in it or taken from it.
        BitmapPixel16 one{1, 1, 1};
        EXPECT_EQ(RAW_Read(in.get(), &one, ew, eh, 1), PPM_RAW_OK);
        EXPECT_TRUE(same16(one, BitmapPixel16{1, 1, 1}));
        const std::string out = dir.file("empty.raw");
        {
            File f = open_file(out, "wb");
            EXPECT_EQ(RAW_Write(f.get(), &one, ew, eh), PPM_RAW_OK);
        }
        EXPECT_EQ(read_file(out).size(), 0u);
    }
}

/* ------------------------------------------------------------------------
 * BMP
 * ---------------------------------------------------------------------- */

namespace {

// A picture with up to five palette indices, laid out in any of the
// reader's depths, bottom-up or top-down, with or without row padding.
struct BmpCase {
    int bits;
    int colours_used; // for 8 bits: 0 grey, 2 two entries, negative none read
    int width, height;
    bool top_down, padded;
};

// Yields 0 to 4, so a palette with two entries covers indices 0 and 1 and leaves 2, 3 and 4
// outside it. Row 0 of a five-wide picture is 0 1 2 3 4 and row 1 is 3 4 0 1 2, so a wrong row
// order is visible.
int index_at(int x, int y)
{
    return (x + 3 * y) % 5;
}

// The colour for the 24- and 32-bit cases. The largest picture, 5 x 3, reaches 161, 142 and 105,
// so all values fit a byte; larger pictures could wrap. Alpha is a placeholder that the test
// replaces.
BitmapPixel colour_at(int x, int y)
{
    return BitmapPixel{static_cast<unsigned char>(40 * x + 1), static_cast<unsigned char>(70 * y + 2),
                       static_cast<unsigned char>(x * 11 + y * 29 + 3), 0};
}

// Lays out the stored file for a case; expected_at gives the pixels the reader must make of it, so
// a change to the colours or palette here has to be repeated there.
BmpFile build(const BmpCase &c)
{
    BmpFile file;
    file.width = c.width;
    // In a BMP a negative height means that the top row is stored first.
    file.height = c.top_down ? -c.height : c.height;
    file.bits = c.bits;
    file.colours_used = c.bits == 8 ? c.colours_used : 0;
    if (c.bits == 8 && c.colours_used > 0)
        file.palette = std::string("\x10\x20\x30\x00\x40\x50\x60\x00", 8); // (48,32,16), (96,80,64)
    const int bytes = c.bits / 8;
    for (int r = 0; r < c.height; r++) {
        // r counts rows as stored and y rows of the bitmap, bottom first. In a top-down file of
        // height 3 the first stored row is y = 2.
        const int y = c.top_down ? c.height - 1 - r : r;
        for (int x = 0; x < c.width; x++) {
            const BitmapPixel p = colour_at(x, y);
            if (bytes == 1) {
                // Without a colour count the palette is a grey ramp, so the stored byte is the
                // grey itself, up to 40 * 4 + 3 = 163. Otherwise it is an index.
                file.pixels += static_cast<char>(c.colours_used == 0 ? 40 * index_at(x, y) + 3 : index_at(x, y));
            } else {
                file.pixels += static_cast<char>(p.blue);
                file.pixels += static_cast<char>(p.green);
                file.pixels += static_cast<char>(p.red);
                // The fourth byte of a 32-bit pixel is set to something that would be noticed if
                // it ended up in the bitmap's alpha.
                if (bytes == 4)
                    file.pixels += '\x99';
            }
        }
        // Fills the row up to a multiple of 4. Three 24-bit pixels take 9 bytes and get 3 more;
        // four take 12, where the outer remainder turns 4 into 0.
        if (c.padded)
            file.pixels.append((4 - c.width * bytes % 4) % 4, '\0');
    }
    return file;
}

BitmapPixel expected_at(const BmpCase &c, int x, int y, const std::vector<BitmapPixel> &random)
{
    if (c.bits != 8)
        return colour_at(x, y);
    const int index = index_at(x, y);
    if (c.colours_used == 0)
        return BitmapPixel{static_cast<unsigned char>(40 * index + 3), static_cast<unsigned char>(40 * index + 3),
                           static_cast<unsigned char>(40 * index + 3), 0};
    if (c.colours_used > 0 && index == 0)
        return BitmapPixel{48, 32, 16, 0};
    if (c.colours_used > 0 && index == 1)
        return BitmapPixel{96, 80, 64, 0};
    // A negative count has no entries read, so it comes here for all five indices; a count of 2
    // comes here for 2 to 4.
    return random[index]; // beyond the entries read: the pseudo-random colour
}

} // namespace

TEST(PpmBmpRaw, BmpReadsEveryDepthOrderAndRowLayout)
{
    TempDir dir;
    // The seed must equal the one given to read_bmp below, or the colours outside the palette
    // would not match. The alpha of 77 is a separate marker that happens to be the same number.
    const std::vector<BitmapPixel> random = random_palette(77);
    struct Layout {
        int bits, colours;
    } layouts[] = {{8, 0}, {8, 2}, {8, -5}, {24, 0}, {32, 0}};
    // Five layouts, five widths, three heights and the two flags make 300 files. Where a row
    // already ends on a multiple of 4 bytes, the padded and unpadded files are identical.
    for (const Layout &layout : layouts)
        for (int w = 1; w <= 5; w++)
            for (int h : {1, 2, 3})
                for (bool top_down : {false, true})
                    for (bool padded : {true, false}) {
                        const BmpCase c{layout.bits, layout.colours, w, h, top_down, padded};
                        SCOPED_TRACE(std::to_string(c.bits) + " bits, colours " + std::to_string(c.colours_used) +
                                     ", " + std::to_string(w) + "x" + std::to_string(h) +
                                     (top_down ? ", top-down" : "") + (padded ? ", padded" : ", unpadded"));
                        const std::string path = dir.file("a.bmp");
                        write_file(path, build(c).bytes());
                        Bitmap bm = make_bitmap(w, h);
                        Erase_Bitmap(bm.get(), w, h, BitmapPixel{0, 0, 0, 77});
                        const BmpRead r = read_bmp(path, bm.get(), 77);
                        ASSERT_EQ(r.result, BMP_READ_OK);
                        EXPECT_EQ(r.width, w);
                        EXPECT_EQ(r.height, h);
                        for (int y = 0; y < h; y++)
                            for (int x = 0; x < w; x++) {
                                BitmapPixel want = expected_at(c, x, y, random);
                                want.alpha = 77; // alpha is never touched
                                ASSERT_EQ(show(bm.get()[y * w + x]), show(want)) << x << "," << y;
                            }
                    }
}

TEST(PpmBmpRaw, BmpInfoReportsMagnitudesAndRewinds)
{
    TempDir dir;
    const std::string path = dir.file("a.bmp");
    const BmpCase c{24, 0, 3, 2, true, true};
    write_file(path, build(c).bytes());
    File f = open_file(path, "rb");
    int w = 0, h = 0, bits = 0;
    ASSERT_EQ(BMP_Info(f.get(), &w, &h, &bits), PPM_RAW_OK);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2); // the top-down sign is dropped
    EXPECT_EQ(bits, 24);
    Bitmap bm = make_bitmap(w, h);
    int rw = 0, rh = 0;
    // The read goes on with the same stream, so it works only because the size query went back to
    // the start.
    EXPECT_EQ(BMP_Read(f.get(), bm.get(), &rw, &rh), BMP_READ_OK);
    // Alpha is taken from the bitmap itself, as the reader does not set it and no marker was
    // filled in here.
    EXPECT_EQ(show(bm.get()[0]),
              show(BitmapPixel{colour_at(0, 0).red, colour_at(0, 0).green, colour_at(0, 0).blue, bm.get()[0].alpha}));

    // One byte short of the two headers' 54. The failed query resets the earlier 3 and 2 to 0 but
    // leaves bits alone, which the 5 set beforehand shows.
    write_file(path, build(c).bytes().substr(0, 53));
    File shortfile = open_file(path, "rb");
    bits = 5;
    testing::internal::CaptureStderr();
    EXPECT_EQ(BMP_Info(shortfile.get(), &w, &h, &bits), PPM_RAW_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to read BMP info header\n");
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(bits, 5);
}

TEST(PpmBmpRaw, BmpHostileHeadersAreRefusedWithoutTouchingTheBitmap)
{
    // Builds a valid 2 x 2 file with 8 bits and two palette entries, then lets the case change it.
    // Each file is thus wrong only in what its case changes, and its size fields are worked out
    // after the change.
    auto with = [](auto change) {
        BmpFile f = build(BmpCase{8, 2, 2, 2, false, true});
        change(f);
        return f.bytes();
    };
    // info is the result of the size query, 1 for success. read is the result of BMP_Read: 0 for
    // success, 1 for a refused header or palette, 2 for missing pixel data. The size query accepts
    // much that the reader refuses, so its success alone does not make a file readable.
    struct Case {
        const char *what;
        std::string file;
        int info, read;
    } cases[] = {
        {"257 colours", with([](BmpFile &f) {
             f.colours_used = 257;
             // Supplies the remaining 255 entries, so the palette is complete and the refusal can
             // come only from the count being above 256.
             f.palette.append(255 * 4, '\x11');
         }),
         1, 1},
        {"colours far beyond", with([](BmpFile &f) { f.colours_used = INT32_MAX; }), 1, 1},
        {"height -2^31", with([](BmpFile &f) { f.height = INT32_MIN; }), 0, 1},
        {"width -2^31", with([](BmpFile &f) { f.width = INT32_MIN; }), 0, 1},
        {"2^31 pixels", with([](BmpFile &f) {
             // The product is 2^31, one more than a 32-bit int can hold, though each side fits.
             // That is why the size query still succeeds and only the reader refuses.
             f.width = 65536;
             f.height = -32768;
         }),
         1, 1},
        {"far beyond int pixels", with([](BmpFile &f) {
             f.width = 3000000;
             f.height = 2000000;
         }),
         1, 1},
        {"palette short", with([](BmpFile &f) {
             f.colours_used = 3;
             // Three entries need 12 bytes and 8 are there. Without removing the pixels, their
             // bytes would be taken for the third entry.
             f.pixels.clear();
         }),
         1, 1},
        {"information header short", with([](BmpFile &f) {
                                         f.palette.clear();
                                         f.pixels.clear();
                                     }).substr(0, 50),
         0, 1},
        {"pixel data beyond the end", with([](BmpFile &f) {
             f.offset = 5000;
             f.pixels.clear();
         }),
         1, 2},
        {"pixel data missing", with([](BmpFile &f) { f.pixels.clear(); }), 1, 2},
        // Other depths read no pixels, also when the file says top-down.
        {"16 bits", with([](BmpFile &f) { f.bits = 16; }), 1, 0},
        {"16 bits top-down", with([](BmpFile &f) {
             f.bits = 16;
             f.height = -2;
         }),
         1, 0},
        {"4 bits", with([](BmpFile &f) { f.bits = 4; }), 1, 0},
        {"0 bits", with([](BmpFile &f) { f.bits = 0; }), 1, 0},
    };
    TempDir dir;
    const BitmapPixel mark{1, 2, 3, 4};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("h.bmp");
        write_file(path, c.file);
        {
            File f = open_file(path, "rb");
            int w = 0, h = 0, bits = 0;
            // Capturing keeps the messages of the expected refusals out of the test output.
            testing::internal::CaptureStderr();
            EXPECT_EQ(BMP_Info(f.get(), &w, &h, &bits), c.info);
            testing::internal::GetCapturedStderr();
        }
        // A 2 x 2 bitmap: whatever the header claims, nothing is written
        // beyond it (the sanitizer build would see it).
        Bitmap bm = make_bitmap(2, 2);
        Erase_Bitmap(bm.get(), 2, 2, mark);
        EXPECT_EQ(read_bmp(path, bm.get()).result, c.read);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(show(bm.get()[i]), show(mark)) << i;
    }
}

TEST(PpmBmpRaw, BmpTruncatedAtEveryLength)
{
    TempDir dir;
    // 8 bits, two palette entries, 5 wide: rows of 5 bytes padded to 8.
    const BmpCase c{8, 2, 5, 3, false, true};
    const std::string full = build(c).bytes();
    const std::size_t pixels = 54 + 8;
    ASSERT_EQ(full.size(), pixels + 3 * 8);
    for (std::size_t length = 0; length <= full.size(); length++) {
        SCOPED_TRACE(length);
        const std::string path = dir.file("cut.bmp");
        write_file(path, full.substr(0, length));
        {
            File f = open_file(path, "rb");
            int w = 0, h = 0, bits = 0;
            testing::internal::CaptureStderr();
            EXPECT_EQ(BMP_Info(f.get(), &w, &h, &bits), length >= 54 ? 1 : 0);
            testing::internal::GetCapturedStderr();
        }
        // The palette ends at byte 62, so anything shorter fails as a header. Of the 24 pixel
        // bytes, 21 are enough for padded rows, as the last needs no padding, which makes 83 and
        // longer succeed. 77 succeeds as the unpadded size; 62 to 76 and 78 to 82 lack pixels.
        int expected = BMP_READ_PIXELS;
        if (length < pixels)
            expected = BMP_READ_HEADER;
        // Exactly the unpadded size (15 bytes) is read as an unpadded file;
        // the last row needs no padding after it.
        else if (length == pixels + 15 || length >= pixels + 2 * 8 + 5)
            expected = BMP_READ_OK;
        Bitmap bm = make_bitmap(5, 3);
        EXPECT_EQ(read_bmp(path, bm.get()).result, expected);
    }
}

TEST(PpmBmpRaw, BmpWrittenByImageMagickReadsBack)
{
    // ImageMagick's BMP3 is the classic 40-byte header, 24 bits, rows padded.
    TempDir dir;
    // With three bytes a pixel, widths 1 to 6 need 1, 2, 3, 0, 1 and 2 bytes of padding.
    for (int w = 1; w <= 6; w++) {
        SCOPED_TRACE(w);
        const int h = 3;
        Bitmap source = make_pattern(w, h, 5);
        write_file(dir.file("in.ppm"), ppm8_of(source, w, h));
        // The type is forced because ImageMagick may otherwise store a picture of few colours with
        // a palette, and the check for 24 bits would fail.
        RunResult r = run({"convert", dir.file("in.ppm"), "-type", "TrueColor", "BMP3:" + dir.file("out.bmp")});
        ASSERT_EQ(r.status, 0) << r.err;
        File f = open_file(dir.file("out.bmp"), "rb");
        int iw = 0, ih = 0, bits = 0;
        ASSERT_EQ(BMP_Info(f.get(), &iw, &ih, &bits), PPM_RAW_OK);
        ASSERT_EQ(iw, w);
        ASSERT_EQ(ih, h);
        ASSERT_EQ(bits, 24);
        Bitmap bm = make_bitmap(w, h);
        Erase_Bitmap(bm.get(), w, h, BitmapPixel{0, 0, 0, 9});
        int rw = 0, rh = 0;
        ASSERT_EQ(BMP_Read(f.get(), bm.get(), &rw, &rh), BMP_READ_OK);
        for (int i = 0; i < w * h; i++) {
            BitmapPixel want = source.get()[i];
            want.alpha = 9;
            EXPECT_EQ(show(bm.get()[i]), show(want)) << i;
        }
    }
}

TEST(PpmBmpRaw, BmpSuiteFilesEqualPillowsDecode)
{
    // The suite's uncompressed 8-, 24- and 32-bit files with a 40-byte
    // header: palettes, top-down rows, widths 124 to 126 that need padding.
    for (const char *name : {"pal8.bmp", "pal8topdown.bmp", "pal8w124.bmp", "pal8w125.bmp", "pal8w126.bmp", "rgb24.bmp",
                             "rgb24pal.bmp", "rgb32.bmp"}) {
        SCOPED_TRACE(name);
        const std::string path = data_file("bmpsuite", std::string("g/") + name);
        File f = open_file(path, "rb");
        int w = 0, h = 0, bits = 0;
        ASSERT_EQ(BMP_Info(f.get(), &w, &h, &bits), PPM_RAW_OK);
        Bitmap bm = make_bitmap(w, h);
        int rw = 0, rh = 0;
        ASSERT_EQ(BMP_Read(f.get(), bm.get(), &rw, &rh), BMP_READ_OK);
        PeerImage peer;
        ASSERT_TRUE(decode_with_pillow(path, peer));
        ASSERT_EQ(peer.width, w);
        ASSERT_EQ(peer.height, h);
        int mismatches = 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                // Pillow's rows count from the top and the bitmap's from the bottom.
                const BitmapPixel p = bm.get()[(h - 1 - y) * w + x];
                // Differences are counted rather than asserted, so a bad file gives one failure
                // and not one for every pixel. Alpha is left out, since the reader does not set
                // it.
                mismatches += p.red != peer.at(x, y, 0) || p.green != peer.at(x, y, 1) || p.blue != peer.at(x, y, 2);
            }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST(PpmBmpRaw, BmpSuiteBadFilesAreRefusedOrReadSafely)
{
    // Other depths (1 bit, 30000 bits) read no pixels; run-length data is
    // too short for uncompressed rows; absurd palettes and sizes are refused.
    const std::map<std::string, int> expected = {
        {"badbitcount.bmp", 0}, {"badbitssize.bmp", 0},   {"baddens1.bmp", 0},       {"baddens2.bmp", 0},
        {"badfilesize.bmp", 0}, {"badheadersize.bmp", 0}, {"badpalettesize.bmp", 1}, {"badplanes.bmp", 0},
        {"badrle.bmp", 2},      {"badwidth.bmp", 0},      {"pal8badindex.bmp", 0},   {"reallybig.bmp", 1},
        {"rletopdown.bmp", 2},  {"shortfile.bmp", 0},
    };
    // Of these files, only one expected to be refused may exceed this size, since it is then
    // offered a bitmap of a single pixel. Adding a large readable file to the table means raising
    // the limit.
    const long cap = 1 << 20; // pixels a test may allocate
    for (const auto &[name, result] : expected) {
        SCOPED_TRACE(name);
        const std::string path = data_file("bmpsuite", "b/" + name);
        File f = open_file(path, "rb");
        ASSERT_TRUE(f);
        int w = 0, h = 0, bits = 0;
        ASSERT_EQ(BMP_Info(f.get(), &w, &h, &bits), PPM_RAW_OK);
        // Sizes beyond any bitmap are refused before a pixel is touched, so
        // a small bitmap is safe there.
        const bool small = static_cast<long>(w) * h <= cap;
        Bitmap bm = small ? make_bitmap(w, h) : make_bitmap(1, 1);
        int rw = 0, rh = 0;
        EXPECT_EQ(BMP_Read(f.get(), bm.get(), &rw, &rh), result);
        // The size is reported for refused files as well, and with the same magnitudes as the size
        // query gave.
        EXPECT_EQ(rw, w);
        EXPECT_EQ(rh, h);
    }
}

TEST(PpmBmpRaw, BmpWrittenByTheWriterReadsBackWithAlphaUntouched)
{
    // Widths 1..5 give every amount of row padding.
    for (int w = 1; w <= 5; w++) {
        SCOPED_TRACE("width " + std::to_string(w));
        TempDir dir;
        const int h = 3;
        Bitmap source = make_pattern(w, h, 11);
        {
            // The writer's result is not looked at here; a failed write shows when the file is
            // read back. The block ends the stream's life before that happens.
            File f = open_file(dir.file("w.bmp"), "wb");
            Write_Bitmap(f.get(), source.get(), w, h, WRITE_BITMAP_BMP);
        }
        File f = open_file(dir.file("w.bmp"), "rb");
        int rw = 0, rh = 0;
        Bitmap back = make_bitmap(w, h);
        Erase_Bitmap(back.get(), w, h, BitmapPixel{0, 0, 0, 77});
        ASSERT_EQ(BMP_Read(f.get(), back.get(), &rw, &rh), BMP_READ_OK);
        ASSERT_EQ(rw, w);
        ASSERT_EQ(rh, h);
        for (int i = 0; i < w * h; i++) {
            const BitmapPixel s = source.get()[i], b = back.get()[i];
            // The source's own alpha is ignored and the 77 filled in before the read must still be
            // there.
            EXPECT_TRUE(s.red == b.red && s.green == b.green && s.blue == b.blue && b.alpha == 77) << "pixel " << i;
        }
    }
}
