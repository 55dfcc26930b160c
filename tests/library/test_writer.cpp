// The image writer: byte layouts, row order, run-length packets, sizes the
// headers cannot hold, and the files opened by real peers (Pillow,
// ImageMagick, Ghostscript, libtiff's tools).
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes to_bytes(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// Writes with Write_Bitmap into a fresh file of dir and returns its bytes.
std::string written(const TempDir &dir, const BitmapPixel *bm, int w, int h, int code)
{
    // Static, so that the count runs on from test to test and no call reopens the file of an
    // earlier one in the same directory.
    static int serial = 0;
    const std::string path = dir.file("out" + std::to_string(serial++));
    {
        // The inner block destroys f before the read; bytes still waiting in the stream's buffer
        // would be missing from the result.
        File f = open_file(path, "wb");
        EXPECT_TRUE(f);
        Write_Bitmap(f.get(), bm, w, h, code);
    }
    return read_file(path);
}

// For peers, which need a file to open and may go by its extension. f is destroyed as the function
// returns, so the caller gets a path whose bytes are complete.
std::string written_path(const TempDir &dir, const std::string &name, const BitmapPixel *bm, int w, int h, int code)
{
    const std::string path = dir.file(name);
    File f = open_file(path, "wb");
    EXPECT_TRUE(f);
    Write_Bitmap(f.get(), bm, w, h, code);
    return path;
}

// The bytes WriteTGACompressedRow writes for one row.
Bytes encoded_row(const TempDir &dir, const std::vector<BitmapPixel> &row, int bytes)
{
    // One name serves each call, since opening with wb empties the file. The row is written alone,
    // without the header that Write_Bitmap puts first, so the result can be compared with a slice
    // of a whole file.
    const std::string path = dir.file("row");
    {
        File f = open_file(path, "wb");
        EXPECT_TRUE(f);
        WriteTGACompressedRow(f.get(), row.data(), static_cast<int>(row.size()), bytes);
    }
    return to_bytes(read_file(path));
}

// A packet: its header byte, then the values blue, green, red (and alpha).
Bytes packet(int header, const std::vector<BitmapPixel> &values, int bytes)
{
    // The top bit of the header marks a run, and the low seven bits hold the pixel count less one.
    // 0x82 with one value is that value three times; 1 with two values is two raw pixels. The
    // caller keeps header and values in step.
    Bytes out{static_cast<unsigned char>(header)};
    for (const BitmapPixel &p : values) {
        out.insert(out.end(), {p.blue, p.green, p.red});
        if (bytes == 4)
            out.push_back(p.alpha);
    }
    return out;
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<BitmapPixel> repeat(BitmapPixel p, int n)
{
    return std::vector<BitmapPixel>(static_cast<std::size_t>(n), p);
}

std::uint32_t be32(const std::string &s, std::size_t at)
{
    // Each char goes through unsigned char first. Where char is signed, a byte such as 0xDA would
    // otherwise widen to a negative number and set all the higher bits of the result.
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
           static_cast<unsigned char>(s[at + 3]);
}

std::uint32_t be16(const std::string &s, std::size_t at)
{
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 8) | static_cast<unsigned char>(s[at + 1]);
}

std::uint32_t le32(const std::string &s, std::size_t at)
{
    return static_cast<unsigned char>(s[at]) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24);
}

// The length depends on the digits in w and h, so the tests take the size of this string where
// other layouts have a fixed header size.
std::string ppm_header(int w, int h)
{
    return "P6\n# rastrum (Zembrik)\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
}

// A picture with runs of equal pixels (some differing only in alpha), for the
// run-length layouts.
Bitmap make_runs(int w, int h)
{
    Bitmap bm = make_bitmap(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // Row 0 changes at each pixel, row 1 every two, row 2 every three and row 3 every
            // four, then the lengths start again. Alpha 100 at x = 8, 17 and so on also breaks a
            // run: in row 2 the pixels 6, 7 and 8 share a colour, but 8 has another alpha.
            const int block = x / (1 + y % 4);
            bm.get()[y * w + x] = BitmapPixel{
                static_cast<unsigned char>(block * 40), static_cast<unsigned char>(y * 50),
                static_cast<unsigned char>(200 - block), static_cast<unsigned char>(x % 9 == 8 ? 100 : 255)};
        }
    return bm;
}

} // namespace

