// Output files: the run's list of them and its name limit, the grey
// mapping and depth range of the depth map, its tagging by the real
// exiftool, and the STL and info dumps.
#include "tests/eqdepth/eqdepth_test_util.h"

#include <algorithm>
#include <sstream>

using namespace eqdepth_test;
using namespace testsupport;

namespace {

// A 4 x 2 depth buffer: the given depths in the bottom row, left to right,
// then the rest of the pixels hit nothing.
void depth_buffer(std::initializer_list<float> bottom)
{
    params.width = 4;
    params.height = 2;
    depthmap.assign(8, 1e32f);
    std::size_t q = 0;
    for (float d : bottom)
        depthmap[q++] = d;
}

std::string g(double v)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", v);
    return buffer;
}

} // namespace

TEST(Outputs, RunListAndTheLongestBaseName)
{
    // Each option adds its files in the order a view writes them; the base
    // name is limited by the longest suffix of the list, ".info" at least.
    struct Case {
        std::vector<const char *> args;
        std::vector<std::string> names; // of base "v"
        std::size_t longest;
    } cases[] = {
        {{}, {"v.jpg", "v.tif"}, 250},
        {{"-d"}, {"v.stl", "v.info", "v.jpg", "v.tif"}, 250},
        {{"-m"}, {"v.jpg", "v.tif", "v_depth.exr"}, 245},
        {{"-m", "cm"}, {"v.jpg", "v.tif", "v_depth.exr", "v_depth.png"}, 245},
        {{"-normals"}, {"v.jpg", "v.tif", "v_normal.exr"}, 244},
        {{"-ids"}, {"v.jpg", "v.tif", "v_id.png", "v_id.exr", "v_id.txt"}, 248},
        {{"-ids", "-m", "mm", "-d", "-normals"},
         {"v.stl", "v.info", "v.jpg", "v.tif", "v_depth.exr", "v_depth.png", "v_normal.exr", "v_id.png", "v_id.exr",
          "v_id.txt"},
         244},
    };
    for (const Case &c : cases) {
        std::string trace;
        ProbeRequest probe;
        ASSERT_EQ(parse_arguments(c.args, &probe, &trace), DEPTH_OK) << trace;
        SCOPED_TRACE(trace);
        const std::vector<OutputKind> outputs = RunOutputs(params);
        std::vector<std::string> names;
        for (OutputKind kind : outputs)
            names.push_back(OutputName("v", kind));
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(LongestBaseName(outputs), c.longest);
        std::size_t longest_name = 0;
        for (OutputKind kind : outputs)
            longest_name = std::max(longest_name, OutputName(std::string(c.longest, 'n'), kind).size());
        EXPECT_LE(longest_name, MAX_OUTPUT_NAME);
    }
}

