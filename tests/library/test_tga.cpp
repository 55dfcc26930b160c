// The TGA reader: value conversion, layouts and origins, refusals with their
// codes, real files from elsewhere against their PNG twins, and hostile input
// (truncated, mutated, overrunning, huge declared sizes).
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

using Bytes = std::vector<unsigned char>;

// Header fields of a hand-made file.
struct Header {
    // The case tables fill Header by position, so this field order is part of every table below:
    // in {0, 0, 2, 0, 0, 0, 300, 2, 32, 0} the 2 is the type, 300 the width, 2 the height and 32
    // the depth. Moving or inserting a field silently changes all of them.
    int id_length = 0;
    int map_type = 0;
    // Types used below: 1 is colour-mapped, 2 true colour, 3 grey; 10 and 11 are the run-length
    // forms of 2 and 3.
    int type = 2;
    int map_first = 0;
    int map_length = 0;
    // Bits in one map entry, apart from depth, which describes the pixel data. The tables expect
    // 8, 16, 24 and 32 to be read and 0, 7 and 40 to be refused.
    int map_bits = 0;
    int width = 1;
    int height = 1;
    int depth = 24;
    // Bit 0x20 says that the first stored row is the top one; without it the file starts at the
    // bottom. The low bits give the number of alpha bits, so 0x28 is a top-left file with 8 of
    // them.
    int descriptor = 0;
};

// Builds the 18 header bytes in file order and appends rest, which has to hold the identification
// field, the colour map and the pixel data in that order. Nothing checks rest against the header,
// and that is how the tests below make files that are too short or that contradict themselves.
std::string tga(const Header &h, const Bytes &rest)
{
    const int fields[] = {h.id_length, h.map_type, h.type};
    std::string out;
    for (int f : fields)
        out += static_cast<char>(f);
    // Two-byte fields go low byte first: 300 becomes 0x2C, 0x01. Values up to 65535 fit, and
    // higher bits are dropped.
    auto le16 = [&out](int v) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>((v >> 8) & 0xFF);
    };
    le16(h.map_first);
    le16(h.map_length);
    out += static_cast<char>(h.map_bits);
    le16(0); // x origin
    le16(0); // y origin
    le16(h.width);
    le16(h.height);
    out += static_cast<char>(h.depth);
    out += static_cast<char>(h.descriptor);
    out.append(rest.begin(), rest.end());
    return out;
}

// Joins the parts in order, so that a packet's head byte and its pixel values can be written side
// by side in a case.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The file order is blue, green, red. Alpha is dropped here, and the reader is expected to give
// 255 in its place.
Bytes bgr(BitmapPixel p)
{
    return {p.blue, p.green, p.red};
}

Bytes bgra(BitmapPixel p)
{
    return {p.blue, p.green, p.red, p.alpha};
}

// All four have alpha 255, so the same constants serve as 24-bit input and as expected output. R,
// G and B each have a different strong channel, so swapped channels show up as well as swapped
// pixels.
const BitmapPixel R{200, 10, 20, 255}, G{10, 200, 20, 255}, B{10, 20, 200, 255}, W{250, 250, 250, 255};
// Marks pixels the reader must not have touched.
const BitmapPixel U{0xDE, 0xAD, 0xBE, 0xEF};
// Counted in pixels, not bytes: decode() puts this many copies of U after the allocation.
constexpr std::size_t guard = 16;

BitmapPixel grey(int v)
{
    return BitmapPixel{static_cast<unsigned char>(v), static_cast<unsigned char>(v), static_cast<unsigned char>(v),
                       255};
}

bool same(BitmapPixel a, BitmapPixel b)
{
    return Same_BitmapPixel(a, b) == 1;
}

// Turns a pixel list into text so that EXPECT_EQ can compare two lists and print both on failure.
// Every pixel adds one group, so a difference in count is a mismatch too, and an empty list gives
// an empty string.
std::string show(const std::vector<BitmapPixel> &pixels)
{
    std::string s;
    for (const BitmapPixel &p : pixels)
        s += "(" + std::to_string(p.red) + "," + std::to_string(p.green) + "," + std::to_string(p.blue) + "," +
             std::to_string(p.alpha) + ") ";
    return s;
}

// The numbers start at -1 and guard_intact at false, so a decode that stopped early cannot pass
// for a good one.
struct Decoded {
    int result = -1;
    int width = -1;
    int height = -1;
    int depth = -1;
    std::vector<BitmapPixel> pixels; // what the caller allocated, after reading
    bool guard_intact = false;       // nothing stored past the allocation
};

