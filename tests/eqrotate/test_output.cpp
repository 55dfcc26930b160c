// eqrotate's output formats, the metadata it carries from its input, the
// levelling by the camera's pose, and the JPEG quality: checked with real
// peers (Pillow, exiftool, djpeg's library through JPEG_Write).
#include "eqrotate/eqrotate.h"
#include "tests/eqrotate/eqrotate_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

using namespace eqrotate;

using namespace testsupport;
using namespace eqtest;

namespace {

std::string panorama_dir()
{
    return data_dir() + "/third_party/360GPanoReference";
}

// Tags as exiftool reports them ("-s -s" names, plain values); tags the file
// lacks are absent from the map.
std::map<std::string, std::string> exif_tags(const std::string &path, const std::vector<std::string> &tags)
{
    std::vector<std::string> argv = {"exiftool", "-s", "-s", "-n"};
    for (const std::string &t : tags)
        argv.push_back("-" + t);
    argv.push_back(path);
    const RunResult r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> values;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos)
            values[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return values;
}

// From the start-of-frame marker to the end: the compressed picture without
// the metadata segments before it.
std::string from_frame(const std::string &jpeg)
{
    const std::size_t sof = jpeg.find("\xFF\xC0");
    return sof == std::string::npos ? std::string() : jpeg.substr(sof);
}

// Sampling factors byte of component k in the start-of-frame segment.
int sampling(const std::string &jpeg, int k)
{
    const std::string frame = from_frame(jpeg);
    return frame.size() > 12u + 3 * k ? static_cast<unsigned char>(frame[11 + 3 * k]) : -1;
}

// The vertical shift (rows, -6..6) of a band of columns that best matches the
// reference: mean absolute difference of the rows between latitudes -60 and
// +60.
int best_shift(const Image &image, const Image &reference, int x0, int x1)
{
    int best = 0;
    double best_difference = 1e30;
    for (int shift = -6; shift <= 6; shift++) {
        double total = 0;
        for (int y = image.height / 6; y < image.height - image.height / 6; y++)
            for (int x = x0; x < x1; x++) {
                const BitmapPixel &p = image.at(x, y), &q = reference.at(x, y + shift);
                total += std::abs(p.red - q.red) + std::abs(p.green - q.green) + std::abs(p.blue - q.blue);
            }
        if (total < best_difference) {
            best_difference = total;
            best = shift;
        }
    }
    return best;
}

Image decode(const std::string &path)
{
    PeerImage peer;
    EXPECT_TRUE(decode_with_pillow(path, peer)) << path;
    return from_peer(peer);
}

} // namespace

// The final extension, in any case, names the format; a dot in a directory
// name is no extension.
TEST(Output, FormatOfExtension)
{
    const struct {
        const char *name;
        int format;
    } cases[] = {
        {"a.jpg", OUTPUT_JPEG},
        {"a.JPEG", OUTPUT_JPEG},
        {"a.png", OUTPUT_PNG},
        {"a.Tif", OUTPUT_TIFF},
        {"a.tiff", OUTPUT_TIFF},
        {"a.tga", OUTPUT_TGA},
        {"a.png.jpg", OUTPUT_JPEG},
        {"a.jpg.png", OUTPUT_PNG},
        {"a.jpg.bak", -1},
        {"dir.png/out", -1},
        {"a.", -1},
        {"png", -1},
        {".png", OUTPUT_PNG},
        {"a.tifff", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FormatOfExtension(c.name), c.format);
    }
}

