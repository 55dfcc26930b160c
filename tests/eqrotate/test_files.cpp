// eqrotate against files from the rest of the world: real peers read what it
// writes, real panoramas come back straight, hostile files are refused.
#include "eqrotate/eqrotate.h"
#include "tests/eqrotate/eqrotate_test.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace eqrotate;

using namespace testsupport;
using namespace eqtest;

namespace {

std::string panorama_dir()
{
    return data_dir() + "/third_party/360GPanoReference";
}

// Mean absolute difference of red, green and blue over the rows between
// latitudes -60 and +60 (the poles of the reference chart carry no compass
// rose, unlike the turned panoramas).
double mean_difference(const Image &a, const Image &b)
{
    double total = 0;
    long count = 0;
    for (int y = a.height / 6; y < a.height - a.height / 6; y++)
        for (int x = 0; x < a.width; x++) {
            const BitmapPixel &p = a.at(x, y), &q = b.at(x, y);
            total += std::abs(p.red - q.red) + std::abs(p.green - q.green) + std::abs(p.blue - q.blue);
            count += 3;
        }
    return total / count;
}

} // namespace

// What eqrotate writes opens in real peers with the same pixels: run-length
// TGA in Pillow, JPEG in djpeg; and a JPEG made by cjpeg is read as input.
TEST(Files, PeersReadOutput)
{
    TempDir dir;
    const std::string ppm = dir.file("in.ppm");
    std::string bytes = "P6\n120 60\n255\n";
    for (int y = 59; y >= 0; y--)
        for (int x = 0; x < 120; x++) {
            // Smooth colours, so that the JPEG round trip stays close.
            bytes += static_cast<char>(x * 2);
            bytes += static_cast<char>(y * 4);
            bytes += static_cast<char>(128);
        }
    write_file(ppm, bytes);
    const std::string jpeg_in = dir.file("peer.jpg");
    ASSERT_EQ(run({"cjpeg", "-quality", "95", "-outfile", jpeg_in, ppm}).status, 0);

    const RunResult tga_run = run_eqrotate({"-z", "45", "-f", dir.file("out.tga"), jpeg_in});
    ASSERT_EQ(tga_run.status, 0) << tga_run.err;
    const Image ours = read_tga(dir.file("out.tga"));
    PeerImage peer;
    ASSERT_TRUE(decode_with_pillow(dir.file("out.tga"), peer));
    const Image theirs = from_peer(peer);
    ASSERT_EQ(ours.width, 120);
    ASSERT_EQ(theirs.width, 120);
    ASSERT_EQ(theirs.height, 60);
    int differing = 0;
    for (std::size_t k = 0; k < ours.pixels.size(); k++)
        differing += ours.pixels[k].red != theirs.pixels[k].red || ours.pixels[k].green != theirs.pixels[k].green ||
                     ours.pixels[k].blue != theirs.pixels[k].blue;
    EXPECT_EQ(differing, 0);

    const RunResult jpeg_run = run_eqrotate({"-z", "45", "-f", dir.file("out.jpg"), jpeg_in});
    ASSERT_EQ(jpeg_run.status, 0) << jpeg_run.err;
    const RunResult djpeg = run({"djpeg", "-pnm", "-outfile", dir.file("out.ppm"), dir.file("out.jpg")});
    ASSERT_EQ(djpeg.status, 0) << djpeg.err;
    ASSERT_TRUE(parse_pnm(read_file(dir.file("out.ppm")), peer));
    const Image decoded = from_peer(peer);
    ASSERT_EQ(decoded.width, 120);
    ASSERT_EQ(decoded.height, 60);
    // Quality 100 keeps the picture close to the TGA output (the seam of the
    // colour ramps is a sharp edge that chroma subsampling smears).
    double total = 0;
    for (std::size_t k = 0; k < ours.pixels.size(); k++)
        total += std::abs(ours.pixels[k].red - decoded.pixels[k].red) +
                 std::abs(ours.pixels[k].green - decoded.pixels[k].green) +
                 std::abs(ours.pixels[k].blue - decoded.pixels[k].blue);
    EXPECT_LT(total / (3.0 * ours.pixels.size()), 2.0);
}

// Real panoramas turned by a known pitch and roll come back close to the
// reference chart when that rotation is undone, and move further away when it
// is applied the wrong way.
TEST(Files, RealPanoramasStraightened)
{
    TempDir dir;
    PeerImage peer;
    const std::string reference_path = dir.file("reference.ppm");
    ASSERT_EQ(
        run({"convert", panorama_dir() + "/FlatNoCompass_720x360.png", "-resize", "360x180!", reference_path}).status,
        0);
    ASSERT_TRUE(parse_pnm(read_file(reference_path), peer));
    const Image reference = from_peer(peer);
    ASSERT_EQ(reference.width, 360);

    struct Case {
        const char *file;
        const char *option; // the undoing rotation: positive degrees
        const char *undo;
        const char *wrong;
    } cases[] = {
        {"03-Horizon_Below_5_720x360.jpg", "-x", "5", "-5"},     // pitched 5 degrees
        {"05-Horizon_tilted_5_cw_720x360.jpg", "-y", "-5", "5"}, // rolled 5 degrees clockwise
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string input = panorama_dir() + "/" + c.file;
        double difference[3];
        const std::vector<std::vector<std::string>> runs{{}, {c.option, c.undo}, {c.option, c.wrong}};
        for (int k = 0; k < 3; k++) {
            std::vector<std::string> args = runs[k];
            for (const char *a : {"-w", "360", "-f"})
                args.push_back(a);
            args.push_back(dir.file("out.tga"));
            args.push_back(input);
            const RunResult r = run_eqrotate(args);
            ASSERT_EQ(r.status, 0) << r.err;
            difference[k] = mean_difference(read_tga(dir.file("out.tga")), reference);
        }
        EXPECT_LT(difference[1], 10);
        EXPECT_LT(difference[1] * 2, difference[0]);
        EXPECT_LT(difference[1] * 2, difference[2]);
    }
}