TEST(Writer, CodesWithoutALayoutWriteNothing)
{
    TempDir dir;
    Bitmap bm = make_pattern(3, 2);
    // INT_MIN has no positive counterpart in an int, so plainly negating it to find the layout
    // would overflow. 10 falls in the gap between 9 and 11, and 14 is one past the last code.
    for (int code : {0, 10, -10, 14, -14, 100, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(written(dir, bm.get(), 3, 2, code), "");
    }
}

TEST(Writer, BytesOfEachPixelInEveryLayout)
{
    // The 2 x 1 bitmap (1,2,3,4), (5,6,7,8) in every layout: header size,
    // pixel bytes, trailer size.
    const BitmapPixel a{1, 2, 3, 4}, b{5, 6, 7, 8};
    // The text layouts 6 and 7 have tests of their own below. Grey, code 4, gives (1 + 2 + 3) / 3
    // = 2 and (5 + 6 + 7) / 3 = 6. The 198 bytes after the TIFF pixels are the directory, 2 + 14 *
    // 12 + 4 = 174, and 24 bytes of value arrays.
    struct Case {
        int code;
        std::size_t header;
        Bytes body;
        std::size_t trailer;
    } cases[] = {
        {1, 18, {3, 2, 1, 7, 6, 5}, 0},
        {11, 18, {3, 2, 1, 4, 7, 6, 5, 8}, 0},
        {2, ppm_header(2, 1).size(), {1, 2, 3, 5, 6, 7}, 0},
        {3, 48, {1, 2, 3, 5, 6, 7}, 0},
        {4, 0, {2, 6}, 0},
        {5, 8, {1, 2, 3, 5, 6, 7}, 198},
        {8, 0, {1, 2, 3, 5, 6, 7}, 0},
        {9, 54, {3, 2, 1, 7, 6, 5, 0, 0}, 0}, // padded to 8 bytes
        {12, 18, {1, 3, 2, 1, 7, 6, 5}, 0},   // one raw packet of two
        {13, 18, {1, 3, 2, 1, 4, 7, 6, 5, 8}, 0},
    };
    TempDir dir;
    const BitmapPixel row[2] = {a, b};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        const std::string file = written(dir, row, 2, 1, c.code);
        ASSERT_EQ(file.size(), c.header + c.body.size() + c.trailer);
        EXPECT_EQ(to_bytes(file.substr(c.header, c.body.size())), c.body);
    }

    // Grey is the truncated mean, without 8-bit overflow.
    const BitmapPixel greys[3] = {{255, 255, 254, 0}, {0, 1, 1, 9}, {255, 255, 255, 255}};
    // 255 + 255 + 254 = 764 gives 254; a sum kept in 8 bits would wrap to 252 and give 84. The
    // second pixel, 2 / 3, falls to 0.
    EXPECT_EQ(to_bytes(written(dir, greys, 3, 1, 4)), (Bytes{254, 0, 255}));
}

TEST(Writer, TgaHeaders)
{
    // 300 = 0x012C wide, 2 high.
    const Bytes plain24{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2C, 1, 2, 0, 24, 0};
    // Against plain24 the last two bytes change: 32 bits a pixel, and 8 alpha bits in the
    // descriptor. The run-length headers below differ in the third byte, 10 in place of 2.
    const Bytes plain32{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2C, 1, 2, 0, 32, 8};
    const Bytes rle24{0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2C, 1, 2, 0, 24, 0};
    const Bytes rle32{0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2C, 1, 2, 0, 32, 8};
    // A negative code has the header of its positive twin, so nothing in the file tells a reader
    // that the rows are reversed.
    struct Case {
        int code;
        Bytes header;
    } cases[] = {
        {1, plain24}, {-1, plain24}, {11, plain32}, {12, rle24}, {-12, rle24}, {13, rle32},
    };
    TempDir dir;
    Bitmap bm = make_pattern(300, 2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        const std::string file = written(dir, bm.get(), 300, 2, c.code);
        ASSERT_GE(file.size(), 18u);
        EXPECT_EQ(to_bytes(file.substr(0, 18)), c.header);
    }
}

