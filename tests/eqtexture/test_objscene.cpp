// The debug scene: its counts follow from the geometry (a capped cone of n
// segments is n four-corner sides and 2 n end triangles; a sphere of 32 is
// 16 bands of 32 four-corner faces), its materials from the colours used,
// and a real OBJ reader loads it.
#include "tests/eqtexture/eqtexture_fixtures.h"

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

using namespace eqtexture_test;

namespace {

// The lines of an OBJ file, grouped.
struct ObjText {
    std::vector<Vector3> v, vn;
    std::vector<std::vector<int>> faces; // vertex numbers of each "f" line
    std::vector<std::string> materials;  // the "usemtl" names, in order
    int lines = 0;
    bool pairs_ok = true; // every "v" line followed by its "vn"
};

ObjText parse_obj(const std::string &text)
{
    ObjText obj;
    std::istringstream in(text);
    std::string line, previous;
    while (std::getline(in, line)) {
        obj.lines++;
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "v" || key == "vn") {
            Vector3 p{};
            words >> p.x >> p.y >> p.z;
            (key == "v" ? obj.v : obj.vn).push_back(p);
            if (key == "vn" && previous.compare(0, 2, "v ") != 0)
                obj.pairs_ok = false;
        } else if (key == "f") {
            std::vector<int> corners;
            std::string corner;
            while (words >> corner) {
                const int a = std::stoi(corner);
                const int b = std::stoi(corner.substr(corner.find('/') + 1));
                if (a != b)
                    obj.pairs_ok = false;
                corners.push_back(a);
            }
            obj.faces.push_back(corners);
        } else if (key == "usemtl") {
            std::string name;
            words >> name;
            obj.materials.push_back(name);
        }
        if (key != "vn" && previous.compare(0, 2, "v ") == 0)
            obj.pairs_ok = false;
        previous = line;
    }
    return obj;
}

// Runs a writer into fresh streams and returns what it wrote.
template <typename Writer>
void capture(Writer write, std::string &obj_text, std::string &mtl_text)
{
    TempDir dir;
    {
        File obj = open_file(dir.file("t.obj"), "w");
        File mtl = open_file(dir.file("t.mtl"), "w");
        ObjScene scene{obj.get(), mtl.get(), 0, 0, {}};
        write(scene);
    }
    obj_text = read_file(dir.file("t.obj"));
    mtl_text = read_file(dir.file("t.mtl"));
}

std::string obj_of(const std::function<void(ObjScene &)> &write)
{
    std::string obj, mtl;
    capture(write, obj, mtl);
    return obj;
}

Vector3 sub(Vector3 a, Vector3 b)
{
    return Vector3{a.x - b.x, a.y - b.y, a.z - b.z};
}

// Distance of p from the line through a and b.
double distance_from_axis(Vector3 p, Vector3 a, Vector3 b)
{
    Vector3 axis = sub(b, a);
    Normalise(&axis);
    return Modulus(CrossProduct(sub(p, a), axis));
}

int capped_cone_vertices(int n)
{
    return 4 * n + 2 * 3 * n;
}
int capped_cone_faces(int n)
{
    return 2 * n + 2 * n;
}
int arrow_vertices(int n)
{
    return 2 * capped_cone_vertices(n);
}
int arrow_faces(int n)
{
    return 2 * capped_cone_faces(n);
}
int sphere32_quads()
{
    return 16 * 32;
}

const Colour red{1, 0, 0, 0}, green{0, 1, 0, 0}, blue{0, 0, 1, 0}, grey{0.3, 0.3, 0.3, 0};

} // namespace

