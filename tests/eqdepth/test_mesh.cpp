// Mesh lines (files read by Assimp) and the metric depth files (float EXR
// read back by OpenEXR, 16-bit PNG read back by Pillow).
#include "tests/eqdepth/eqdepth_test_util.h"
#include "tests/support/mesh_files.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>

#include <cstring>
#include <limits>
#include <sstream>

using namespace eqdepth_test;
using testsupport::file_exists;
using testsupport::read_file;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Triangles all round the camera, every coordinate a float exactly: ahead,
// to the right, above (across the up axis), behind, below (across the
// down axis), and a quad-sized pair far to the left.
const std::vector<meshfiles::Tri> TRIS = {
    {{1, 4, -1}, {-1, 4, -1}, {0, 4, 1.5f}},
    {{4, -1, -1}, {4, 1, -1}, {4, 0, 2}},
    {{-1, -1, 3}, {1, -1, 3}, {0, 1.25f, 3}},
    {{-2, -5, 0.5f}, {2, -5, 0.5f}, {0, -5, -2.75f}},
    {{0.5f, 0.5f, -2}, {-0.75f, 0.5f, -2}, {0, -1, -2}},
    {{-9, -3, -3}, {-9, 3, -3}, {-9, 3, 3.375f}},
    {{-9, -3, -3}, {-9, 3, 3.375f}, {-9, -3, 3.375f}},
};

// The same triangles as "triangle" lines, each with the options.
std::string triangle_lines(const std::vector<meshfiles::Tri> &tris, const std::string &options)
{
    std::string text;
    for (const meshfiles::Tri &t : tris)
        text += "triangle " + meshfiles::text_corner(t.a) + " " + meshfiles::text_corner(t.b) + " " +
                meshfiles::text_corner(t.c) + (options.empty() ? "" : " " + options) + "\n";
    return text;
}

// Reads model text into an empty scene, mesh names taken in folder.
int load_in(const std::string &text, const std::string &folder)
{
    ClearScene(state);
    FILE *f = tmpfile();
    if (f == nullptr)
        return DEPTH_FAILED;
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    const int result = ReadModel(state, f, folder);
    std::fclose(f);
    return result;
}

bool same(const Vector3 &a, const Vector3 &b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

// Every field but kind, exactly.
void expect_same_triangle(const SceneTriangle &a, const SceneTriangle &b)
{
    EXPECT_TRUE(same(a.p0, b.p0) && same(a.p1, b.p1) && same(a.p2, b.p2));
    EXPECT_TRUE(same(a.colour, b.colour));
    EXPECT_TRUE(same(a.centroid, b.centroid) && same(a.edge1, b.edge1) && same(a.edge2, b.edge2));
    EXPECT_TRUE(same(a.mid01, b.mid01) && same(a.mid12, b.mid12) && same(a.mid20, b.mid20));
    EXPECT_EQ(std::memcmp(a.plane, b.plane, sizeof a.plane), 0);
    EXPECT_EQ(a.xside, b.xside);
    EXPECT_EQ(a.yside, b.yside);
    EXPECT_EQ(a.zside, b.zside);
    EXPECT_EQ(a.latmin, b.latmin);
    EXPECT_EQ(a.latmax, b.latmax);
}

struct Rendered {
    std::vector<SceneTriangle> scene;
    std::vector<BitmapPixel> image;
    std::vector<float> depth;
};

// Loads (with the random colours drawn from seed), keeps the scene as
// built, then sorts and renders it at 64 x 32.
Rendered load_and_render(const std::string &text, const std::string &folder, long seed)
{
    Rendered out;
    srand48(seed);
    EXPECT_EQ(load_in(text, folder), DEPTH_OK);
    out.scene.assign(geometry.begin(), geometry.begin() + ngeometry());
    SortScene(state);
    EXPECT_EQ(SetupRender(state), DEPTH_OK);
    EXPECT_EQ(RenderScene(state), DEPTH_OK);
    out.image.assign(image8.get(), image8.get() + static_cast<std::size_t>(params.width) * params.height);
    out.depth = depthmap;
    return out;
}

} // namespace

