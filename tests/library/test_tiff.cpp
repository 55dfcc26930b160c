// TIFF adapter: name test, size query (with absent tags), RGBA reader,
// the 8-bit RGBA and 16-bit RGB writers and the top-first RGB(A) writers,
// held against libtiff's tools and ImageMagick.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

using namespace testsupport;

namespace {

// A little-endian TIFF with one directory of SHORT/LONG entries of one value
// each, followed by the image data. Entries must be given in tag order.
struct IfdEntry {
    // The tag number decides the entry's place, since a directory is sorted by ascending tag.
    std::uint16_t tag;
    std::uint16_t type; // 3 SHORT, 4 LONG
    // The value itself, never an offset to it. For a SHORT, only the low 16 bits reach the file.
    std::uint32_t value;
};

// Lays the file out front to back as header, directory and image data, so every offset can be
// worked out before anything is appended. The entries are taken by value because the StripOffsets
// one is patched here, and the caller's vector must stay as it was.
std::string tiny_tiff(std::vector<IfdEntry> entries, const std::string &data)
{
    // The explicit length keeps the zero byte, at which a plain C string would end. "II" announces
    // little-endian numbers, so everything below goes out low byte first.
    std::string out = std::string("II*\0", 4);
    auto put16 = [&](std::uint32_t v) {
        out += char(v & 255);
        out += char((v >> 8) & 255);
    };
    // The low half goes first as well, so 0x12345678 comes out as 78 56 34 12.
    auto put32 = [&](std::uint32_t v) {
        put16(v & 0xffff);
        put16(v >> 16);
    };
    // The directory starts straight after the header, which is these four bytes and the four
    // before them.
    put32(8);
    // Header 8, entry count 2, 12 for each entry, and 4 for the link to the next directory. The
    // six bilevel entries give 8 + 2 + 72 + 4 = 86, so their data byte is at offset 86.
    const std::uint32_t data_offset = 8 + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
    // Whatever the caller put in this entry is overwritten, so 0 serves as a placeholder. The data
    // is one strip, hence one offset.
    for (IfdEntry &e : entries)
        if (e.tag == 273) // StripOffsets: where the data lands
            e.value = data_offset;
    put16(static_cast<std::uint32_t>(entries.size()));
    for (const IfdEntry &e : entries) {
        put16(e.tag);
        put16(e.type);
        // One value per entry: it fits in the entry's last four bytes, so no entry has to point
        // elsewhere in the file.
        put32(1);
        // A SHORT fills the first two of the four value bytes. The other two are padding, needed
        // to keep the entry at 12 bytes and data_offset true.
        if (e.type == 3) {
            put16(e.value);
            put16(0);
        } else {
            put32(e.value);
        }
    }
    // A zero link ends the chain of directories.
    put32(0);
    return out + data;
}

// An 8 x 1 bilevel, BlackIsZero image of one byte 0xA5 (1 0 1 0 0 1 0 1),
// uncompressed, with neither BitsPerSample nor SamplesPerPixel present.
std::vector<IfdEntry> bilevel_entries()
{
    // In order: width 8, length 1, no compression, black at 0, strip offset (filled in by
    // tiny_tiff) and strip byte count 1. The failure test removes the length by its position,
    // index 1, so keep it second.
    return {{256, 3, 8}, {257, 3, 1}, {259, 3, 1}, {262, 3, 1}, {273, 4, 0}, {279, 4, 1}};
}

// Asks for the size first, because the bitmap has to be allocated before the pixels can be read.
// The checks are EXPECT since ASSERT cannot be used in a function that returns a value. After a
// failed query w and h keep the caller's values, so callers set them to 0 beforehand.
Bitmap read_tiff(const std::string &path, int &w, int &h, int &depth, int &bits)
{
    EXPECT_EQ(TIFF_Info(path.c_str(), &w, &h, &depth, &bits), 1);
    Bitmap bm = make_bitmap(w, h);
    EXPECT_EQ(TIFF_Read(path.c_str(), bm.get()), 1);
    return bm;
}

// The value of a field in tiffinfo's report, e.g. "Bits/Sample".
std::string tiffinfo_field(const std::string &report, const std::string &field)
{
    // Takes the first place where the name is followed by a colon and a space. A field that is
    // absent gives an empty string, which then fails the caller's comparison.
    const std::size_t at = report.find(field + ": ");
    if (at == std::string::npos)
        return "";
    const std::size_t start = at + field.size() + 2;
    // Stops at the first space or line end, so only the first word of a value is returned. If
    // neither follows, the count is huge and substr cuts it at the end of the report.
    return report.substr(start, report.find_first_of("\n ", start) - start);
}

// A 16-bit RGB buffer whose samples encode their position.
std::vector<BitmapPixel16> pattern16(int w, int h)
{
    // Red grows with x, green with y, and blue falls with both, so swapped channels, rows or
    // columns show up. Pixel (2, 1) is 8205, 258, 65532. The two bytes of green differ by one (258
    // is 0x0102), which also exposes swapped bytes. Red would wrap from x = 16 on; the images here
    // are at most 7 wide.
    std::vector<BitmapPixel16> s(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            s[static_cast<std::size_t>(y) * w + x] =
                BitmapPixel16{static_cast<std::uint16_t>(x * 4099 + 7), static_cast<std::uint16_t>(y * 257 + 1),
                              static_cast<std::uint16_t>(65535 - x - y)};
    return s;
}

} // namespace

TEST(Tiff, NameTest)
{
    // The match ignores case and needs the dot, but is not tied to the end of the name:
    // "x.tif.jpg" counts, while "tif" and "a_tif" do not.
    struct Case {
        const char *name;
        int expected;
    } cases[] = {
        {"a.tif", 1}, {"a.tiff", 1}, {"A.TIF", 1}, {"b.TiFf", 1}, {"x.tif.jpg", 1},
        {"tif", 0},   {"a_tif", 0},  {"a.ti", 0},  {"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsTIFF(c.name), c.expected);
    }
}

TEST(Tiff, WriteThenReadGivesBackEveryByteAndTheSizes)
{
    TempDir dir;
    // 1 x 1, odd sizes, a single column, and one tall enough for several strips.
    const int sizes[][2] = {{1, 1}, {3, 2}, {11, 7}, {1, 9}, {40, 700}};
    for (const auto &size : sizes) {
        const int w = size[0], h = size[1];
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        Bitmap src = make_pattern(w, h, 5);
        // The same name serves every size, so each write also has to replace the longer or shorter
        // file before it.
        const std::string path = dir.file("rt.tif");
        ASSERT_EQ(TIFF_Write(path.c_str(), src.get(), w, h), 1);
        int rw = 0, rh = 0, depth = 0, bits = 0;
        Bitmap back = read_tiff(path, rw, rh, depth, bits);
        EXPECT_EQ(rw, w);
        EXPECT_EQ(rh, h);
        // Bits per pixel, not per sample: four samples of 8 bits.
        EXPECT_EQ(depth, 32);
        EXPECT_EQ(bits, 8);
        // Compares index by index, so a flip made by both the writer and the reader would cancel
        // out unseen. The ImageMagick test below pins down which way up the file is.
        for (int i = 0; i < w * h; i++)
            ASSERT_TRUE(Same_BitmapPixel(src.get()[i], back.get()[i])) << "pixel " << i;
    }
}

TEST(Tiff, Write16TagsAndOneStripOfSampleData)
{
    TempDir dir;
    const std::vector<BitmapPixel16> s = pattern16(3, 2);
    const std::string path = dir.file("d.tif");
    ASSERT_EQ(TIFF_Write16(path.c_str(), s.data(), 3, 2), 1);

    int w = 0, h = 0, depth = 0, bits = 0;
    ASSERT_EQ(TIFF_Info(path.c_str(), &w, &h, &depth, &bits), 1);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    // Three samples of 16 bits.
    EXPECT_EQ(depth, 48);
    EXPECT_EQ(bits, 16);

    const RunResult info = run({"tiffinfo", path});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(tiffinfo_field(info.out, "Bits/Sample"), "16");
    EXPECT_EQ(tiffinfo_field(info.out, "Samples/Pixel"), "3");
    EXPECT_EQ(tiffinfo_field(info.out, "Compression Scheme"), "LZW");
    EXPECT_NE(info.out.find("Orientation: row 0 bottom, col 0 lhs"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Photometric Interpretation: RGB color"), std::string::npos);
    EXPECT_NE(info.out.find("Software: LIBTIFF"), std::string::npos);
    // libtiff's tools print their warnings on the error stream, so an empty one means the tags
    // raised no complaint.
    EXPECT_EQ(info.err, "");

    // Decompressed by libtiff's own copier, the single strip holds 36 bytes.
    const std::string plain = dir.file("plain.tif");
    // The byte count of an LZW strip depends on how well it compressed; uncompressed, it depends
    // on the layout alone.
    ASSERT_EQ(run({"tiffcp", "-c", "none", path, plain}).status, 0);
    const RunResult dump = run({"tiffdump", plain});
    // 3 x 2 pixels of 3 samples of 2 bytes make 36. The 1 before the bracket is the number of
    // strips.
    EXPECT_NE(dump.out.find("StripByteCounts (279) LONG (4) 1<36>"), std::string::npos) << dump.out;
}

TEST(Tiff, ImageMagickSeesTheWrittenPixelsUpright)
{
    TempDir dir;
    const int w = 5, h = 4;
    Bitmap src = make_pattern(w, h, 3);
    const std::string path8 = dir.file("p8.tif");
    ASSERT_EQ(TIFF_Write(path8.c_str(), src.get(), w, h), 1);
    PeerImage im;
    // Orientation 4 stores the bottom row first; -auto-orient turns it up.
    ASSERT_EQ(run({"convert", path8, "-auto-orient", dir.file("p8.pam")}).status, 0);
    ASSERT_TRUE(parse_pnm(read_file(dir.file("p8.pam")), im));
    ASSERT_EQ(im.width, w);
    ASSERT_EQ(im.height, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // The bitmap's row 0 is the bottom of the picture, while ImageMagick's row 0 is the
            // top. With h = 4, image row 0 is bitmap row 3, so x = 2 there is index 3 * 5 + 2 =
            // 17.
            const BitmapPixel p = src.get()[(h - 1 - y) * w + x];
            ASSERT_EQ(im.at(x, y, 0), p.red);
            ASSERT_EQ(im.at(x, y, 1), p.green);
            ASSERT_EQ(im.at(x, y, 2), p.blue);
        }

    // 16 bits: ImageMagick's text dump at 16 bits gives every sample exactly.
    const std::vector<BitmapPixel16> s = pattern16(w, h);
    const std::string path16 = dir.file("p16.tif");
    ASSERT_EQ(TIFF_Write16(path16.c_str(), s.data(), w, h), 1);
    const RunResult txt = run({"convert", path16, "-auto-orient", "-depth", "16", "txt:-"});
    ASSERT_EQ(txt.status, 0) << txt.err;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const BitmapPixel16 &p = s[static_cast<std::size_t>(h - 1 - y) * w + x];
            // The closing bracket is part of the text sought, so a blue value with further digits
            // cannot match by its beginning.
            const std::string expected = std::to_string(x) + "," + std::to_string(y) + ": (" + std::to_string(p.red) +
                                         "," + std::to_string(p.green) + "," + std::to_string(p.blue) + ")";
            EXPECT_NE(txt.out.find(expected), std::string::npos) << expected;
        }
}

TEST(Tiff, ReadsAFileWrittenTopFirstByAPeer)
{
    TempDir dir;
    // ImageMagick writes orientation 1 (top row first); the reader must
    // still put the top row of the picture in the last bitmap row.
    const std::string ppm = dir.file("in.ppm");
    // The length of 12 is needed because the pixel data contains zero bytes. The top row is red,
    // green; the bottom row is blue, white.
    write_file(ppm,
               std::string("P6\n2 2\n255\n") + std::string("\xff\x00\x00\x00\xff\x00\x00\x00\xff\xff\xff\xff", 12));
    const std::string tif = dir.file("peer.tif");
    // The zip compression also takes the reader through a codec other than the LZW that the
    // writers here use.
    ASSERT_EQ(run({"convert", ppm, "-compress", "zip", tif}).status, 0);
    int w = 0, h = 0, depth = 0, bits = 0;
    Bitmap bm = read_tiff(tif, w, h, depth, bits);
    ASSERT_EQ(w, 2);
    ASSERT_EQ(h, 2);
    EXPECT_EQ(bits, 8);
    // Bottom row first: blue and white, then red and green. Alpha is 255 because the file has
    // none.
    const BitmapPixel expected[4] = {{0, 0, 255, 255}, {255, 255, 255, 255}, {255, 0, 0, 255}, {0, 255, 0, 255}};
    for (int i = 0; i < 4; i++)
        EXPECT_TRUE(Same_BitmapPixel(bm.get()[i], expected[i])) << "pixel " << i;
}

TEST(Tiff, AbsentSampleTagsTakeTheTiffDefaults)
{
    TempDir dir;
    const std::string path = dir.file("bilevel.tif");
    write_file(path, tiny_tiff(bilevel_entries(), "\xA5"));
    int w = 0, h = 0, depth = 0, bits = 0;
    Bitmap bm = read_tiff(path, w, h, depth, bits);
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 1);
    // One sample of one bit, both taken from the defaults.
    EXPECT_EQ(depth, 1);
    EXPECT_EQ(bits, 1);
    // The highest bit of the byte is the leftmost pixel, and a 1 is white since black is at 0.
    const int ones[8] = {1, 0, 1, 0, 0, 1, 0, 1};
    for (int x = 0; x < 8; x++) {
        const unsigned char v = ones[x] ? 255 : 0;
        EXPECT_TRUE(Same_BitmapPixel(bm.get()[x], BitmapPixel{v, v, v, 255})) << "pixel " << x;
    }
}

// The 16-bit reader's grey layouts: grey alone and grey with alpha, black
// at 0, as red = green = blue; white at 0 is not one of its layouts.
TEST(Tiff, SixteenBitGreyIsReadAsRgba)
{
    TempDir dir;
    // Two pixels, little-endian samples: 0x1234 and 0xfedc, with alpha
    // 0x8001 and 0x0102 when there are two samples.
    const struct {
        const char *name;
        // Photometric 1 puts black at 0, and 0 puts white there.
        std::uint32_t photometric, samples;
        std::string data;
        int result;
        // Four samples for each pixel. Grey without alpha gets 0xffff, fully opaque; the refused
        // case expects the 7s the buffer was filled with.
        std::vector<std::uint16_t> expected;
    } cases[] = {
        {"grey", 1, 1, std::string("\x34\x12\xdc\xfe", 4), 1,
         {0x1234, 0x1234, 0x1234, 0xffff, 0xfedc, 0xfedc, 0xfedc, 0xffff}},
        {"grey and alpha", 1, 2, std::string("\x34\x12\x01\x80\xdc\xfe\x02\x01", 8), 1,
         {0x1234, 0x1234, 0x1234, 0x8001, 0xfedc, 0xfedc, 0xfedc, 0x0102}},
        {"white at 0", 0, 1, std::string("\x34\x12\xdc\xfe", 4), 0, {7, 7, 7, 7, 7, 7, 7, 7}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<IfdEntry> entries = {{256, 3, 2},  {257, 3, 1},           {258, 3, 16}, {259, 3, 1},
                                         {262, 3, c.photometric},             {273, 4, 0},  {277, 3, c.samples},
                                         {278, 3, 1},  {279, 4, static_cast<std::uint32_t>(c.data.size())}};
        // Tag 338 is higher than all the others, so appending it keeps the tag order.
        if (c.samples == 2)
            entries.push_back({338, 3, 2}); // ExtraSamples: unassociated alpha
        const std::string path = dir.file("grey.tif");
        write_file(path, tiny_tiff(entries, c.data));
        // Filled with 7 so that a refused read can be seen to have written nothing.
        std::vector<std::uint16_t> samples(8, 7);
        EXPECT_EQ(TIFF_Read_RGBA16(path.c_str(), samples.data(), 2, 1), c.result);
        EXPECT_EQ(samples, c.expected);
    }
}

TEST(Tiff, FailuresReturnZeroAndLeaveTheOutputsAlone)
{
    TempDir dir;
    std::vector<IfdEntry> no_length = bilevel_entries();
    // Index 1 is the ImageLength entry.
    no_length.erase(no_length.begin() + 1);
    std::string truncated = tiny_tiff(bilevel_entries(), "\xA5");
    // The whole file is 87 bytes. Thirty keep the header, the count of six, the first entry and 8
    // of the second entry's 12 bytes, so the directory promises more than the file holds.
    truncated.resize(30);
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"missing.tif", ""},
        {"empty.tif", std::string()},
        {"text.tif", "this is not a TIFF file at all"},
        {"nolength.tif", tiny_tiff(no_length, "\xA5")},
        {"truncated.tif", truncated},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        // The missing and the empty file have the same empty contents, so the name decides which
        // of them is never created.
        if (std::string(c.name) != "missing.tif")
            write_file(path, c.bytes);
        // A value no query would give, so an output that was touched shows.
        int w = -7, h = -7, depth = -7, bits = -7;
        EXPECT_EQ(TIFF_Info(path.c_str(), &w, &h, &depth, &bits), 0);
        EXPECT_EQ(w, -7);
        EXPECT_EQ(h, -7);
        EXPECT_EQ(depth, -7);
        EXPECT_EQ(bits, -7);
        BitmapPixel one{1, 2, 3, 4};
        EXPECT_EQ(TIFF_Read(path.c_str(), &one), 0);
    }

    // Files that cannot be created, or whose bytes cannot be written.
    Bitmap bm = make_pattern(4, 4);
    const std::vector<BitmapPixel16> s = pattern16(4, 4);
    const std::string full = dir.file("full.tif");
    // On Linux /dev/full opens normally but fails every write for lack of space. It therefore
    // tests errors that arise while writing, where the path with no directory fails on opening.
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    for (const std::string &path : {dir.file("no/such/dir.tif"), full}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(TIFF_Write(path.c_str(), bm.get(), 4, 4), 0);
        EXPECT_EQ(TIFF_Write16(path.c_str(), s.data(), 4, 4), 0);
    }
}

// All four writers set their tags in one place, each from its own layout:
// what libtiff's reader finds in each file, the pixels it gives back, and a
// file that cannot be written refused by each.
TEST(Tiff, EveryWriterKeepsItsOwnLayout)
{
    TempDir dir;
    const int w = 7, h = 5;
    Bitmap bm = make_pattern(w, h, 3);
    const std::vector<BitmapPixel16> rgb16 = pattern16(w, h);
    std::vector<std::uint16_t> rgba16(static_cast<std::size_t>(w) * h * 4);
    // The multiplier is odd, so all 140 samples differ even though the cast wraps from k = 23 on
    // (66642 becomes 1106). A sample out of place is therefore noticed.
    for (std::size_t k = 0; k < rgba16.size(); k++)
        rgba16[k] = static_cast<std::uint16_t>(k * 2897 + 11);
    struct Case {
        const char *what;
        // Wraps writers with different buffers and parameters in one signature. The lambdas hold
        // references to the buffers above, which must outlive the table.
        std::function<int(const char *)> write;
        const char *bits, *samples, *orientation;
        bool predictor, alpha;
    } cases[] = {
        {"TIFF_Write", [&](const char *n) { return TIFF_Write(n, bm.get(), w, h); }, "8", "4", "row 0 bottom", false,
         false},
        {"TIFF_Write16", [&](const char *n) { return TIFF_Write16(n, rgb16.data(), w, h); }, "16", "3",
         "row 0 bottom", false, false},
        {"TIFF_Write_RGB", [&](const char *n) { return TIFF_Write_RGB(n, bm.get(), w, h, 0); }, "8", "3",
         "row 0 top", true, false},
        {"TIFF_Write_RGB alpha", [&](const char *n) { return TIFF_Write_RGB(n, bm.get(), w, h, 1); }, "8", "4",
         "row 0 top", true, true},
        {"TIFF_Write_RGBA16", [&](const char *n) { return TIFF_Write_RGBA16(n, rgba16.data(), w, h); }, "16", "4",
         "row 0 top", true, true},
    };
    const std::string full = dir.file("full.tif");
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("layout.tif");
        ASSERT_EQ(c.write(path.c_str()), 1);
        EXPECT_EQ(c.write(full.c_str()), 0);

        const RunResult info = run({"tiffinfo", path});
        ASSERT_EQ(info.status, 0) << info.err;
        EXPECT_EQ(tiffinfo_field(info.out, "Bits/Sample"), c.bits);
        EXPECT_EQ(tiffinfo_field(info.out, "Samples/Pixel"), c.samples);
        EXPECT_EQ(tiffinfo_field(info.out, "Compression Scheme"), "LZW");
        EXPECT_NE(info.out.find(std::string("Orientation: ") + c.orientation + ", col 0 lhs"), std::string::npos)
            << info.out;
        EXPECT_NE(info.out.find("Photometric Interpretation: RGB color"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("Planar Configuration: single image plane"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("Software: LIBTIFF"), std::string::npos) << info.out;
        // Compares two truth values, so a predictor that turns up where none is expected fails
        // just as a missing one does. The alpha check below works the same way.
        EXPECT_EQ(info.out.find("Predictor: horizontal differencing") != std::string::npos, c.predictor) << info.out;
        EXPECT_EQ(info.out.find("Extra Samples: 1<unassoc-alpha>") != std::string::npos, c.alpha) << info.out;

        // The pixels as they were given, the picture's way up.
        const bool sixteen = std::string(c.bits) == "16";
        if (sixteen) {
            std::vector<std::uint16_t> back(static_cast<std::size_t>(w) * h * 4);
            ASSERT_EQ(TIFF_Read_RGBA16(path.c_str(), back.data(), w, h), 1);
            for (int k = 0; k < w * h; k++) {
                const bool rgb = std::string(c.samples) == "3";
                // The last element spells out the 16-bit type because a plain 0xffff would make
                // the whole choice an int, which braces refuse to narrow.
                const std::uint16_t expect[4] = {
                    rgb ? rgb16[k].red : rgba16[4 * k], rgb ? rgb16[k].green : rgba16[4 * k + 1],
                    rgb ? rgb16[k].blue : rgba16[4 * k + 2], rgb ? std::uint16_t{0xffff} : rgba16[4 * k + 3]};
                for (int ch = 0; ch < 4; ch++)
                    ASSERT_EQ(back[4 * k + ch], expect[ch]) << "pixel " << k << " sample " << ch;
            }
        } else {
            // TIFF_Write's fourth sample, not marked as alpha, is read back
            // as written all the same; RGB alone reads as opaque.
            int rw = 0, rh = 0, depth = 0, bits = 0;
            // TIFF_Read puts the picture's bottom row first whatever the file's orientation, so
            // the top-first files of TIFF_Write_RGB compare with bm index by index too.
            Bitmap back = read_tiff(path, rw, rh, depth, bits);
            for (int k = 0; k < w * h; k++) {
                // A copy, since the alpha may be changed below and later cases still write from
                // the same bitmap.
                BitmapPixel expect = bm.get()[k];
                if (std::string(c.samples) == "3")
                    expect.alpha = 255;
                ASSERT_TRUE(Same_BitmapPixel(back.get()[k], expect)) << "pixel " << k;
            }
        }
    }
}