// The final extension chooses the format. PNG and TIFF hold exactly the TGA's
// colours, opaque for an equirectangular picture; for Hammer and Mollweide
// the outside is transparent, the inside opaque with the TGA's colours, and
// the rim partly transparent.
TEST(Output, FormatFollowsTheExtension)
{
    TempDir dir;
    const std::string in = dir.file("in.tga");
    write_tga(in, coordinate_panorama(64, 32));
    for (const char *projection : {"", "-ham", "-mol"}) {
        SCOPED_TRACE(projection);
        std::vector<std::string> common = {"-z", "30", "-x", "20"};
        if (*projection)
            common.push_back(projection);
        auto rotate = [&](const std::string &name) {
            std::vector<std::string> args = common;
            args.push_back("-f");
            args.push_back(dir.file(name));
            args.push_back(in);
            const RunResult r = run_eqrotate(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            return read_file(dir.file(name));
        };
        rotate("ref.tga");
        const Image reference = read_tga(dir.file("ref.tga"));
        struct Case {
            const char *name;
            const char *signature;
        } cases[] = {{"o.png", "\x89PNG"}, {"o.TIFF", "II*"}, {"o.jpg.tif", "II*"}, {"o.png.tga", ""}};
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const std::string bytes = rotate(c.name);
            if (*c.signature == '\0') {
                EXPECT_EQ(bytes, read_file(dir.file("ref.tga")));
                continue;
            }
            EXPECT_EQ(bytes.compare(0, std::string(c.signature).size(), c.signature), 0);
            const Image out = decode(dir.file(c.name));
            ASSERT_EQ(out.width, 64);
            ASSERT_EQ(out.height, 32);
            int wrong = 0, rim = 0;
            for (int y = 0; y < 32; y++)
                for (int x = 0; x < 64; x++) {
                    const BitmapPixel p = out.at(x, y), q = reference.at(x, y);
                    const bool black = q.red == 0 && q.green == 0 && q.blue == 0;
                    if (!*projection)
                        wrong += p.alpha != 255 || p.red != q.red || p.green != q.green || p.blue != q.blue;
                    else if (p.alpha == 255)
                        wrong += p.red != q.red || p.green != q.green || p.blue != q.blue;
                    else if (p.alpha == 0)
                        wrong += !black;
                    else
                        rim++;
                }
            EXPECT_EQ(wrong, 0);
            if (c.signature[0] == 'I') {
                // RGB, with unassociated alpha only where there is an outside.
                const RunResult info = run({"tiffinfo", dir.file(c.name)});
                EXPECT_NE(info.out.find(*projection ? "Samples/Pixel: 4" : "Samples/Pixel: 3"), std::string::npos)
                    << info.out;
                EXPECT_EQ(info.out.find("Extra Samples: 1<unassoc-alpha>") != std::string::npos, *projection != 0)
                    << info.out;
            }
            if (*projection) {
                EXPECT_EQ(out.at(0, 0).alpha, 0);
                EXPECT_EQ(out.at(63, 31).alpha, 0);
                EXPECT_EQ(out.at(32, 16).alpha, 255);
                EXPECT_GT(rim, 0);
            }
        }
    }
}

