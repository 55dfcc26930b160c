// The projections of -p and -in: each pair against positions worked out by
// hand, the cube layouts' face order by coloured faces, round trips through
// each projection on a real picture, partial panoramas placed by their GPano
// tags (read back with exiftool), thread counts, and -ham / -mol unchanged.
#include "eqrotate/projections.h"
#include "tests/eqrotate/eqrotate_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace eqrotate;
using namespace testsupport;
using namespace eqtest;

namespace {

Direction normalised(double x, double y, double z)
{
    const double r = std::sqrt(x * x + y * y + z * z);
    return Direction{x / r, y / r, z / r};
}

double deg(double d)
{
    return d * PI / 180;
}

// One direction and the position a projection must give it (or none).
struct Known {
    const char *what;
    Geometry geometry;
    Direction direction;
    bool shown;
    double a, b;
};

std::vector<Known> known_positions()
{
    const Geometry rect = MakeGeometry(VIEW_RECT, 200, 100, deg(90), 0, 0);           // focal 100
    const Geometry fish = MakeGeometry(VIEW_FISHEYE, 200, 200, deg(180), 0, 0);       // radius 100 at 90 degrees
    const Geometry fish360 = MakeGeometry(VIEW_FISHEYE, 200, 200, deg(360), 0, 0);    // radius 100 at 180 degrees
    const Geometry stereo = MakeGeometry(VIEW_STEREO, 200, 200, deg(180), 0, 0);      // 90 degrees at the edge
    const Geometry cyl = MakeGeometry(VIEW_CYLINDER, 360, 200, 0, deg(90), 0);        // tan 45 at the edges
    const Geometry merc = MakeGeometry(VIEW_MERCATOR, 360, 200, 0, deg(170), 0);      // 85 degrees at the edges
    const Geometry cube = MakeGeometry(VIEW_CUBE, 30, 20, 0, 0, LAYOUT_3X2);          // faces of 10
    const Geometry cross = MakeGeometry(VIEW_CUBE, 40, 30, 0, 0, LAYOUT_CROSS);
    const Geometry equi = MakeGeometry(VIEW_EQUIRECT, 360, 180, 0, 0, 0);
    const double s = std::sqrt(0.5);
    return {
        {"rect centre", rect, {1, 0, 0}, true, 100, 50},
        {"rect right edge", rect, {s, s, 0}, true, 200, 50},
        {"rect top edge", rect, normalised(1, 0, 0.5), true, 100, 100},
        {"rect behind", rect, {-1, 0, 0}, false, 0, 0},
        {"rect beyond the side", rect, normalised(1, 1.2, 0), false, 0, 0},
        {"fisheye centre", fish, {1, 0, 0}, true, 100, 100},
        {"fisheye rim right", fish, {0, 1, 0}, true, 200, 100},
        {"fisheye rim top", fish, {0, 0, 1}, true, 100, 200},
        {"fisheye 45 degrees left", fish, {s, -s, 0}, true, 50, 100},
        {"fisheye behind", fish, {-1, 0, 0}, false, 0, 0},
        {"fisheye 360 side", fish360, {0, 0, -1}, true, 100, 50},
        {"fisheye 360 almost behind", fish360, normalised(-1, 1e-9, 0), true, 200, 100},
        {"stereo centre", stereo, {1, 0, 0}, true, 100, 100},
        {"stereo side", stereo, {0, 1, 0}, true, 200, 100},
        {"stereo 60 degrees up", stereo, {0.5, 0, std::sqrt(0.75)}, true, 100, 100 + 100 * std::tan(deg(30))},
        {"cylinder 45 degrees up", cyl, {s, 0, s}, true, 180, 200},
        {"cylinder pan 90", cyl, {0, 1, 0}, true, 270, 100},
        {"cylinder pole", cyl, {0, 0, 1}, false, 0, 0},
        {"mercator 85 north", merc, {std::cos(deg(85)), 0, std::sin(deg(85))}, true, 180, 200},
        {"mercator 85 south", merc, {std::cos(deg(85)), 0, -std::sin(deg(85))}, true, 180, 0},
        {"mercator 30 north", merc, {std::cos(deg(30)), 0, std::sin(deg(30))}, true, 180,
         100 + 100 * std::log(std::tan(deg(60))) / std::log(std::tan(deg(87.5)))},
        {"mercator pole", merc, {0, 0, 1}, false, 0, 0},
        {"mercator beyond 85", merc, {std::cos(deg(88)), 0, std::sin(deg(88))}, false, 0, 0},
        {"equirect centre", equi, {1, 0, 0}, true, 180, 90},
        {"equirect north pole", equi, {0, 0, 1}, true, 180, 180},
        // 3x2: right, left, up over down, front, back; faces of 10 pixels.
        {"cube right centre", cube, {0, 1, 0}, true, 5, 15},
        {"cube left centre", cube, {0, -1, 0}, true, 15, 15},
        {"cube up centre", cube, {0, 0, 1}, true, 25, 15},
        {"cube down centre", cube, {0, 0, -1}, true, 5, 5},
        {"cube front centre", cube, {1, 0, 0}, true, 15, 5},
        {"cube back centre", cube, {-1, 0, 0}, true, 25, 5},
        {"cube front right edge", cube, {s, s, 0}, true, 20, 5},
        {"cube front top-right corner", cube, normalised(1, 1, 1), true, 20, 10},
        {"cube right face, 45 up", cube, {0, s, s}, true, 5, 20},
        {"cube up face: the front below the centre", cube, normalised(0.1, 0, 1), true, 25, 14.5},
        {"cube up face: the right to the right", cube, normalised(0, 0.1, 1), true, 25.5, 15},
        {"cube down face: the front above the centre", cube, normalised(0.1, 0, -1), true, 5, 5.5},
        {"cube back face: the left to its right", cube, normalised(-1, -0.1, 0), true, 25.5, 5},
        // The horizontal cross: up over front, left front right back, down below.
        {"cross up", cross, {0, 0, 1}, true, 15, 25},
        {"cross left", cross, {0, -1, 0}, true, 5, 15},
        {"cross front", cross, {1, 0, 0}, true, 15, 15},
        {"cross right", cross, {0, 1, 0}, true, 25, 15},
        {"cross back", cross, {-1, 0, 0}, true, 35, 15},
        {"cross down", cross, {0, 0, -1}, true, 15, 5},
    };
}

} // namespace

