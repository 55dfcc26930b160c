// eqdepth and eqtexture share one scene frame. A room that eqdepth renders in
// solid colours, cut into its walls again by eqtexture from the same
// geometry, must give every wall a texture of that wall's colour; and the
// example data shipped with the project must fit the example room.
#include "eqtexture/eqtexture.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

using namespace testsupport;
using namespace eqtexture;

namespace {

// The state the tests read the example data file into, with its polygons
// under their documented names.
State state;
const std::vector<Polygon> &polys = state.polys;

} // namespace

namespace {

struct Point {
    double x, y, z;
};

// A polygon of the room as the camera sees it: vertices counter-clockwise
// (bottom left first), so the texture is not mirrored.
struct Face {
    const char *name;
    std::vector<Point> vertices;
    double red, green, blue; // 0..1, as eqdepth's -c takes them
};

// A closed box round the camera, 6 x 8 x 3 units. The camera is off the
// middle on purpose: no column of texture samples falls exactly on x = 0
// behind the camera, the one direction eqtexture cannot place (it reports
// and drops such samples, and this test wants no messages at all).
const double X0 = -2.7, X1 = 3.3, Y0 = -3.7, Y1 = 4.3, Z0 = -1.3, Z1 = 1.7;

const std::vector<Face> &room_faces()
{
    static const std::vector<Face> faces = {
        {"front_quad", {{X0, Y1, Z0}, {X1, Y1, Z0}, {X1, Y1, Z1}, {X0, Y1, Z1}}, 0.9, 0.2, 0.2},
        {"right_quad", {{X1, Y1, Z0}, {X1, Y0, Z0}, {X1, Y0, Z1}, {X1, Y1, Z1}}, 0.2, 0.8, 0.2},
        {"back_quad", {{X1, Y0, Z0}, {X0, Y0, Z0}, {X0, Y0, Z1}, {X1, Y0, Z1}}, 0.2, 0.3, 0.9},
        {"left_quad", {{X0, Y0, Z0}, {X0, Y1, Z0}, {X0, Y1, Z1}, {X0, Y0, Z1}}, 0.9, 0.8, 0.1},
        {"floor_quad", {{X0, Y0, Z0}, {X1, Y0, Z0}, {X1, Y1, Z0}, {X0, Y1, Z0}}, 0.5, 0.3, 0.1},
        {"ceiling_quad", {{X1, Y0, Z1}, {X0, Y0, Z1}, {X0, Y1, Z1}, {X1, Y1, Z1}}, 0.9, 0.9, 0.9},
    };
    return faces;
}

// A right triangle on the front wall (right angle at the bottom left as the
// camera sees it): its texture is transparent on the far side of the
// hypotenuse.
const Face &front_triangle()
{
    static const Face triangle = {"front_triangle", {{-1, Y1, -1}, {2, Y1, -1}, {-1, Y1, 1}}, 0.9, 0.2, 0.2};
    return triangle;
}

std::string coordinates(const Point &p)
{
    std::ostringstream s;
    s << p.x << ' ' << p.y << ' ' << p.z;
    return s.str();
}

// The room as an eqdepth model: one quad per face with its colour.
std::string room_model()
{
    std::string text;
    for (const Face &f : room_faces()) {
        text += "quad";
        for (const Point &p : f.vertices)
            text += ' ' + coordinates(p);
        std::ostringstream colour;
        colour << " -c " << f.red << ' ' << f.green << ' ' << f.blue << '\n';
        text += colour.str();
    }
    return text;
}

// The same faces, and the triangle, as an eqtexture data file: quads as two
// triangles, both counter-clockwise from the camera.
std::string room_data(const std::string &image)
{
    std::string text = "-s " + image + "\n";
    std::vector<Face> polygons = room_faces();
    polygons.push_back(front_triangle());
    for (const Face &f : polygons) {
        text += std::string(f.name) + ' ' + std::to_string(f.vertices.size());
        for (const Point &p : f.vertices)
            text += "  " + coordinates(p);
        text += f.vertices.size() == 4 ? "  2  0 1 2  0 2 3\n" : "  1  0 1 2\n";
    }
    return text;
}

// Vertex positions of a texture's ".txt" file, in pixels from its left and
// bottom edges.
std::vector<std::pair<int, int>> texture_vertices(const std::string &path)
{
    std::istringstream in(read_file(path));
    std::vector<std::pair<int, int>> vertices;
    int x, y;
    while (in >> x >> y)
        vertices.push_back({x, y});
    return vertices;
}

double distance(const Point &a, const Point &b)
{
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

// Up to JPEG error at quality 100 (chroma subsampling and rounding) on top of
// eqdepth's truncation of colour x 255.
const int COLOUR_TOLERANCE = 4;
// Near a wall's edges the JPEG's chroma blur mixes in the next wall, over a
// few pixels of the 1024-wide rendering (about 0.13 units at the furthest
// corner, found by looking); colours are checked beyond twice that.
const double EDGE_MARGIN = 0.25;

} // namespace

TEST(ClosedLoop, WallTexturesCutFromARenderingShowTheWallColours)
{
    TempDir dir;
    write_file(dir.file("room.model"), room_model());
    write_file(dir.file("room.txt"), room_data("room.jpg"));

    const RunResult depth = run({EQDEPTH_EXE, "-w", "1024", "-f", "room", "room.model"}, dir.path());
    ASSERT_EQ(depth.status, 0) << depth.err;
    // -a 2 (the default) gives sub-samples at 0, 1/2 of a pixel: coverage
    // alpha is one of 255 k / 4.
    const RunResult cut = run({EQTEXTURE_EXE, "-w", "64", "room.txt"}, dir.path());
    ASSERT_EQ(cut.status, 0) << cut.err;
    EXPECT_EQ(cut.err, ""); // no sample fell off the image, nothing was warned about

    std::vector<Face> polygons = room_faces();
    polygons.push_back(front_triangle());
    for (const Face &f : polygons) {
        SCOPED_TRACE(f.name);
        PeerImage texture;
        ASSERT_TRUE(decode_with_pillow(dir.file(std::string(f.name) + ".png"), texture));
        ASSERT_EQ(texture.channels, 4);
        const int W = texture.width, H = texture.height;
        const auto vertices = texture_vertices(dir.file(std::string(f.name) + ".txt"));
        ASSERT_EQ(vertices.size(), f.vertices.size());

        // Seen from the camera: the first vertex (bottom left) is the
        // texture's bottom-left corner, the second lies along its bottom edge
        // to the right, the last one up its left edge.
        EXPECT_EQ(vertices.front(), std::make_pair(0, 0));
        EXPECT_EQ(vertices[1].second, 0);
        EXPECT_GE(vertices[1].first, W - 1);
        EXPECT_EQ(vertices.back().first, 0);
        EXPECT_GE(vertices.back().second, H - 1);

        // Pixels per unit, from the bottom edge's length in the scene.
        const double scale = vertices[1].first / distance(f.vertices[0], f.vertices[1]);
        const double margin = EDGE_MARGIN * scale;
        const double colour[3] = {f.red * 255, f.green * 255, f.blue * 255};
        const bool triangle = f.vertices.size() == 3;
        // The hypotenuse of the triangle, from vertex 1 to vertex 2, in pixels.
        const double hx = vertices[2].first - vertices[1].first, hy = vertices[2].second - vertices[1].second;
        const double hlength = std::hypot(hx, hy);

        int checked = 0;
        for (int row = 0; row < H; row++) {
            for (int column = 0; column < W; column++) {
                const double x = column + 0.5, y = H - row - 0.5; // centre, from the bottom left
                const int alpha = texture.at(column, row, 3);
                if (triangle) {
                    // Signed distance of the pixel centre inside the
                    // hypotenuse. A pixel wholly inside or outside is opaque
                    // or clear; vertex positions are truncated to whole
                    // pixels, hence the guard of 2.
                    const double inside = (hx * (y - vertices[1].second) - hy * (x - vertices[1].first)) / hlength;
                    if (inside > 2) {
                        ASSERT_EQ(alpha, 255) << "pixel " << column << ", " << row;
                    } else if (inside < -2) {
                        ASSERT_EQ(alpha, 0) << "pixel " << column << ", " << row;
                    }
                    ASSERT_TRUE(alpha == 0 || alpha == 63 || alpha == 127 || alpha == 191 || alpha == 255)
                        << alpha << " at pixel " << column << ", " << row;
                } else {
                    // A quad fills its texture: every sample lies inside.
                    ASSERT_EQ(alpha, 255) << "pixel " << column << ", " << row;
                    if (std::min({x, y, W - x, H - y}) < margin)
                        continue;
                }
                // Straight alpha: a pixel with any sample inside shows the
                // wall's own colour, a clear one black.
                for (int c = 0; c < 3; c++)
                    ASSERT_NEAR(texture.at(column, row, c), alpha > 0 ? colour[c] : 0, COLOUR_TOLERANCE)
                        << "channel " << c << " of pixel " << column << ", " << row;
                checked++;
            }
        }
        EXPECT_GT(checked, W * H / 3);
    }
}

// The example data: examples/room_walls.txt describes walls, floor, ceiling
// and pictures of examples/room.model.
class ExampleRoom : public ::testing::Test {
protected:
    static std::string example(const char *name) { return std::string(RASTRUM_SOURCE_DIR) + "/examples/" + name; }
};

TEST_F(ExampleRoom, EveryPolygonFacesTheCameraAndLiesOnASurfaceOfTheModel)
{
    Init(state);
    ASSERT_EQ(ReadData(state, example("room_walls.txt").c_str()), 1);
    ASSERT_GE(polys.size(), 6u);
    for (std::size_t i = 0; i < polys.size(); i++) {
        const Polygon &p = polys[i];
        SCOPED_TRACE(p.name);
        // Counter-clockwise as the camera sees it: the normal points back at
        // the camera, and the texture is not mirrored.
        EXPECT_LT(p.normal.x * p.centre.x + p.normal.y * p.centre.y + p.normal.z * p.centre.z, 0);

        // What eqdepth finds in the direction of a point of the polygon is
        // the polygon's plane: the walls, floor and ceiling themselves, and
        // things hung 1 cm in front of the walls (the rug lies 5 mm above the
        // floor). The point is a little off the centre, away from directions
        // along the edges that the model's fans and diagonals share.
        const Vector3 &a = p.vertices[0], &b = p.vertices[1];
        const Vector3 q = {0.85 * p.centre.x + 0.1 * a.x + 0.05 * b.x, 0.85 * p.centre.y + 0.1 * a.y + 0.05 * b.y,
                           0.85 * p.centre.z + 0.1 * a.z + 0.05 * b.z};
        const double lon = std::atan2(q.x, q.y) * 57.29577951308232;
        const double lat = std::atan2(q.z, std::hypot(q.x, q.y)) * 57.29577951308232;
        const RunResult probe =
            run({EQDEPTH_EXE, "-p", std::to_string(lon), std::to_string(lat), example("room.model")});
        ASSERT_EQ(probe.status, 0) << probe.err;
        const std::string key = "   Intersection depth: ";
        const std::size_t at = probe.err.find(key);
        ASSERT_NE(at, std::string::npos) << probe.err;
        const double depth = std::strtod(probe.err.c_str() + at + key.size(), nullptr);
        EXPECT_NEAR(depth, std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z), 0.011);
    }
    Init(state);
}