TEST(Writer, RunLengthPackets)
{
    const BitmapPixel A{10, 20, 30, 255}, B{40, 50, 60, 255}, C{70, 80, 90, 255}, D{1, 2, 3, 255};
    const BitmapPixel A0{10, 20, 30, 0}; // A but for its alpha
    std::vector<BitmapPixel> distinct;   // 130 pixels, no two equal
    for (int i = 0; i < 130; i++)
        distinct.push_back(BitmapPixel{static_cast<unsigned char>(i), 7, static_cast<unsigned char>(i / 2), 255});
    std::vector<BitmapPixel> long_a_b_a = repeat(A, 128);
    long_a_b_a.push_back(B);
    long_a_b_a.push_back(A);

    // A packet covers at most 128 pixels, so 200 equal ones become 128 (0xFF) and 72 (0xC7). Two
    // equal pixels are already a run. A pixel left over at the end of the row joins a raw packet
    // if one is open, as in A B, and otherwise becomes a run of one, 0x80. A change of alpha ends
    // a run even when alpha is not written.
    struct Case {
        const char *name;
        std::vector<BitmapPixel> row;
        int bytes;
        Bytes expected;
    } cases[] = {
        {"200 equal", repeat(A, 200), 3, join({packet(0xFF, {A}, 3), packet(0xC7, {A}, 3)})},
        {"A B B B", {A, B, B, B}, 3, join({packet(0, {A}, 3), packet(0x82, {B}, 3)})},
        {"A B B", {A, B, B}, 3, join({packet(0, {A}, 3), packet(0x81, {B}, 3)})},
        {"A B", {A, B}, 3, packet(1, {A, B}, 3)},
        {"A A", {A, A}, 3, packet(0x81, {A}, 3)},
        {"one pixel", {A}, 3, packet(0x80, {A}, 3)},
        {"128 A, B, A", long_a_b_a, 3, join({packet(0xFF, {A}, 3), packet(1, {B, A}, 3)})},
        {"A B C C C D",
         {A, B, C, C, C, D},
         3,
         join({packet(1, {A, B}, 3), packet(0x82, {C}, 3), packet(0x80, {D}, 3)})},
        {"alpha differs, 3 bytes", {A, A0, A0}, 3, join({packet(0, {A}, 3), packet(0x81, {A0}, 3)})},
        {"alpha differs, 4 bytes", {A, A0}, 4, packet(1, {A, A0}, 4)},
        {"130 distinct", distinct, 3,
         join({packet(127, std::vector<BitmapPixel>(distinct.begin(), distinct.begin() + 128), 3),
               packet(1, {distinct[128], distinct[129]}, 3)})},
        {"empty row", {}, 3, {}},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encoded_row(dir, c.row, c.bytes), c.expected);
    }
}

TEST(Writer, RunLengthRowsNeverSharePackets)
{
    // Every pixel equal: a run may not continue from one row into the next.
    TempDir dir;
    const BitmapPixel A{9, 8, 7, 6};
    const std::vector<BitmapPixel> bm = repeat(A, 6);
    const std::string file = written(dir, bm.data(), 3, 2, 13);
    // Each row is one header byte and 4 pixel bytes, 10 in all; a run of six over both rows would
    // take 5.
    ASSERT_EQ(file.size(), 18u + 10u);
    EXPECT_EQ(to_bytes(file.substr(18)), join({packet(0x82, {A}, 4), packet(0x82, {A}, 4)}));

    // Whole bitmaps: each row encoded alone, in the order of the code's sign.
    const int w = 37, h = 5;
    Bitmap runs = make_runs(w, h);
    for (int code : {12, -12, 13, -13}) {
        SCOPED_TRACE(code);
        const int bytes = std::abs(code) == 13 ? 4 : 3;
        Bytes expected;
        for (int i = 0; i < h; i++) {
            // Rows go out from bitmap row 0 for a positive code and from row h - 1 for a negative
            // one. Each row is encoded on its own here, so a packet that crossed a row end in the
            // whole file would show.
            const int y = code > 0 ? i : h - 1 - i;
            const BitmapPixel *row = runs.get() + y * w;
            const Bytes encoded = encoded_row(dir, std::vector<BitmapPixel>(row, row + w), bytes);
            expected.insert(expected.end(), encoded.begin(), encoded.end());
        }
        EXPECT_EQ(to_bytes(written(dir, runs.get(), w, h, code).substr(18)), expected);
    }
}