TEST(Projections, KnownPositionsBothWays)
{
    for (const Known &k : known_positions()) {
        SCOPED_TRACE(k.what);
        double a = -1, b = -1;
        const bool shown = FromDirectionOf(k.geometry.kind)(k.geometry, k.direction, a, b);
        ASSERT_EQ(shown, k.shown);
        if (!k.shown)
            continue;
        EXPECT_NEAR(a, k.a, 1e-6);
        EXPECT_NEAR(b, k.b, 1e-6);
        // Back from the position, except on a cube's edges (the face there
        // is the neighbour's as well) and the fisheye's rim at 360 degrees.
        Direction d{0, 0, 0};
        ASSERT_TRUE(ToDirectionOf(k.geometry.kind)(k.geometry, k.a, k.b, d));
        if (std::string(k.what).find("edge") != std::string::npos ||
            std::string(k.what).find("corner") != std::string::npos ||
            std::string(k.what).find("behind") != std::string::npos ||
            std::string(k.what).find("45 up") != std::string::npos)
            continue;
        EXPECT_NEAR(d.x, k.direction.x, 1e-9);
        EXPECT_NEAR(d.y, k.direction.y, 1e-9);
        EXPECT_NEAR(d.z, k.direction.z, 1e-9);
    }
}

TEST(Projections, PairsInvertEachOther)
{
    const Geometry geometries[] = {
        MakeGeometry(VIEW_RECT, 300, 200, deg(100), 0, 0),
        MakeGeometry(VIEW_FISHEYE, 300, 300, deg(360), 0, 0),
        MakeGeometry(VIEW_FISHEYE, 300, 200, deg(190), 0, 0),
        MakeGeometry(VIEW_STEREO, 300, 300, deg(270), 0, 0),
        MakeGeometry(VIEW_CYLINDER, 400, 300, 0, deg(120), 0),
        MakeGeometry(VIEW_MERCATOR, 400, 300, 0, deg(170), 0),
        MakeGeometry(VIEW_EQUIRECT, 400, 200, 0, 0, 0),
        MakeGeometry(VIEW_CUBE, 60, 40, 0, 0, LAYOUT_3X2),
        MakeGeometry(VIEW_CUBE, 120, 20, 0, 0, LAYOUT_6X1),
        MakeGeometry(VIEW_CUBE, 20, 120, 0, 0, LAYOUT_1X6),
        MakeGeometry(VIEW_CUBE, 80, 60, 0, 0, LAYOUT_CROSS),
    };
    for (const Geometry &g : geometries) {
        SCOPED_TRACE(g.kind);
        int inside = 0;
        for (int j = 0; j < 37; j++)
            for (int i = 0; i < 41; i++) {
                const double a = (i + 0.37) * g.width / 41.0, b = (j + 0.61) * g.height / 37.0;
                Direction d;
                if (!ToDirectionOf(g.kind)(g, a, b, d))
                    continue;
                inside++;
                EXPECT_NEAR(d.x * d.x + d.y * d.y + d.z * d.z, 1, 1e-12);
                double a2, b2;
                ASSERT_TRUE(FromDirectionOf(g.kind)(g, d, a2, b2)) << a << " " << b;
                EXPECT_NEAR(a2, a, 1e-7);
                EXPECT_NEAR(b2, b, 1e-7);
            }
        EXPECT_GT(inside, 200);
    }
}

namespace {

// An 8-bit PNG through the library's writer.
void write_png(const std::string &path, const Image &image)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(PNG_Write(f, image.pixels.data(), image.width, image.height, 0), PNG_RESULT_OK);
    std::fclose(f);
}

Image read_with_pillow(const std::string &path)
{
    PeerImage peer;
    EXPECT_TRUE(decode_with_pillow(path, peer)) << path;
    return from_peer(peer);
}

// The six face colours, each channel saying which axis and sign.
const BitmapPixel FACE_COLOUR[6] = {
    {255, 0, 0, 255},   // right  (+y)
    {0, 255, 0, 255},   // left   (-y)
    {0, 0, 255, 255},   // up     (+z)
    {255, 255, 0, 255}, // down   (-z)
    {0, 255, 255, 255}, // front  (+x)
    {255, 0, 255, 255}, // back   (-x)
};