// The documented calling order: TGA_Info for the size, allocate, TGA_Read on
// the same stream. The allocation is capped at what a file of this length
// can fill (a packet of two bytes gives at most 128 pixels), so that a huge
// declared size costs nothing; guard pixels after it must stay untouched.
Decoded decode(const std::string &path)
{
    Decoded d;
    File f = open_file(path, "rb");
    // gtest's ASSERT macros work only in functions returning void. The failure is therefore
    // recorded with EXPECT, and the untouched Decoded goes back to the caller.
    EXPECT_TRUE(f);
    if (!f)
        return d;
    int w = 0, h = 0;
    TGA_Info(f.get(), &w, &h, &d.depth);
    std::rewind(f.get()); // also after a header too short for TGA_Info
    // 128 pixels from two bytes is 64 per byte, and the extra 128 keeps the cap above zero for an
    // empty file. A file of 34 bytes gets at most 64 * 34 + 128 = 2304 pixels, however many it
    // declares.
    const std::size_t cap = 64 * read_file(path).size() + 128;
    // Both factors are widened before multiplying, because 65535 * 65535 does not fit in a 32-bit
    // int. A header too short for TGA_Info gives 0 x 0, and then the buffer is the guard alone.
    const std::size_t count = std::min(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), cap);
    std::vector<BitmapPixel> buffer(count + guard, U);
    d.result = TGA_Read(f.get(), buffer.data(), &d.width, &d.height);
    // This has to run before the resize below, which cuts the guard off and leaves only the
    // caller's share in d.pixels.
    d.guard_intact = std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(count), buffer.end(),
                                 [](BitmapPixel p) { return same(p, U); });
    buffer.resize(count);
    d.pixels = std::move(buffer);
    return d;
}

// Every call writes the same in.tga in the given directory, so one TempDir serves a whole loop of
// cases.
Decoded decode_bytes(const TempDir &dir, const std::string &bytes)
{
    const std::string path = dir.file("in.tga");
    write_file(path, bytes);
    return decode(path);
}

// Relies on the result codes being consecutive, from TGA_READ_OK to TGA_READ_NO_MEMORY. A code
// added outside that range would fail the hostile tests until this is widened.
bool known_code(int result)
{
    return result >= TGA_READ_OK && result <= TGA_READ_NO_MEMORY;
}

std::string tga_dir()
{
    return data_dir() + "/third_party";
}

} // namespace