TEST(Writer, NegativeCodesReverseTheRowsAndKeepHeaderAndTrailer)
{
    const int w = 5, h = 3;
    // row is the stored length of one row at width 5: 15 for three bytes a pixel, 20 for four, 5
    // for grey, and 16 for BMP, padding included. Run-length and EPS layouts are left out, as
    // their files cannot be cut into rows at a fixed length.
    struct Layout {
        int code;
        std::size_t header;
        std::size_t row;
        std::size_t trailer;
    } layouts[] = {
        {1, 18, 15, 0},  {2, ppm_header(w, h).size(), 15, 0},
        {3, 48, 15, 0},  {4, 0, 5, 0},
        {5, 8, 15, 198}, {8, 0, 15, 0},
        {9, 54, 16, 0},  {11, 18, 20, 0},
    };
    TempDir dir;
    Bitmap bm = make_pattern(w, h, 3);
    for (const Layout &l : layouts) {
        SCOPED_TRACE(l.code);
        const std::string up = written(dir, bm.get(), w, h, l.code);
        const std::string down = written(dir, bm.get(), w, h, -l.code);
        ASSERT_EQ(up.size(), l.header + l.row * h + l.trailer);
        ASSERT_EQ(down.size(), up.size());
        EXPECT_EQ(down.substr(0, l.header), up.substr(0, l.header));
        EXPECT_EQ(down.substr(up.size() - l.trailer), up.substr(up.size() - l.trailer));
        // Row i of one file must be row h - 1 - i of the other, with its bytes in the same order:
        // rows are reversed, not pixels.
        for (int i = 0; i < h; i++)
            EXPECT_EQ(down.substr(l.header + i * l.row, l.row), up.substr(l.header + (h - 1 - i) * l.row, l.row))
                << "row " << i;
    }

    // A positive code starts from row 0, the bottom of the picture.
    Bitmap small = make_pattern(3, 2, 1);
    std::string expected = ppm_header(3, 2);
    for (int i = 0; i < 6; i++)
        expected += {static_cast<char>(small.get()[i].red), static_cast<char>(small.get()[i].green),
                     static_cast<char>(small.get()[i].blue)};
    EXPECT_EQ(written(dir, small.get(), 3, 2, 2), expected);
}

TEST(Writer, FixedHeaderOf48Bytes)
{
    TempDir dir;
    Bitmap bm = make_pattern(300, 2);
    const std::string file = written(dir, bm.get(), 300, 2, 3);
    ASSERT_EQ(file.size(), 48u + 300 * 2 * 3);
    // The parts add up to 10 + 14 + 16 + 8 = 48 bytes. The numbers are stored high byte first:
    // 0x01, 0x2C is the width 300, and 0, 2 the height.
    const Bytes expected = join({
        {0x01, 0xDA, 0, 1, 0, 3, 0x01, 0x2C, 0, 2},
        {0, 3, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0},
        to_bytes("WriteBitmap, pdb"),
        {0, 0, 0, 0, 0, 0, 0, 0},
    });
    EXPECT_EQ(to_bytes(file.substr(0, 48)), expected);
}

TEST(Writer, TiffDirectory)
{
    TempDir dir;
    Bitmap one = make_pattern(1, 1);
    const std::string tiny = written(dir, one.get(), 1, 1, 5);
    ASSERT_EQ(tiny.size(), 209u);
    EXPECT_EQ(be32(tiny, 4), 11u);

    const int w = 300, h = 2;
    const std::uint32_t n = w * h * 3;
    Bitmap bm = make_pattern(w, h);
    const std::string file = written(dir, bm.get(), w, h, -5);
    // 206 is 8 for the header, 2 for the entry count, 14 * 12 for the entries, 4 for the
    // next-directory offset and 24 for the arrays.
    ASSERT_EQ(file.size(), n + 206);
    EXPECT_EQ(file.substr(0, 4), std::string("MM\0*", 4));
    ASSERT_EQ(be32(file, 4), n + 8);
    EXPECT_EQ(be16(file, n + 8), 14u);
    // Three SHORTs need 6 bytes and the value field has 4, so entries of type 3 and count 3 hold a
    // file offset. The four arrays start right after the directory, at n + 182, and follow one
    // another every 6 bytes up to n + 200. Shifting by 16 gives what be32 reads when a SHORT fills
    // the high half: 300 << 16 for the width.
    struct Entry {
        std::uint32_t tag, type, count, value;
    } entries[] = {
        // SHORT values of count 1 sit in the first two bytes of the field.
        {256, 3, 1, w << 16}, {257, 3, 1, h << 16}, {258, 3, 3, n + 182}, {259, 3, 1, 1 << 16}, {262, 3, 1, 2 << 16},
        {273, 4, 1, 8},       {274, 3, 1, 1 << 16}, {277, 3, 1, 3 << 16}, {278, 3, 1, h << 16}, {279, 4, 1, n},
        {280, 3, 3, n + 188}, {281, 3, 3, n + 194}, {284, 3, 1, 1 << 16}, {339, 3, 3, n + 200},
    };
    for (std::size_t i = 0; i < 14; i++) {
        SCOPED_TRACE(entries[i].tag);
        // The directory starts at n + 8 with its 2-byte count, so the entries begin at n + 10, 12
        // bytes each; the last ends at n + 178, where the next-directory offset sits.
        const std::size_t at = n + 10 + 12 * i;
        EXPECT_EQ(be16(file, at), entries[i].tag);
        EXPECT_EQ(be16(file, at + 2), entries[i].type);
        EXPECT_EQ(be32(file, at + 4), entries[i].count);
        EXPECT_EQ(be32(file, at + 8), entries[i].value);
    }
    EXPECT_EQ(be32(file, n + 178), 0u); // no next directory
    const Bytes arrays{0, 8, 0, 8, 0, 8, 0, 0, 0, 0, 0, 0, 0, 255, 0, 255, 0, 255, 0, 1, 0, 1, 0, 1};
    EXPECT_EQ(to_bytes(file.substr(n + 182)), arrays);
}