// An equirectangular picture coloured by the cube face each pixel centre's
// direction lies on (its largest coordinate), written from the formulas.
Image face_panorama(int width, int height)
{
    Image image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<std::size_t>(width) * height);
    for (int j = 0; j < height; j++)
        for (int i = 0; i < width; i++) {
            const double lon = (i + 0.5) / width * 2 * PI - PI, lat = (j + 0.5) / height * PI - PI / 2;
            const double x = std::cos(lat) * std::cos(lon), y = std::cos(lat) * std::sin(lon), z = std::sin(lat);
            int face;
            if (std::fabs(x) >= std::fabs(y) && std::fabs(x) >= std::fabs(z))
                face = x > 0 ? 4 : 5;
            else if (std::fabs(y) >= std::fabs(z))
                face = y > 0 ? 0 : 1;
            else
                face = z > 0 ? 2 : 3;
            image.at(i, j) = FACE_COLOUR[face];
        }
    return image;
}

bool same_colour(const BitmapPixel &p, const BitmapPixel &q)
{
    return p.red == q.red && p.green == q.green && p.blue == q.blue && p.alpha == q.alpha;
}

// PSNR of red, green and blue between two pictures of one size, over the
// rows whose latitude lies within +-67.5 degrees.
double psnr_mid_latitudes(const Image &a, const Image &b)
{
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    double sum = 0;
    std::int64_t count = 0;
    for (int j = 0; j < a.height; j++) {
        const double lat = (j + 0.5) / a.height * 180 - 90;
        if (std::fabs(lat) > 67.5)
            continue;
        for (int i = 0; i < a.width; i++) {
            const BitmapPixel &p = a.at(i, j), &q = b.at(i, j);
            const double d[3] = {static_cast<double>(p.red) - q.red, static_cast<double>(p.green) - q.green,
                                 static_cast<double>(p.blue) - q.blue};
            sum += d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            count += 3;
        }
    }
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * count / sum);
}

std::map<std::string, std::string> exif_tags(const std::string &path)
{
    const RunResult r = run({"exiftool", "-s", "-s", "-n", "-XMP-GPano:all", path});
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

} // namespace

// Every layout's faces where the man page says, by the colour of the face
// each direction lies on; the cross's empty squares transparent.
TEST(Projections, CubeLayoutsPlaceTheFaces)
{
    TempDir dir;
    const std::string in = dir.file("faces.png");
    write_png(in, face_panorama(128, 64));
    struct Layout {
        const char *name;
        int columns, rows;
        const char *order; // faces from the top-left, row by row; '.' empty
    };
    const Layout layouts[] = {{"3x2", 3, 2, "rluDfb"}, {"6x1", 6, 1, "rluDfb"}, {"1x6", 1, 6, "rluDfb"},
                              {"cross", 4, 3, ".u..lfrb.D.."}};
    const std::string letters = "rluDfb";
    for (const Layout &l : layouts) {
        SCOPED_TRACE(l.name);
        const std::string out = dir.file(std::string("cube_") + l.name + ".png");
        const RunResult r = run_eqrotate({"-p", "cube", "-layout", l.name, "-w", "8", "-f", out, in});
        ASSERT_EQ(r.status, 0) << r.err;
        const Image image = read_with_pillow(out);
        ASSERT_EQ(image.width, 8 * l.columns);
        ASSERT_EQ(image.height, 8 * l.rows);
        for (int k = 0; k < l.columns * l.rows; k++) {
            // The middle 4 x 4 pixels of each square, rows from the bottom.
            const int column = k % l.columns, row = l.rows - 1 - k / l.columns;
            for (int y = 2; y < 6; y++)
                for (int x = 2; x < 6; x++) {
                    const BitmapPixel &p = image.at(column * 8 + x, row * 8 + y);
                    if (l.order[k] == '.') {
                        EXPECT_EQ(p.alpha, 0);
                        continue;
                    }
                    const BitmapPixel want = FACE_COLOUR[letters.find(l.order[k])];
                    EXPECT_TRUE(same_colour(p, want)) << "square " << k << " " << int(p.red) << " " << int(p.green)
                                                      << " " << int(p.blue) << " " << int(p.alpha);
                }
        }
    }
    // The faces layout: six files named by their faces.
    const std::string out = dir.file("cube.png");
    const RunResult r = run_eqrotate({"-p", "cube", "-layout", "faces", "-w", "8", "-f", out, in});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(file_exists(out));
    const char *names[6] = {"right", "left", "up", "down", "front", "back"};
    for (int f = 0; f < 6; f++) {
        const Image face = read_with_pillow(dir.file(std::string("cube_") + names[f] + ".png"));
        ASSERT_EQ(face.width, 8);
        EXPECT_TRUE(same_colour(face.at(4, 4), FACE_COLOUR[f])) << names[f];
    }
}