// What counts is the four characters .tga in either letter case: pic.tga.jpg contains them, while
// tga lacks the dot and a.targa has other letters after it.
TEST(Tga, NameTest)
{
    struct Case {
        const char *name;
        int expected;
    } cases[] = {
        {"a.tga", 1}, {"A.TGA", 1}, {"x.TgA", 1}, {"dir/p.tga", 1}, {"pic.tga.jpg", 1}, // anywhere in the name
        {"tga", 0},   {"a_tga", 0}, {"a.tg", 0},  {"a.targa", 0},   {"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsTGA(c.name), c.expected);
    }
    // Names longer than a path buffer are examined whole.
    EXPECT_EQ(IsTGA((std::string(300, 'a') + ".TGA").c_str()), 1);
    EXPECT_EQ(IsTGA((std::string(300, 'a') + ".png").c_str()), 0);
}

// A 16-bit value is low byte first, with one top bit and then five bits each of red, green and
// blue. Bytes 0x21, 0x84 make 0x8421: every channel is 1, shifted up by three to 8, and the top
// bit becomes alpha 128. A full channel is 31 * 8 = 248, not 255.
TEST(Tga, MergeBytes)
{
    struct Case {
        const char *name;
        Bytes bytes;
        int n;
        BitmapPixel expected;
    } cases[] = {
        {"grey", {77}, 1, {77, 77, 77, 255}},
        {"16-bit red and the top bit", {0x00, 0xFC}, 2, {248, 0, 0, 128}},
        {"16-bit green", {0xE0, 0x03}, 2, {0, 248, 0, 0}},
        {"16-bit blue", {0x1F, 0x00}, 2, {0, 0, 248, 0}},
        {"16-bit lowest bit of each", {0x21, 0x84}, 2, {8, 8, 8, 128}},
        {"24-bit", {1, 2, 3}, 3, {3, 2, 1, 255}},
        {"32-bit", {1, 2, 3, 4}, 4, {3, 2, 1, 4}},
        {"no such size: 0", {1, 2, 3, 4, 5}, 0, U},
        {"no such size: 5", {1, 2, 3, 4, 5}, 5, U},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from U makes the byte counts 0 and 5 meaningful: the pixel must come back as it
        // was, not cleared or half filled.
        BitmapPixel p = U;
        TGA_MergeBytes(&p, c.bytes.data(), c.n);
        EXPECT_TRUE(same(p, c.expected)) << show({p});
    }
}

// The 65535 x 65535 case shows that width and height are read as unsigned 16-bit values; read as
// signed they would come out as -1.
TEST(Tga, InfoReadsTheSizeAndRewinds)
{
    TempDir dir;
    struct Case {
        Header header;
        int w, h, depth;
    } cases[] = {
        {{0, 0, 2, 0, 0, 0, 300, 2, 32, 0}, 300, 2, 32},
        {{0, 0, 10, 0, 0, 0, 65535, 65535, 24, 0}, 65535, 65535, 24},
        {{0, 0, 2, 0, 0, 0, 1, 1, 0xF0, 0}, 1, 1, -16}, // the depth byte is signed
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        const std::string path = dir.file("i.tga");
        write_file(path, tga(c.header, {}));
        File f = open_file(path, "rb");
        ASSERT_TRUE(f);
        int w = -1, h = -1, depth = -1;
        TGA_Info(f.get(), &w, &h, &depth);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        EXPECT_EQ(depth, c.depth);
        // The stream position is checked for whole headers only. The loop over cut headers below
        // leaves it out, and decode() rewinds for itself.
        EXPECT_EQ(std::ftell(f.get()), 0L);
    }
    // A header cut before the depth byte gives zeros.
    const std::string whole = tga({0, 0, 2, 0, 0, 0, 300, 2, 32, 0}, {});
    // The depth byte is at offset 16, so 17 bytes are the least that reach it and every length
    // from 0 to 16 falls short.
    for (std::size_t length = 0; length < 17; length++) {
        SCOPED_TRACE(length);
        const std::string path = dir.file("cut.tga");
        write_file(path, whole.substr(0, length));
        File f = open_file(path, "rb");
        ASSERT_TRUE(f);
        // Starting at -1 shows that the zeros were really stored and not just left over from the
        // caller.
        int w = -1, h = -1, depth = -1;
        TGA_Info(f.get(), &w, &h, &depth);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
        EXPECT_EQ(depth, 0);
    }
}

TEST(Tga, ReadsWhatTheWriterWrites)
{
    TempDir dir;
    for (int code : {1, 11, 12, 13}) {
        // One packet holds at most 128 pixels, so rows of 130 and 200 cannot fit in a single one.
        // 1 x 1 is the smallest image.
        for (const auto &size : {std::pair<int, int>{1, 1}, std::pair<int, int>{37, 5}, std::pair<int, int>{200, 3},
                                 std::pair<int, int>{130, 1}}) {
            const int w = size.first, h = size.second;
            SCOPED_TRACE(std::to_string(code) + ": " + std::to_string(w) + " x " + std::to_string(h));
            // Runs and single pixels, some differing only in alpha.
            Bitmap bm = make_pattern(w, h, code);
            // Every second group of three gets one colour: pixels 3, 4 and 5 are all 50, 60, 70,
            // but 5 is a multiple of 5 and has alpha 0. A 32-bit run must end before it, or the
            // alpha comparison below fails.
            for (int i = 0; i < w * h; i++)
                if ((i / 3) % 2 == 1)
                    bm.get()[i] = BitmapPixel{50, 60, 70, static_cast<unsigned char>(i % 5 == 0 ? 0 : 255)};
            const std::string path = dir.file("w.tga");
            {
                // The inner block closes the file before decode() opens it again; otherwise bytes
                // could still be waiting in the stream's buffer.
                File f = open_file(path, "wb");
                ASSERT_TRUE(f);
                Write_Bitmap(f.get(), bm.get(), w, h, code);
            }
            const Decoded d = decode(path);
            ASSERT_EQ(d.result, TGA_READ_OK);
            EXPECT_EQ(d.width, w);
            EXPECT_EQ(d.height, h);
            EXPECT_EQ(d.depth, code == 11 || code == 13 ? 32 : 24);
            // The loop below indexes w * h pixels, so a wrong count has to stop here. The cap in
            // decode() cannot cause one, since a complete file has at least one byte for every 64
            // pixels.
            ASSERT_EQ(d.pixels.size(), static_cast<std::size_t>(w * h));
            int bad = 0;
            for (int i = 0; i < w * h; i++) {
                // Codes 1 and 12 write 24-bit files, which carry no alpha, so the zeros planted
                // above are expected back as 255.
                BitmapPixel want = bm.get()[i];
                if (code == 1 || code == 12)
                    want.alpha = 255;
                bad += !same(d.pixels[static_cast<std::size_t>(i)], want);
            }
            EXPECT_EQ(bad, 0);
        }
    }
}

// Top-left files must come out with their rows turned over: the 2 x 2 case stores B W and then R
// G, and R G, being the lower row, comes first in the bitmap.
TEST(Tga, ReadsEachLayout)
{
    // Entries for the colour-map cases. With three entries, the indices 0, 1, 2, 3, 255 give M0,
    // M1, M2, M2, M2. Each index is one byte, even in the grey-entry case whose header gives a
    // depth of 16: the bytes 40, 90 are the map and 1, 0 the two pixels.
    const BitmapPixel M0{1, 2, 3, 255}, M1{4, 5, 6, 255}, M2{7, 8, 9, 255};
    // A packet's head byte holds the count less one in its low seven bits, and its top bit marks a
    // run. 0x85 repeats one value 6 times, while 0x02 is followed by 3 values. In a bitmap two
    // pixels wide, 0x82 fills row 0 and the first pixel of row 1.
    struct Case {
        const char *name;
        std::string file;
        std::vector<BitmapPixel> expected; // bitmap order: row 0 is the bottom
    } cases[] = {
        {"24-bit, bottom-left",
         tga({0, 0, 2, 0, 0, 0, 2, 2, 24, 0}, cat({bgr(R), bgr(G), bgr(B), bgr(W)})),
         {R, G, B, W}},
        {"24-bit, top-left",
         tga({0, 0, 2, 0, 0, 0, 2, 2, 24, 0x20}, cat({bgr(B), bgr(W), bgr(R), bgr(G)})),
         {R, G, B, W}},
        {"32-bit keeps alpha",
         tga({0, 0, 2, 0, 0, 0, 2, 1, 32, 8}, {1, 2, 3, 0, 4, 5, 6, 77}),
         {{3, 2, 1, 0}, {6, 5, 4, 77}}},
        {"16-bit", tga({0, 0, 2, 0, 0, 0, 2, 1, 16, 1}, {0x00, 0xFC, 0xE0, 0x03}), {{248, 0, 0, 128}, {0, 248, 0, 0}}},
        {"8-bit grey", tga({0, 0, 3, 0, 0, 0, 2, 1, 8, 0}, {7, 250}), {grey(7), grey(250)}},
        {"24-bit grey type is read as colour", tga({0, 0, 3, 0, 0, 0, 1, 1, 24, 0}, bgr(R)), {R}},
        {"run 0x85 gives six pixels", tga({0, 0, 10, 0, 0, 0, 3, 2, 24, 0}, cat({{0x85}, bgr(R)})), {R, R, R, R, R, R}},
        {"raw 0x02 gives three pixels",
         tga({0, 0, 10, 0, 0, 0, 3, 1, 24, 0}, cat({{0x02}, bgr(R), bgr(G), bgr(B)})),
         {R, G, B}},
        {"a run goes on into the next row",
         tga({0, 0, 10, 0, 0, 0, 2, 2, 24, 0}, cat({{0x82}, bgr(R), {0x00}, bgr(G)})),
         {R, R, R, G}},
        {"run-length grey",
         tga({0, 0, 11, 0, 0, 0, 2, 2, 8, 0}, {0x81, 5, 0x01, 6, 7}),
         {grey(5), grey(5), grey(6), grey(7)}},
        {"run-length 32-bit, top-left",
         tga({0, 0, 10, 0, 0, 0, 2, 2, 32, 0x28}, cat({{0x81}, bgra({1, 2, 3, 4}), {0x81}, bgra({5, 6, 7, 8})})),
         {{5, 6, 7, 8}, {5, 6, 7, 8}, {1, 2, 3, 4}, {1, 2, 3, 4}}},
        {"colour map, indices beyond it show the last entry",
         tga({0, 1, 1, 0, 3, 24, 5, 1, 8, 0}, cat({bgr(M0), bgr(M1), bgr(M2), {0, 1, 2, 3, 255}})),
         {M0, M1, M2, M2, M2}},
        {"colour map of 32-bit entries",
         tga({0, 1, 1, 0, 2, 32, 2, 1, 8, 0}, {1, 2, 3, 9, 4, 5, 6, 0, 1, 0}),
         {{6, 5, 4, 0}, {3, 2, 1, 9}}},
        {"colour map of 16-bit entries", tga({0, 1, 1, 0, 1, 16, 1, 1, 8, 0}, {0x1F, 0x80, 0}), {{0, 0, 248, 128}}},
        {"colour map of grey entries", tga({0, 1, 1, 0, 2, 8, 2, 1, 16, 0}, {40, 90, 1, 0}), {grey(90), grey(40)}},
        {"identification field before the map",
         tga({2, 1, 1, 0, 1, 24, 1, 1, 8, 0x20}, cat({{'i', 'd'}, bgr(M1), {0}})),
         {M1}},
        {"true colour skips its identification and its map",
         tga({3, 1, 2, 0, 2, 24, 1, 1, 24, 0}, cat({{9, 9, 9}, bgr(W), bgr(W), bgr(G)})),
         {G}},
        {"true colour with an empty map is read", tga({0, 1, 2, 0, 0, 0, 1, 1, 24, 0}, bgr(B)), {B}},
        {"one row, top-left", tga({0, 0, 2, 0, 0, 0, 3, 1, 24, 0x20}, cat({bgr(R), bgr(G), bgr(B)})), {R, G, B}},
        {"three rows, top-left: the middle stays",
         tga({0, 0, 2, 0, 0, 0, 1, 3, 24, 0x20}, cat({bgr(R), bgr(G), bgr(B)})),
         {B, G, R}},
        {"zero width", tga({0, 0, 2, 0, 0, 0, 0, 5, 24, 0x20}, {}), {}},
        {"zero height, run-length", tga({0, 0, 10, 0, 0, 0, 3, 0, 24, 0}, {}), {}},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode_bytes(dir, c.file);
        EXPECT_EQ(d.result, TGA_READ_OK);
        // For the zero-sized cases the buffer is nothing but guard, so this is the check that
        // would notice a stored pixel.
        EXPECT_TRUE(d.guard_intact);
        EXPECT_EQ(show(d.pixels), show(c.expected));
    }
}

TEST(Tga, RefusalsReturnTheirCodes)
{
    // Each refusal keeps the pixels already stored; the rest stay untouched.
    const BitmapPixel M0{1, 2, 3, 255};
    // Several headers are wrong in more than one way on purpose. They fix the order of the checks:
    // image type first, then depth, then map type.
    struct Case {
        const char *name;
        std::string file;
        // Where a packet is cut decides the code: a missing first value is TGA_READ_SHORT_PIXELS,
        // a later value missing from a raw packet is TGA_READ_SHORT_PACKET. A map length from
        // 32768 up counts as negative and so as an empty map; in the last case the pixel data
        // would start at 18 - 131072 = -131054.
        int result;
        // A value that is only partly there is not stored, so its pixel stays U. An overrunning
        // packet is stored as far as it fits: in three pixels, a run of one R and then a run of
        // four G leaves R, G, G. The 8-byte file has no pixels at all, because TGA_Info reports 0
        // x 0 for it.
        std::vector<BitmapPixel> expected;
    } cases[] = {
        {"run-length colour-mapped (type 9)",
         tga({0, 1, 9, 0, 1, 24, 1, 1, 8, 0}, {1, 2, 3, 0x80, 0}),
         TGA_READ_BAD_IMAGE_TYPE,
         {U}},
        {"type 0", tga({0, 0, 0, 0, 0, 0, 1, 1, 24, 0}, bgr(R)), TGA_READ_BAD_IMAGE_TYPE, {U}},
        {"type checked before depth and map type",
         tga({0, 2, 32, 0, 0, 0, 1, 1, 15, 0}, {}),
         TGA_READ_BAD_IMAGE_TYPE,
         {U}},
        {"15-bit depth", tga({0, 0, 2, 0, 0, 0, 1, 1, 15, 0}, {1, 2}), TGA_READ_BAD_DEPTH, {U}},
        {"depth checked before map type", tga({0, 2, 2, 0, 0, 0, 1, 1, 12, 0}, {}), TGA_READ_BAD_DEPTH, {U}},
        {"colour-map type 2", tga({0, 2, 2, 0, 0, 0, 1, 1, 24, 0}, bgr(R)), TGA_READ_BAD_MAP_TYPE, {U}},
        {"cut inside the pixel data",
         tga({0, 0, 2, 0, 0, 0, 3, 1, 24, 0}, cat({bgr(R), bgr(G), {1}})),
         TGA_READ_SHORT_PIXELS,
         {R, G, U}},
        {"cut inside the indices",
         tga({0, 1, 1, 0, 1, 24, 3, 1, 8, 0}, cat({bgr(M0), {0}})),
         TGA_READ_SHORT_PIXELS,
         {M0, U, U}},
        {"cut inside a packet's first value",
         tga({0, 0, 10, 0, 0, 0, 2, 1, 24, 0}, {0x81, 1, 2}),
         TGA_READ_SHORT_PIXELS,
         {U, U}},
        {"cut inside a raw packet",
         tga({0, 0, 10, 0, 0, 0, 3, 1, 24, 0}, cat({{0x02}, bgr(R), bgr(G), {1, 2}})),
         TGA_READ_SHORT_PACKET,
         {R, G, U}},
        {"a file of 8 bytes", tga({0, 0, 2, 0, 0, 0, 1, 1, 24, 0}, {}).substr(0, 8), TGA_READ_SHORT_HEADER, {}},
        {"colour map cut short", tga({0, 1, 1, 0, 3, 24, 1, 1, 8, 0}, {1, 2, 3, 4, 5}), TGA_READ_SHORT_MAP, {U}},
        {"a run past the last pixel",
         tga({0, 0, 10, 0, 0, 0, 3, 1, 24, 0}, cat({{0x80}, bgr(R), {0x83}, bgr(G)})),
         TGA_READ_PACKET_OVERRUN,
         {R, G, G}},
        {"a raw packet past the last pixel",
         tga({0, 0, 10, 0, 0, 0, 3, 1, 24, 0}, cat({{0x00}, bgr(R), {0x03}, bgr(G), bgr(B), bgr(W), bgr(W)})),
         TGA_READ_PACKET_OVERRUN,
         {R, G, B}},
        {"the first run longer than the image",
         tga({0, 0, 11, 0, 0, 0, 2, 1, 8, 0}, {0xFF, 9}),
         TGA_READ_PACKET_OVERRUN,
         {grey(9), grey(9)}},
        {"colour map of length 0", tga({0, 1, 1, 0, 0, 24, 1, 1, 8, 0}, {0}), TGA_READ_EMPTY_MAP, {U}},
        {"colour map of length 32768",
         tga({0, 1, 1, 0, 0x8000, 24, 1, 1, 8, 0}, {1, 2, 3, 0}),
         TGA_READ_EMPTY_MAP,
         {U}},
        {"colour map of length 65535",
         tga({0, 1, 1, 0, 0xFFFF, 24, 1, 1, 8, 0}, {1, 2, 3, 0}),
         TGA_READ_EMPTY_MAP,
         {U}},
        {"colour-mapped with no map type still needs a map",
         tga({0, 0, 1, 0, 0, 0, 1, 1, 8, 0}, {0}),
         TGA_READ_EMPTY_MAP,
         {U}},
        {"map entries of 7 bits", tga({0, 1, 1, 0, 2, 7, 1, 1, 8, 0}, {1, 2, 0}), TGA_READ_BAD_MAP_ENTRY, {U}},
        {"map entries of 0 bits", tga({0, 1, 1, 0, 2, 0, 1, 1, 8, 0}, {0}), TGA_READ_BAD_MAP_ENTRY, {U}},
        {"map entries of 40 bits",
         tga({0, 1, 1, 0, 1, 40, 1, 1, 8, 0}, {1, 2, 3, 4, 5, 0}),
         TGA_READ_BAD_MAP_ENTRY,
         {U}},
        // 18 + 32768 x 32 bits / 8 counted as negative: before the file's start.
        {"pixel data placed before the file",
         tga({0, 1, 2, 0, 0x8000, 32, 1, 1, 24, 0}, bgr(R)),
         TGA_READ_SHORT_PIXELS,
         {U}},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode_bytes(dir, c.file);
        EXPECT_EQ(d.result, c.result);
        EXPECT_TRUE(d.guard_intact);
        EXPECT_EQ(show(d.pixels), show(c.expected));
    }
}

TEST(Tga, ReadStoresTheSizeBeforeRefusing)
{
    TempDir dir;
    const std::string path = dir.file("t9.tga");
    write_file(path, tga({0, 1, 9, 0, 1, 24, 300, 7, 8, 0}, {}));
    File f = open_file(path, "rb");
    ASSERT_TRUE(f);
    // One pixel is enough for a declared 300 x 7 only because the image type is refused before any
    // pixel is stored. A check moved behind the pixel loop would write past this variable.
    BitmapPixel one = U;
    int w = 0, h = 0;
    EXPECT_EQ(TGA_Read(f.get(), &one, &w, &h), TGA_READ_BAD_IMAGE_TYPE);
    EXPECT_EQ(w, 300);
    EXPECT_EQ(h, 7);
    EXPECT_TRUE(same(one, U));
}

// Pillow decodes the twin, so the expected pixels come from a decoder independent of this library.
TEST(Tga, RealFilesEqualTheirTwins)
{
    enum Compare {
        Exact,    // all four bytes
        FiveBits, // 16-bit values: each channel is the twin's top five bits
    };
    struct Case {
        const char *file;
        const char *twin;
        Compare compare;
    } cases[] = {
        {"tga_truevision/cbw8.tga", "tga_truevision/bw.png", Exact},        // grey, run-length, ID field
        {"tga_truevision/ctc16.tga", "tga_truevision/color.png", FiveBits}, // 16-bit run-length
        {"tga_truevision/ucm8.tga", "tga_truevision/color.png", FiveBits},  // 16-bit colour map
        {"tga_truevision/rgb24_top_left_colormap.tga", "tga_truevision/rgb24.1.png", Exact},
        {"tga_truevision/rgb24_top_left.tga", "tga_truevision/rgb24.0.png", Exact},
        {"tga_truevision/rgb24_bottom_left_rle.tga", "tga_truevision/rgb24.0.png", Exact},
        {"tga_truevision/rgb32_bottom_left.tga", "tga_truevision/rgb32.0.png", Exact},
        {"tga_truevision/rgb32_top_left_rle.tga", "tga_truevision/rgb32.0.png", Exact},
        {"tga_truevision/monochrome8_bottom_left.tga", "tga_truevision/monochrome8.png", Exact},
        {"tga_truevision/monochrome8_bottom_left_rle.tga", "tga_truevision/monochrome8.png", Exact},
        {"tga_pillow/1x1_l_tl_rle.tga", "tga_pillow/1x1_l.png", Exact},
        {"tga_pillow/200x32_l_tl_rle.tga", "tga_pillow/200x32_l.png", Exact},
        {"tga_pillow/200x32_p_tl_raw.tga", "tga_pillow/200x32_p.png", Exact}, // colour map, top-left
        // A packet that crosses a row; no twin, so Pillow's own decode.
        {"tga_pillow/cross_scan_line.tga", "tga_pillow/cross_scan_line.tga", Exact},
        {"tga_image-rs/top_left.tga", "tga_image-rs/ref_top_left.tga.png", Exact},
        {"tga_image-rs/bottom_left.tga", "tga_image-rs/ref_bottom_left.tga.png", Exact},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const Decoded d = decode(tga_dir() + "/" + c.file);
        // Result and size are asserted, not just expected, because the comparison below indexes
        // d.pixels by the twin's size.
        ASSERT_EQ(d.result, TGA_READ_OK);
        EXPECT_TRUE(d.guard_intact);
        PeerImage twin;
        ASSERT_TRUE(decode_with_pillow(tga_dir() + "/" + c.twin, twin));
        ASSERT_EQ(d.width, twin.width);
        ASSERT_EQ(d.height, twin.height);
        int bad = 0;
        for (int y = 0; y < twin.height; y++)
            for (int x = 0; x < twin.width; x++) {
                // The twin counts rows from the top and the bitmap from the bottom. In a 200 x 32
                // image the twin's row 0 is bitmap row 31, which starts at pixel 6200.
                const BitmapPixel p = d.pixels[static_cast<std::size_t>(twin.height - 1 - y) * twin.width + x];
                const unsigned char mine[4] = {p.red, p.green, p.blue, p.alpha};
                // FiveBits leaves alpha out, as a 16-bit value has only its top bit for it.
                // Masking with 0xF8 brings the twin to the same steps: 255 becomes 248, which is
                // what the reader makes of a full channel.
                for (int k = 0; k < (c.compare == Exact ? 4 : 3); k++) {
                    const int want = c.compare == FiveBits ? (twin.at(x, y, k) & 0xF8) : twin.at(x, y, k);
                    bad += mine[k] != want;
                }
            }
        EXPECT_EQ(bad, 0);
    }
}

TEST(Tga, RealFilesOutsideTheReadersSetAreRefused)
{
    struct Case {
        const char *file;
        int result;
    } cases[] = {
        {"tga_truevision/rgb32_top_left_rle_colormap.tga", TGA_READ_BAD_IMAGE_TYPE}, // run-length colour-mapped
        {"tga_pillow/p_8.tga", TGA_READ_SHORT_MAP},                                  // header only
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const Decoded d = decode(tga_dir() + "/" + c.file);
        EXPECT_EQ(d.result, c.result);
        EXPECT_TRUE(d.guard_intact);
        // Both refusals come before any pixel is stored, so the whole allocation must still be U.
        EXPECT_TRUE(std::all_of(d.pixels.begin(), d.pixels.end(), [](BitmapPixel p) { return same(p, U); }));
    }
}

namespace {

// Small complete files without a trailer: every shorter prefix is incomplete.
std::vector<std::pair<std::string, std::string>> hostile_fixtures()
{
    const BitmapPixel X{9, 8, 7, 6};
    Bytes raw24, map16, indices;
    for (int i = 0; i < 15; i++) {
        const Bytes v = bgr(BitmapPixel{static_cast<unsigned char>(i * 17), 1, 2, 255});
        raw24.insert(raw24.end(), v.begin(), v.end());
    }
    for (int i = 0; i < 5; i++)
        map16.insert(map16.end(), {static_cast<unsigned char>(i * 31), static_cast<unsigned char>(0x80 | i)});
    // The products wrap at 256, so 7 * 37 = 259 is stored as 3. Only 0 and 3 lie inside the
    // five-entry map; the other fourteen indices take the path for indices beyond it.
    for (int i = 0; i < 16; i++)
        indices.push_back(static_cast<unsigned char>(i * 37)); // many beyond the map
    // Each fixture fills its image exactly, with no byte to spare. The 32-bit packets give 5 + 3 +
    // 11 + 2 = 21 = 7 x 3 pixels, and the run of 11 crosses row ends. A spare byte at the end
    // would let a shortened file still read well and break the truncation test.
    return {
        {"24-bit top-left with an ID field", tga({4, 0, 2, 0, 0, 0, 5, 3, 24, 0x20}, cat({{1, 2, 3, 4}, raw24}))},
        {"32-bit run-length, raw and run packets",
         tga({0, 0, 10, 0, 0, 0, 7, 3, 32, 8},
             cat({{0x84}, bgra(X), {0x02}, bgra(R), bgra(G), bgra(B), {0x8A}, bgra(W), {0x01}, bgra(X), bgra(R)}))},
        {"grey run-length", tga({0, 0, 11, 0, 0, 0, 6, 2, 8, 0x20}, {0x83, 1, 0x03, 2, 3, 4, 5, 0x83, 6})},
        {"colour-mapped, 16-bit entries", tga({2, 1, 1, 0, 5, 16, 4, 4, 8, 0}, cat({{7, 7}, map16, indices}))},
    };
}

} // namespace

TEST(TgaHostile, TruncatedAtEveryLength)
{
    TempDir dir;
    for (const auto &fixture : hostile_fixtures()) {
        SCOPED_TRACE(fixture.first);
        const std::string &whole = fixture.second;
        // The whole file has to read well first, so that every failure in the loop comes from the
        // cut alone.
        const Decoded full = decode_bytes(dir, whole);
        ASSERT_EQ(full.result, TGA_READ_OK);
        for (std::size_t length = 0; length < whole.size(); length++) {
            SCOPED_TRACE(length);
            const Decoded d = decode_bytes(dir, whole.substr(0, length));
            EXPECT_NE(d.result, TGA_READ_OK);
            EXPECT_TRUE(known_code(d.result)) << d.result;
            // Below 12 bytes the code is fixed. From 12 bytes on, only some documented code other
            // than TGA_READ_OK is asked for.
            if (length < 12) {
                EXPECT_EQ(d.result, TGA_READ_SHORT_HEADER);
            }
            EXPECT_TRUE(d.guard_intact);
        }
    }
    // A real file, trailer and all: never a crash, always a documented code.
    const std::string real = read_file(tga_dir() + "/tga_truevision/rgb24_bottom_left_rle.tga");
    ASSERT_FALSE(real.empty());
    // Success is allowed here, unlike above: a cut inside the trailer leaves the pixel data
    // complete.
    for (std::size_t length = 0; length < real.size(); length++) {
        const Decoded d = decode_bytes(dir, real.substr(0, length));
        EXPECT_TRUE(known_code(d.result)) << length;
        EXPECT_TRUE(d.guard_intact) << length;
    }
}

TEST(TgaHostile, EveryByteChanged)
{
    TempDir dir;
    for (const auto &fixture : hostile_fixtures()) {
        SCOPED_TRACE(fixture.first);
        const std::string &whole = fixture.second;
        for (std::size_t at = 0; at < whole.size(); at++) {
            const unsigned char original = static_cast<unsigned char>(whole[at]);
            // The last value flips a single bit, which in the descriptor byte turns the row order
            // round. A changed byte can still make a valid file, so TGA_READ_OK counts as a known
            // code. A width byte raised to 0xFF declares far more pixels than the bytes can fill,
            // and the cap in decode() keeps that allocation small.
            for (int value : {0x00, 0x01, 0x7F, 0x80, 0xFF, original ^ 0x20}) {
                std::string mutated = whole;
                mutated[at] = static_cast<char>(value);
                const Decoded d = decode_bytes(dir, mutated);
                EXPECT_TRUE(known_code(d.result)) << "byte " << at << " = " << value;
                EXPECT_TRUE(d.guard_intact) << "byte " << at << " = " << value;
            }
        }
    }
}

TEST(TgaHostile, HugeDeclaredSizeInAFewBytes)
{
    // 65535 x 65535 pixels declared; the caller asks TGA_Info first and here
    // allocates only what the few bytes can fill.
    Bytes runs;
    // Head byte 0xFF is a run of 128, the longest there is, so these 16 bytes give 512 pixels.
    for (int i = 0; i < 4; i++)
        runs.insert(runs.end(), {0xFF, static_cast<unsigned char>(i), 2, 3});
    struct Case {
        const char *name;
        std::string file;
        // Pixels the data can really supply: 30 bytes at 3 per pixel give 10, and so do 10
        // one-byte indices.
        std::size_t stored;
    } cases[] = {
        {"run-length", tga({0, 0, 10, 0, 0, 0, 65535, 65535, 24, 0x20}, runs), 4 * 128},
        {"uncompressed", tga({0, 0, 2, 0, 0, 0, 65535, 65535, 24, 0}, Bytes(30, 5)), 10},
        {"colour-mapped", tga({0, 1, 1, 0, 1, 24, 65535, 65535, 8, 0x20}, cat({bgr(W), Bytes(10, 0)})), 10},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode_bytes(dir, c.file);
        EXPECT_EQ(d.width, 65535);
        EXPECT_EQ(d.height, 65535);
        EXPECT_EQ(d.result, TGA_READ_SHORT_PIXELS);
        EXPECT_TRUE(d.guard_intact);
        // Without this, the subtraction below could wrap round, both sides being unsigned.
        ASSERT_GE(d.pixels.size(), c.stored);
        const auto untouched =
            std::count_if(d.pixels.begin(), d.pixels.end(), [](BitmapPixel p) { return same(p, U); });
        // Exactly the supplied pixels must differ from U. Only their number is compared, not where
        // they lie, and none of the values supplied here equals U.
        EXPECT_EQ(static_cast<std::size_t>(untouched), d.pixels.size() - c.stored);
    }
}