TEST(Writer, EpsTextExactly)
{
    TempDir dir;
    // Values below 16 show that each byte gets two digits, leading zero included, and 0xAB and
    // 0xFE that the digits are lower case. The alphas must not turn up in the text.
    const BitmapPixel px[6] = {{0xAB, 0x0C, 0xFF, 0}, {1, 2, 3, 4},          {5, 6, 7, 8},
                               {0x10, 0x20, 0x30, 0}, {0xFE, 0xFF, 0xFF, 0}, {0, 0, 1, 0}};
    const std::string prologue = "%!PS-Adobe-3.0 EPSF-3.0\n"
                                 "%%Creator: Created from rastrum by Zembrik\n"
                                 "%%BoundingBox: 0 0 3 2\n"
                                 "%%LanguageLevel: 2\n"
                                 "%%Pages: 1\n"
                                 "%%DocumentData: Clean7Bit\n"
                                 "3 2 scale\n"
                                 "3 2 8 [3 0 0 -2 0 2]\n";
    // Code -6: the top row (3, 4, 5) first; six digits reach the width 3, so
    // every pixel ends a line.
    EXPECT_EQ(written(dir, px, 3, 2, -6), prologue + "{currentfile 3 3 mul string readhexstring pop} bind\n"
                                                     "false 3 colorimage\n"
                                                     "102030\nfeffff\n000001\nab0cff\n010203\n050607\n"
                                                     "\n%%EOF\n");
    // Grey: 0xAB + 0x0C + 0xFF = 438, / 3 = 146 = 0x92; two digits a pixel,
    // and a line break once four digits pass the width 3, the count going on
    // from one row into the next.
    EXPECT_EQ(written(dir, px, 3, 2, 7), prologue + "{currentfile 3 string readhexstring pop} bind\n"
                                                    "false 1 colorimage\n"
                                                    "9202\n0620\nfe00\n"
                                                    "\n%%EOF\n");
}

