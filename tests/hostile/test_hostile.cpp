// Hostile input given to each program as a process, under whatever build the
// tests run in (the sanitizer build among them): files cut at every length,
// run-length packets that overrun, colour-map indices beyond the map, sizes
// whose product overflows, huge sizes declared in a few bytes, NUL bytes,
// long names. Every run ends with status 0 or -1 (255) and, on failure, its
// message; never a signal, a sanitizer report, or a hang.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testsupport;
using namespace std::string_literals;

namespace {

constexpr int failed = 255; // exit status -1 as the shell sees it

// A run ended by itself, with 0 or -1, and without a sanitizer's report.
void expect_clean_end(const RunResult &r)
{
    EXPECT_TRUE(r.status == 0 || r.status == failed) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
}

RunResult run_program(const char *exe, std::vector<std::string> args, const std::string &cwd)
{
    args.insert(args.begin(), exe);
    return run(args, cwd);
}

std::string bytes_of_file(const std::string &path, void (*write)(FILE *))
{
    {
        File f = open_file(path, "wb");
        write(f.get());
    }
    return read_file(path);
}

void le16(std::string &out, int value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

// An 18-byte TGA header: ID length 0, origin 0, bottom-left.
std::string tga_header(int map_type, int type, int map_length, int map_bits, int width, int height, int depth)
{
    std::string h{'\0', static_cast<char>(map_type), static_cast<char>(type)};
    le16(h, 0);
    le16(h, map_length);
    h += static_cast<char>(map_bits);
    le16(h, 0);
    le16(h, 0);
    le16(h, width);
    le16(h, height);
    h += static_cast<char>(depth);
    h += '\0';
    return h;
}

} // namespace

// eqrotate reads a TGA (or JPEG) panorama: every damaged TGA is refused with
// the reader's message or read within its bitmap.
TEST(HostileInput, EqrotateTgaFiles)
{
    TempDir dir;
    const std::string rle = bytes_of_file(dir.file("rle.tga"), [](FILE *f) {
        const Bitmap picture = make_pattern(3, 2);
        Write_Bitmap(f, picture.get(), 3, 2, WRITE_BITMAP_TGA24_RLE);
    });
    // Colour-mapped, two 24-bit entries; index 200 lies beyond the map.
    const std::string mapped_body =
        std::string("\x10\x20\x30\x40\x50\x60", 6) + std::string("\x00\x01\xC8\x01\x00\x01", 6);
    const std::string mapped = tga_header(1, 1, 2, 24, 3, 2, 8) + mapped_body;
    const std::string bgr("\x01\x02\x03", 3);

    struct Case {
        std::string what;
        std::string bytes;
        bool readable;
        std::string message;
    };
    const std::string refused = "Failed to read TGA spherical image\n";
    const std::string in = dir.file("in.tga"), out = dir.file("out.tga");
    // No TGA header at all: said so rather than "Failed to read TGA".
    const std::string not_an_image = "Spherical image \"" + in + "\" is not a JPEG, PNG, TIFF or TGA file\n";
    const std::string empty = "Spherical image \"" + in + "\" is empty: not a JPEG, PNG, TIFF or TGA file\n";
    std::vector<Case> cases = {
        {"index beyond the map", mapped, true, ""},
        {"run packet past the last pixel", tga_header(0, 10, 0, 0, 3, 2, 24) + "\xFF" + bgr, false, refused},
        {"raw packet past the last pixel", tga_header(0, 10, 0, 0, 3, 2, 24) + "\x7F" + std::string(3 * 128, '\x05'),
         false, refused},
        {"empty map", tga_header(1, 1, 0, 24, 3, 2, 8) + std::string(6, '\0'), false, refused},
        {"map length 32768, negative as 16 bits", tga_header(1, 1, 32768, 24, 3, 2, 8) + mapped_body, false, refused},
        {"65535 x 65535 in 18 bytes", tga_header(0, 2, 0, 0, 65535, 65535, 24), false,
         "Failed to allocate memory for spherical image\n"},
        {"65535 x 1 with 3 bytes of pixels", tga_header(0, 2, 0, 0, 65535, 1, 24) + bgr, false, refused},
        {"NUL bytes", std::string(64, '\0'), false, not_an_image},
        {"0xFF bytes, which declare 65535 x 65535", std::string(64, '\xFF'), false,
         "Failed to allocate memory for spherical image\n"},
    };
    // Every proper prefix of a whole file is cut inside its header or pixels.
    for (const std::string *whole : {&rle, &mapped})
        for (std::size_t cut = 0; cut < whole->size(); cut++)
            cases.push_back({"cut at " + std::to_string(cut) + " of " + std::to_string(whole->size()),
                             whole->substr(0, cut), false, cut == 0 ? empty : refused});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(out.c_str());
        write_file(in, c.bytes);
        const RunResult r = run_program(EQROTATE_EXE, {"-w", "8", "-f", out, in}, dir.path());
        expect_clean_end(r);
        if (c.readable) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(file_exists(out));
        } else {
            EXPECT_EQ(r.status, failed);
            EXPECT_EQ(r.err, c.message);
            EXPECT_FALSE(file_exists(out));
        }
    }
}

