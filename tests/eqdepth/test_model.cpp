// The model file: keywords, the nine primitives, transform options, the
// camera transform, and hostile input.
#include "tests/eqdepth/eqdepth_test_util.h"

#include <algorithm>
#include <functional>

using namespace eqdepth_test;

namespace {

// Feeds model text to load_model and checks the triangles it leaves in the shared globals geometry
// and ngeometry. The helpers here read that scene directly, so they describe whatever was loaded
// last. Tests call InitParams first, set camera or pan in params where needed, and only then load,
// because both are already worked into the stored vertices. Tables pair a text with an expected
// triangle count and a check that runs after the load. The last test also takes a scene of odd
// values through sorting and rendering.
const SceneTriangle &tri(int i)
{
    // There is no range check here, so callers compare ngeometry with the expected count before
    // using fixed indexes.
    return geometry[static_cast<std::size_t>(i)];
}

// Smallest and largest coordinate of every vertex in the scene.
struct Bounds {
    // The box starts inside out, so the first vertex replaces both corners. An empty scene leaves
    // lo above hi.
    Vector3 lo{1e300, 1e300, 1e300};
    Vector3 hi{-1e300, -1e300, -1e300};
};

Bounds scene_bounds()
{
    Bounds b;
    for (int i = 0; i < ngeometry(); i++)
        for (const Vector3 &p : {tri(i).p0, tri(i).p1, tri(i).p2}) {
            b.lo = Vector3{std::min(b.lo.x, p.x), std::min(b.lo.y, p.y), std::min(b.lo.z, p.z)};
            b.hi = Vector3{std::max(b.hi.x, p.x), std::max(b.hi.y, p.y), std::max(b.hi.z, p.z)};
        }
    return b;
}

// A tolerance of 0 demands equal coordinates. The default leaves room for rounding in rotated or
// computed points.
void expect_point(Vector3 p, Vector3 q, double tolerance = 1e-12)
{
    EXPECT_NEAR(p.x, q.x, tolerance);
    EXPECT_NEAR(p.y, q.y, tolerance);
    EXPECT_NEAR(p.z, q.z, tolerance);
}

// Largest and smallest distance of a vertex from the origin.
std::pair<double, double> radius_range()
{
    double lo = 1e300, hi = 0;
    for (int i = 0; i < ngeometry(); i++)
        for (const Vector3 &p : {tri(i).p0, tri(i).p1, tri(i).p2}) {
            lo = std::min(lo, Modulus(p));
            hi = std::max(hi, Modulus(p));
        }
    return {lo, hi};
}

// Rim point s at height h, with s counted in steps of pi/8, so 16 steps close the circle. For
// example, s = 4 gives (0, 1, h) up to rounding.
Vector3 circle(int s, double h)
{
    return Vector3{std::cos(s * 3.141592653589793 / 8), std::sin(s * 3.141592653589793 / 8), h};
}

} // namespace