// EXIF, IPTC, XMP and the ICC profile of a real panorama reach JPEG, PNG and
// TIFF output as exiftool reads them; the GPano tags describe the output's
// size, the pose tags what was done, and Hammer or Mollweide output has none.
TEST(Output, MetadataCarriedAndMadeTrue)
{
    TempDir dir;
    const std::string in = dir.file("in.jpg");
    write_file(in, read_file(panorama_dir() + "/03-Horizon_Below_5_720x360.jpg"));
    const RunResult icc = run({"exiftool", "-q", "-overwrite_original",
                               "-ICC_Profile<=/usr/share/color/icc/ghostscript/default_rgb.icc", in});
    ASSERT_EQ(icc.status, 0) << icc.err;
    const std::vector<std::string> tags = {"DateTimeOriginal",
                                           "GPSLatitude",
                                           "DigitalCreationDate",
                                           "ProfileClass",
                                           "ProjectionType",
                                           "UsePanoramaViewer",
                                           "FullPanoWidthPixels",
                                           "FullPanoHeightPixels",
                                           "CroppedAreaImageWidthPixels",
                                           "CroppedAreaImageHeightPixels",
                                           "CroppedAreaLeftPixels",
                                           "CroppedAreaTopPixels",
                                           "PosePitchDegrees",
                                           "PoseRollDegrees",
                                           "PoseHeadingDegrees"};
    const auto original = exif_tags(in, tags);
    ASSERT_EQ(original.count("ProfileClass"), 1u);
    ASSERT_EQ(original.at("PosePitchDegrees"), "5.0");

    struct Case {
        std::vector<std::string> args;
        const char *output;
        const char *pitch; // nullptr: no pose tags
        bool panorama;
    } cases[] = {
        {{"-w", "360"}, "same.jpg", "5.0", true},                 // nothing turned: the pose stays
        {{"-w", "360", "-z", "30"}, "panned.png", nullptr, true}, // turned: stale pose removed
        {{"-w", "360", "-pose"}, "level.tif", "0.0", true},
        {{"-w", "360", "-pose", "-q", "90"}, "level.jpg", "0.0", true},
        {{"-w", "360", "-pose", "-x", "1"}, "more.jpg", nullptr, true}, // more than levelling
        {{"-w", "360", "-mol"}, "world.png", nullptr, false},
        {{"-w", "360", "-ham"}, "world.tif", nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> args = c.args;
        args.push_back("-f");
        args.push_back(dir.file(c.output));
        args.push_back(in);
        const RunResult r = run_eqrotate(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        auto out = exif_tags(dir.file(c.output), tags);
        for (const char *kept : {"DateTimeOriginal", "GPSLatitude", "DigitalCreationDate", "ProfileClass"})
            EXPECT_EQ(out[kept], original.at(kept)) << kept;
        if (c.panorama) {
            EXPECT_EQ(out["ProjectionType"], "equirectangular");
            EXPECT_EQ(out["UsePanoramaViewer"], "True");
            EXPECT_EQ(out["FullPanoWidthPixels"], "360");
            EXPECT_EQ(out["FullPanoHeightPixels"], "180");
            EXPECT_EQ(out["CroppedAreaImageWidthPixels"], "360");
            EXPECT_EQ(out["CroppedAreaImageHeightPixels"], "180");
            EXPECT_EQ(out["CroppedAreaLeftPixels"], "0");
            EXPECT_EQ(out["CroppedAreaTopPixels"], "0");
        } else {
            for (const std::string &t : tags) {
                if (t.find("Pano") != std::string::npos || t.find("Pose") == 0 || t.find("Cropped") == 0 ||
                    t == "ProjectionType") {
                    EXPECT_EQ(out.count(t), 0u) << t;
                }
            }
        }
        if (c.pitch) {
            EXPECT_EQ(out["PosePitchDegrees"], c.pitch);
            EXPECT_EQ(out["PoseRollDegrees"], "0.0");
            EXPECT_EQ(out["PoseHeadingDegrees"], "0.0");
        } else {
            EXPECT_EQ(out.count("PosePitchDegrees") + out.count("PoseRollDegrees") + out.count("PoseHeadingDegrees"),
                      0u);
        }
    }
    // A TGA input has no metadata; its JPEG output is still tagged as a panorama.
    write_tga(dir.file("plain.tga"), coordinate_panorama(40, 20));
    ASSERT_EQ(run_eqrotate({"-f", dir.file("plain.jpg"), dir.file("plain.tga")}).status, 0);
    auto plain = exif_tags(dir.file("plain.jpg"), tags);
    EXPECT_EQ(plain["ProjectionType"], "equirectangular");
    EXPECT_EQ(plain["FullPanoWidthPixels"], "40");
}

// -pose levels the pitched and the rolled reference panoramas exactly as the
// rotation their tags call for (pitch +5: -x 5; roll +5: -y -5), and the
// horizon then lies within a row (a degree) of the chart's at longitudes -90,
// 0 and +90 (the unlevelled pictures are 5 rows off in at least one of them). -north
// with a heading of 90 turns the picture like -z -90.
TEST(Output, PoseLevelsTheReferencePanoramas)
{
    TempDir dir;
    const std::string reference_path = dir.file("reference.ppm");
    ASSERT_EQ(
        run({"convert", panorama_dir() + "/FlatNoCompass_720x360.png", "-resize", "360x180!", reference_path}).status,
        0);
    PeerImage peer;
    ASSERT_TRUE(parse_pnm(read_file(reference_path), peer));
    const Image reference = from_peer(peer);
    struct Case {
        const char *file;
        std::vector<std::string> rotation;
    } cases[] = {
        {"03-Horizon_Below_5_720x360.jpg", {"-x", "5"}},
        {"05-Horizon_tilted_5_cw_720x360.jpg", {"-y", "-5"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string input = panorama_dir() + "/" + c.file;
        auto rotate = [&](std::vector<std::string> args, const std::string &name) {
            for (const std::string &a :
                 {std::string("-w"), std::string("360"), std::string("-f"), dir.file(name), input})
                args.push_back(a);
            const RunResult r = run_eqrotate(args);
            EXPECT_EQ(r.status, 0) << r.err;
            return read_tga(dir.file(name));
        };
        const Image levelled = rotate({"-pose"}, "pose.tga");
        EXPECT_EQ(read_file(dir.file("pose.tga")), (rotate(c.rotation, "given.tga"), read_file(dir.file("given.tga"))));
        const Image untouched = rotate({}, "plain.tga");
        int worst_before = 0;
        for (int centre : {90, 180, 270}) {
            SCOPED_TRACE(centre);
            EXPECT_LE(std::abs(best_shift(levelled, reference, centre - 20, centre + 20)), 1);
            worst_before = std::max(worst_before, std::abs(best_shift(untouched, reference, centre - 20, centre + 20)));
        }
        EXPECT_GE(worst_before, 4);
    }

    const std::string north = dir.file("north.jpg");
    write_file(north, read_file(panorama_dir() + "/03-Horizon_Below_5_720x360.jpg"));
    ASSERT_EQ(run({"exiftool", "-q", "-overwrite_original", "-XMP-GPano:PoseHeadingDegrees=90",
                   "-XMP-GPano:PosePitchDegrees=0", north})
                  .status,
              0);
    ASSERT_EQ(run_eqrotate({"-north", "-w", "360", "-f", dir.file("n.tga"), north}).status, 0);
    ASSERT_EQ(run_eqrotate({"-z", "-90", "-w", "360", "-f", dir.file("z.tga"), north}).status, 0);
    EXPECT_EQ(read_file(dir.file("n.tga")), read_file(dir.file("z.tga")));
    ASSERT_EQ(run_eqrotate({"-north", "-w", "360", "-f", dir.file("n.jpg"), north}).status, 0);
    EXPECT_EQ(exif_tags(dir.file("n.jpg"), {"PoseHeadingDegrees"})["PoseHeadingDegrees"], "0.0");

    // A file without pose tags: a warning, and the picture is not turned.
    write_tga(dir.file("plain.tga"), coordinate_panorama(40, 20));
    const RunResult r = run_eqrotate({"-pose", "-f", dir.file("p.tga"), dir.file("plain.tga")});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("holds no camera pose"), std::string::npos) << r.err;
    ASSERT_EQ(run_eqrotate({"-f", dir.file("q.tga"), dir.file("plain.tga")}).status, 0);
    EXPECT_EQ(read_file(dir.file("p.tga")), read_file(dir.file("q.tga")));
}

// Without -q the compressed picture is the one JPEG_Write makes at quality
// 100 (4:2:0), as before; -q 90 and above keep full chroma (4:4:4), lower
// qualities subsample it; a levelled real panorama at -q 90 stays within 1.5
// times the size of its input.
TEST(Output, JpegQuality)
{
    TempDir dir;
    const std::string in = dir.file("in.tga");
    write_tga(in, coordinate_panorama(64, 32));
    ASSERT_EQ(run_eqrotate({"-z", "33", "-f", dir.file("ref.tga"), in}).status, 0);
    const Image picture = read_tga(dir.file("ref.tga"));
    {
        File f = open_file(dir.file("direct.jpg"), "wb");
        JPEG_Write(f.get(), picture.pixels.data(), 64, 32, 100);
    }
    ASSERT_EQ(run_eqrotate({"-z", "33", "-f", dir.file("default.jpg"), in}).status, 0);
    const std::string direct = read_file(dir.file("direct.jpg"));
    EXPECT_FALSE(from_frame(direct).empty());
    EXPECT_EQ(from_frame(read_file(dir.file("default.jpg"))), from_frame(direct));
    EXPECT_EQ(sampling(direct, 0), 0x22);

    const struct {
        const char *quality;
        int luma; // sampling factors of Y
    } cases[] = {{"100", 0x11}, {"90", 0x11}, {"89", 0x22}, {"1", 0x22}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.quality);
        ASSERT_EQ(run_eqrotate({"-z", "33", "-q", c.quality, "-f", dir.file("q.jpg"), in}).status, 0);
        const std::string bytes = read_file(dir.file("q.jpg"));
        EXPECT_EQ(sampling(bytes, 0), c.luma);
        EXPECT_EQ(sampling(bytes, 1), 0x11);
    }

    const std::string real = panorama_dir() + "/05-Horizon_tilted_5_cw_720x360.jpg";
    ASSERT_EQ(run_eqrotate({"-pose", "-q", "90", "-f", dir.file("level.jpg"), real}).status, 0);
    EXPECT_LT(read_file(dir.file("level.jpg")).size(), read_file(real).size() * 3 / 2);
}