TEST(Writer, EpsLineBreaksCarryAcrossRows)
{
    // In these cases a line ends once its digits reach the width or 72, whichever comes first. For
    // code 7 at 100 x 2, 200 pixels give 400 digits, five lines of 72 and 40 over; at 10 x 3, 60
    // digits make six lines of 10.
    struct Case {
        int code, w, h;
        std::vector<std::size_t> lines; // digits on each line of pixel text
    } cases[] = {
        // 12 digits reach the width 10: two pixels a line.
        {6, 10, 2, std::vector<std::size_t>(10, 12)},
        // 72 digits a line; 200 pixels are 16 full lines and 8 pixels, so the
        // count is not restarted at the end of the first row of 100.
        {6, 100, 2, {72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 48}},
        {7, 100, 2, {72, 72, 72, 72, 72, 40}},
        {7, 10, 3, std::vector<std::size_t>(6, 10)},
        {6, 1, 3, std::vector<std::size_t>(3, 6)},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + ": " + std::to_string(c.w) + " x " + std::to_string(c.h));
        Bitmap bm = make_pattern(c.w, c.h);
        const std::string file = written(dir, bm.get(), c.w, c.h, c.code);
        const std::string marker = c.code == 6 ? "false 3 colorimage\n" : "false 1 colorimage\n";
        const std::string trailer = "\n%%EOF\n";
        const std::size_t start = file.find(marker);
        ASSERT_NE(start, std::string::npos);
        ASSERT_GE(file.size(), trailer.size());
        ASSERT_EQ(file.substr(file.size() - trailer.size()), trailer);
        std::string body = file.substr(start + marker.size(), file.size() - trailer.size() - start - marker.size());
        // When the last line is full it has a line break of its own before the trailer's; without
        // this step it would count as an extra empty line. A part-filled last line, such as the 48
        // digits above, has none to remove.
        if (!body.empty() && body.back() == '\n')
            body.pop_back();
        std::vector<std::size_t> lines;
        std::size_t from = 0;
        for (std::size_t nl; (nl = body.find('\n', from)) != std::string::npos; from = nl + 1)
            lines.push_back(nl - from);
        lines.push_back(body.size() - from);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(Writer, BmpRowsArePaddedAndCountedInTheHeader)
{
    TempDir dir;
    for (int w = 1; w <= 5; w++) {
        SCOPED_TRACE(w);
        const int h = 2;
        // Rounds the 3 * w bytes up to a multiple of 4: widths 1 to 5 give 4, 8, 12, 12 and 16,
        // which meets each amount of padding from 0 to 3.
        const std::uint32_t stride = (w * 3 + 3) / 4 * 4;
        Bitmap bm = make_pattern(w, h);
        const std::string file = written(dir, bm.get(), w, h, 9);
        ASSERT_EQ(file.size(), 54 + stride * h);
        EXPECT_EQ(file.substr(0, 2), "BM");
        EXPECT_EQ(le32(file, 2), 54 + stride * h); // file size
        EXPECT_EQ(le32(file, 6), 0u);
        EXPECT_EQ(le32(file, 10), 54u); // pixel data offset
        EXPECT_EQ(le32(file, 14), 40u); // information header size
        EXPECT_EQ(le32(file, 18), static_cast<std::uint32_t>(w));
        EXPECT_EQ(le32(file, 22), static_cast<std::uint32_t>(h));
        EXPECT_EQ(le32(file, 26), 1u | (24u << 16)); // planes 1, 24 bits a pixel
        EXPECT_EQ(le32(file, 30), 0u);
        EXPECT_EQ(le32(file, 34), stride * h); // image size
        EXPECT_EQ(le32(file, 38), 1u);
        EXPECT_EQ(le32(file, 42), 1u);
        EXPECT_EQ(le32(file, 46), 0u);
        EXPECT_EQ(le32(file, 50), 0u);
        for (int y = 0; y < h; y++)
            for (std::uint32_t k = w * 3; k < stride; k++)
                EXPECT_EQ(file[54 + y * stride + k], '\0') << "padding of row " << y;
    }
}

TEST(Writer, SizesAHeaderCannotHoldWriteNothing)
{
    // Large enough for every size below that is written.
    std::vector<BitmapPixel> pixels(65536, BitmapPixel{1, 2, 3, 4});
    // A refusal has to come before the pixels are touched: 65535 x 21846 names far more than the
    // 65536 held here.
    const BitmapPixel *bm = pixels.data();
    // Size 0 means that nothing was written, not even a header. TGA, code 3 and TIFF stop at 65535
    // a side, while BMP takes 65536. 65535 * 21846 * 3 = 4295032830 is just over 2^32 =
    // 4294967296, and one row fewer would fit. For -1 x -1 the product is positive, so each side
    // has to be checked by itself. Layouts without a header refuse negative sizes too.
    struct Case {
        int code, w, h;
        std::size_t size;
    } cases[] = {
        {1, 65535, 1, 18 + 65535 * 3},
        {1, 65536, 1, 0},
        {11, 1, 65536, 0},
        {-12, 65536, 1, 0},
        {13, 1, 65536, 0},
        {3, 1, 65535, 48 + 65535 * 3},
        {3, 65536, 1, 0},
        {5, 65535, 1, 65535 * 3 + 206},
        {5, 1, 65536, 0},
        {5, 65535, 21846, 0}, // pixel bytes and offsets beyond 32 bits
        {9, 65536, 1, 54 + 65536 * 3},
        {9, INT_MAX, 1, 0},
        {9, 1, INT_MAX, 0},
        {1, 0, 5, 18},
        {9, 0, 0, 54}, // an empty picture is held
        {1, -1, 1, 0},
        {2, 1, -1, 0},
        {9, -3, 2, 0},
        {-6, -1, -1, 0},
        {4, -5, 1, 0},
        {8, 1, -1, 0},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + ": " + std::to_string(c.w) + " x " + std::to_string(c.h));
        EXPECT_EQ(written(dir, bm, c.w, c.h, c.code).size(), c.size);
    }
}