// A mesh file and the same triangles as "triangle" lines give the same
// scene and the same pictures bit for bit, with the line's options, the
// camera offset and the pan, and the same random colours: the mesh's own
// and those of the primitive after it.
TEST(Mesh, SameSceneAsTriangleLines)
{
    TempDir dir;
    write_file(dir.file("tris.obj"), meshfiles::obj(TRIS));
    Vector3 seeded;
    RandomColour(&seeded); // seeds the generator once: srand48 then decides the draws
    for (const std::string options :
         {"", "-c 0.25 0.5 1", "-sx 2 -rz 30 -ty 0.5", "-rx 15 -sz 0.5 -tz -0.25 -ry -40"}) {
        SCOPED_TRACE(options);
        InitParams(state);
        params.width = 64;
        params.height = 32;
        params.camera = Vector3{0.25, -0.5, 0.125};
        params.pan = 20 * DEG_TO_RAD;
        const std::string after = "cuboid -sx 30 -sy 30 -sz 30\n";
        const Rendered mesh = load_and_render("mesh tris.obj " + options + "\n" + after, dir.path(), 11);
        const Rendered lines = load_and_render(triangle_lines(TRIS, options) + after, dir.path(), 11);
        ASSERT_EQ(mesh.scene.size(), TRIS.size() + 12);
        ASSERT_EQ(lines.scene.size(), mesh.scene.size());
        for (std::size_t i = 0; i < mesh.scene.size(); i++) {
            SCOPED_TRACE(i);
            expect_same_triangle(mesh.scene[i], lines.scene[i]);
            EXPECT_EQ(mesh.scene[i].kind, i < TRIS.size() ? KIND_MESH : KIND_CUBOID);
        }
        EXPECT_EQ(std::memcmp(mesh.image.data(), lines.image.data(), mesh.image.size() * sizeof(BitmapPixel)), 0);
        EXPECT_EQ(std::memcmp(mesh.depth.data(), lines.depth.data(), mesh.depth.size() * sizeof(float)), 0);
    }
}

// The derived data of a mesh's triangles, shared out among threads, is
// the same for any thread count.
TEST(Mesh, SameSceneOnAnyThreadCount)
{
    TempDir dir;
    write_file(dir.file("tris.obj"), meshfiles::obj(TRIS));
    std::vector<SceneTriangle> scenes[2];
    const int threads[2] = {1, 3};
    for (int k = 0; k < 2; k++) {
        InitParams(state);
        params.threads = threads[k];
        ASSERT_EQ(load_in("mesh tris.obj -c 1 1 1 -rz 10\n", dir.path()), DEPTH_OK);
        scenes[k].assign(geometry.begin(), geometry.begin() + ngeometry());
    }
    ASSERT_EQ(scenes[0].size(), TRIS.size());
    ASSERT_EQ(scenes[1].size(), TRIS.size());
    for (std::size_t i = 0; i < TRIS.size(); i++)
        expect_same_triangle(scenes[0][i], scenes[1][i]);
}

// text with its first `from` replaced by `to`.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    return text.replace(text.find(from), from.size(), to);
}

// A PLY header with comments, object information and the sized names of
// its types.
std::string ply_with_every_header_line()
{
    std::string text = meshfiles::ply(TRIS, false);
    text = replaced(text, "format ascii 1.0\n", "format ascii 1.0\ncomment made by hand\nobj_info tris\n");
    for (const char *axis : {"x", "y", "z"})
        text = replaced(text, std::string("property float ") + axis, std::string("property float32 ") + axis);
    return replaced(text, "list uchar int", "list uint8 int32");
}