TEST(Model, NinePrimitivesWithTheirTessellations)
{
    struct Case {
        const char *line;
        int count;
        int kind;
        std::function<void()> check;
    } cases[] = {
        {"cuboid\n", 12, KIND_CUBOID,
         [] {
             // (C0, C1, C5) first, (C4, C6, C7) last.
             expect_point(tri(0).p0, {0.5, -0.5, -0.5});
             expect_point(tri(0).p1, {0.5, 0.5, -0.5});
             expect_point(tri(0).p2, {0.5, 0.5, 0.5});
             expect_point(tri(11).p0, {0.5, -0.5, 0.5});
             expect_point(tri(11).p1, {-0.5, 0.5, 0.5});
             expect_point(tri(11).p2, {-0.5, -0.5, 0.5});
         }},
        {"plane\n", 2, KIND_PLANE,
         [] {
             expect_point(tri(1).p1, {-0.5, 0.5, 0});
             expect_point(tri(1).p2, {-0.5, -0.5, 0});
         }},
        {"pyramid\n", 6, KIND_PYRAMID,
         [] {
             expect_point(tri(5).p0, {-0.5, -0.5, -0.5});
             expect_point(tri(5).p1, {0.5, -0.5, -0.5});
             expect_point(tri(5).p2, {0, 0, 0.5});
         }},
        {"disk\n", 16, KIND_DISK,
         [] {
             expect_point(tri(3).p0, {0, 0, 0});
             expect_point(tri(3).p1, circle(3, 0), 0);
             expect_point(tri(3).p2, circle(4, 0), 0);
         }},
        {"cylinder\n", 64, KIND_CYLINDER,
         [] {
             // Segment 1: top fan, bottom fan, then the two sides.
             expect_point(tri(4).p1, circle(1, 1), 0);
             expect_point(tri(5).p2, circle(2, -1), 0);
             expect_point(tri(5).p0, {0, 0, 0});
             expect_point(tri(6).p2, circle(2, -1), 0);
             expect_point(tri(7).p1, circle(2, -1), 0);
             expect_point(tri(7).p2, circle(1, -1), 0);
         }},
        {"sphere\n", 480, KIND_SPHERE,
         [] {
             auto [lo, hi] = radius_range();
             EXPECT_NEAR(lo, 1, 1e-15);
             EXPECT_NEAR(hi, 1, 1e-15);
             // Segment 0 starts with the pole triangle (P(0,0), P(1,1), P(0,1)).
             EXPECT_NEAR(tri(0).p0.z, 1, 1e-15);
             EXPECT_NEAR(tri(0).p1.z, std::cos(3.141592653589793 / 16), 1e-15);
         }},
        {"cone\n", 32, KIND_CONE,
         [] {
             expect_point(tri(2).p0, {0, 0, 0});
             expect_point(tri(3).p0, {0, 0, 1});
             expect_point(tri(3).p2, circle(2, -1), 0);
         }},
        {"triangle 1 2 3 4 5 6 7 8 9\n", 1, KIND_TRIANGLE,
         [] {
             expect_point(tri(0).p0, {1, 2, 3}, 0);
             expect_point(tri(0).p2, {7, 8, 9}, 0);
         }},
        {"quad 1 1 1  -1 1 1  -1 -1 1  1 -1 1\n", 2, KIND_QUAD,
         [] {
             // (A, B, C) and (A, C, D), extra spaces and all.
             expect_point(tri(0).p2, {-1, -1, 1}, 0);
             expect_point(tri(1).p1, {-1, -1, 1}, 0);
             expect_point(tri(1).p2, {1, -1, 1}, 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        InitParams(state);
        ASSERT_EQ(load_model(c.line), DEPTH_OK);
        ASSERT_EQ(ngeometry(), c.count);
        for (int i = 0; i < ngeometry(); i++) {
            ASSERT_EQ(tri(i).kind, c.kind);
            for (double v : {tri(i).colour.x, tri(i).colour.y, tri(i).colour.z}) {
                EXPECT_GE(v, 0.1);
                EXPECT_LE(v, 0.9);
            }
        }
        c.check();
    }
}

TEST(Model, LinesKeywordsAndOptions)
{
    struct Case {
        const char *what;
        std::string text;
        int count;
        std::function<void()> check;
    } cases[] = {
        {"empty and blank lines", "\n \n      \n\t\n", 0, [] {}},
        {"a one-letter keyword", "x\n", 0, [] {}},
        {"comments", "# cuboid\n#cuboid\n  #sphere -tx 1\n", 0, [] {}},
        {"a later # means nothing", "cuboid # red box\n", 12, [] {}},
        {"names inside keywords", "spheres\nmysphere\n", 960, [] {}},
        {"an unknown keyword", "teapot -sx 2\n", 0, [] {}},
        {"capitals", "CUBOID -TX 3 -C 1 0 0\n", 12,
         [] {
             EXPECT_NEAR(scene_bounds().lo.x, 2.5, 1e-15);
             EXPECT_EQ(tri(0).colour.x, 1);
             EXPECT_EQ(tri(0).colour.y, 0);
         }},
        // Names are tried in their fixed order: the sphere before the cone.
        {"two names: the second sees only the keyword", "conesphere -tx 5\n", 512,
         [] {
             EXPECT_NEAR(tri(0).p0.x, 5, 1e-15);   // the sphere's pole moved
             expect_point(tri(480).p0, {0, 0, 0}); // the cone did not
         }},
        {"scale all three axes", "sphere -sx 2 -sy 2 -sz 2\n", 480,
         [] {
             auto [lo, hi] = radius_range();
             EXPECT_NEAR(lo, 2, 1e-14);
             EXPECT_NEAR(hi, 2, 1e-14);
         }},
        {"the last value keeps its line end", "cuboid -sx 4\n", 12, [] { EXPECT_EQ(scene_bounds().hi.x, 2); }},
        {"an option as the last word is ignored", "cuboid -sx\n", 12, [] { EXPECT_EQ(scene_bounds().hi.x, 0.5); }},
        {"an option word taken as a value", "cuboid -sx -sy 2\n", 12,
         [] {
             EXPECT_EQ(scene_bounds().hi.x, 0);
             EXPECT_EQ(scene_bounds().hi.y, 0.5);
         }},
        {"scale then translate", "cuboid -sx 2 -tx 1\n", 12, [] { EXPECT_EQ(scene_bounds().hi.x, 2); }},
        {"translate then scale", "cuboid -tx 1 -sx 2\n", 12, [] { EXPECT_EQ(scene_bounds().hi.x, 3); }},
        {"tabs separate no options", "cuboid\t-tx 5\ncuboid -tx\t5\n", 24, [] { EXPECT_EQ(scene_bounds().hi.x, 0.5); }},
        {"a double space before an option", "cuboid  -tz 2\n", 12, [] { EXPECT_EQ(scene_bounds().hi.z, 2.5); }},
        {"a double space after an option: its value is the empty word", "cuboid -tz  2\n", 12,
         [] { EXPECT_EQ(scene_bounds().hi.z, 0.5); }},
        {"rotate x", "plane -rx 90\n", 2,
         [] {
             expect_point(tri(0).p0, {0.5, 0, 0.5});
         }},
        {"rotate y", "plane -ry 90 -tz 1\n", 2,
         [] {
             // (x, z) <- (x cos a + z sin a, z cos a - x sin a)
             expect_point(tri(0).p0, {0, -0.5, 0.5});
         }},
        {"rotate z", "plane -rz 90\n", 2,
         [] {
             // (x, y) <- (x cos a + y sin a, y cos a - x sin a)
             expect_point(tri(0).p0, {-0.5, -0.5, 0});
         }},
        {"triangle numbers may be tab-separated", "triangle\t0 0 1\t1 0 1\t0 1 1 -tz 2\n", 1,
         [] {
             expect_point(tri(0).p0, {0, 0, 3}, 0);
         }},
        {"six numbers are refused", "triangle 0 0 1 1 0 1\n", 0, [] {}},
        {"eleven numbers are refused", "quad 1 1 1 -1 1 1 -1 -1 1 1 -1\n", 0, [] {}},
        {"-c sets every triangle", "pyramid -c 0.25 0.5 2\n", 6,
         [] {
             for (int i = 0; i < 6; i++) {
                 EXPECT_EQ(tri(i).colour.x, 0.25);
                 EXPECT_EQ(tri(i).colour.y, 0.5);
                 EXPECT_EQ(tri(i).colour.z, 2);
             }
         }},
        {"-c with two words sets two", "triangle 0 1 0 1 1 0 0 1 1 -c 0 1", 1,
         [] {
             EXPECT_EQ(tri(0).colour.x, 0);
             EXPECT_EQ(tri(0).colour.y, 1);
             EXPECT_GE(tri(0).colour.z, 0.1);
             EXPECT_LE(tri(0).colour.z, 0.9);
         }},
        {"an option as the last word of the file", "cuboid -tx", 12, [] { EXPECT_EQ(scene_bounds().hi.x, 0.5); }},
        {"-c as the last word of the file", "cuboid -c", 12, [] { EXPECT_GE(tri(0).colour.x, 0.1); }},
        {"a keyword over 255 characters", std::string(300, 'k') + "disk -tz 1\n" + std::string(400, 'q') + "\n", 16,
         [] { EXPECT_EQ(scene_bounds().lo.z, 1); }},
        {"NUL bytes end the line's text", bytes("cuboid\0 -tx 5\n\0sphere\nplane"), 14,
         [] { EXPECT_EQ(scene_bounds().hi.x, 0.5); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        InitParams(state);
        testing::internal::CaptureStderr();
        ASSERT_EQ(load_model(c.text), DEPTH_OK);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(ngeometry(), c.count);
        c.check();
        if (c.count == 0 && c.text.rfind("triangle", 0) == 0)
            EXPECT_EQ(err, "CreateTriangle: Error reading vertices, ignoring\n");
        else if (c.count == 0 && c.text.rfind("quad", 0) == 0)
            EXPECT_EQ(err, "CreateQuad: Error reading vertices, ignoring\n");
        else
            EXPECT_EQ(err, "");
    }
}

TEST(Model, CameraOffsetAndPanFollowTheLinesOwnOptions)
{
    InitParams(state);
    // The cube spans x from 4.5 to 5.5, and subtracting the camera's 5 centres it on the origin.
    // The camera has to be set before the load.
    params.camera = Vector3{5, 0, 0};
    ASSERT_EQ(load_model("cuboid -tx 5\n"), DEPTH_OK);
    Bounds b = scene_bounds();
    EXPECT_EQ(b.lo.x, -0.5);
    EXPECT_EQ(b.hi.x, 0.5);

    // A pan of 90 degrees turns +y to -x.
    InitParams(state);
    // InitParams has put the camera back, so only the pan acts: the cube's centre (0, 5, 0) goes
    // to (-5, 0, 0).
    params.pan = 90 * DEG_TO_RAD;
    ASSERT_EQ(load_model("cuboid -ty 5\n"), DEPTH_OK);
    b = scene_bounds();
    EXPECT_NEAR(b.lo.x, -5.5, 1e-12);
    EXPECT_NEAR(b.hi.x, -4.5, 1e-12);
    EXPECT_NEAR(b.lo.y, -0.5, 1e-12);
    EXPECT_NEAR(b.hi.y, 0.5, 1e-12);

    // The offset is subtracted before the pan turns the scene.
    InitParams(state);
    params.camera = Vector3{0, 10, 1};
    params.pan = 90 * DEG_TO_RAD;
    ASSERT_EQ(load_model("triangle 0 15 1 1 15 1 0 16 1\n"), DEPTH_OK);
    // (0, 15, 1) less the camera is (0, 5, 0), which the pan turns to (-5, 0, 0). Turning first
    // would give (-15, -10, 0) instead.
    expect_point(tri(0).p0, {-5, 0, 0});
}

TEST(Model, LongLinesAreReadInPieces)
{
    // One line of 10 MB: the first 2039 characters are a line of their own,
    // and so is every following piece (here all keywords of x's).
    InitParams(state);
    const std::string text = "cuboid -tx 3 " + std::string(10 * 1024 * 1024, 'x') + " -tx 100\n";
    ASSERT_EQ(load_model(text), DEPTH_OK);
    ASSERT_EQ(ngeometry(), 12);
    EXPECT_EQ(scene_bounds().hi.x, 3.5);

    // A keyword cut across two pieces: "sph" ends one and "ere" starts the
    // next, so neither is a sphere; the next line is read as usual.
    const std::string split = std::string(2036, 'y') + "sphere\ncone\n";
    ASSERT_EQ(load_model(split), DEPTH_OK);
    EXPECT_EQ(ngeometry(), 32);
}

// A number that is NaN or infinite as written (1e999 overflows to
// infinity) is refused with its line, and nothing of the model is kept.
TEST(Model, NotANumberAndInfiniteNumbersAreRefusedWithTheirLine)
{
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"triangle nan 1 1 1 1 1 0 1 2\n", "Model file line 1: a vertex is not a finite number\n"},
        {"cuboid\nsphere -sx 1e999 -ty 1\n", "Model file line 2: \"1e999\" is not a finite number\n"},
        {"# a comment\n\ncuboid -rz 5 -c 1 inf 1\n", "Model file line 3: \"inf\" is not a finite number\n"},
        {"quad 1 1 1 -1 1 1 -1 -1 1 1 -1 1 -tz -INFINITY\n", "Model file line 1: \"-infinity\" is not a finite number\n"},
        {"quad 1 1 1 -1 1 1 -1 -1 1 1 -1 NaN\n", "Model file line 1: a vertex is not a finite number\n"},
        {"cone -ty 2\r\nmesh -sz nan x.obj\n", "Model file line 2: \"nan\" is not a finite number\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        InitParams(state);
        testing::internal::CaptureStderr();
        const int result = load_model(c.text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(result, DEPTH_FAILED);
    }
    // Text that is no number still reads as 0, as atof reads it.
    InitParams(state);
    ASSERT_EQ(load_model("cuboid -tx nonsense -ty 2\n"), DEPTH_OK);
    EXPECT_EQ(ngeometry(), 12);
}

// Finite numbers whose products overflow still give infinities and NaN:
// they are carried without harm.
TEST(Model, OverflowToNotANumberAndInfinityIsCarriedWithoutHarm)
{
    InitParams(state);
    const std::string text = "triangle 1e300 1 1 1 1 1 0 1 2 -sx 1e300 -sx 0\n"
                             "sphere -sx 1e300 -sx 1e300 -ty 1\n"
                             "cuboid -rz 30 -tx 1e308 -tx 1e308 -c 1e300 1 1\n"
                             "quad 1 1 1 -1 1 1 -1 -1 1 1 -1 1 -tz -1e308 -tz -1e308\n";
    ASSERT_EQ(load_model(text), DEPTH_OK);
    EXPECT_EQ(ngeometry(), 1 + 480 + 12 + 2);
    // The bands stay numbers, and the scene still sorts and renders.
    for (int i = 0; i < ngeometry(); i++) {
        ASSERT_FALSE(std::isnan(tri(i).latmin));
        ASSERT_FALSE(std::isnan(tri(i).latmax));
    }
    SortScene(state);
    params.width = 16;
    params.height = 8;
    ASSERT_EQ(SetupRender(state), DEPTH_OK);
    ASSERT_EQ(RenderScene(state), DEPTH_OK);
}