TEST(Outputs, GreyMappingAndDepthRange)
{
    struct Case {
        const char *what;
        std::initializer_list<float> depths;
        double greypower;
        bool preset;
        double r1, r2;
        double depthmin, depthmax; // the final range
        std::vector<int> grey;     // the bottom row, left to right
    } cases[] = {
        {"10 to 20", {10, 15, 20}, 1, false, 0, 0, 10, 20, {65535, 32767, 0, 0}},
        {"grey power 2", {10, 15, 20}, 2, false, 0, 0, 10, 20, {65535, 49151, 0, 0}},
        {"one depth everywhere", {7, 7, 7, 7}, 1, false, 0, 0, 7 - 0.01, 7 + 0.01, {32767, 32767, 32767, 32767}},
        {"-r 5 5", {5, 1, 9}, 1, true, 5, 5, 5 - 0.01, 5 + 0.01, {32767, 65535, 0, 0}},
        {"nothing hit", {}, 1, false, 0, 0, -1e32, 1e32, {0, 0, 0, 0}},
        {"-r 10 20 clamps", {8, 25, 15}, 1, true, 10, 20, 10, 20, {65535, 0, 32767, 0}},
        {"-r 20 10 is swapped", {8, 25, 15}, 1, true, 20, 10, 10, 20, {65535, 0, 32767, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        InitParams(state);
        depth_buffer(c.depths);
        params.greypower = c.greypower;
        params.debug = 1;
        if (c.preset) {
            params.depthmin = c.r1;
            params.depthmax = c.r2;
            params.presetrange = 1;
        }
        const std::string base = dir.file("depth");
        testing::internal::CaptureStderr();
        ASSERT_EQ(SaveDepthImage(state, base.c_str()), DEPTH_OK);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(params.depthmin, c.depthmin);
        EXPECT_EQ(params.depthmax, c.depthmax);
        EXPECT_EQ(err, "Depth range: " + g(c.depthmin) + " -> " + g(c.depthmax) + "\n");

        Grey16 image;
        ASSERT_TRUE(decode_grey16(base + ".tif", image));
        ASSERT_EQ(image.width, 4);
        ASSERT_EQ(image.height, 2);
        for (int x = 0; x < 4; x++) {
            EXPECT_EQ(image.at(x, 1), c.grey[static_cast<std::size_t>(x)]) << "x " << x;
            EXPECT_EQ(image.at(x, 0), 0) << "top row, x " << x;
        }
        // exiftool reads both tags back by name, without our configuration.
        EXPECT_EQ(exif_depth_range(base + ".tif"), g(c.depthmin) + " " + g(c.depthmax));
    }
}

TEST(Outputs, DepthMapIsARealTiffWithItsTags)
{
    TempDir dir;
    InitParams(state);
    depth_buffer({1.5, 2.5});
    const std::string base = dir.file("peer");
    ASSERT_EQ(SaveDepthImage(state, base.c_str()), DEPTH_OK);
    const std::string tif = base + ".tif";
    const RunResult info = run({"tiffinfo", tif});
    ASSERT_EQ(info.status, 0);
    EXPECT_EQ(info.err, ""); // the XMP packet raises no warning in libtiff
    for (const char *line : {"Bits/Sample: 16", "Samples/Pixel: 3", "Compression Scheme: LZW",
                             "Orientation: row 0 bottom, col 0 lhs", "XMLPacket (XMP Metadata):"})
        EXPECT_NE(info.out.find(line), std::string::npos) << line;
    // With the configuration, exiftool knows the tags as real numbers of
    // their own XMP group.
    const std::string config = ExifToolConfigPath();
    const RunResult groups =
        run({"exiftool", "-config", config, "-G1", "-s", "-DepthMapFurthest", "-DepthMapNearest", tif});
    EXPECT_NE(groups.out.find("[XMP-eqdepth]   DepthMapFurthest                : 1.5"), std::string::npos)
        << groups.out;
    EXPECT_NE(groups.out.find("[XMP-eqdepth]   DepthMapNearest                 : 2.5"), std::string::npos)
        << groups.out;
    // ImageMagick opens it without a warning either.
    const RunResult identify = run({"identify", tif});
    EXPECT_EQ(identify.status, 0);
    EXPECT_EQ(identify.err, "");
}

TEST(Outputs, SceneDumps)
{
    TempDir dir;
    InitParams(state);
    // Empty scene: an STL with no facets, an empty listing.
    ClearScene(state);
    const std::string empty = dir.file("empty");
    ASSERT_EQ(SaveSTL(state, empty.c_str()), DEPTH_OK);
    ASSERT_EQ(SaveInfo(state, empty.c_str()), DEPTH_OK);
    EXPECT_EQ(read_file(empty + ".stl"), "solid\nendsolid\n");
    EXPECT_EQ(read_file(empty + ".info"), "");

    // A cube ahead: every facet normal points from its face toward the camera.
    ASSERT_EQ(load_model("cuboid -ty 5 -c 0.25 0.5 1\ntriangle -1 -1 0 1 -1 0 0 2 0\n"), DEPTH_OK);
    SortScene(state);
    const std::string base = dir.file("cube");
    ASSERT_EQ(SaveSTL(state, base.c_str()), DEPTH_OK);
    ASSERT_EQ(SaveInfo(state, base.c_str()), DEPTH_OK);
    std::istringstream stl(read_file(base + ".stl"));
    std::string word;
    stl >> word;
    ASSERT_EQ(word, "solid");
    for (int i = 0; i < ngeometry(); i++) {
        SCOPED_TRACE(i);
        const SceneTriangle &t = geometry[static_cast<std::size_t>(i)];
        std::string facet, normal, outer, loop, v[3], endloop, endfacet;
        Vector3 n, p[3];
        stl >> facet >> normal >> n.x >> n.y >> n.z >> outer >> loop;
        ASSERT_EQ(facet + normal + outer + loop, "facetnormalouterloop");
        for (int k = 0; k < 3; k++)
            stl >> v[k] >> p[k].x >> p[k].y >> p[k].z;
        stl >> endloop >> endfacet;
        ASSERT_EQ(endloop + endfacet, "endloopendfacet");
        EXPECT_NEAR(p[0].y, t.p0.y, 1e-5);
        EXPECT_NEAR(p[2].x, t.p2.x, 1e-5);
        const double length = Modulus(t.centroid);
        if (length == 0) {
            // The triangle around the camera has no direction to it.
            EXPECT_EQ(n.x, 0);
            EXPECT_EQ(n.y, 0);
            EXPECT_EQ(n.z, 0);
        } else {
            EXPECT_NEAR(DotProduct(n, t.centroid), -length, 1e-5);
        }
    }
    stl >> word;
    EXPECT_EQ(word, "endsolid");

    // The listing of the first triangle, in degrees.
    const SceneTriangle &t = geometry[0];
    char expected[512];
    std::snprintf(expected, sizeof expected,
                  "triangle: 0\n   latitude range: %g -> %g\n   xside: %d\n   yside: %d\n   zside: %d\n"
                  "   plane: %g x + %g y + %g z + %g = 0\n   colour: %g %g %g\ntriangle: 1\n",
                  t.latmin * 57.29577951308232, t.latmax * 57.29577951308232, t.xside, t.yside, t.zside, t.plane[0],
                  t.plane[1], t.plane[2], t.plane[3], t.colour.x, t.colour.y, t.colour.z);
    EXPECT_EQ(read_file(base + ".info").rfind(expected, 0), 0u) << read_file(base + ".info").substr(0, 400);
}

TEST(Outputs, StlOpensInRealReaders)
{
    TempDir dir;
    InitParams(state);
    ASSERT_EQ(load_model("sphere -ty 4\ncuboid -tx 3\ncone -tz -3\n"), DEPTH_OK);
    SortScene(state);
    const std::string base = dir.file("scene");
    ASSERT_EQ(SaveSTL(state, base.c_str()), DEPTH_OK);
    const RunResult admesh = run({"admesh", base + ".stl"});
    ASSERT_EQ(admesh.status, 0) << admesh.err;
    // "Number of facets : <original> <final>"
    const std::size_t at = admesh.out.find("Number of facets");
    ASSERT_NE(at, std::string::npos) << admesh.out;
    std::istringstream facets(admesh.out.substr(admesh.out.find(':', at) + 1));
    int original = 0;
    facets >> original;
    EXPECT_EQ(original, 524);
    const RunResult assimp = run({"assimp", "info", base + ".stl"});
    ASSERT_EQ(assimp.status, 0) << assimp.err;
    EXPECT_NE(assimp.out.find("Faces:              524"), std::string::npos) << assimp.out;
}