// eqdepth's model file: a file cut anywhere is still a model (lines that
// lost their numbers are skipped with their message); sizes that cannot be
// allocated and names that cannot be opened are refused.
TEST(HostileInput, EqdepthModelAndSizes)
{
    TempDir dir;
    const std::string model = "cone -tz 1e308\nsphere -c nan\ntriangle 0 5 0 1 5 0 0 5 1 -rz 9\n";
    const std::string path = dir.file("m.model");
    for (std::size_t cut = 0; cut <= model.size(); cut++) {
        SCOPED_TRACE("model cut at " + std::to_string(cut));
        write_file(path, model.substr(0, cut));
        // Probe mode reads and sorts the scene and looks along one direction.
        const RunResult r = run_program(EQDEPTH_EXE, {"-p", "10", "5", path}, dir.path());
        expect_clean_end(r);
        // Once "nan" is whole, its line is refused: no number of a model
        // may be NaN or infinite.
        if (model.substr(0, cut).find("nan") != std::string::npos) {
            EXPECT_EQ(r.status, failed);
            EXPECT_EQ(r.err, "Model file line 2: \"nan\" is not a finite number\n");
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Probe\n"), std::string::npos) << r.err;
    }

    write_file(path, "cone -tz 1e308\n");
    const std::string long_name = dir.file(std::string(4096, 'm'));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-w", "2147483647", path}, "Not enough memory for an image of 2147483644 x 1073741822 pixels\n"},
        {{long_name}, "Failed to open geometry file \"" + long_name + "\": File name too long\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message.substr(0, 60));
        const RunResult r = run_program(EQDEPTH_EXE, c.args, dir.path());
        expect_clean_end(r);
        EXPECT_EQ(r.status, failed);
        EXPECT_EQ(r.err, c.message);
    }
}

// eqtexture's data file: cut anywhere, it is read or refused with a
// message; numbers that make a texture's size overflow give the polygon no
// texture, with a warning, and the run goes on.
TEST(HostileInput, EqtextureDataFiles)
{
    TempDir dir;
    {
        const Bitmap pano = make_pattern(16, 8);
        File f = open_file(dir.file("pano.jpg"), "wb");
        JPEG_Write(f.get(), pano.get(), 16, 8, 100);
    }
    const std::string quad = "quad 3 -1 5 -1 1 5 -1 0 5 1 1 0 1 2\n";
    const std::string data = "-s pano.jpg -w 64\n" + quad;
    const std::string path = dir.file("data.txt");
    for (std::size_t cut = 0; cut <= data.size(); cut++) {
        SCOPED_TRACE("data cut at " + std::to_string(cut));
        write_file(path, data.substr(0, cut));
        const RunResult r = run_program(EQTEXTURE_EXE, {"data.txt"}, dir.path());
        expect_clean_end(r);
        if (r.status == failed) {
            EXPECT_FALSE(r.err.empty());
        }
    }

    struct Case {
        std::string what;
        std::string text;
        int status;
        std::string message; // found in what the run reports
    } cases[] = {
        {"60000 x 60000: the pixel count passes 32 bits", "-s pano.jpg -m 30000\n" + quad, 0, "too large"},
        {"a side of 2e6 pixels", "-s pano.jpg -m 1e6\n" + quad, 0, "too large"},
        {"a side of 2e300 pixels", "-s pano.jpg -m 1e300\n" + quad, 0, "zero size"},
        {"sides below a pixel", "-s pano.jpg -m 1e-300\n" + quad, 0, "zero size"},
        {"an infinite extent", "-s pano.jpg\nquad 3 -1e308 5 0 1e308 5 0 0 5 1 1 0 1 2\n", 0, "zero size"},
        {"not-a-number vertices", "-s pano.jpg\nquad 3 nan 5 0 1 5 0 0 5 1 1 0 1 2\n", failed,
         "   ReadData() - Vertex 1 of polygon 1 is not a finite number\n"},
        {"NUL bytes in the record", "-s pano.jpg\nquad 3 -1 5 -1 1 5 -1 0 5 1\0 1 0 1 2\n"s, failed,
         "Data file \"data.txt\" is not a text file: it holds binary data\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path, c.text);
        const RunResult r = run_program(EQTEXTURE_EXE, {"data.txt"}, dir.path());
        expect_clean_end(r);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.status == 0) {
            EXPECT_NE(r.err.find("Warning, "), std::string::npos) << r.err;
        }
    }
}