TEST_F(ExampleRoom, TheToursCutWritesEveryTextureWithoutAMessage)
{
    // The tour cuts the textures at -w 1024 with the default -a 2; the
    // positions of the samples depend only on those and on the geometry, so a
    // small rendering serves.
    TempDir dir;
    const RunResult depth = run({EQDEPTH_EXE, "-w", "256", "-f", "room", example("room.model")}, dir.path());
    ASSERT_EQ(depth.status, 0) << depth.err;
    // -w 640 puts a column of samples exactly on the seam behind the camera,
    // where the image wraps.
    for (const char *width : {"640", "1024"}) {
        SCOPED_TRACE(width);
        const RunResult cut =
            run({EQTEXTURE_EXE, "-s", "room.jpg", "-w", width, example("room_walls.txt")}, dir.path());
        ASSERT_EQ(cut.status, 0) << cut.err;
        EXPECT_EQ(cut.err, "");
    }

    Init(state);
    ASSERT_EQ(ReadData(state, example("room_walls.txt").c_str()), 1);
    for (std::size_t i = 0; i < polys.size(); i++) {
        SCOPED_TRACE(polys[i].name);
        EXPECT_TRUE(file_exists(dir.file(polys[i].name + ".png")));
        EXPECT_EQ(texture_vertices(dir.file(polys[i].name + ".txt")).size(), polys[i].vertices.size());
    }
    Init(state);
}
