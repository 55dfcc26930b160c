// Writes the generated part of the seed corpora: small files of every layout
// the readers know, made by the library's own writers where it has one and
// built byte by byte where it has none (colour maps, grey, 16-bit TGA,
// palettes and top-down BMP, PPM comments). Each goes to <outdir>/<target>/.
// make-seeds.sh adds the real files from the test data.
#include "rastrum/rastrum.h"
#include "tests/support/mesh_files.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// The result of fclose is dropped here, so a late write error would go unseen; seed flushes and
// tests the stream before this closer runs.
struct FileCloser {
    void operator()(FILE *f) const
    {
        if (f)
            std::fclose(f);
    }
};

// Set once by main before the first seed function runs; the paths of all seeds are built from it.
fs::path out_dir;
// Starts true and is never set back to true after a failure, so one failed file is enough to make
// main return 1 while the remaining seeds are still written.
bool all_written = true;

// Opens <outdir>/<target>/<name> and lets write fill it.
void seed(const std::string &target, const std::string &name, const std::function<void(FILE *)> &write)
{
    // An existing directory is no error for create_directories, so each seed can ask for its own
    // target's directory. A directory that cannot be made throws, and nothing here catches it.
    const fs::path dir = out_dir / target;
    fs::create_directories(dir);
    const fs::path path = dir / name;
    // Mode "wb" empties an existing file, so a second run into the same directory replaces seeds
    // of the same name.
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        std::perror(path.c_str());
        all_written = false;
        return;
    }
    // The callback runs before seed returns, which is why callers may capture their locals by
    // reference. It returns nothing: a writer's own result is dropped in the lambdas, and only the
    // state of the stream is judged below.
    write(file.get());
    // fflush pushes out what is still buffered, so that a full disk shows up here; ferror catches
    // a write that failed earlier, inside the callback.
    if (std::fflush(file.get()) != 0 || std::ferror(file.get())) {
        std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
        all_written = false;
    }
}

void seed_bytes(const std::string &target, const std::string &name, const Bytes &bytes)
{
    seed(target, name, [&bytes](FILE *f) {
        // The data pointer of an empty vector may be null, so fwrite is skipped; the file is still
        // created, with no bytes in it.
        if (!bytes.empty())
            std::fwrite(bytes.data(), 1, bytes.size(), f);
    });
}

// Pixels that encode their coordinates, with a flat stretch in every row so
// that run-length writers make runs as well as raw packets.
std::vector<BitmapPixel> pattern(int width, int height)
{
    // The cast comes before the multiplication so that the product is formed in size_t and not in
    // int. The same holds for the index below.
    std::vector<BitmapPixel> pixels(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            // Integer division gives the flat part the odd pixel: at width 5, x = 0 and 1 vary and
            // x = 2 to 4 are equal; at width 1 the only pixel is flat. The flat colour includes y,
            // so the runs of neighbouring rows differ.
            const bool flat = x >= width / 2;
            pixels[static_cast<std::size_t>(y) * width + x] =
                flat ? BitmapPixel{200, 100, static_cast<unsigned char>(y), 255}
                     : BitmapPixel{static_cast<unsigned char>(x), static_cast<unsigned char>(y),
                                   static_cast<unsigned char>(x * 7 + y * 13), static_cast<unsigned char>(255 - x)};
        }
    return pixels;
}