// OBJ, PLY (ASCII and binary), STL (ASCII and binary) and glTF holding the
// same triangles give the same scene; upper-case names keep their case.
TEST(Mesh, FormatsGiveTheSameScene)
{
    TempDir dir;
    const struct {
        const char *name;
        std::string bytes;
    } files[] = {
        {"Tris.OBJ", meshfiles::obj(TRIS)},
        {"ascii.ply", meshfiles::ply(TRIS, false)},
        {"binary.ply", meshfiles::ply(TRIS, true)},
        {"ascii.stl", meshfiles::stl(TRIS, false)},
        {"binary.stl", meshfiles::stl(TRIS, true)},
        {"tris.gltf", meshfiles::gltf(TRIS)},
        {"comments.ply", ply_with_every_header_line()},
        // The magic as the loader takes it too: in capitals, after a line end.
        {"capitals.ply", "PLY" + meshfiles::ply(TRIS, false).substr(3)},
        {"blank-first.ply", "\r\n" + meshfiles::ply(TRIS, true)},
    };
    InitParams(state);
    ASSERT_EQ(load_in(triangle_lines(TRIS, "-c 1 1 1"), dir.path()), DEPTH_OK);
    const std::vector<SceneTriangle> expected(geometry.begin(), geometry.begin() + ngeometry());
    for (const auto &file : files) {
        SCOPED_TRACE(file.name);
        write_file(dir.file(file.name), file.bytes);
        ASSERT_EQ(load_in(std::string("mesh ") + file.name + " -c 1 1 1\n", dir.path()), DEPTH_OK);
        ASSERT_EQ(ngeometry(), static_cast<int>(expected.size()));
        for (std::size_t i = 0; i < expected.size(); i++)
            expect_same_triangle(geometry[i], expected[i]);
    }
}

// The node transforms of the file, then -up, then the line's options; the
// material's diffuse colour unless -c; and the random colour (the same
// draw as for a triangle line) when the file has no material of its own.
TEST(Mesh, TransformsAndColours)
{
    TempDir dir;
    const meshfiles::Tri t{{1, 2, 3}, {-1, 2.5f, 3}, {0, 2, 4}};
    write_file(dir.file("node.gltf"), meshfiles::gltf({t}, ",\"translation\":[1,-2,0.5],\"scale\":[2,2,2]"));
    write_file(dir.file("tri.obj"), meshfiles::obj({t}));
    write_file(dir.file("kd.obj"), meshfiles::obj({t}, "kd.mtl"));
    write_file(dir.file("kd.mtl"), "newmtl m\nKd 0.25 0.5 0.75\n");
    InitParams(state);

    ASSERT_EQ(load_in("mesh node.gltf\n", dir.path()), DEPTH_OK);
    EXPECT_TRUE(same(geometry[0].p0, Vector3{3, 2, 6.5}));
    EXPECT_TRUE(same(geometry[0].p1, Vector3{-1, 3, 6.5}));

    // y up: (x, y, z) becomes (x, -z, y), before the line's own options.
    ASSERT_EQ(load_in("mesh tri.obj -up +y -tz 1 -sx 2\n", dir.path()), DEPTH_OK);
    EXPECT_TRUE(same(geometry[0].p0, Vector3{2, -3, 3}));
    EXPECT_TRUE(same(geometry[0].p2, Vector3{0, -4, 3}));
    ASSERT_EQ(load_in("mesh tri.obj -UP +Z\n", dir.path()), DEPTH_OK);
    EXPECT_TRUE(same(geometry[0].p0, Vector3{1, 2, 3}));

    ASSERT_EQ(load_in("mesh kd.obj\n", dir.path()), DEPTH_OK);
    EXPECT_TRUE(same(geometry[0].colour, Vector3{0.25, 0.5, 0.75}));
    ASSERT_EQ(load_in("mesh kd.obj -c 1 0 0\n", dir.path()), DEPTH_OK);
    EXPECT_TRUE(same(geometry[0].colour, Vector3{1, 0, 0}));

    Vector3 drawn;
    RandomColour(&drawn); // seeds once
    srand48(5);
    ASSERT_EQ(load_in("mesh tri.obj\n", dir.path()), DEPTH_OK);
    const Vector3 mesh_colour = geometry[0].colour;
    srand48(5);
    ASSERT_EQ(load_in(triangle_lines({t}, ""), dir.path()), DEPTH_OK);
    EXPECT_TRUE(same(mesh_colour, geometry[0].colour));
}