// Equirectangular to each projection and back, on a real picture: above a
// floor over the latitudes within +-67.5 degrees, where every projection
// here is sampled at least as finely as the panorama. The floors lie about
// 2.5 dB below what the trips give (40.6 dB through each cube layout,
// 53.8 dB through the 360 degree fisheye).
TEST(Projections, RoundTripsKeepThePicture)
{
    TempDir dir;
    const std::string in = data_dir() + "/third_party/xplanet/earth_256x128.png";
    const Image original = read_with_pillow(in);
    struct Trip {
        std::vector<std::string> there, back;
        double floor;
    };
    const Trip trips[] = {
        {{"-p", "cube", "-w", "96"}, {"-in", "cube"}, 38},
        {{"-p", "cube", "-layout", "cross", "-w", "96"}, {"-in", "cube", "-inlayout", "cross"}, 38},
        {{"-p", "fisheye", "-fov", "360", "-w", "512"}, {"-in", "fisheye", "-infov", "360"}, 51},
        {{"-p", "cube", "-layout", "faces", "-w", "96"}, {"-in", "cube", "-inlayout", "faces"}, 38},
    };
    int k = 0;
    for (const Trip &t : trips) {
        SCOPED_TRACE(k);
        const std::string mid = dir.file("mid" + std::to_string(k) + ".png");
        const std::string back = dir.file("back" + std::to_string(k++) + ".png");
        std::vector<std::string> args = {"-i", "best"};
        args.insert(args.end(), t.there.begin(), t.there.end());
        args.insert(args.end(), {"-f", mid, in});
        RunResult r = run_eqrotate(args);
        ASSERT_EQ(r.status, 0) << r.err;
        args = {"-i", "best", "-w", "256"};
        args.insert(args.end(), t.back.begin(), t.back.end());
        const bool faces = t.there.size() > 3 && t.there[3] == "faces";
        args.insert(args.end(), {"-f", back, faces ? dir.file("mid" + std::to_string(k - 1) + "_front.png") : mid});
        r = run_eqrotate(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const Image result = read_with_pillow(back);
        EXPECT_GT(psnr_mid_latitudes(original, result), t.floor);
    }
}

// A perspective view placed back into the sphere: where it shows, the
// panorama; elsewhere transparent; a rotation between turns it.
TEST(Projections, PerspectiveInputIsPlacedWhereItLooks)
{
    TempDir dir;
    const std::string in = data_dir() + "/third_party/xplanet/earth_256x128.png";
    const Image original = read_with_pillow(in);
    const std::string view = dir.file("view.png"), back = dir.file("back.png");
    ASSERT_EQ(run_eqrotate({"-i", "bicubic", "-p", "rect", "-fov", "90", "-w", "400", "-h", "400", "-z", "60",
                            "-f", view, in})
                  .status,
              0);
    // The view looked at longitude +60: placed back with a pan of -60, it
    // lies there again.
    const RunResult r = run_eqrotate({"-i", "bicubic", "-in", "rect", "-infov", "90", "-w", "256", "-z", "-60", "-f",
                                      back, view});
    ASSERT_EQ(r.status, 0) << r.err;
    const Image result = read_with_pillow(back);
    ASSERT_EQ(result.width, 256);
    // Inside the view (within 40 degrees of its centre, on the equator) the
    // panorama is back; 90 degrees away it is transparent.
    double diff = 0;
    int count = 0;
    for (int j = 54; j < 74; j++)
        for (int i = 128 + 43 - 20; i < 128 + 43 + 20; i++) {
            const BitmapPixel &p = result.at(i, j), &q = original.at(i, j);
            EXPECT_EQ(p.alpha, 255);
            diff += std::abs(p.red - q.red) + std::abs(p.green - q.green) + std::abs(p.blue - q.blue);
            count += 3;
        }
    EXPECT_LT(diff / count, 6);
    EXPECT_EQ(result.at(128 - 21, 64).alpha, 0);
    EXPECT_EQ(result.at(10, 64).alpha, 0);
}

// A cropped phone panorama: placed at its place and scale, its horizon where
// the whole panorama has it, the rest transparent; with -crop only what it
// covers, tagged as such (exiftool reads the tags back).
TEST(Projections, PartialPanoramaPlacedByItsTags)
{
    if (!have_program("exiftool"))
        GTEST_SKIP() << "exiftool is not installed";
    TempDir dir;
    const Image whole = read_with_pillow(data_dir() + "/third_party/xplanet/earth_256x128.png");
    // Columns 40 .. 199 and rows 30 .. 89 from the top.
    Image part;
    part.width = 160;
    part.height = 60;
    part.pixels.resize(160 * 60);
    for (int j = 0; j < 60; j++)
        for (int i = 0; i < 160; i++)
            part.at(i, j) = whole.at(40 + i, 128 - 90 + j);
    const std::string in = dir.file("part.png");
    write_png(in, part);
    const RunResult tag = run({"exiftool", "-q", "-overwrite_original", "-XMP-GPano:ProjectionType=equirectangular",
                               "-XMP-GPano:FullPanoWidthPixels=256", "-XMP-GPano:FullPanoHeightPixels=128",
                               "-XMP-GPano:CroppedAreaImageWidthPixels=160",
                               "-XMP-GPano:CroppedAreaImageHeightPixels=60", "-XMP-GPano:CroppedAreaLeftPixels=40",
                               "-XMP-GPano:CroppedAreaTopPixels=30", in});
    ASSERT_EQ(tag.status, 0) << tag.err;

    const std::string full = dir.file("full.png");
    RunResult r = run_eqrotate({"-f", full, in});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("stretched"), std::string::npos) << r.err;
    const Image placed = read_with_pillow(full);
    ASSERT_EQ(placed.width, 256);
    ASSERT_EQ(placed.height, 128);
    int wrong = 0;
    for (int j = 0; j < 128; j++)
        for (int i = 0; i < 256; i++) {
            const bool covered = i >= 40 && i < 200 && j >= 128 - 90 && j < 128 - 30;
            const BitmapPixel &p = placed.at(i, j);
            if (covered ? !same_colour(p, whole.at(i, j)) : p.alpha != 0)
                wrong++;
        }
    EXPECT_EQ(wrong, 0);
    std::map<std::string, std::string> tags = exif_tags(full);
    EXPECT_EQ(tags["FullPanoWidthPixels"], "256");
    EXPECT_EQ(tags["CroppedAreaImageWidthPixels"], "256");

    // Cut to what it covers: the part again, tagged with its place.
    const std::string cut = dir.file("cut.png");
    r = run_eqrotate({"-crop", "-f", cut, in});
    ASSERT_EQ(r.status, 0) << r.err;
    const Image again = read_with_pillow(cut);
    ASSERT_EQ(again.width, 160);
    ASSERT_EQ(again.height, 60);
    EXPECT_TRUE(same_colour(again.at(0, 0), part.at(0, 0)));
    EXPECT_TRUE(same_colour(again.at(159, 59), part.at(159, 59)));
    tags = exif_tags(cut);
    EXPECT_EQ(tags["FullPanoWidthPixels"], "256");
    EXPECT_EQ(tags["FullPanoHeightPixels"], "128");
    EXPECT_EQ(tags["CroppedAreaImageWidthPixels"], "160");
    EXPECT_EQ(tags["CroppedAreaImageHeightPixels"], "60");
    EXPECT_EQ(tags["CroppedAreaLeftPixels"], "40");
    EXPECT_EQ(tags["CroppedAreaTopPixels"], "30");

    // A JPEG output is black where nothing is covered; a perspective output
    // carries no GPano tags.
    const std::string jpeg = dir.file("full.jpg"), view = dir.file("view.png");
    ASSERT_EQ(run_eqrotate({"-f", jpeg, in}).status, 0);
    const Image dark = read_with_pillow(jpeg);
    EXPECT_LT(dark.at(5, 5).red + dark.at(5, 5).green + dark.at(5, 5).blue, 12);
    ASSERT_EQ(run_eqrotate({"-p", "rect", "-w", "64", "-f", view, in}).status, 0);
    EXPECT_TRUE(exif_tags(view).empty());
}