TEST(Writer, HexStringsAndLongIntegers)
{
    // Digits pair up from the left, and one left over makes a byte by itself: abc is 0xAB and
    // 0x0C, not 0x0A and 0xBC. Both cases of letter count, and an empty text writes nothing.
    struct HexCase {
        const char *text;
        Bytes bytes;
    } hex[] = {
        {"", {}}, {"4d4d002a", {0x4D, 0x4D, 0x00, 0x2A}}, {"abc", {0xAB, 0x0C}}, {"FF0a", {0xFF, 0x0A}}, {"7", {7}},
    };
    TempDir dir;
    for (const HexCase &c : hex) {
        SCOPED_TRACE(c.text);
        const std::string path = dir.file("hex");
        {
            File f = open_file(path, "wb");
            ASSERT_TRUE(f);
            BM_WriteHexString(f.get(), c.text);
        }
        EXPECT_EQ(to_bytes(read_file(path)), c.bytes);
    }

    // The high byte goes out first, whatever the order of the host. The negative values show that
    // the bits are written as two's complement: -1 is four bytes of 255.
    struct LongCase {
        std::int32_t value;
        Bytes bytes;
    } longs[] = {
        {0x01020304, {1, 2, 3, 4}},
        {255, {0, 0, 0, 255}},
        {-1, {255, 255, 255, 255}},
        {INT_MIN, {0x80, 0, 0, 0}},
    };
    for (const LongCase &c : longs) {
        SCOPED_TRACE(c.value);
        const std::string path = dir.file("long");
        // Filled with 9 so that a byte the call left alone would show: the caller's buffer must
        // end up with the same four bytes as the file.
        unsigned char buffer[4] = {9, 9, 9, 9};
        {
            File f = open_file(path, "wb");
            ASSERT_TRUE(f);
            BM_WriteLongInt(f.get(), buffer, c.value);
        }
        EXPECT_EQ(to_bytes(read_file(path)), c.bytes);
        EXPECT_EQ(Bytes(buffer, buffer + 4), c.bytes);
    }
}

TEST(Writer, BytesKeepTheirPlaceAmongTheCallersOwnWrites)
{
    // Every writer hands all it writes to the stream before it returns, in
    // the order written: a byte the caller puts on the same stream before or
    // after a call lands before or after everything the call wrote. Layouts
    // that mix header, pixels and trailer (48-byte header, TIFF, EPS) would
    // show a byte out of place if any part bypassed the others.
    TempDir dir;
    Bitmap bm = make_runs(9, 3);
    // The range takes in codes without a layout, such as 0 and 10; for them alone is empty and the
    // file must hold just the two markers.
    for (int code = -13; code <= 13; code++) {
        SCOPED_TRACE(code);
        const std::string alone = written(dir, bm.get(), 9, 3, code);
        const std::string path = dir.file("around");
        {
            File f = open_file(path, "wb");
            ASSERT_TRUE(f);
            std::fputs("<<", f.get());
            Write_Bitmap(f.get(), bm.get(), 9, 3, code);
            std::fputs(">>", f.get());
        }
        EXPECT_EQ(read_file(path), "<<" + alone + ">>");
    }

    const std::string path = dir.file("helpers");
    {
        File f = open_file(path, "wb");
        ASSERT_TRUE(f);
        unsigned char scratch[4];
        const BitmapPixel row[2] = {{1, 2, 3, 4}, {1, 2, 3, 4}};
        std::fputc('a', f.get());
        BM_WriteHexString(f.get(), "4d2a");
        std::fputc('b', f.get());
        BM_WriteLongInt(f.get(), scratch, 0x01020304);
        std::fputc('c', f.get());
        WriteTGACompressedRow(f.get(), row, 2, 3);
        std::fputc('d', f.get());
    }
    EXPECT_EQ(to_bytes(read_file(path)), (Bytes{'a', 0x4D, 0x2A, 'b', 1, 2, 3, 4, 'c', 0x81, 3, 2, 1, 'd'}));
}

TEST(WriterPeers, TgaOpensInPillowAndImageMagick)
{
    // TGA stores the bottom row first, so a positive code gives an upright
    // picture and a negative one an upside-down picture.
    struct Case {
        int code;
        bool alpha;
        bool flipped;
    } cases[] = {
        {1, false, false}, {11, true, false}, {12, false, false}, {13, true, false}, {-12, false, true},
    };
    TempDir dir;
    for (const Case &c : cases) {
        // At 200 x 3 the first row has no two equal neighbours, since its blue falls from 200 to
        // 1, so the run-length codes need a second raw packet; 1 x 1 is the single-pixel packet.
        for (const auto &size : {std::pair<int, int>{37, 5}, std::pair<int, int>{1, 1}, std::pair<int, int>{200, 3}}) {
            const int w = size.first, h = size.second;
            SCOPED_TRACE(std::to_string(c.code) + ": " + std::to_string(w) + " x " + std::to_string(h));
            Bitmap bm = make_runs(w, h);
            const std::string path = written_path(dir, "p.tga", bm.get(), w, h, c.code);
            PeerImage pil;
            ASSERT_TRUE(decode_with_pillow(path, pil));
            EXPECT_EQ(peer_mismatches(pil, bm.get(), w, h, c.flipped, c.alpha), 0);
            // ImageMagick 6.9 turns some bottom-left TGAs upside down (real
            // files with PNG twins show it); Pillow settles the orientation
            // above, so here every pixel must match in one of the two.
            PeerImage im;
            ASSERT_TRUE(decode_with_imagemagick(path, im));
            EXPECT_TRUE(peer_mismatches(im, bm.get(), w, h, c.flipped, c.alpha) == 0 ||
                        peer_mismatches(im, bm.get(), w, h, !c.flipped, c.alpha) == 0);
        }
    }
}