// Run as a process: a relative name is taken in the model file's folder,
// a quoted name may hold spaces, and -up +y stands a y-up file upright.
TEST(Mesh, NamesRelativeToTheModelFile)
{
    TempDir dir;
    ASSERT_EQ(testsupport::run({"mkdir", dir.file("scene")}).status, 0);
    // A roof two units above the camera in a y-up file.
    write_file(dir.file("scene/My Roof.obj"), meshfiles::obj({{{-1, 2, -1}, {1, 2, -1}, {0, 2, 1}}}));
    write_file(dir.file("scene/a.model"), "mesh \"My Roof.obj\" -up +y\n");
    const RunResult r = run_eqdepth({"-p", "0", "90", "scene/a.model"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("   Intersection depth: 2\n"), std::string::npos) << r.err;

    // An output that would replace a mesh file read is refused, and the
    // mesh file kept.
    const std::string stl = meshfiles::stl(TRIS, true);
    write_file(dir.file("scene/roof.stl"), stl);
    write_file(dir.file("scene/b.model"), "mesh roof.stl\n");
    const RunResult over = run_eqdepth({"-d", "-p", "0", "90", "-f", "scene/roof", "scene/b.model"}, dir.path());
    EXPECT_EQ(over.status, 255);
    EXPECT_NE(over.err.find("Output file \"scene/roof.stl\" would overwrite the geometry file \"scene/roof.stl\""),
              std::string::npos)
        << over.err;
    EXPECT_EQ(read_file(dir.file("scene/roof.stl")), stl);
}

// Files that cannot give a scene: a message naming the file and its
// reason, status -1, no image.
TEST(Mesh, BadFilesFailWithAMessage)
{
    TempDir dir;
    const std::string good_ply = meshfiles::ply(TRIS, false);
    const std::string good_stl = meshfiles::stl(TRIS, true);
    std::string degenerate = "v 0 0 0\nv 1 1 1\nv 2 2 2\n";
    for (int i = 0; i < 1000000; i++)
        degenerate += "f 1 2 3\n";
    const struct {
        const char *name; // written unless the bytes are null
        const char *line;
        std::string bytes;
        const char *reason;
    } cases[] = {
        {"cut.ply", "mesh cut.ply", good_ply.substr(0, good_ply.find("end_header") - 3), "end_header"},
        // The same, with the magic written as the loader takes it too.
        {"capitals.ply", "mesh capitals.ply", "PlY" + good_ply.substr(3, good_ply.find("end_header") - 6),
         "its PLY header has no end_header line"},
        {"blank.ply", "mesh blank.ply", "\n" + good_ply.substr(0, good_ply.find("end_header") - 3),
         "its PLY header has no end_header line"},
        {"blankword.ply", "mesh blankword.ply", "\n" + replaced(good_ply, "property float x", "prope\x02ply"),
         "line 5 of its PLY header"},
        // Header lines the format does not define, as the fuzzer made them.
        {"type.ply", "mesh type.ply", replaced(good_ply, "property float y", "property fterragenloat y"),
         "line 5 of its PLY header is not one the format defines"},
        {"twice.ply", "mesh twice.ply", replaced(good_ply, "element vertex", "format ascii 1.0\nelement vertex"),
         "line 3 of its PLY header"},
        {"word.ply", "mesh word.ply", replaced(good_ply, "property float x", "prope\x02ply"),
         "line 4 of its PLY header"},
        {"cut.stl", "mesh cut.stl", good_stl.substr(0, good_stl.size() - 60), "cut.stl"},
        {"empty.obj", "mesh empty.obj", "", "empty.obj"},
        {"text.stl", "mesh text.stl", "this is not a mesh\n", "text.stl"},
        {"notes.txt", "mesh notes.txt", "v 0 0 0\n", "notes.txt"},
        {nullptr, "mesh .", "", "it is a directory"},
        {nullptr, "mesh /dev/null", "", "not a regular file"},
        {nullptr, "mesh missing.obj", "", "missing.obj"},
        {"flat.obj", "mesh flat.obj", degenerate, "holds no triangles"},
        {"huge.obj", "mesh huge.obj", "v 1e39 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 3\n", "not a finite number"},
        {nullptr, "mesh", "", "without a file name"},
        {nullptr, "mesh flat.obj -up +x", "", "unknown up axis \"+x\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        if (c.name != nullptr)
            write_file(dir.file(c.name), c.bytes);
        write_file(dir.file("bad.model"), std::string("sphere -ty 5\n") + c.line + "\n");
        const RunResult r = run_eqdepth({"-w", "16", "-f", "out", "bad.model"}, dir.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(dir.file("out.jpg")));
    }
}

TEST(Mesh, SceneCountsOnlyWholePrimitives)
{
    // The count and the array stay one: every primitive read is counted
    // whole, and a mesh that fails half way (after the scene grew for it)
    // leaves both as they were before its line.
    TempDir dir;
    write_file(dir.file("huge.obj"), "v 1e39 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 3\n");
    const struct {
        const char *model;
        int result;
        int triangles;
    } cases[] = {
        {"cuboid\nsphere -ty 5\n", DEPTH_OK, 12 + 480},
        {"sphere -ty 5\nmesh huge.obj\n", DEPTH_FAILED, 480},
        {"mesh huge.obj\ncuboid\n", DEPTH_FAILED, 0},
    };
    InitParams(state);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(load_in(c.model, dir.path()), c.result);
        EXPECT_EQ(ngeometry(), c.triangles);
        EXPECT_EQ(geometry.size(), static_cast<std::size_t>(c.triangles));
    }
}

namespace {

// A scene with near, far (beyond 65.535 m) and missed pixels, rendered at
// 64 x 32.
void render_metric_scene(int antialias)
{
    render_model("sphere -ty 5 -sx 2\ncuboid -sx 0.5 -sy 0.5 -sz 0.5 -tx 1.2 -ty 0.3 -tz 0.1\n"
                 "plane -rx 90 -sx 300 -sz 300 -ty -100\n",
                 64, antialias);
}

// Depth buffer element of file row r (row 0 at the top), column i.
float buffer_at_file_row(int i, int r)
{
    return depth_at(i, params.height - 1 - r);
}

} // namespace

// The EXR holds one FLOAT channel "Z" of the depth buffer bit for bit,
// upright, +infinity where nothing was hit; OpenEXR reads it back and
// exrheader describes it.
TEST(MetricDepth, ExrHoldsTheDepthBufferUpright)
{
    for (int antialias : {1, 2}) {
        SCOPED_TRACE(antialias);
        TempDir dir;
        render_metric_scene(antialias);
        params.metric = 1;
        ASSERT_EQ(SaveMetricDepth(state, dir.file("d").c_str()), DEPTH_OK);
        EXPECT_FALSE(file_exists(dir.file("d_depth.png")));

        Imf::InputFile file(dir.file("d_depth.exr").c_str());
        const Imath::Box2i box = file.header().dataWindow();
        const int w = box.max.x - box.min.x + 1, h = box.max.y - box.min.y + 1;
        ASSERT_EQ(w, 64);
        ASSERT_EQ(h, 32);
        int channels = 0;
        for (auto c = file.header().channels().begin(); c != file.header().channels().end(); ++c) {
            channels++;
            EXPECT_STREQ(c.name(), "Z");
            EXPECT_EQ(c.channel().type, Imf::FLOAT);
        }
        EXPECT_EQ(channels, 1);
        std::vector<float> z(static_cast<std::size_t>(w) * h);
        Imf::FrameBuffer frame;
        frame.insert("Z", Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(z.data()), sizeof(float), sizeof(float) * w));
        file.setFrameBuffer(frame);
        file.readPixels(box.min.y, box.max.y);

        int misses = 0, hits = 0;
        for (int r = 0; r < h; r++)
            for (int i = 0; i < w; i++) {
                const float buffer = buffer_at_file_row(i, r);
                const float value = z[static_cast<std::size_t>(r) * w + i];
                if (buffer == NO_HIT_DEPTH) {
                    misses++;
                    EXPECT_EQ(value, std::numeric_limits<float>::infinity());
                } else {
                    hits++;
                    EXPECT_EQ(std::memcmp(&value, &buffer, sizeof value), 0) << i << " " << r;
                }
            }
        EXPECT_GT(misses, 0);
        EXPECT_GT(hits, 0);
        // The ray straight ahead meets the sphere's vertex at 4, in the
        // middle column, row 16 from the bottom: file row 15.
        if (antialias == 1) {
            EXPECT_FLOAT_EQ(z[15 * 64 + 32], 4.0f);
        }

        const RunResult header = testsupport::run({"exrheader", dir.file("d_depth.exr")});
        EXPECT_EQ(header.status, 0);
        EXPECT_NE(header.out.find("Z, 32-bit floating-point"), std::string::npos) << header.out;
        EXPECT_NE(header.out.find("dataWindow (type box2i): (0 0) - (63 31)"), std::string::npos) << header.out;
    }
}