TEST(Projections, ThreadCountsGiveTheSameOutput)
{
    TempDir dir;
    const std::string in = data_dir() + "/third_party/xplanet/earth_256x128.png";
    const std::vector<std::vector<std::string>> runs = {
        {"-p", "cube", "-w", "40", "-i", "bicubic", "-x", "20"},
        {"-p", "stereo", "-fov", "270", "-x", "90", "-w", "100"},
        {"-p", "mercator", "-w", "200", "-i", "best", "-a", "2"},
    };
    for (const auto &args : runs) {
        std::string first;
        for (const char *threads : {"1", "2", "5"}) {
            const std::string out = dir.file(std::string("j") + threads + ".png");
            std::vector<std::string> all = args;
            all.insert(all.end(), {"-j", threads, "-f", out, in});
            ASSERT_EQ(run_eqrotate(all).status, 0);
            if (first.empty())
                first = read_file(out);
            else
                EXPECT_EQ(read_file(out), first) << args[1] << " -j " << threads;
        }
    }
}

// -ham and -mol as -p hammer and -p mollweide: the same bytes.
TEST(Projections, AliasesGiveTheSameBytes)
{
    TempDir dir;
    const std::string in = dir.file("in.tga");
    write_tga(in, coordinate_panorama(64, 32));
    const std::pair<const char *, const char *> aliases[] = {{"-ham", "hammer"}, {"-mol", "mollweide"}};
    for (const auto &a : aliases) {
        const std::string old_way = dir.file("old.png"), new_way = dir.file("new.png");
        ASSERT_EQ(run_eqrotate({a.first, "-x", "10", "-f", old_way, in}).status, 0);
        ASSERT_EQ(run_eqrotate({"-p", a.second, "-x", "10", "-f", new_way, in}).status, 0);
        EXPECT_EQ(read_file(old_way), read_file(new_way)) << a.second;
    }
}

// The plain runs unchanged by the projections: the same bytes as the
// eqrotate of a build from before them, whose bin folder
// RASTRUM_BASELINE_BIN names (skipped without it).
TEST(Projections, PlainRunsMatchTheBaseline)
{
    const char *folder = std::getenv("RASTRUM_BASELINE_BIN");
    if (folder == nullptr || *folder == '\0')
        GTEST_SKIP() << "RASTRUM_BASELINE_BIN is not set: set it to the bin folder of a build from before the "
                        "projections to compare the plain runs with it";
    const std::string baseline = std::string(folder) + "/eqrotate";
    ASSERT_TRUE(file_exists(baseline)) << "RASTRUM_BASELINE_BIN holds no eqrotate: " << baseline;
    TempDir dir;
    const std::string in = dir.file("in.tga");
    write_tga(in, coordinate_panorama(64, 32));
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-x", "10"}, {"-ham", "-z", "30"}, {"-mol", "-y", "5", "-a", "3"}, {"-w", "40", "-h", "30"}}) {
        SCOPED_TRACE(args[0]);
        const std::string ours = dir.file("ours.tga"), theirs = dir.file("theirs.tga");
        std::vector<std::string> a = args, b = args;
        a.insert(a.end(), {"-f", ours, in});
        b.insert(b.begin(), baseline);
        b.insert(b.end(), {"-f", theirs, in});
        ASSERT_EQ(run_eqrotate(a).status, 0);
        ASSERT_EQ(run(b).status, 0);
        EXPECT_EQ(read_file(ours), read_file(theirs));
    }
}