// A scene with no polygon: the three axes, each two capped cones of 8.
TEST(ObjScene, AxesOnly)
{
    TempDir dir;
    ScopedChdir here(dir.path());
    reset_state();
    ASSERT_EQ(SaveObj(state), 1);
    const std::string text = read_file("debug.obj");
    EXPECT_EQ(text.compare(0, 17, "mtllib debug.mtl\n"), 0);
    const ObjText obj = parse_obj(text);
    EXPECT_TRUE(obj.pairs_ok);
    EXPECT_EQ(obj.v.size(), static_cast<std::size_t>(3 * arrow_vertices(8)));
    EXPECT_EQ(obj.vn.size(), obj.v.size());
    EXPECT_EQ(obj.faces.size(), static_cast<std::size_t>(3 * arrow_faces(8)));
    EXPECT_EQ(read_file("debug.mtl"),
              "newmtl c0\nKa 1.0 1.0 1.0\nKd 1 0 0\nKs 0.0 0.0 0.0\nd 1.0\nNs 0.0\nillum 0\n\n"
              "newmtl c1\nKa 1.0 1.0 1.0\nKd 0 1 0\nKs 0.0 0.0 0.0\nd 1.0\nNs 0.0\nillum 0\n\n"
              "newmtl c2\nKa 1.0 1.0 1.0\nKd 0 0 1\nKs 0.0 0.0 0.0\nd 1.0\nNs 0.0\nillum 0\n\n");
    // Each shaft runs from the origin to 20 along its axis, the head to 24.
    double reach[3] = {0, 0, 0};
    for (const Vector3 &p : obj.v) {
        reach[0] = std::max(reach[0], p.x);
        reach[1] = std::max(reach[1], p.y);
        reach[2] = std::max(reach[2], p.z);
    }
    EXPECT_NEAR(reach[0], 24, 1e-6);
    EXPECT_NEAR(reach[1], 24, 1e-6);
    EXPECT_NEAR(reach[2], 24, 1e-6);
}