// Truncated and damaged TGA, JPEG, PNG and TIFF input: a message and status
// -1 (or, for a damage the reader cannot see, a normal run); the JPEG codec's
// own fatal errors end with its message and status 1. The PNG and TIFF codecs
// may print their own messages before ours. Never a crash or a sanitizer
// report.
TEST(Files, HostileInput)
{
    TempDir dir;
    const Image picture = coordinate_panorama(24, 12);
    std::string tga_rle;
    {
        const std::string path = dir.file("rle.tga");
        File f = open_file(path, "wb");
        Write_Bitmap(f.get(), picture.pixels.data(), picture.width, picture.height, WRITE_BITMAP_TGA24_RLE);
        f.reset();
        tga_rle = read_file(path);
    }
    std::string jpeg;
    {
        const std::string path = dir.file("good.jpg");
        File f = open_file(path, "wb");
        JPEG_Write(f.get(), picture.pixels.data(), picture.width, picture.height, 100);
        f.reset();
        jpeg = read_file(path);
    }
    std::string png, tiff;
    {
        const std::string path = dir.file("good.png");
        File f = open_file(path, "wb");
        ASSERT_EQ(PNG_Write(f.get(), picture.pixels.data(), picture.width, picture.height, 0), PNG_RESULT_OK);
        f.reset();
        png = read_file(path);
        ASSERT_EQ(TIFF_Write_RGB(dir.file("good.tif").c_str(), picture.pixels.data(), picture.width, picture.height, 0),
                  1);
        tiff = read_file(dir.file("good.tif"));
    }
    struct Damage {
        std::string name;
        std::string bytes;
    };
    std::vector<Damage> files;
    for (const std::string *whole : {&png, &tiff}) {
        const std::string ext = whole == &png ? ".png" : ".tif";
        for (std::size_t cut : {std::size_t{8}, std::size_t{30}, whole->size() / 2, whole->size() - 1})
            files.push_back({"cut" + std::to_string(cut) + ext, whole->substr(0, cut)});
        for (std::size_t at = 0; at < whole->size(); at += 11) {
            std::string bytes = *whole;
            bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
            files.push_back({"flip" + std::to_string(at) + ext, bytes});
        }
    }
    for (std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{17}, std::size_t{18}, std::size_t{19},
                            tga_rle.size() / 2, tga_rle.size() - 1})
        files.push_back({"cut" + std::to_string(cut) + ".tga", tga_rle.substr(0, cut)});
    for (std::size_t cut : {std::size_t{2}, std::size_t{20}, std::size_t{200}, jpeg.size() / 2, jpeg.size() - 2})
        files.push_back({"cut" + std::to_string(cut) + ".jpg", jpeg.substr(0, cut)});
    // Single damaged bytes in the headers and the first packets.
    for (std::size_t at = 0; at < 40; at++) {
        std::string bytes = tga_rle;
        bytes[at] = static_cast<char>(bytes[at] ^ 0xA5);
        files.push_back({"flip" + std::to_string(at) + ".tga", bytes});
    }
    for (std::size_t at = 0; at < jpeg.size(); at += 37) {
        std::string bytes = jpeg;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
        files.push_back({"flip" + std::to_string(at) + ".jpg", bytes});
    }
    for (const Damage &d : files) {
        SCOPED_TRACE(d.name);
        const std::string path = dir.file(d.name);
        write_file(path, d.bytes);
        const RunResult r = run_eqrotate({"-w", "16", "-f", dir.file("out.tga"), path});
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
        const bool tga = d.name.find(".tga") != std::string::npos;
        if (r.status == 255) { // exit status -1
            bool known = false;
            for (const char *format : {"TGA", "JPEG", "PNG", "TIFF"}) {
                const std::string message = std::string("Failed to read ") + format + " spherical image\n";
                known = known || (r.err.size() >= message.size() &&
                                  r.err.compare(r.err.size() - message.size(), message.size(), message) == 0);
            }
            // A damage that breaks the signature leaves no JPEG, PNG, TIFF
            // or TGA file, which is what the message then says.
            known = known || r.err.find("not a JPEG, PNG, TIFF or TGA file\n") != std::string::npos;
            EXPECT_TRUE(known || r.err == "Failed to allocate memory for spherical image\n") << r.err;
        } else if (r.status == 1) {
            EXPECT_FALSE(tga) << r.err; // only the JPEG codec ends a run with status 1
            EXPECT_FALSE(r.err.empty());
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
        }
        if (tga && d.bytes.size() < tga_rle.size()) {
            EXPECT_NE(r.status, 0); // a cut TGA never passes for whole
        }
    }
}