TEST(Projections, Refusals)
{
    TempDir dir;
    const std::string in = dir.file("in.tga");
    write_tga(in, coordinate_panorama(64, 32));
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {{"-p", "globe"}, "Unknown value \"globe\" of -p, must be one of: equirect, hammer, mollweide, rect, cube, "
                          "fisheye, stereo, cylinder, mercator\n"},
        {{"-p", "rect", "-fov", "180"}, "Bad field of view -fov 180, must be above 0 and below 180 degrees\n"},
        {{"-p", "fisheye", "-fov", "400"}, "Bad field of view -fov 400, must be above 0 and at most 360 degrees\n"},
        {{"-fov", "-3"}, "Bad field of view -fov, must be a positive number of degrees\n"},
        {{"-layout", "2x3"}, "Unknown value \"2x3\" of -layout, must be one of: 3x2, 6x1, 1x6, cross, faces\n"},
        {{"-in", "cube"}, nullptr}, // 64 x 32 is no 3x2 layout of squares
        {{"-in", "cube", "-inlayout", "faces"}, nullptr},
        {{"-in", "rect", "-infov", "180"}, "Bad field of view -infov 180, must be below 180 degrees\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        const std::string out = dir.file("out.png");
        args.insert(args.end(), {"-f", out, in});
        const RunResult r = run_eqrotate(args);
        EXPECT_NE(r.status, 0) << args[0] << " " << args[1];
        if (c.message != nullptr)
            EXPECT_EQ(r.err, c.message);
        else
            EXPECT_FALSE(r.err.empty());
        EXPECT_FALSE(file_exists(out));
    }

    // A faces input: no output file may be one of its six faces, under any
    // name or link, and the run is refused before any face is written.
    const char *faces[6] = {"right", "left", "up", "down", "front", "back"};
    for (int f = 0; f < 6; f++) {
        Image face = coordinate_panorama(8, 8);
        face.at(0, 0).red = static_cast<unsigned char>(f);
        write_png(dir.file(std::string("sky_") + faces[f] + ".png"), face);
    }
    ASSERT_EQ(::symlink(dir.file("sky_left.png").c_str(), dir.file("link.png").c_str()), 0);
    std::map<std::string, std::string> before;
    for (const char *face : faces)
        before[face] = read_file(dir.file(std::string("sky_") + face + ".png"));
    const std::string front = dir.file("sky_front.png");
    const struct {
        std::vector<std::string> args;
        std::string overwritten; // the input face named
    } onto_inputs[] = {
        {{"-p", "cube", "-layout", "faces", "-f", dir.file("sky.png")}, "right"},
        {{"-f", dir.file("sky_up.png")}, "up"},
        {{"-w", "16", "-f", dir.file("link.png")}, "left"},
    };
    for (const auto &c : onto_inputs) {
        std::vector<std::string> args = {"-in", "cube", "-inlayout", "faces"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(front);
        SCOPED_TRACE(args[args.size() - 2]);
        const RunResult r = run_eqrotate(args);
        EXPECT_NE(r.status, 0);
        const std::string target = args[args.size() - 2] == dir.file("sky.png") ? dir.file("sky_right.png")
                                                                                  : args[args.size() - 2];
        EXPECT_EQ(r.err, "Output image \"" + target + "\" would overwrite the spherical image \"" +
                             dir.file("sky_" + c.overwritten + ".png") + "\"\n");
        for (const char *face : faces)
            EXPECT_EQ(read_file(dir.file(std::string("sky_") + face + ".png")), before[face]) << face;
    }
}

// The six files of the faces layout are replaced together or not at all:
// when the last one cannot be written (a folder has its name), the five
// before it keep their old bytes and no temporary file is left.
TEST(Projections, FacesAreWrittenAllOrNone)
{
    TempDir dir;
    const std::string in = dir.file("in.tga");
    write_tga(in, coordinate_panorama(64, 32));
    const char *faces[5] = {"right", "left", "up", "down", "front"};
    for (const char *face : faces)
        write_file(dir.file(std::string("cube_") + face + ".png"), std::string("old ") + face);
    ASSERT_EQ(::mkdir(dir.file("cube_back.png").c_str(), 0755), 0);
    const RunResult r = run_eqrotate({"-p", "cube", "-layout", "faces", "-w", "8", "-f", dir.file("cube.png"), in});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err, "Failed to create output image \"" + dir.file("cube_back.png") + "\": Is a directory\n");
    for (const char *face : faces)
        EXPECT_EQ(read_file(dir.file(std::string("cube_") + face + ".png")), std::string("old ") + face) << face;
    std::size_t entries = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        entries += entry.path().filename().string().find(".tmp-") == std::string::npos ? 1 : 100;
    EXPECT_EQ(entries, 7u); // in.tga, five faces and the folder
    // With the folder gone the run writes all six.
    ASSERT_EQ(::rmdir(dir.file("cube_back.png").c_str()), 0);
    ASSERT_EQ(run_eqrotate({"-p", "cube", "-layout", "faces", "-w", "8", "-f", dir.file("cube.png"), in}).status, 0);
    for (const char *face : faces)
        EXPECT_NE(read_file(dir.file(std::string("cube_") + face + ".png")), std::string("old ") + face) << face;
    EXPECT_TRUE(file_exists(dir.file("cube_back.png")));
}