TEST(WriterPeers, PpmAndBmpOpenInPillowAndImageMagick)
{
    TempDir dir;
    // PPM shows its first row at the top: a negative code is upright.
    // BMP stores the bottom row first: a positive code is upright. Widths
    // 1..11 meet every amount of row padding.
    struct Case {
        int code;
        const char *name;
        int w;
    } cases[] = {
        {-2, "p.ppm", 7}, {2, "q.ppm", 4},  {9, "a.bmp", 1},  {9, "b.bmp", 2}, {9, "c.bmp", 3},
        {9, "d.bmp", 4},  {9, "e.bmp", 5},  {9, "f.bmp", 6},  {9, "g.bmp", 7}, {9, "h.bmp", 8},
        {9, "i.bmp", 9},  {9, "j.bmp", 10}, {9, "k.bmp", 11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int h = 3;
        Bitmap bm = make_pattern(c.w, h, c.w);
        const std::string path = written_path(dir, c.name, bm.get(), c.w, h, c.code);
        const bool flipped = c.code == 2;
        PeerImage pil, im;
        ASSERT_TRUE(decode_with_pillow(path, pil));
        EXPECT_EQ(peer_mismatches(pil, bm.get(), c.w, h, flipped, false), 0);
        ASSERT_TRUE(decode_with_imagemagick(path, im));
        EXPECT_EQ(peer_mismatches(im, bm.get(), c.w, h, flipped, false), 0);
    }
}

TEST(WriterPeers, EpsRendersInGhostscript)
{
    // One PostScript point a pixel at 72 dpi; the image matrix shows the
    // first row at the top, so a negative code is upright.
    TempDir dir;
    const int w = 13, h = 5;
    Bitmap bm = make_pattern(w, h, 5);
    for (int code : {-6, -7}) {
        SCOPED_TRACE(code);
        const std::string eps = written_path(dir, "p.eps", bm.get(), w, h, code);
        const std::string ppm = dir.file("p.ppm");
        // Cropping to the bounding box makes the page w x h points, so at 72 dpi the output has
        // one pixel for each bitmap pixel and can be compared without scaling.
        RunResult r = run({"gs", "-q", "-dSAFER", "-dNOPAUSE", "-dBATCH", "-sDEVICE=ppmraw", "-dEPSCrop", "-r72",
                           "-sOutputFile=" + ppm, eps});
        ASSERT_EQ(r.status, 0) << r.err;
        PeerImage peer;
        ASSERT_TRUE(parse_pnm(read_file(ppm), peer));
        ASSERT_EQ(peer.width, w);
        ASSERT_EQ(peer.height, h);
        // Mismatches are counted and reported once; a shifted picture would otherwise fail at up
        // to 13 * 5 * 3 = 195 samples.
        int bad = 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const BitmapPixel p = bm.get()[(h - 1 - y) * w + x];
                // The sum is made in int, so it cannot wrap at 8 bits, and the division truncates
                // as the expected grey bytes of the other tests do.
                const int grey = (p.red + p.green + p.blue) / 3;
                for (int k = 0; k < 3; k++) {
                    const int want = code == -7 ? grey : (k == 0 ? p.red : k == 1 ? p.green : p.blue);
                    if (peer.at(x, y, k) != want)
                        bad++;
                }
            }
        EXPECT_EQ(bad, 0);
    }
}

TEST(WriterPeers, TiffOpensInTiffinfoAndPillow)
{
    TempDir dir;
    const int w = 7, h = 5;
    Bitmap bm = make_pattern(w, h, 2);
    // The directory says that row 0 is the top, so the negative code, which stores the top row
    // first, is the upright one.
    const std::string path = written_path(dir, "p.tif", bm.get(), w, h, -5);
    RunResult r = run({"tiffinfo", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char *line :
         {"Image Width: 7 Image Length: 5", "Bits/Sample: 8", "Samples/Pixel: 3", "Compression Scheme: None",
          "Photometric Interpretation: RGB color", "Orientation: row 0 top, col 0 lhs", "Rows/Strip: 5"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    PeerImage pil;
    ASSERT_TRUE(decode_with_pillow(path, pil));
    EXPECT_EQ(peer_mismatches(pil, bm.get(), w, h, false, false), 0);
}