// The PNG in millimetres: Pillow reads 16-bit grey, each value the depth
// times 1000 rounded (within half a unit), 0 where nothing was hit, 65535
// beyond 65.535 m.
TEST(MetricDepth, PngInMillimetresReadsBackWithPillow)
{
    TempDir dir;
    render_metric_scene(1);
    params.metric = 1;
    params.metricscale = 1000;
    ASSERT_EQ(SaveMetricDepth(state, dir.file("d").c_str()), DEPTH_OK);
    const RunResult r =
        testsupport::run({testsupport::python_with_pillow(), "-c",
                          "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                          "print(im.mode, im.size[0], im.size[1])\nprint(' '.join(str(v) for v in im.getdata()))\n",
                          dir.file("d_depth.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    std::string mode;
    int w = 0, h = 0;
    in >> mode >> w >> h;
    EXPECT_EQ(mode.rfind("I", 0), 0u) << mode;
    ASSERT_EQ(w, 64);
    ASSERT_EQ(h, 32);
    int zero = 0, saturated = 0, metric = 0;
    for (int row = 0; row < h; row++)
        for (int i = 0; i < w; i++) {
            long v = -1;
            in >> v;
            const double d = buffer_at_file_row(i, row);
            SCOPED_TRACE(std::to_string(i) + " " + std::to_string(row));
            if (d > 1e31) {
                EXPECT_EQ(v, 0);
                zero++;
            } else if (d * 1000 >= 65535) {
                EXPECT_EQ(v, 65535);
                saturated++;
            } else {
                EXPECT_LE(std::fabs(v - d * 1000), 0.5);
                EXPECT_EQ(v, std::lround(d * 1000));
                metric++;
            }
        }
    EXPECT_GT(zero, 0);
    EXPECT_GT(saturated, 0);
    EXPECT_GT(metric, 0);
}

// -m writes the EXR, -m with a unit the PNG as well; a unit word that is
// the last argument is the model file.
TEST(MetricDepth, CommandLine)
{
    TempDir dir;
    write_file(dir.file("mm"), "sphere -ty 5\n");
    ASSERT_EQ(run_eqdepth({"-w", "16", "-m", "-f", "a", "mm"}, dir.path()).status, 0);
    EXPECT_TRUE(file_exists(dir.file("a_depth.exr")));
    EXPECT_FALSE(file_exists(dir.file("a_depth.png")));
    ASSERT_EQ(run_eqdepth({"-w", "16", "-f", "b", "-m", "mm"}, dir.path()).status, 0);
    EXPECT_TRUE(file_exists(dir.file("b_depth.exr")));
    EXPECT_FALSE(file_exists(dir.file("b_depth.png")));
    const RunResult cm = run_eqdepth({"-w", "16", "-m", "cm", "-f", "c", "mm"}, dir.path());
    ASSERT_EQ(cm.status, 0);
    EXPECT_EQ(cm.err.find("not an option"), std::string::npos) << cm.err;
    EXPECT_TRUE(file_exists(dir.file("c_depth.exr")));
    EXPECT_TRUE(file_exists(dir.file("c_depth.png")));
    // Not a unit: refused with the units it could be, before anything is
    // written.
    const RunResult km = run_eqdepth({"-w", "16", "-m", "km", "-f", "k", "mm"}, dir.path());
    ASSERT_EQ(km.status, 255);
    EXPECT_EQ(km.err, "Option -m: unknown unit \"km\", the units are m, cm and mm\n");
    EXPECT_FALSE(file_exists(dir.file("k.jpg")));
    EXPECT_FALSE(file_exists(dir.file("k_depth.exr")));
    // An option after -m is no unit: -m alone, as before.
    const RunResult next = run_eqdepth({"-w", "16", "-m", "-f", "n", "mm"}, dir.path());
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(file_exists(dir.file("n_depth.exr")));
    // Without -m nothing new is written.
    ASSERT_EQ(run_eqdepth({"-w", "16", "-f", "d", "mm"}, dir.path()).status, 0);
    EXPECT_FALSE(file_exists(dir.file("d_depth.exr")));
}