namespace {

// 16-bit samples of a picture as ImageMagick decodes them (RGBA, rows from
// the top, big-endian); empty when it fails.
std::vector<std::uint16_t> magick_rgba16(const std::string &path)
{
    const RunResult r = run({"convert", path, "-endian", "MSB", "-depth", "16", "RGBA:-"});
    std::vector<std::uint16_t> samples;
    if (r.status != 0)
        return samples;
    for (std::size_t k = 0; k + 1 < r.out.size(); k += 2)
        samples.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(r.out[k]) << 8 |
                                                     static_cast<unsigned char>(r.out[k + 1])));
    return samples;
}

} // namespace

// 16-bit PNG and TIFF inputs give 16-bit outputs: levels that 8 bits cannot
// hold come back from an identity run unchanged, and a projection keeps 16
// bits (read back by ImageMagick, Pillow and tiffinfo); JPEG stays 8-bit.
TEST(Projections, SixteenBitsKept)
{
    if (!have_program("convert") || !have_program("tiffinfo"))
        GTEST_SKIP() << "ImageMagick or libtiff's tools are not installed";
    TempDir dir;
    const int w = 64, h = 32;
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(w) * h * 4);
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            std::uint16_t *p = &samples[(static_cast<std::size_t>(j) * w + i) * 4];
            p[0] = static_cast<std::uint16_t>(1000 * i + 3);
            p[1] = static_cast<std::uint16_t>(2000 * j + 7);
            p[2] = static_cast<std::uint16_t>(40000 + 11 * i * j);
            p[3] = 65535;
        }
    const std::string png = dir.file("in16.png"), tif = dir.file("in16.tif");
    FILE *f = std::fopen(png.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(PNG_Write_RGBA16(f, samples.data(), w, h), PNG_RESULT_OK);
    std::fclose(f);
    ASSERT_EQ(TIFF_Write_RGBA16(tif.c_str(), samples.data(), w, h), 1);
    // What ImageMagick reads of our files is what was written (rows from the
    // top in its decode, from the bottom in ours).
    const std::vector<std::uint16_t> peer_in = magick_rgba16(png);
    ASSERT_EQ(peer_in.size(), samples.size());
    EXPECT_EQ(peer_in[0], samples[(static_cast<std::size_t>(h - 1) * w) * 4]);

    for (const std::string &in : {png, tif}) {
        SCOPED_TRACE(in);
        const std::string ext = in.substr(in.size() - 4);
        const std::string same = dir.file("same" + ext);
        RunResult r = run_eqrotate({"-i", "bicubic", "-f", same, in});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::uint16_t> back = magick_rgba16(same);
        ASSERT_EQ(back.size(), samples.size());
        int wrong = 0;
        std::string first;
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w * 4; i++) {
                const std::uint16_t got = back[static_cast<std::size_t>(h - 1 - j) * w * 4 + i];
                const std::uint16_t want = samples[static_cast<std::size_t>(j) * w * 4 + i];
                if (got != want && wrong++ == 0)
                    first = std::to_string(i) + "," + std::to_string(j) + ": " + std::to_string(got) + " for " +
                            std::to_string(want);
            }
        EXPECT_EQ(wrong, 0) << first;
        const std::string cube = dir.file("cube" + ext);
        r = run_eqrotate({"-p", "cube", "-w", "16", "-f", cube, in});
        ASSERT_EQ(r.status, 0) << r.err;
        if (ext == ".tif") {
            const RunResult info = run({"tiffinfo", cube});
            EXPECT_NE(info.out.find("Bits/Sample: 16"), std::string::npos) << info.out;
        } else {
            // The bit depth in the header, and Pillow opens the picture.
            const std::string bytes = read_file(cube);
            ASSERT_GT(bytes.size(), 25u);
            EXPECT_EQ(bytes[24], 16);
            const Image opened = read_with_pillow(cube);
            EXPECT_EQ(opened.width, 48);
            EXPECT_EQ(opened.height, 32);
        }
    }
    const std::string jpeg = dir.file("out.jpg");
    ASSERT_EQ(run_eqrotate({"-f", jpeg, png}).status, 0);
    EXPECT_EQ(run({"identify", "-format", "%z", jpeg}).out, "8");

    // 16-bit grey TIFF, written by Pillow, and grey with alpha, written by
    // ImageMagick from it: read in 16 bits (no warning), grey g as
    // red = green = blue = g.
    const std::string grey = dir.file("grey16.tif"), grey_alpha = dir.file("greyalpha16.tif");
    const RunResult made = run({python_with_pillow(), "-c",
                                "import sys, numpy\nfrom PIL import Image\n"
                                "a = (numpy.arange(64 * 32).reshape(32, 64) * 31 + 5).astype('uint16')\n"
                                "Image.fromarray(a).save(sys.argv[1])\n",
                                grey});
    if (made.status != 0)
        GTEST_SKIP() << "Pillow with numpy cannot write a 16-bit grey TIFF: " << made.err;
    ASSERT_EQ(run({"convert", grey, "-alpha", "set", "-channel", "A", "-evaluate", "set", "40%", "+channel", "-depth",
                   "16", grey_alpha})
                  .status,
              0);
    for (const std::string &in : {grey, grey_alpha}) {
        SCOPED_TRACE(in);
        const RunResult info = run({"tiffinfo", in});
        EXPECT_NE(info.out.find("min-is-black"), std::string::npos) << info.out;
        const std::string same = dir.file("same_grey.tif");
        const RunResult r = run_eqrotate({"-i", "bicubic", "-f", same, in});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(run({"tiffinfo", same}).out.find("Bits/Sample: 16"), std::string::npos);
        const std::vector<std::uint16_t> back = magick_rgba16(same);
        ASSERT_EQ(back.size(), static_cast<std::size_t>(64 * 32 * 4));
        int wrong = 0;
        for (int k = 0; k < 64 * 32; k++) // both rows from the top
            for (int c = 0; c < 3; c++)
                wrong += back[4 * static_cast<std::size_t>(k) + c] != k * 31 + 5;
        EXPECT_EQ(wrong, 0);
    }
}