// The 16-bit counterpart of pattern. The factor 4099 is 0x1003, whose two bytes differ, so at x =
// 1 a swap of bytes gives 0x0310 and is visible; y * 257 has two equal bytes and would hide it.
std::vector<BitmapPixel16> pattern16(int width, int height)
{
    std::vector<BitmapPixel16> pixels(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            pixels[static_cast<std::size_t>(y) * width + x] =
                BitmapPixel16{static_cast<std::uint16_t>(x * 4099), static_cast<std::uint16_t>(y * 257),
                              static_cast<std::uint16_t>(65535 - x - y)};
    return pixels;
}

// Low byte first. Only the low 16 bits are kept, so a negative value comes out in two's
// complement: -3 gives FD FF, which raw_seeds uses for a negative width.
void le16(Bytes &out, int value)
{
    out.push_back(static_cast<unsigned char>(value & 0xFF));
    out.push_back(static_cast<unsigned char>((value >> 8) & 0xFF));
}

// Low half first, each half masked to 0..65535 before it is narrowed to int. Negative values work
// as in le16: -2 gives FE FF FF FF, the height of a top-down BMP of two rows.
void le32(Bytes &out, std::int64_t value)
{
    le16(out, static_cast<int>(value & 0xFFFF));
    le16(out, static_cast<int>((value >> 16) & 0xFFFF));
}

// The two vectors must be different objects, since inserting a vector's own range into itself is
// undefined.
void append(Bytes &out, const Bytes &more)
{
    out.insert(out.end(), more.begin(), more.end());
}

// The defaults describe an uncompressed 24-bit true-colour image of 3 by 2 pixels with no
// identification field and no colour map, so a seed sets only the fields in which it differs.
struct TgaFields {
    int id_length = 0;
    int map_type = 0;
    int type = 2;
    int map_length = 0;
    int map_bits = 0;
    int width = 3;
    int height = 2;
    int depth = 24;
    int descriptor = 0;
};

// Writes the 18-byte TGA header and then rest unchanged. The caller must put into rest, in this
// order, the identification field, the colour map and the pixels; their lengths are not compared
// with the header, which lets a seed disagree with it.
Bytes tga(const TgaFields &t, const Bytes &rest)
{
    Bytes out{static_cast<unsigned char>(t.id_length), static_cast<unsigned char>(t.map_type),
              static_cast<unsigned char>(t.type)};
    le16(out, 0); // first map index
    le16(out, t.map_length);
    out.push_back(static_cast<unsigned char>(t.map_bits));
    le16(out, 0); // origin
    le16(out, 0);
    le16(out, t.width);
    le16(out, t.height);
    out.push_back(static_cast<unsigned char>(t.depth));
    out.push_back(static_cast<unsigned char>(t.descriptor));
    append(out, rest);
    return out;
}

void tga_seeds()
{
    // With pattern's split in halves, a row of 130 has 65 varying pixels and then 65 equal ones, a
    // row of 5 has two and three. Each size is written under four codes and both signs, 24 files
    // in all, with the signed code in the name.
    for (const auto &size : {std::pair{5, 3}, std::pair{1, 1}, std::pair{130, 2}}) {
        const auto pixels = pattern(size.first, size.second);
        for (int code : {1, 11, 12, 13})
            for (int sign : {1, -1})
                seed("tga",
                     "gen-code" + std::to_string(sign * code) + "-" + std::to_string(size.first) + "x" +
                         std::to_string(size.second) + ".tga",
                     [&](FILE *f) { Write_Bitmap(f, pixels.data(), size.first, size.second, sign * code); });
    }

    // Colour-mapped: four entries of each entry size, indices beyond the map.
    for (int bits : {15, 16, 24, 32}) {
        TgaFields t;
        t.type = 1;
        t.map_type = 1;
        t.map_length = 4;
        t.map_bits = bits;
        t.depth = 8;
        Bytes rest;
        // Entry sizes are rounded up to whole bytes: 15 bits give (15 + 7) / 8 = 2, so the four
        // entries take 8, 8, 12 and 16 bytes for the four sizes. A wrong count here would shift
        // the indices that follow.
        for (int i = 0; i < 4 * ((bits + 7) / 8); i++)
            rest.push_back(static_cast<unsigned char>(i * 37));
        // Six indices for the default 3 by 2 pixels: 0 to 3 lie in the map of four entries, 7 and
        // 255 lie past its end.
        append(rest, {0, 1, 2, 3, 7, 255});
        seed_bytes("tga", "gen-mapped-" + std::to_string(bits) + ".tga", tga(t, rest));
    }
    TgaFields grey;
    grey.type = 3;
    grey.depth = 8;
    // Bit 5 of the descriptor says that the first row stored is the top one; with the default of 0
    // it is the bottom one.
    grey.descriptor = 32;
    seed_bytes("tga", "gen-grey-top-left.tga", tga(grey, {10, 20, 30, 40, 50, 60}));
    TgaFields grey_rle = grey;
    grey_rle.type = 11;
    // The high bit of 0x83 marks a run and its low seven bits hold the count less one: four pixels
    // of 99. Then 0x01 announces two raw pixels, 1 and 2. That makes the six pixels of 3 by 2, and
    // the run goes on past the end of the first row.
    seed_bytes("tga", "gen-grey-rle.tga", tga(grey_rle, {0x83, 99, 0x01, 1, 2}));
    TgaFields sixteen;
    sixteen.depth = 16;
    sixteen.width = 2;
    // Four little-endian pixels of five bits a colour, with blue lowest: 0x801F is blue with the
    // top bit set, 0x03E0 green, 0x7C00 red and 0xFFFF white with the top bit set. The height
    // stays at the default 2.
    seed_bytes("tga", "gen-16bit.tga", tga(sixteen, {0x1F, 0x80, 0xE0, 0x03, 0x00, 0x7C, 0xFF, 0xFF}));
    TgaFields sixteen_rle = sixteen;
    sixteen_rle.type = 10;
    // 0x81 repeats 0x801F twice, then 0x01 brings two raw pixels, 0x03E0 and 0x7C00: again four
    // pixels for 2 by 2.
    seed_bytes("tga", "gen-16bit-rle.tga", tga(sixteen_rle, {0x81, 0x1F, 0x80, 0x01, 0xE0, 0x03, 0x00, 0x7C}));
    // True colour carrying an identification field and a map it skips.
    TgaFields skipped;
    // These sizes must agree with the bytes below: 5 for the word, 2 entries of 3 bytes for the
    // map (1 to 6), then 2 pixels of 3 bytes (9 down to 4). If one is changed alone, the pixels
    // start at the wrong byte.
    skipped.id_length = 5;
    skipped.map_type = 1;
    skipped.map_length = 2;
    skipped.map_bits = 24;
    skipped.width = 2;
    skipped.height = 1;
    seed_bytes("tga", "gen-id-and-map.tga",
               tga(skipped, {'h', 'e', 'l', 'l', 'o', 1, 2, 3, 4, 5, 6, 9, 8, 7, 6, 5, 4}));
}

// A BMP with the fields the reader uses; rows as given (padding included).
Bytes bmp(int width, int height, int bits, int colours_used, const Bytes &palette, const Bytes &rows)
{
    // Pixel data begins after the 14-byte file header, the 40-byte information header and the
    // palette: 54 with no palette, 62 with the two entries of four bytes used below.
    const std::int64_t offset = 14 + 40 + static_cast<std::int64_t>(palette.size());
    Bytes out{'B', 'M'};
    le32(out, offset + static_cast<std::int64_t>(rows.size()));
    le32(out, 0);
    le32(out, offset);
    le32(out, 40);
    le32(out, width);
    // A negative height is kept as given and marks rows stored from the top down.
    le32(out, height);
    le16(out, 1);
    le16(out, bits);
    le32(out, 0); // no compression
    le32(out, static_cast<std::int64_t>(rows.size()));
    le32(out, 2835);
    le32(out, 2835);
    // Written as given, not worked out from the palette, so a seed can carry a count that does not
    // match the entries present, such as -1 with no palette at all.
    le32(out, colours_used);
    le32(out, 0);
    append(out, palette);
    append(out, rows);
    return out;
}

void bmp_seeds()
{
    for (const auto &size : {std::pair{1, 1}, std::pair{3, 2}, std::pair{5, 3}}) {
        const auto pixels = pattern(size.first, size.second);
        seed("bmp", "gen-writer-" + std::to_string(size.first) + "x" + std::to_string(size.second) + ".bmp",
             [&](FILE *f) { Write_Bitmap(f, pixels.data(), size.first, size.second, WRITE_BITMAP_BMP); });
    }
    // Entries are blue, green, red and a reserved byte, so index 0 is blue and index 1 is green.
    // Of the indices below, 5 and 200 lie beyond these two entries.
    const Bytes two_entries{255, 0, 0, 0, 0, 255, 0, 0};
    const Bytes indices{0, 1, 5, 0, 1, 0, 200, 0}; // 3 a row, padded to 4
    seed_bytes("bmp", "gen-pal8-top-down.bmp", bmp(3, -2, 8, 2, two_entries, indices));
    seed_bytes("bmp", "gen-grey8.bmp", bmp(3, 2, 8, 0, {}, indices));
    seed_bytes("bmp", "gen-pal8-negative-count.bmp", bmp(3, 2, 8, -1, {}, indices));
    // Six bytes in all, where two rows padded to four bytes would take eight.
    seed_bytes("bmp", "gen-unpadded8.bmp", bmp(3, 2, 8, 0, {}, {1, 2, 3, 4, 5, 6}));
    seed_bytes("bmp", "gen-rgb32.bmp", bmp(2, 2, 32, 0, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    // Two 16-bit pixels fill four bytes, so this row needs no padding, and neither do the 8-byte
    // rows of the 32-bit seed above.
    seed_bytes("bmp", "gen-rgb16.bmp", bmp(2, 1, 16, 0, {}, {1, 2, 3, 4}));
}

void ppm_seeds()
{
    for (int maximum : {65535, 255}) {
        const auto image = pattern16(3, 2);
        seed("ppm", "gen-writer-max" + std::to_string(maximum) + ".ppm",
             [&](FILE *f) { PPM_Write(f, image.data(), 3, 2, maximum); });
    }
    // A maximum above 255 means two bytes a sample, high byte first, so 2 by 1 pixels of three
    // samples take exactly these 12 bytes. Under the maximum of 1023 the first two samples, 1 and
    // 515, are in range and the third, 0x0405 = 1029, is above it.
    const Bytes samples{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const std::pair<const char *, std::string> headers[] = {
        {"comments", "P6\n# one\n# two\n2 1\n65535\n"},
        {"max1023", "P6\n2 1\n1023\n"},
        {"spaces", "P6\n  2   1 \n  65535 \n"},
    };
    for (const auto &[name, header] : headers) {
        Bytes file(header.begin(), header.end());
        append(file, samples);
        seed_bytes("ppm", std::string("gen-header-") + name + ".ppm", file);
    }
    const auto pixels = pattern(3, 2);
    seed("ppm", "gen-writer8.ppm", [&](FILE *f) { Write_Bitmap(f, pixels.data(), 3, 2, WRITE_BITMAP_PPM); });
}

void raw_seeds()
{
    // The first three fields go into the prefix, the stored size describes the image written after
    // it. They differ on purpose in two cases: -3 by 2, and 4 by 2, which announces eight pixels
    // where six are stored. A swap of 7 is neither 0 nor 1.
    struct Case {
        int width, height, swap, stored_width, stored_height;
    };
    // The sizes go in front of the file; a negative size reads nothing.
    for (const Case &c :
         {Case{3, 2, 0, 3, 2}, Case{3, 2, 1, 3, 2}, Case{1, 1, 7, 1, 1}, Case{-3, 2, 0, 3, 2}, Case{4, 2, 0, 3, 2}}) {
        const auto image = pattern16(c.stored_width, c.stored_height);
        // Five bytes: width and height in 16 bits each, then swap in one. The order and the sizes
        // are the layout of the raw seeds, so a change here changes what all of them mean.
        Bytes prefix;
        le16(prefix, c.width);
        le16(prefix, c.height);
        prefix.push_back(static_cast<unsigned char>(c.swap));
        seed("raw",
             "gen-" + std::to_string(c.width) + "x" + std::to_string(c.height) + "-swap" + std::to_string(c.swap) +
                 ".raw",
             [&](FILE *f) {
                 // The prefix must go first, as RAW_Write then adds its data to the same stream.
                 std::fwrite(prefix.data(), 1, prefix.size(), f);
                 RAW_Write(f, image.data(), c.stored_width, c.stored_height);
             });
    }
}

// Layouts JPEG_Write does not make: grey, four-component and progressive.
void jpeg_codec_seed(const std::string &name, int components, J_COLOR_SPACE space, bool progressive)
{
    seed("jpeg", name, [&](FILE *f) {
        jpeg_compress_struct info;
        jpeg_error_mgr errors;
        // The error manager has to be in place before jpeg_create_compress, which may already
        // report through it. The standard one ends the process on a fatal error, so such a failure
        // would stop the whole run and not just this seed.
        info.err = jpeg_std_error(&errors);
        jpeg_create_compress(&info);
        jpeg_stdio_dest(&info, f);
        // Neither 13 nor 6 is a multiple of the 8-pixel block, so the codec has to fill out blocks
        // at the right and bottom edges.
        info.image_width = 13;
        info.image_height = 6;
        info.input_components = components;
        info.in_color_space = space;
        // Needs in_color_space set first, since the defaults depend on it. It also resets the scan
        // script, so the progressive script can only be asked for after it.
        jpeg_set_defaults(&info);
        if (progressive)
            jpeg_simple_progression(&info);
        jpeg_start_compress(&info, TRUE);
        std::vector<JSAMPLE> row(13 * static_cast<std::size_t>(components));
        // The codec advances next_scanline as it takes each row, which is what ends the loop. All
        // rows must be written before jpeg_finish_compress.
        while (info.next_scanline < info.image_height) {
            // The values wrap at 256, and next_scanline * 41 shifts each row, so that no two of
            // the six rows are alike.
            for (std::size_t i = 0; i < row.size(); i++)
                row[i] = static_cast<JSAMPLE>(i * 19 + info.next_scanline * 41);
            JSAMPROW rows[] = {row.data()};
            jpeg_write_scanlines(&info, rows, 1);
        }
        // Finishing writes what the codec still buffers into f, and destroying frees only the
        // codec's memory; the file stays open for seed to flush, check and close.
        jpeg_finish_compress(&info);
        jpeg_destroy_compress(&info);
    });
}

void jpeg_seeds()
{
    jpeg_codec_seed("gen-grey.jpg", 1, JCS_GRAYSCALE, false);
    jpeg_codec_seed("gen-cmyk.jpg", 4, JCS_CMYK, false);
    jpeg_codec_seed("gen-progressive.jpg", 3, JCS_RGB, true);
    struct Case {
        int width, height, quality;
    };
    // A width of 17 is two blocks of 8 and one pixel more, and a height of 9 one block and one
    // row, while 8 by 8 fills a block exactly. The sign of the quality is kept in the name, as in
    // gen-17x9-q-100.jpg.
    for (const Case &c : {Case{8, 8, 100}, Case{17, 9, -100}, Case{1, 1, 50}}) {
        const auto pixels = pattern(c.width, c.height);
        seed("jpeg",
             "gen-" + std::to_string(c.width) + "x" + std::to_string(c.height) + "-q" + std::to_string(c.quality) +
                 ".jpg",
             [&](FILE *f) { JPEG_Write(f, pixels.data(), c.width, c.height, c.quality); });
    }
}

void png_seeds()
{
    for (const auto &size : {std::pair{1, 1}, std::pair{5, 3}, std::pair{33, 2}}) {
        const auto pixels = pattern(size.first, size.second);
        for (int flip : {0, 1})
            seed("png",
                 "gen-" + std::to_string(size.first) + "x" + std::to_string(size.second) + "-flip" +
                     std::to_string(flip) + ".png",
                 [&](FILE *f) { PNG_Write(f, pixels.data(), size.first, size.second, flip); });
    }
}

// TIFF files are written by name; they are made in place.
void tiff_seeds()
{
    // The two writers that take a name do not go through seed, so the directory has to be made
    // here before they run.
    const fs::path dir = out_dir / "tiff";
    fs::create_directories(dir);
    const auto pixels = pattern(5, 3);
    const auto samples = pattern16(5, 3);
    // The call stands to the left of &&, so it is made even when an earlier file failed; with the
    // operands exchanged, one failure would skip the files after it.
    all_written = TIFF_Write((dir / "gen-rgba8.tif").c_str(), pixels.data(), 5, 3) == 1 && all_written;
    all_written = TIFF_Write16((dir / "gen-rgb16.tif").c_str(), samples.data(), 5, 3) == 1 && all_written;
    seed("tiff", "gen-writer.tif", [&](FILE *f) { Write_Bitmap(f, pixels.data(), 5, 3, WRITE_BITMAP_TIFF); });
}

// The bytes are taken by the string's length and not up to a NUL, so command lines with NULs
// between words and meshes with binary data arrive whole.
void text_seed(const std::string &target, const std::string &name, const std::string &text)
{
    seed_bytes(target, name, Bytes(text.begin(), text.end()));
}

// A command line as the option harnesses take it: the words after the
// program's name, NUL-separated.
std::string command_line(std::initializer_list<const char *> words)
{
    std::string line;
    for (const char *word : words) {
        // Puts a NUL between words but none before the first or after the last: "-r" and "5"
        // become four bytes. The test looks at the line, not at a counter, so an empty first word
        // would get no separator after it.
        if (!line.empty())
            line += '\0';
        line += word;
    }
    return line;
}

void program_seeds()
{
    // Besides well-formed lines the text holds a capital letter, a tab with a second primitive on
    // the same line, doubled spaces, a -sy with no number after it, a -c with two numbers and a
    // lone x.
    text_seed("eqdepth_model", "gen-every-primitive.model",
              "# every primitive and option\n"
              "Cuboid -sx 2 -sy 3 -sz 0.5 -tx 1 -ty 4 -tz -1 -c 0.2 0.4 0.6\n"
              "plane -rx 90 -ry 10 -rz 45\n"
              "pyramid -tz 2\tdisk -sx 3\n"
              "cylinder  -tx  -2\n"
              "sphere -sx 0.5 -sy\n"
              "cone -c 1 0\n"
              "triangle 0 5 0  1 5 0  0 5 1 -tz 1\n"
              "quad 1 1 1 -1 1 1 -1 -1 1 1 -1 1\n"
              "spherecone -rz 30\n"
              "x\n");
    // The -2 is a number that begins with a dash just as the options do, so the sequence puts both
    // kinds of word next to each other.
    text_seed("eqdepth_options", "gen-every-option",
              command_line({"-w", "64", "-a", "3",  "-r", "1",  "20", "-o", "0.5", "1",  "-2",
                            "-g", "2",  "-z", "45", "-p", "10", "20", "-f", "out", "-d", "room.model"}));
    text_seed("eqdepth_options", "gen-width-after-range", command_line({"-r", "5", "-w", "100", "m"}));

    // A shape line gives the number of corners, three coordinates for each, the number of
    // triangles and three corner indices for each: quad_front has 4 corners, 12 coordinates, 2
    // triangles and 6 indices. Option lines stand both before and after the shapes.
    text_seed("eqtexture_data", "gen-walls.txt",
              "# two walls and a floor\n"
              "-s pano.jpg -w 64 -a 2 -f png\n"
              "quad_front 4  -1 5 -1  1 5 -1  1 5 1  -1 5 1  2  0 1 2  0 2 3\n"
              "poly.side 3  5 -1 -1  5 1 -1  5 0 1  1  0 1 2\n"
              "floor_triangle 3  0 0 -2  1 0 -2  0 1 -2  1  0 1 2\n"
              "-m 40 -d -f JPG\n"
              "unknown words are skipped\n");
    text_seed("eqtexture_options", "gen-every-option",
              command_line({"-s", "pano.jpg", "-w", "512", "-a", "3", "-m", "2.5", "-f", "jpg", "-d", "data.txt"}));

    text_seed("eqrotate_options", "gen-rotations",
              command_line(
                  {"-x", "30", "-y", "-10", "-z", "90", "-a", "3", "-w", "64", "-h", "40", "-f", "out.tga", "in.jpg"}));
    text_seed("eqrotate_options", "gen-centre-hammer", command_line({"-cp", "5", "3", "-ham", "-d", "pano.tga"}));
    text_seed("eqrotate_options", "gen-lines-mollweide",
              command_line({"-l2", "10", "20", "10", "-20", "-30", "5", "-30", "-5", "-mol", "pano.jpg"}));
}

// A binary glTF of the triangles: the positions are the binary chunk its
// one buffer names.
std::string glb_seed(const std::vector<meshfiles::Tri> &tris)
{
    std::string bin;
    // The bounds start from the first corner, so tris must not be empty. glTF requires min and max
    // on a position accessor, and for the triangles of mesh_seeds they become (-9, -3, -3) and (1,
    // 4, 3.375).
    meshfiles::Corner lo = tris[0].a, hi = tris[0].a;
    for (const meshfiles::Tri &t : tris)
        for (const meshfiles::Corner &p : {t.a, t.b, t.c}) {
            meshfiles::put_corner(bin, p);
            lo = meshfiles::Corner{std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
            hi = meshfiles::Corner{std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
        }
    const auto list = [](const meshfiles::Corner &p) {
        return "[" + meshfiles::text_float(p.x) + "," + meshfiles::text_float(p.y) + "," + meshfiles::text_float(p.z) +
               "]";
    };
    // Built only after bin is complete, because its final size goes into the JSON twice. Corners
    // are not shared, so the count is three for each triangle; 5126 is glTF's code for 32-bit
    // floats. The buffer has no uri, which makes it refer to the binary chunk.
    std::string json = "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{"
                       "\"mesh\":0}],\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0}}]}],"
                       "\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":" +
                       std::to_string(3 * tris.size()) + ",\"type\":\"VEC3\",\"min\":" + list(lo) +
                       ",\"max\":" + list(hi) +
                       "}],\"bufferViews\":[{\"buffer\":0,\"byteLength\":" + std::to_string(bin.size()) +
                       "}],\"buffers\":[{\"byteLength\":" + std::to_string(bin.size()) + "}]}";
    return meshfiles::glb(json, bin);
}

// An ASCII FBX 7.4 file of the triangles: one mesh geometry (each polygon's
// last index written as -1 - index, as the format marks it), its model, and
// the connections geometry -> model -> root.
std::string fbx_seed(const std::vector<meshfiles::Tri> &tris)
{
    std::string vertices, indices;
    for (std::size_t i = 0; i < tris.size(); i++) {
        for (const meshfiles::Corner &p : {tris[i].a, tris[i].b, tris[i].c})
            vertices += (vertices.empty() ? "" : ",") + meshfiles::text_float(p.x) + "," + meshfiles::text_float(p.y) +
                        "," + meshfiles::text_float(p.z);
        const long k = static_cast<long>(3 * i);
        // The first triangle gives 0,1,-3 and the second 3,4,-6: the last index k + 2 is written
        // as -(k + 2) - 1, which keeps index 0 distinguishable from a marked one.
        indices += (indices.empty() ? "" : ",") + std::to_string(k) + "," + std::to_string(k + 1) + "," +
                   std::to_string(-(k + 2) - 1);
    }
    // The array lengths declared after each asterisk: nine coordinates and three indices for each
    // triangle, so 27 and 9 for three triangles. They must match the lists built above.
    const std::string n = std::to_string(9 * tris.size()), m = std::to_string(3 * tris.size());
    return "; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n\tFBXHeaderVersion: 1003\n\tFBXVersion: 7400\n}\n"
           "GlobalSettings:  {\n\tVersion: 1000\n}\nObjects:  {\n\tGeometry: 1000, \"Geometry::tri\", \"Mesh\" {\n"
           "\t\tVertices: *" +
           n + " {\n\t\t\ta: " + vertices + "\n\t\t}\n\t\tPolygonVertexIndex: *" + m + " {\n\t\t\ta: " + indices +
           "\n\t\t}\n\t\tGeometryVersion: 124\n\t}\n\tModel: 2000, \"Model::tri\", \"Mesh\" {\n\t\tVersion: 232\n"
           "\t}\n}\nConnections:  {\n\tC: \"OO\",1000,2000\n\tC: \"OO\",2000,0\n}\n";
}

// A 3DS file of the triangles: chunks (a 16-bit id, a 32-bit length that
// counts the 6-byte head) of the main chunk, its version, the editor
// chunk, one named object, its triangle mesh with the vertex list and the
// face list (three 16-bit indices and flags per face).
std::string three_ds_seed(const std::vector<meshfiles::Tri> &tris)
{
    const auto u16 = [](std::string &out, unsigned v) {
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>((v >> 8) & 0xff);
    };
    // The length covers the whole body, nested chunks included, so a chunk can be made only when
    // its contents are finished; that is why the file is put together from the inside outwards.
    const auto chunk = [&](unsigned id, const std::string &body) {
        std::string out;
        u16(out, id);
        meshfiles::put_u32(out, static_cast<std::uint32_t>(6 + body.size()));
        return out + body;
    };
    std::string vertices, faces;
    // Both counts and the indices below are 16 bits wide, and three vertices are stored for each
    // triangle, so the layout holds at most 21845 triangles; more would wrap silently in u16.
    u16(vertices, static_cast<unsigned>(3 * tris.size()));
    u16(faces, static_cast<unsigned>(tris.size()));
    for (std::size_t i = 0; i < tris.size(); i++) {
        for (const meshfiles::Corner &p : {tris[i].a, tris[i].b, tris[i].c})
            meshfiles::put_corner(vertices, p);
        for (unsigned k = 0; k < 3; k++)
            u16(faces, static_cast<unsigned>(3 * i + k));
        u16(faces, 0);
    }
    std::string version;
    meshfiles::put_u32(version, 3);
    const std::string mesh = chunk(0x4100, chunk(0x4110, vertices) + chunk(0x4120, faces));
    // The explicit length of 4 keeps the NUL that ends the object's name. Without it the string
    // would stop after "tri", and the mesh chunk's first bytes would be read as part of the name.
    return chunk(0x4D4D, chunk(0x0002, version) + chunk(0x3D3D, chunk(0x4000, std::string("tri\0", 4) + mesh)));
}

// The same two triangles and a quad-sized pair in every mesh format the
// tests write, and in GLB, FBX and 3DS.
void mesh_seeds()
{
    // The last two triangles share the diagonal from (-9, -3, -3) to (-9, 3, 3.375) and together
    // fill a rectangle in the plane x = -9. The fractions 1.5 and 3.375 are exact in binary, so
    // text and binary formats can carry the same values.
    const std::vector<meshfiles::Tri> tris = {
        {{1, 4, -1}, {-1, 4, -1}, {0, 4, 1.5f}},
        {{-9, -3, -3}, {-9, 3, -3}, {-9, 3, 3.375f}},
        {{-9, -3, -3}, {-9, 3, 3.375f}, {-9, -3, 3.375f}},
    };
    // The first byte is the harness's format: 0 none, 1 obj, 2 ply, 3 stl,
    // 4 gltf, 5 glb, 6 off, 7 fbx, 8 3ds, 9 dae.
    text_seed("eqdepth_mesh", "gen.obj", "\1" + meshfiles::obj(tris));
    text_seed("eqdepth_mesh", "gen-ascii.ply", "\2" + meshfiles::ply(tris, false));
    text_seed("eqdepth_mesh", "gen-binary.ply", "\2" + meshfiles::ply(tris, true));
    text_seed("eqdepth_mesh", "gen-ascii.stl", "\3" + meshfiles::stl(tris, false));
    text_seed("eqdepth_mesh", "gen-binary.stl", "\3" + meshfiles::stl(tris, true));
    text_seed("eqdepth_mesh", "gen-node.gltf", "\4" + meshfiles::gltf(tris, ",\"translation\":[1,2,3]"));
    text_seed("eqdepth_mesh", "gen.glb", "\5" + glb_seed(tris));
    text_seed("eqdepth_mesh", "gen-ascii.fbx", "\7" + fbx_seed(tris));
    text_seed("eqdepth_mesh", "gen.3ds", "\x08" + three_ds_seed(tris));
    // A face of five corners and a line of two points, where the other OBJ seeds have faces of
    // three.
    text_seed("eqdepth_mesh", "gen-polygons.obj",
              "\1v 0 1 0\nv 1 1 0\nv 1 1 1\nv 0 1 1\nv 0.5 1 2\nf 1 2 3 4 5\nl 1 2\n");
    // The harness's folder holds input.mtl, buffer.bin, texture.png, a link
    // out of it (outside.bin) and a FIFO (pipe): files that name them.
    const std::string triangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl m\nf 1 2 3\n";
    // Runs on through the three loops below, giving mtllib 0 to 4, texture 5 and 6 and buffer 7 to
    // 11; a name added to an early list renumbers the later files.
    int n = 0;
    for (const char *library : {"input.mtl", "outside.bin", "pipe", "../input.mtl", "/etc/hostname"})
        text_seed("eqdepth_mesh", "gen-mtllib-" + std::to_string(n++) + ".obj",
                  std::string("\1mtllib ") + library + "\n" + triangle);
    // With texture coordinates, so that the material's texture is opened:
    // texture.png, and the FIFO fifo.mtl names.
    for (const char *library : {"input.mtl", "fifo.mtl"})
        text_seed("eqdepth_mesh", "gen-texture-" + std::to_string(n++) + ".obj",
                  std::string("\1mtllib ") + library +
                      "\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nusemtl m\nf 1/1 2/2 3/3\n");
    // Stops inside the uri string on purpose: the loop adds the file name and then closes the
    // string, the buffer, the list and the object. The length 36 is three corners of three 4-byte
    // floats. The mesh hangs on node 1, a child of the scene's node 0.
    const std::string gltf_triangle =
        "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{\"children\":[1]},"
        "{\"mesh\":0}],\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0}}]}],\"accessors\":[{"
        "\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":\"VEC3\",\"min\":[0,0,0],\"max\":[1,1,0]}],"
        "\"bufferViews\":[{\"buffer\":0,\"byteLength\":36}],\"buffers\":[{\"byteLength\":36,\"uri\":\"";
    for (const char *buffer : {"buffer.bin", "outside.bin", "pipe", "../buffer.bin", "texture.png"})
        text_seed("eqdepth_mesh", "gen-buffer-" + std::to_string(n++) + ".gltf",
                  "\4" + gltf_triangle + buffer + "\"}]}\n");
    std::string collada = "\x09<?xml version=\"1.0\"?><COLLADA version=\"1.4.1\"><library_visual_scenes>"
                          "<visual_scene id=\"s\">";
    // All 64 nodes are opened before the first is closed, so they nest 64 deep and do not stand
    // side by side. Both loops must use the same count for the XML to be well formed.
    for (int i = 0; i < 64; i++)
        collada += "<node>";
    for (int i = 0; i < 64; i++)
        collada += "</node>";
    text_seed("eqdepth_mesh", "gen-nested.dae",
              collada + "</visual_scene></library_visual_scenes><scene><instance_visual_scene url=\"#s\"/></scene>"
                        "</COLLADA>\n");
    text_seed("eqdepth_mesh", "gen.off", "\6OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n");
    // Announces two billion vertices and supplies one, so the count in the header is far beyond
    // the data behind it.
    text_seed("eqdepth_mesh", "gen-count.off", "\6OFF\n2000000000 1 0\n0 0 0\n");
    // The format byte is 0 here, and a "\0" literal would convert to an empty string, losing it;
    // the count and character form makes a string of one NUL.
    text_seed("eqdepth_mesh", "gen-no-extension", std::string(1, '\0') + meshfiles::obj(tris));
}

} // namespace

// Pose tag texts: numbers in every spelling a decimal takes, and the texts
// that must be refused.
void pose_seeds()
{
    // The files are named by position in the list, so a text inserted in the middle renames those
    // after it. 1e308 still fits a double, while 1e999 is beyond its range.
    int n = 0;
    for (const char *text :
         {"5", "-7.25", "+.5", "359.96", "1e308", " 12 ", "5abc", "7.5.5", "nan", "0x10", "inf", "1e999", "-0.04"})
        text_seed("pose", "gen-" + std::to_string(n++), text);
}

int main(int argc, char **argv)
{
    // Exit status 2 means wrong usage, with nothing written; 1 means that at least one seed
    // failed, and 0 that no failure was noted.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s outdir\n", argv[0]);
        return 2;
    }
    out_dir = argv[1];
    tga_seeds();
    bmp_seeds();
    ppm_seeds();
    raw_seeds();
    jpeg_seeds();
    png_seeds();
    tiff_seeds();
    program_seeds();
    mesh_seeds();
    pose_seeds();
    return all_written ? 0 : 1;
}