// Two polygons: every edge a grey tube, every vertex a red ball, each frame
// three arrows; the three kinds are written in three passes over all
// polygons. assimp reads the file with the faces it implies.
TEST(ObjScene, PolygonsInThreePassesAndAssimpAgrees)
{
    TempDir dir;
    ScopedChdir here(dir.path());
    reset_state();
    write_file("data.txt", "triangle_a 3  0 5 0  1 5 0  0 5 1  1 0 1 2\n" + wall_square("quad_b"));
    testing::internal::CaptureStderr();
    ASSERT_EQ(ReadData(state, "data.txt"), 1);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(SaveObj(state), 1);
    const ObjText obj = parse_obj(read_file("debug.obj"));
    EXPECT_TRUE(obj.pairs_ok);

    const int edges = 3 * (1 + 2), vertices = 3 + 4, arrows = 3 * 2;
    const std::size_t tube_quads = static_cast<std::size_t>(edges) * 32;
    const std::size_t v =
        3 * arrow_vertices(8) + tube_quads * 4 + vertices * sphere32_quads() * 4 + arrows * arrow_vertices(32);
    const std::size_t f =
        3 * arrow_faces(8) + tube_quads * 2 + vertices * sphere32_quads() * 2 + arrows * arrow_faces(32);
    EXPECT_EQ(obj.v.size(), v);
    EXPECT_EQ(obj.faces.size(), f);
    for (const std::vector<int> &face : obj.faces) {
        ASSERT_EQ(face.size(), 3u);
        for (int corner : face)
            ASSERT_TRUE(corner >= 1 && corner <= static_cast<int>(v));
    }

    // The material of each face group, after the axes: tubes, then balls,
    // then the arrows green, red, blue of each polygon.
    const std::size_t axes = 3 * (8 + 16) * 2;
    ASSERT_EQ(obj.materials.size(), axes + tube_quads + vertices * sphere32_quads() + arrows * 2 * 96);
    std::size_t at = axes;
    for (std::size_t k = 0; k < tube_quads; k++)
        ASSERT_EQ(obj.materials[at++], "c3");
    for (int k = 0; k < vertices * sphere32_quads(); k++)
        ASSERT_EQ(obj.materials[at++], "c0");
    for (int polygon = 0; polygon < 2; polygon++)
        for (const char *colour : {"c1", "c0", "c2"})
            for (int k = 0; k < 2 * 96; k++)
                ASSERT_EQ(obj.materials[at++], colour);
    const std::string mtl = read_file("debug.mtl");
    EXPECT_NE(mtl.find("newmtl c3\nKa 1.0 1.0 1.0\nKd 0.3 0.3 0.3\n"), std::string::npos);
    EXPECT_EQ(mtl.find("newmtl c4"), std::string::npos);

    RunResult r = run({"assimp", "info", "debug.obj", "-r"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Faces:              " + std::to_string(f) + "\n"), std::string::npos) << r.out;
    // A raw import keeps three corners for every triangle.
    EXPECT_NE(r.out.find("Vertices:           " + std::to_string(3 * f) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Materials:          5\n"), std::string::npos) << r.out; // and its default one
}

// Cones in any direction: a full circle of side faces at the two radii,
// normals radial and of unit length, and the end triangles facing out of
// the cone along its axis.
TEST(ObjScene, ConesAlongAnyAxis)
{
    struct Case {
        const char *what;
        Vector3 p1, p2;
        double r1, r2;
        int n, caps;
    } cases[] = {
        {"along y, uses the other helper axis", {0, -2, 0}, {0, 3, 0}, 0.5, 0.5, 12, 1},
        {"along -y", {1, 3, 1}, {1, -3, 1}, 1, 0.25, 8, 1},
        {"along x", {0, 0, 0}, {4, 0, 0}, 2, 0, 6, 1},
        {"oblique, open", {1, 2, 3}, {-2, 0, 5}, 0.75, 1.5, 32, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset_state();
        const ObjText obj =
            parse_obj(obj_of([&](ObjScene &s) { ObjCone(s, c.n, c.caps, c.r1, c.r2, c.p1, c.p2, grey); }));
        const int per_segment = 4 + (c.caps ? 6 : 0);
        ASSERT_EQ(obj.v.size(), static_cast<std::size_t>(c.n * per_segment));
        ASSERT_EQ(obj.faces.size(), static_cast<std::size_t>(c.n * (c.caps ? 4 : 2)));
        ASSERT_EQ(obj.materials.size(), static_cast<std::size_t>(c.n * (c.caps ? 3 : 1)));
        Vector3 out = sub(c.p1, c.p2);
        Normalise(&out);
        std::vector<Vector3> directions;
        for (int i = 0; i < c.n; i++) {
            const int base = i * per_segment;
            // Side: p1 + r1 R1, p2 + r2 R1, p2 + r2 R2, p1 + r1 R2.
            for (int k = 0; k < 4; k++) {
                const Vector3 &p = obj.v[base + k];
                const Vector3 &normal = obj.vn[base + k];
                const bool first_end = k == 0 || k == 3;
                EXPECT_NEAR(distance_from_axis(p, c.p1, c.p2), first_end ? c.r1 : c.r2, 2e-6);
                EXPECT_NEAR(Modulus(normal), 1, 2e-6);
                EXPECT_NEAR(DotProduct(normal, out), 0, 2e-6);
            }
            directions.push_back(obj.vn[base]);
            if (c.caps) {
                for (int k = 4; k < 7; k++) {
                    EXPECT_NEAR(obj.vn[base + k].x, out.x, 1e-6);
                    EXPECT_NEAR(obj.vn[base + k].y, out.y, 1e-6);
                    EXPECT_NEAR(obj.vn[base + k].z, out.z, 1e-6);
                    EXPECT_NEAR(obj.vn[base + k + 3].x, -out.x, 1e-6);
                    EXPECT_NEAR(obj.vn[base + k + 3].y, -out.y, 1e-6);
                    EXPECT_NEAR(obj.vn[base + k + 3].z, -out.z, 1e-6);
                }
            }
        }
        // Neighbouring radial directions are one segment apart all round.
        for (int i = 0; i < c.n; i++) {
            const double angle =
                std::acos(std::max(-1.0, std::min(1.0, DotProduct(directions[i], directions[(i + 1) % c.n]))));
            EXPECT_NEAR(angle, 2 * PI / c.n, 1e-5) << i;
        }
    }
    // No segments, nothing written.
    reset_state();
    EXPECT_EQ(obj_of([](ObjScene &s) { ObjCone(s, 0, 1, 1, 1, {0, 0, 0}, {1, 0, 0}, grey); }), "");
}

TEST(ObjScene, Spheres)
{
    const Vector3 centre{1, -2, 3};
    reset_state();
    const std::string s32 = obj_of([&](ObjScene &s) { ObjSphere(s, 32, 2, centre, red); });
    reset_state();
    const std::string minus32 = obj_of([&](ObjScene &s) { ObjSphere(s, -32, -2, centre, red); });
    EXPECT_EQ(s32, minus32);
    const ObjText obj = parse_obj(s32);
    EXPECT_EQ(obj.faces.size(), static_cast<std::size_t>(2 * sphere32_quads()));
    double lowest_y = 1e9, highest_y = -1e9;
    for (std::size_t k = 0; k < obj.v.size(); k++) {
        EXPECT_NEAR(Modulus(sub(obj.v[k], centre)), 2, 2e-6);
        EXPECT_NEAR((obj.v[k].x - centre.x) / 2, obj.vn[k].x, 2e-6);
        lowest_y = std::min(lowest_y, obj.v[k].y);
        highest_y = std::max(highest_y, obj.v[k].y);
    }
    // The poles lie on the y axis.
    EXPECT_NEAR(lowest_y, centre.y - 2, 1e-6);
    EXPECT_NEAR(highest_y, centre.y + 2, 1e-6);
    // Three segments are built as four: two bands of four faces.
    reset_state();
    EXPECT_EQ(parse_obj(obj_of([&](ObjScene &s) { ObjSphere(s, 3, 1, centre, red); })).v.size(), 8u * 4);
}

// Faces list their corners in the reverse of the order given; colours
// within 1/256 share a material, and the fourth component is never looked
// at.
TEST(ObjScene, FacesAndMaterials)
{
    reset_state();
    const Vector3 p[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    const Vector3 n[4] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    std::string obj, mtl;
    capture(
        [&](ObjScene &s) {
            ObjFace(s, p, n, 4, grey);
            ObjFace(s, p, n, 3, Colour{0.302, 0.3, 0.3, 0.9});
            ObjFace(s, p, n, 3, Colour{0.304, 0.3, 0.3, 0});
            ObjFace(s, p, n, 3, grey);
        },
        obj, mtl);
    EXPECT_EQ(obj, "usemtl c0\n"
                   "v 0.000000 0.000000 0.000000\nvn 0.000000 0.000000 1.000000\n"
                   "v 1.000000 0.000000 0.000000\nvn 0.000000 0.000000 1.000000\n"
                   "v 1.000000 1.000000 0.000000\nvn 0.000000 0.000000 1.000000\n"
                   "v 0.000000 1.000000 0.000000\nvn 0.000000 0.000000 1.000000\n"
                   "f 1/1 3/3 2/2\nf 1/1 4/4 3/3\n"
                   "usemtl c0\n"
                   "v 0.000000 0.000000 0.000000\nvn 0.000000 0.000000 1.000000\n"
                   "v 1.000000 0.000000 0.000000\nvn 0.000000 0.000000 1.000000\n"
                   "v 1.000000 1.000000 0.000000\nvn 0.000000 0.000000 1.000000\n"
                   "f 5/5 7/7 6/6\n"
                   "usemtl c1\n"
                   "v 0.000000 0.000000 0.000000\nvn 0.000000 0.000000 1.000000\n"
                   "v 1.000000 0.000000 0.000000\nvn 0.000000 0.000000 1.000000\n"
                   "v 1.000000 1.000000 0.000000\nvn 0.000000 0.000000 1.000000\n"
                   "f 8/8 10/10 9/9\n"
                   "usemtl c0\n"
                   "v 0.000000 0.000000 0.000000\nvn 0.000000 0.000000 1.000000\n"
                   "v 1.000000 0.000000 0.000000\nvn 0.000000 0.000000 1.000000\n"
                   "v 1.000000 1.000000 0.000000\nvn 0.000000 0.000000 1.000000\n"
                   "f 11/11 13/13 12/12\n");
    EXPECT_EQ(mtl, "newmtl c0\nKa 1.0 1.0 1.0\nKd 0.3 0.3 0.3\nKs 0.0 0.0 0.0\nd 1.0\nNs 0.0\nillum 0\n\n"
                   "newmtl c1\nKa 1.0 1.0 1.0\nKd 0.304 0.3 0.3\nKs 0.0 0.0 0.0\nd 1.0\nNs 0.0\nillum 0\n\n");
}

// The writers the run does not use, sharing the counter and the materials.
TEST(ObjScene, OtherWriters)
{
    struct Case {
        const char *what;
        std::function<void(ObjScene &)> write;
        const char *text;
    } cases[] = {
        {"triangle with its own normal",
         [](ObjScene &s) {
             ObjFace3(s, {0, 0, 0}, {2, 0, 0}, {0, 3, 0}, red);
         },
         "usemtl c0\nv 0.000000 0.000000 0.000000\nvn 0.000000 0.000000 6.000000\n"
         "v 2.000000 0.000000 0.000000\nvn 0.000000 0.000000 6.000000\n"
         "v 0.000000 3.000000 0.000000\nvn 0.000000 0.000000 6.000000\nf 1/1 3/3 2/2\n"},
        {"point",
         [](ObjScene &s) {
             ObjPoint(s, 0, {1, 2, 3}, red);
         },
         "usemtl c0\nv 1.000000 2.000000 3.000000\nvn 0.000000 0.000000 0.000000\np 1\n"},
        {"marked point",
         [](ObjScene &s) {
             ObjPoint(s, 0.5, {0, 0, 0}, red);
         },
         "usemtl c0\nv 0.000000 0.000000 0.000000\nvn 0.000000 0.000000 0.000000\n"
         "v 0.500000 0.000000 0.000000\nvn 0.000000 0.000000 0.000000\n"
         "v 0.000000 0.500000 0.000000\nvn 0.000000 0.000000 0.000000\n"
         "v 0.000000 0.000000 0.500000\nvn 0.000000 0.000000 0.000000\n"
         "f 1/1 2/2 3/3\nf 1/1 3/3 4/4\nf 1/1 4/4 2/2\n"},
        {"line",
         [](ObjScene &s) {
             ObjLine(s, {0, 0, 0}, {2, 4, 6}, red);
         },
         "usemtl c0\nv 0.000000 0.000000 0.000000\nvn 0.000000 0.000000 0.000000\n"
         "v 2.000000 4.000000 6.000000\nvn 0.000000 0.000000 0.000000\n"
         "v 1.000000 2.000000 3.000000\nvn 0.000000 0.000000 0.000000\nf 1/1 3/3 2/2\n"},
        {"group", [](ObjScene &s) { ObjGroup(s.obj, "walls"); }, "g walls\n"},
        {"face of given normals, no corners", [](ObjScene &s) { ObjFaceN(s, nullptr, nullptr, 0, red); },
         "usemtl c0\nf\n"},
        {"face of five corners in order",
         [](ObjScene &s) {
             const Vector3 p[5] = {{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {1, 2, 0}, {0, 1, 0}};
             ObjFace2(s, p, 5, {0, 0, 1}, red);
         },
         "usemtl c0\nv 0.000000 0.000000 0.000000\nvn 0.000000 0.000000 1.000000\n"
         "v 1.000000 0.000000 0.000000\nvn 0.000000 0.000000 1.000000\n"
         "v 2.000000 1.000000 0.000000\nvn 0.000000 0.000000 1.000000\n"
         "v 1.000000 2.000000 0.000000\nvn 0.000000 0.000000 1.000000\n"
         "v 0.000000 1.000000 0.000000\nvn 0.000000 0.000000 1.000000\n"
         "f 1/1 2/2 3/3 4/4 5/5\n"},
        {"face of six corners: three vertices, no face",
         [](ObjScene &s) {
             const Vector3 p[6] = {};
             ObjFace2(s, p, 6, {0, 0, 1}, red);
         },
         "usemtl c0\nv 0.000000 0.000000 0.000000\nvn 0.000000 0.000000 1.000000\n"
         "v 0.000000 0.000000 0.000000\nvn 0.000000 0.000000 1.000000\n"
         "v 0.000000 0.000000 0.000000\nvn 0.000000 0.000000 1.000000\n"},
        {"textured triangle, own counter, no material",
         [](ObjScene &s) {
             ObjVertex(s, {9, 9, 9}, {0, 0, 1});
             const Vector3 p[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
             const Vector3 n[3] = {{0, 0, 2}, {0, 0, 2}, {0, 0, 2}};
             const float u[3] = {0, 1, 0}, v[3] = {0, 0, 0.5f};
             ObjuvTri(s, p, n, u, v);
         },
         "v 9.000000 9.000000 9.000000\nvn 0.000000 0.000000 1.000000\n"
         "v 0.000000 0.000000 0.000000\nvn 0.000000 0.000000 1.000000\nvt 0.000000 0.000000\n"
         "v 1.000000 0.000000 0.000000\nvn 0.000000 0.000000 1.000000\nvt 1.000000 0.000000\n"
         "v 0.000000 1.000000 0.000000\nvn 0.000000 0.000000 1.000000\nvt 0.000000 0.500000\n"
         "f 1/1/1 3/3/3 2/2/2\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset_state();
        EXPECT_EQ(obj_of(c.write), c.text);
    }
}

// The box's faces carry the six axis normals, each face wound
// counter-clockwise seen from the side its normal points to.
TEST(ObjScene, BoxFacesWindOutwards)
{
    reset_state();
    const ObjText obj = parse_obj(obj_of([](ObjScene &s) { ObjBox(s, {-1, -2, -3}, {1, 2, 3}, blue); }));
    ASSERT_EQ(obj.faces.size(), 6u);
    const Vector3 normals[6] = {{0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}};
    for (int f = 0; f < 6; f++) {
        SCOPED_TRACE(f);
        const std::vector<int> &face = obj.faces[f];
        ASSERT_EQ(face.size(), 4u);
        const Vector3 a = obj.v[face[0] - 1], b = obj.v[face[1] - 1], c = obj.v[face[2] - 1];
        Vector3 winding = CrossProduct(sub(b, a), sub(c, a));
        Normalise(&winding);
        EXPECT_NEAR(DotProduct(winding, normals[f]), 1, 1e-9);
        EXPECT_NEAR(DotProduct(obj.vn[face[0] - 1], normals[f]), 1, 1e-9);
        for (int corner : face) // each face lies on its side of the box
            EXPECT_NEAR(DotProduct(obj.v[corner - 1], normals[f]), std::fabs(DotProduct({1, 2, 3}, normals[f])), 1e-9);
    }
}

// A polygon without vertices keeps its centre at the origin (the mean of no
// vertices would be 0 / 0), so its frame arrows carry numbers, not NaN.
TEST(ObjScene, PolygonWithoutVerticesWritesNumbers)
{
    TempDir dir;
    ScopedChdir here(dir.path());
    reset_state();
    write_file("data.txt", "empty_quad 0 0\n");
    ASSERT_EQ(ReadData(state, "data.txt"), 1);
    ASSERT_EQ(npolys(), 1);
    EXPECT_EQ(polys[0].centre.x, 0);
    EXPECT_EQ(polys[0].centre.y, 0);
    EXPECT_EQ(polys[0].centre.z, 0);
    ASSERT_EQ(SaveObj(state), 1);
    const std::string text = read_file("debug.obj");
    EXPECT_EQ(text.find("nan"), std::string::npos);
    EXPECT_EQ(parse_obj(text).v.size(), static_cast<std::size_t>(3 * arrow_vertices(8) + 3 * arrow_vertices(32)));
}

// A scene file that cannot be made is reported; SaveObj fails.
TEST(ObjScene, UnwritableFilesAreReported)
{
    for (const char *blocked : {"debug.obj", "debug.mtl"}) {
        SCOPED_TRACE(blocked);
        TempDir dir;
        ScopedChdir here(dir.path());
        reset_state();
        ASSERT_EQ(mkdir(blocked, 0755), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(SaveObj(state), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("Error creating file \"") + blocked + "\": Is a directory\n");
    }
}