// A 16-bit input lands where the 8-bit one does: the same picture in 8 bits
// (v) and in 16 (257 v), each run with the same options, give outputs that
// differ by at most a level once the 16-bit one is cut back to 8 bits
// (rounded), and not at all with one nearest sub-sample a pixel. The
// picture is noise, so that a sub-sample taken from a neighbouring pixel
// would be tens of levels off. Alpha agrees within a level; on the rims of
// Hammer and Mollweide nearest's 8-bit colours are rounded twice, so only
// the opaque pixels' colours are compared there.
TEST(Projections, SixteenBitsLandWhereEightBitsDo)
{
    if (!have_program("convert"))
        GTEST_SKIP() << "ImageMagick is not installed";
    TempDir dir;
    const int w = 96, h = 48;
    Image eight;
    eight.width = w;
    eight.height = h;
    eight.pixels.resize(static_cast<std::size_t>(w) * h);
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(w) * h * 4);
    unsigned x = 12345;
    for (std::size_t k = 0; k < eight.pixels.size(); k++) {
        unsigned char c[3];
        for (unsigned char &v : c) {
            x = x * 1103515245u + 12345u;
            v = static_cast<unsigned char>(x >> 24);
        }
        eight.pixels[k] = BitmapPixel{c[0], c[1], c[2], 255};
        for (int ch = 0; ch < 3; ch++)
            samples[4 * k + ch] = static_cast<std::uint16_t>(257 * c[ch]);
        samples[4 * k + 3] = 65535;
    }
    const std::string in8 = dir.file("in8.png"), in16 = dir.file("in16.png");
    write_png(in8, eight);
    FILE *f = std::fopen(in16.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(PNG_Write_RGBA16(f, samples.data(), w, h), PNG_RESULT_OK);
    std::fclose(f);

    const struct {
        std::vector<std::string> args;
        bool exact;
    } cases[] = {
        {{"-a", "1", "-x", "10", "-z", "33"}, true},
        {{"-a", "1", "-mol", "-y", "-20"}, true},
        {{"-x", "10"}, false},
        {{"-ham", "-a", "3", "-z", "50"}, false},
        {{"-i", "bicubic", "-x", "10"}, false},
        {{"-i", "best", "-y", "20", "-a", "2"}, false},
        {{"-i", "bilinear", "-mol", "-a", "3", "-x", "-30"}, false},
        {{"-p", "cube", "-w", "24", "-x", "10"}, false},
        {{"-p", "rect", "-w", "40", "-h", "30", "-i", "lanczos3", "-x", "80"}, false},
    };
    for (const auto &c : cases) {
        std::string trace;
        for (const std::string &a : c.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        const std::string out8 = dir.file("out8.png"), out16 = dir.file("out16.png");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-f", out8, in8});
        ASSERT_EQ(run_eqrotate(args).status, 0);
        args = c.args;
        args.insert(args.end(), {"-f", out16, in16});
        const RunResult r = run_eqrotate(args);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(read_file(out16)[24], 16) << "not a 16-bit PNG";
        const Image a = read_with_pillow(out8);
        const std::vector<std::uint16_t> b = magick_rgba16(out16);
        ASSERT_EQ(b.size(), a.pixels.size() * 4);
        int worst = 0, worst_alpha = 0;
        for (int j = 0; j < a.height; j++)
            for (int i = 0; i < a.width; i++) {
                const BitmapPixel &p = a.at(i, j);
                const std::uint16_t *q = &b[(static_cast<std::size_t>(a.height - 1 - j) * a.width + i) * 4];
                auto cut = [](std::uint16_t v) { return static_cast<int>((v + 128) / 257); };
                worst_alpha = std::max(worst_alpha, std::abs(cut(q[3]) - p.alpha));
                if (p.alpha != 255)
                    continue;
                const int own[3] = {p.red, p.green, p.blue};
                for (int ch = 0; ch < 3; ch++)
                    worst = std::max(worst, std::abs(cut(q[ch]) - own[ch]));
            }
        EXPECT_LE(worst, c.exact ? 0 : 1);
        EXPECT_LE(worst_alpha, c.exact ? 0 : 1);
    }
}
