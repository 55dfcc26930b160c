// Scene triangles: derived data, the ray test and the sort order.
#include "rastrum/maths.h"
#include "tests/eqdepth/eqdepth_test_util.h"
#include "eqdepth/raycore.h"
#include "eqdepth/tile_plan.h"

#include <algorithm>
#include <climits>

#include <cstdlib>

using namespace eqdepth_test;

namespace {

// Puts one triangle into an empty scene and derives its data.
void one_triangle(Vector3 a, Vector3 b, Vector3 c)
{
    ClearScene(state);
    ASSERT_TRUE(GrowScene(state, 1));
    geometry[0].p0 = a;
    geometry[0].p1 = b;
    geometry[0].p2 = c;
    CalculateParams(state, 0, KIND_TRIANGLE);
}

} // namespace

TEST(Scene, DerivedDataOfTrianglesAcrossAndBesideTheVerticalAxis)
{
    const double rim = std::atan2(1.0, std::sqrt(2.0)); // latitude of (1, -1, 1) seen from the origin
    struct Case {
        const char *what;
        Vector3 a, b, c;
        // Each end of the expected band lies pi/180, one degree, outside the extreme latitude. In
        // the first two cases the vertical axis pierces the triangle, so the band must reach the
        // pole although no vertex or edge does: 1.588... is pi/2 plus that degree.
        double latmin, latmax;
        // A flag is 1 or -1 when all three vertices lie strictly on that side of zero, else 0. The
        // wall has x = -1, 1, 0 and y = 5 throughout, hence xside 0 and yside 1.
        int xside, yside, zside;
        // Unit normal along (b - a) x (c - a), then the offset. The wall gives (2, 0, 0) x (1, 0,
        // 5) = (0, -10, 0), scaled to (0, -1, 0), and the offset 5 makes -y + 5 zero at y = 5.
        double plane[4];
    } cases[] = {
        {"across the upward axis",
         {-1, -1, 1},
         {1, -1, 1},
         {0, 1, 1},
         rim - 0.017453292519943295,
         1.5882496193148399,
         0,
         0,
         1,
         {0, 0, 1, -1}},
        {"across the downward axis",
         {-1, -1, -1},
         {1, -1, -1},
         {0, 1, -1},
         -1.5882496193148399,
         -rim + 0.017453292519943295,
         0,
         0,
         -1,
         {0, 0, 1, 1}},
        // The lowest point is the midpoint of the bottom edge, (0, 5, -2),
        // the 50th sample of that edge; the highest the top vertex.
        {"a wall ahead",
         {-1, 5, -2},
         {1, 5, -2},
         {0, 5, 3},
         std::atan2(-2.0, 5.0) - 0.017453292519943295,
         std::atan2(3.0, 5.0) + 0.017453292519943295,
         0,
         1,
         0,
         {0, -1, 0, 5}},
        {"one vertex on z = 0", {1, 1, 0}, {2, 1, 1}, {1, 2, 1}, 0, 0, 1, 1, 0, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        one_triangle(c.a, c.b, c.c);
        const SceneTriangle &t = geometry[0];
        EXPECT_EQ(t.kind, KIND_TRIANGLE);
        EXPECT_EQ(t.xside, c.xside);
        EXPECT_EQ(t.yside, c.yside);
        EXPECT_EQ(t.zside, c.zside);
        if (std::string(c.what) == "one vertex on z = 0")
            continue; // only its side flags matter
        // Compared exactly, unlike the plane, so even a rearranged calculation that rounds
        // differently can fail here.
        EXPECT_EQ(t.latmin, c.latmin);
        EXPECT_EQ(t.latmax, c.latmax);
        for (int k = 0; k < 4; k++)
            EXPECT_NEAR(t.plane[k], c.plane[k], 1e-15) << "plane " << k;
    }
}

TEST(Scene, EdgeSamplesWidenTheBandBeyondTheVertices)
{
    // An edge from (-4, 1, 1) to (4, 1, 1) passes (0, 1, 1), at 45 degrees,
    // well above both ends; the 100 samples per edge include k = 50, its
    // midpoint.
    one_triangle({-4, 1, 1}, {4, 1, 1}, {0, 8, 1});
    // Both ends of the long edge lie at about 13.6 degrees, so a band taken from the vertices
    // alone would miss the 45 degrees reached midway. The lower limit does come from a vertex, (0,
    // 8, 1), at about 7.1 degrees.
    EXPECT_EQ(geometry[0].latmax, std::atan2(1.0, 1.0) + 0.017453292519943295);
    EXPECT_EQ(geometry[0].latmin, std::atan2(1.0, std::sqrt(64.0)) - 0.017453292519943295);
}

TEST(Scene, CollinearTriangleHasNoPlaneAndIsNeverHit)
{
    // The edge vectors (0, 1, 0) and (0, 2, 0) have a zero cross product, so there is no normal to
    // scale.
    one_triangle({0, 1, 0}, {0, 2, 0}, {0, 3, 0});
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(geometry[0].plane[k], 0.0);
    // The preset values show that a miss leaves the output alone.
    Vector3 hit{7, 7, 7};
    EXPECT_EQ(Intersection(state, 0, &hit, Vector3{0, 1, 0}), 0);
    EXPECT_EQ(Intersection(state, 0, &hit, Vector3{1, 0, 0}), 0);
    EXPECT_EQ(hit.x, 7);
}

TEST(Scene, RayTest)
{
    // Keeps the diagonal direction at unit length. Its triangle lies in 10x + 10y + 3z = 27, so
    // with x = y and z = 0 the hit is at 27 / 20 = 1.35.
    const double r = 1 / std::sqrt(2.0);
    struct Case {
        const char *what;
        Vector3 a, b, c, d;
        // Vertices and edges count as hits and the winding does not matter. A plane that contains
        // the ray, or a crossing behind the camera or exactly at it, is a miss.
        int hits;
        Vector3 hit;
    } cases[] = {
        {"straight ahead", {-1, 5, -1}, {1, 5, -1}, {0, 5, 1}, {0, 1, 0}, 1, {0, 5, 0}},
        {"hit from the other side", {-1, 5, -1}, {0, 5, 1}, {1, 5, -1}, {0, 1, 0}, 1, {0, 5, 0}},
        {"behind the ray", {-1, -5, -1}, {1, -5, -1}, {0, -5, 1}, {0, 1, 0}, 0, {}},
        {"through a vertex", {0, 3, 0}, {1, 3, 1}, {1, 3, -1}, {0, 1, 0}, 1, {0, 3, 0}},
        {"along an edge", {-1, 2, 0}, {1, 2, 0}, {0, 2, 1}, {0, 1, 0}, 1, {0, 2, 0}},
        {"beside it", {1, 5, -1}, {2, 5, -1}, {2, 5, 1}, {0, 1, 0}, 0, {}},
        {"in its plane", {-1, 1, 0}, {1, 1, 0}, {0, 3, 0}, {0, 1, 0}, 0, {}},
        {"through the camera (t = 0)", {0, 0, -1}, {1, 0, 1}, {-1, 0, 1}, {0, 1, 0}, 0, {}},
        {"diagonal", {3, 0, -1}, {0, 3, -1}, {0, 0, 9}, {r, r, 0}, 1, {1.35, 1.35, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        one_triangle(c.a, c.b, c.c);
        Vector3 hit{-7, -7, -7};
        ASSERT_EQ(Intersection(state, 0, &hit, c.d), c.hits);
        if (c.hits) {
            EXPECT_NEAR(hit.x, c.hit.x, 1e-12);
            EXPECT_NEAR(hit.y, c.hit.y, 1e-12);
            EXPECT_NEAR(hit.z, c.hit.z, 1e-12);
        } else {
            EXPECT_EQ(hit.x, -7); // untouched
        }
    }
}

TEST(Scene, SharedEdgeIsHitByBothTriangles)
{
    ClearScene(state);
    ASSERT_TRUE(GrowScene(state, 2));
    // Two halves of a square at y = 4 meeting on its diagonal through (0, 4, 0).
    geometry[0].p0 = {-1, 4, -1};
    geometry[0].p1 = {1, 4, -1};
    geometry[0].p2 = {1, 4, 1};
    geometry[1].p0 = {-1, 4, -1};
    geometry[1].p1 = {1, 4, 1};
    geometry[1].p2 = {-1, 4, 1};
    CalculateParams(state, 0, KIND_QUAD);
    CalculateParams(state, 1, KIND_QUAD);
    Vector3 hit;
    EXPECT_EQ(Intersection(state, 0, &hit, Vector3{0, 1, 0}), 1);
    EXPECT_EQ(Intersection(state, 1, &hit, Vector3{0, 1, 0}), 1);
}

TEST(Scene, SortGivesAscendingLatmin)
{
    ClearScene(state);
    const int n = 200;
    ASSERT_TRUE(GrowScene(state, n));
    srand48(12345);
    for (int i = 0; i < n; i++) {
        SceneTriangle &t = geometry[static_cast<std::size_t>(i)];
        const double z = drand48() * 20 - 10;
        t.p0 = {drand48() * 4 - 2, 5, z};
        t.p1 = {drand48() * 4 - 2, 5, z + drand48()};
        t.p2 = {drand48() * 4 - 2, 6, z + drand48()};
        CalculateParams(state, i, KIND_TRIANGLE);
    }
    SortScene(state);
    for (int i = 1; i < n; i++)
        ASSERT_LE(geometry[static_cast<std::size_t>(i - 1)].latmin, geometry[static_cast<std::size_t>(i)].latmin);

    SceneTriangle a{}, b{};
    a.latmin = -0.5;
    b.latmin = 0.25;
    EXPECT_EQ(ComparePoint(&a, &b), -1);
    EXPECT_EQ(ComparePoint(&b, &a), 1);
    EXPECT_EQ(ComparePoint(&a, &a), 0);
}

TEST(Scene, GrowingRefusesCountsPastTheSignedRange)
{
    // The count is the scene's own size: a growth that would take it one
    // past INT_MAX is refused before anything is allocated.
    ClearScene(state);
    EXPECT_FALSE(GrowScene(state, -1));
    EXPECT_TRUE(GrowScene(state, 3));
    EXPECT_FALSE(GrowScene(state, INT_MAX - 2));
    EXPECT_FALSE(GrowScene(state, INT_MAX));
    EXPECT_EQ(geometry.size(), 3u);
}

TEST(Scene, GrowingCountsTheTrianglesItAdds)
{
    // One count for the array: what the scene grew by is counted at once,
    // and a refused growth changes neither.
    ClearScene(state);
    ASSERT_TRUE(GrowScene(state, 3));
    EXPECT_EQ(ngeometry(), 3);
    ASSERT_TRUE(GrowScene(state, 2));
    EXPECT_EQ(ngeometry(), 5);
    EXPECT_FALSE(GrowScene(state, 2147483647));
    EXPECT_EQ(ngeometry(), 5);
    EXPECT_EQ(geometry.size(), 5u);
}

TEST(Scene, EveryReportedHitLiesInsideTheTrianglesHitBounds)
{
    // Rays aimed at vertices, along edges and at interior points of
    // triangles at many distances, orientations and sizes, including planes
    // through the camera: a fair share of the reported hit points lie just
    // outside the bare vertex box, by rounding, and all must lie inside the
    // widened one.
    InitParams(state);
    ASSERT_EQ(load_model("cuboid -sx 20 -sy 16 -sz 8 -tz 1\n"
                         "sphere -tx 3 -ty 2 -rz 7 -rx 3\n"
                         "sphere -sx 0.01 -sy 0.01 -sz 0.01 -tx -2e-3 -ty 1e-3 -tz 0.5\n"
                         "sphere -sx 3000 -sy 3000 -sz 3000 -tx 1e4 -ty -2e4\n"
                         "cylinder -sx 0.3 -sy 0.3 -rx 30 -tx -4 -ty 1\n"
                         "cone -rx 90 -tz 2.5 -ty 4\n"
                         "quad 0 -5 -5 0 5 -5 0 5 5 0 -5 5\n"
                         "triangle 0 0 0 3 3 1 3 -3 1\n"
                         "triangle -1e7 -1e7 -2 1e7 -1e7 -2 0 1e7 3\n"),
              DEPTH_OK);
    std::uint64_t state = 12345;
    auto random01 = [&state] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    int hits = 0, outside_bare = 0;
    for (int m = 0; m < ngeometry(); m++) {
        const SceneTriangle &g = geometry[static_cast<std::size_t>(m)];
        const RayTriangle t = PrepareTriangle(g);
        double lo[3], hi[3];
        ASSERT_TRUE(HitBounds(g, t, lo, hi)) << "triangle " << m;
        const Vector3 v[3] = {g.p0, g.p1, g.p2};
        for (int r = 0; r < 600; r++) {
            // Vertices, edge points, interior points, and a little beyond.
            double u = random01(), w = random01();
            if (r < 3)
                u = r == 1, w = r == 2;
            else if (r < 300)
                w = r % 3 == 0 ? 0 : (r % 3 == 1 ? 1 - u : w * (1 - u));
            const Vector3 p{v[0].x + u * (v[1].x - v[0].x) + w * (v[2].x - v[0].x),
                            v[0].y + u * (v[1].y - v[0].y) + w * (v[2].y - v[0].y),
                            v[0].z + u * (v[1].z - v[0].z) + w * (v[2].z - v[0].z)};
            const double len = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
            if (!(len > 0))
                continue;
            const Vector3 d{p.x / len, p.y / len, p.z / len};
            Vector3 hit;
            if (!RayHit(t, d, &hit))
                continue;
            hits++;
            const double h[3] = {hit.x, hit.y, hit.z};
            bool bare = true;
            for (int axis = 0; axis < 3; axis++) {
                const double a[3] = {v[0].x, v[0].y, v[0].z}, b[3] = {v[1].x, v[1].y, v[1].z},
                             c[3] = {v[2].x, v[2].y, v[2].z};
                if (h[axis] < std::min({a[axis], b[axis], c[axis]}) || h[axis] > std::max({a[axis], b[axis], c[axis]}))
                    bare = false;
                ASSERT_GE(h[axis], lo[axis]) << "triangle " << m << " ray " << r;
                ASSERT_LE(h[axis], hi[axis]) << "triangle " << m << " ray " << r;
            }
            outside_bare += bare ? 0 : 1;
        }
    }
    EXPECT_GT(hits, ngeometry() * 300);
    EXPECT_GT(outside_bare, hits / 100); // the widening is needed
}

TEST(Scene, NumbersBeyondAnyBoundHaveNoHitBounds)
{
    // 1e200 is finite, but its square exceeds the largest double, about 1.8e308, so products of
    // such coordinates overflow to infinity.
    for (double big : {1e200, std::nan(""), HUGE_VAL}) {
        one_triangle(Vector3{big, 1, 1}, Vector3{2, 2, 2}, Vector3{3, 3, 1});
        double lo[3], hi[3];
        EXPECT_FALSE(HitBounds(geometry[0], PrepareTriangle(geometry[0]), lo, hi)) << big;
    }
}
