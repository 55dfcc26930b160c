// The latitude bands of a triangle. The sampled band (what the scene is
// sorted by and the dumps show): the arc tangents of a few samples chosen
// by their keys give, bit for bit, what the arc tangents of all 303 give.
// The admission band (what the render admits a triangle to a row by): it
// holds every latitude of the triangle and of every ray that RayHit or
// RayHitTolerant hits, hugs the triangle, and is full where its proof does
// not hold.
#include "tests/eqdepth/eqdepth_test_util.h"
#include "eqdepth/latband.h"
#include "eqdepth/raycore.h"

#include <algorithm>

#include <cfloat>
#include <cstring>
#include <limits>
#include <random>

namespace {

// The band as computed before the samples were chosen by key, kept word
// for word as the reference: each vertex, then 100 samples along each edge.
LatitudeRange reference_band(Vector3 p0, Vector3 p1, Vector3 p2)
{
    auto latitude_of = [](Vector3 p) { return std::atan2(p.z, std::sqrt(p.x * p.x + p.y * p.y)); };
    auto widen = [](double value, double &lo, double &hi) {
        if (value < lo)
            lo = value;
        if (value > hi)
            hi = value;
    };
    double lo = NO_HIT;
    double hi = -NO_HIT;
    const Vector3 v[3] = {p0, p1, p2};
    for (int i = 0; i < 3; i++) {
        const Vector3 a = v[i];
        const Vector3 b = v[(i + 1) % 3];
        widen(latitude_of(a), lo, hi);
        for (int k = 0; k < 100; k++) {
            const double f = k / 100.0;
            const Vector3 p{a.x + f * (b.x - a.x), a.y + f * (b.y - a.y), a.z + f * (b.z - a.z)};
            widen(latitude_of(p), lo, hi);
        }
    }
    return LatitudeRange{lo, hi};
}

bool same_bits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Both computations of the band agree with the reference to the bit (the
// sign of a zero included); returns false after reporting the first that
// does not.
bool agrees(Vector3 a, Vector3 b, Vector3 c)
{
    const LatitudeRange want = reference_band(a, b, c);
    const LatitudeRange fast = SampledLatitudes(a, b, c);
    const LatitudeRange plain = SampledLatitudesEverySample(a, b, c);
    if (same_bits(fast.lo, want.lo) && same_bits(fast.hi, want.hi) && same_bits(plain.lo, want.lo) &&
        same_bits(plain.hi, want.hi))
        return true;
    ADD_FAILURE() << std::hexfloat << "triangle (" << a.x << "," << a.y << "," << a.z << ") (" << b.x << "," << b.y
                  << "," << b.z << ") (" << c.x << "," << c.y << "," << c.z << "): reference " << want.lo << " .. "
                  << want.hi << ", by key " << fast.lo << " .. " << fast.hi << ", every sample " << plain.lo << " .. "
                  << plain.hi;
    return false;
}

} // namespace

TEST(LatitudeBand, HardCasesMatchEverySample)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double tiny = std::numeric_limits<double>::denorm_min();
    struct Case {
        const char *what;
        Vector3 a, b, c;
    } cases[] = {
        {"the highest point between two samples of a level edge", {-1, 3, 1}, {1.0005, 3, 1}, {0, 3, -1}},
        {"an edge level with the camera", {-1, 3, 0}, {1, 3, 0}, {0, 3, 1}},
        {"a triangle in the camera's level plane", {-1, 3, 0}, {1, 3, 0}, {0, 5, 0}},
        {"signed zeros", {-0.0, 1, -0.0}, {0.0, 2, 0.0}, {-0.0, 3, 0.0}},
        {"an edge pointing away from the camera", {1, 2, 3}, {2, 4, 6}, {0, 5, -1}},
        {"a vertex at the camera", {0, 0, 0}, {1, 2, 3}, {-1, 2, 0}},
        {"an edge through the camera", {-1, -2, -3}, {1, 2, 3}, {0, 1, 0}},
        {"a vertex straight up", {0, 0, 2}, {1, 0, 1}, {0, 1, 1}},
        {"an edge through the upward axis", {-1, 0, 2}, {1, 0, 2}, {0, 1, 2}},
        {"an edge through the downward axis", {-1e-9, 1e-9, -2}, {1e-9, -1e-9, -2}, {1, 1, -1}},
        {"near the pole", {1e-12, 0, 1}, {0, 1e-12, 1}, {-1e-12, -1e-12, 1}},
        {"nearer the lower pole than the margin", {1e-13, 0, -1}, {0, 1e-13, -1}, {-1e-13, -1e-13, -1}},
        {"a level triangle a hair above the camera", {0, 1, 1e-12}, {1, 1, 1e-12}, {1, 0, 1e-12}},
        {"all three corners one point", {1, 2, 3}, {1, 2, 3}, {1, 2, 3}},
        {"collinear corners", {0, 1, 0}, {0, 2, 0}, {0, 3, 0}},
        {"a tiny triangle", {1, 2, 3}, {1 + 1e-12, 2, 3}, {1, 2 + 1e-12, 3 - 1e-12}},
        {"squares that overflow", {1e200, 1e200, 1}, {-1e200, 1, 1}, {1, 1, 1e200}},
        {"squares that underflow", {1e-200, 1e-200, 1e-200}, {-1e-200, 1e-200, 0}, {0, 1e-200, -1e-200}},
        {"subnormal coordinates", {tiny, tiny, tiny}, {-tiny, 2 * tiny, 0}, {0, tiny, -tiny}},
        {"the largest doubles", {DBL_MAX, 0, DBL_MAX}, {-DBL_MAX, -DBL_MAX, 0}, {0, DBL_MAX, -DBL_MAX}},
        {"a key that overflows", {1e-300, 0, 1e10}, {0, 1e-300, -1e10}, {1, 1, 1}},
        {"an infinite corner", {inf, 1, 1}, {0, 1, 0}, {0, 2, 1}},
        {"an infinite height", {1, 1, -inf}, {0, 1, 0}, {0, 2, 1}},
        {"a corner not a number", {nan, 1, 1}, {0, 1, 0}, {0, 2, 1}},
        {"every corner not a number", {nan, nan, nan}, {nan, nan, nan}, {nan, nan, nan}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        agrees(c.a, c.b, c.c);
    }
}

TEST(LatitudeBand, RandomTrianglesMatchEverySample)
{
    // About 3.6 million samples over shapes that stress the choice by key:
    // triangles of every size and distance, level and nearly level edges
    // (their highest or lowest point between two samples, the latitudes
    // along them nearly equal), edges near and across the poles, edges
    // pointing nearly straight away from the camera, and coordinates of 0.
    std::mt19937_64 rng(20261216);
    std::uniform_real_distribution<double> unit(-1, 1);
    auto scale = [&] { return std::pow(10.0, 6 * unit(rng)); };
    auto point = [&](double s) { return Vector3{s * unit(rng), s * unit(rng), s * unit(rng)}; };
    auto near = [&](Vector3 p, double d) {
        return Vector3{p.x + d * unit(rng), p.y + d * unit(rng), p.z + d * unit(rng)};
    };
    int failures = 0;
    for (int n = 0; n < 12000 && failures < 5; n++) {
        const double s = scale();
        Vector3 a = point(s), b, c;
        switch (n % 6) {
        case 0: // anywhere
            b = point(s);
            c = point(s);
            break;
        case 1: // small, as in a scanned mesh
            b = near(a, s * 1e-3 * scale() * 1e-3);
            c = near(a, s * 1e-3 * scale() * 1e-3);
            break;
        case 2: // a level edge, or one a few units in the last place from level
            b = Vector3{s * unit(rng), s * unit(rng), a.z * (1 + (n % 12 == 2 ? 0 : 4e-16 * unit(rng)))};
            c = near(a, s * std::fabs(unit(rng)));
            break;
        case 3: // around a pole
            a = Vector3{s * 1e-9 * unit(rng), s * 1e-9 * unit(rng), s};
            b = Vector3{-a.x * scale(), -a.y * scale(), (n % 12 == 3 ? -s : s) * (1 + 1e-3 * unit(rng))};
            c = near(a, s * 1e-3);
            break;
        case 4: // nearly along the line of sight
            b = Vector3{a.x * 2, a.y * 2, a.z * (2 + 1e-14 * unit(rng))};
            c = near(b, s * 1e-6);
            break;
        default: // coordinates of exactly 0, on a level with the camera
            b = Vector3{0, s * unit(rng), 0};
            c = Vector3{s * unit(rng), 0, n % 12 == 5 ? 0.0 : s * unit(rng)};
            a.z = 0;
            break;
        }
        if (!agrees(a, b, c))
            failures++;
    }
    EXPECT_EQ(failures, 0);
}

namespace {

// The least and greatest latitude of points spread over the triangle p0,
// p0 + e1, p0 + e2: its edges densely and its inside on a grid.
LatitudeRange dense_latitudes(Vector3 p0, Vector3 e1, Vector3 e2)
{
    LatitudeRange r{NO_HIT, -NO_HIT};
    auto take = [&](double u, double v) {
        const Vector3 p{p0.x + u * e1.x + v * e2.x, p0.y + u * e1.y + v * e2.y, p0.z + u * e1.z + v * e2.z};
        const double lat = std::atan2(p.z, std::sqrt(p.x * p.x + p.y * p.y));
        r.lo = std::min(r.lo, lat);
        r.hi = std::max(r.hi, lat);
    };
    const int edge = 20000, grid = 60;
    for (int k = 0; k <= edge; k++) {
        const double f = static_cast<double>(k) / edge;
        take(f, 0);
        take(0, f);
        take(f, 1 - f);
    }
    for (int i = 0; i <= grid; i++)
        for (int j = 0; i + j <= grid; j++)
            take(static_cast<double>(i) / grid, static_cast<double>(j) / grid);
    return r;
}

Vector3 minus(Vector3 a, Vector3 b)
{
    return Vector3{a.x - b.x, a.y - b.y, a.z - b.z};
}

} // namespace

TEST(AdmissionBand, HoldsTheTriangleAndHugsIt)
{
    // Triangles whose latitude extreme lies inside a long edge (where the
    // sampled band falls short), across the poles and the seam, near and
    // far: the band holds every latitude of the triangle and is no more
    // than its margin wider (which grows as the triangle's plane nears the
    // camera: 4e-4 radians for the triangle 2 cm below).
    struct Case {
        const char *what;
        Vector3 a, b, c;
        bool sampled_short; // the sampled band (with its degree) misses part of it
    } cases[] = {
        {"the large floor's half without the nadir, seen off centre",
         {501.3, -500.7, -1.9}, {501.3, 499.3, -1.9}, {-498.7, 499.3, -1.9}, true},
        {"a long thin triangle 2 cm below the camera", {-50, 0.1, -0.02}, {53, 0.1, -0.02}, {53, 0.11, -0.02}, true},
        {"a long thin triangle 1 cm above the camera", {-50, -0.1, 0.01}, {51.7, -0.1, 0.01}, {-50, -0.11, 0.012}, true},
        {"across the upward axis", {-1, -1, 1}, {1, -1, 1}, {0, 1, 1}, false},
        {"across the downward axis, tilted", {-1, -1, -1}, {1, -1, -2}, {0, 1, -1.5}, false},
        {"across the seam behind the camera", {-3, -2, 0.5}, {3, -2, 0.5}, {0, -2, 2}, false},
        {"a small triangle far away", {100, 200, 30}, {100.01, 200, 30}, {100, 200.01, 30.02}, false},
        {"a wall beside the camera", {0.05, -40, -3}, {0.05, 41, -3}, {0.05, 0, 5}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Vector3 e1 = minus(c.b, c.a), e2 = minus(c.c, c.a);
        const LatitudeRange band = AdmissionLatitudes(c.a, e1, e2);
        const LatitudeRange dense = dense_latitudes(c.a, e1, e2);
        EXPECT_LE(band.lo, dense.lo);
        EXPECT_GE(band.hi, dense.hi);
        EXPECT_GT(band.lo, dense.lo - 1e-3);
        EXPECT_LT(band.hi, dense.hi + 1e-3);
        // The seed's band: the samples, the pole tests, the degree.
        LatitudeRange sampled = SampledLatitudes(c.a, c.b, c.c);
        const RayTriangle t = PrepareTriangle(c.a, e1, e2);
        Vector3 hit;
        if (RayHit(t, Vector3{0, 0, -1}, &hit))
            sampled.lo = -HALF_PI;
        if (RayHit(t, Vector3{0, 0, 1}, &hit))
            sampled.hi = HALF_PI;
        const bool short_of_it = sampled.lo - DEG_TO_RAD > dense.lo || sampled.hi + DEG_TO_RAD < dense.hi;
        EXPECT_EQ(short_of_it, c.sampled_short);
    }
}

TEST(AdmissionBand, FullWhereTheProofDoesNotHold)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *what;
        Vector3 p0, e1, e2;
    } cases[] = {
        {"a plane through the camera", {-1, 1, -1}, {2, 0, 2}, {0, 2, 0}},
        {"a vertex at the camera", {0, 0, 0}, {1, 2, 3}, {-1, 2, 0}},
        {"collinear corners", {0, 1, 0}, {0, 1, 0}, {0, 2, 0}},
        {"a plane a hair from the camera", {-1, 1, -1}, {2, 0, 2 + 1e-15}, {0, 2, 0}},
        {"not a number", {nan, 1, 1}, {0, 1, 0}, {0, 2, 1}},
        {"infinite", {1, 1, 1}, {inf, 1, 0}, {0, 2, 1}},
        {"beyond the proof's sizes", {1e200, 1e200, 1}, {-1e200, 1, 1}, {1, 1, 1e200}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const LatitudeRange band = AdmissionLatitudes(c.p0, c.e1, c.e2);
        EXPECT_EQ(band.lo, -inf);
        EXPECT_EQ(band.hi, inf);
    }
}

TEST(AdmissionBand, HoldsTheLatitudeOfEveryRayTheTestHits)
{
    // Rays aimed at points on and near the triangle (its corners and
    // edges, where the test's rounding decides, and up to 0.9 of the
    // tolerance beyond them), built from latitude and longitude as the
    // render builds them: wherever RayHit or RayHitTolerant reports a hit,
    // the ray's latitude lies in the band.
    std::mt19937_64 rng(2112);
    std::uniform_real_distribution<double> unit(-1, 1);
    const double out = 0.9 * HIT_TOLERANCE;
    int hits = 0, tolerant_only = 0, bands = 0;
    for (int n = 0; n < 3000; n++) {
        const double s = std::pow(10.0, 3 * unit(rng));
        Vector3 p0{s * unit(rng), s * unit(rng), s * unit(rng)};
        Vector3 e1{s * unit(rng), s * unit(rng), s * unit(rng)};
        Vector3 e2{s * unit(rng), s * unit(rng), s * unit(rng)};
        if (n % 3 == 1) { // long and thin, passing close to the camera
            p0 = Vector3{-s, s * 0.01 * unit(rng), s * 1e-4 * unit(rng)};
            e1 = Vector3{2 * s, s * 0.01 * unit(rng), s * 1e-5 * unit(rng)};
            e2 = Vector3{2 * s * std::fabs(unit(rng)), s * 0.01 * unit(rng), s * 1e-4 * unit(rng)};
        } else if (n % 3 == 2) { // across an axis
            p0 = Vector3{-s, -s, (n % 2 ? 1 : -1) * s * std::fabs(unit(rng))};
            e1 = Vector3{2 * s, s * unit(rng), s * unit(rng)};
            e2 = Vector3{s * unit(rng), 2 * s, s * unit(rng)};
        }
        const LatitudeRange band = AdmissionLatitudes(p0, e1, e2);
        if (std::isinf(band.lo) && std::isinf(band.hi))
            continue;
        bands++;
        const RayTriangle t = PrepareTriangle(p0, e1, e2);
        for (int r = 0; r < 40; r++) {
            double u = std::fabs(unit(rng)), v = std::fabs(unit(rng));
            if (u + v > 1) {
                u = 1 - u;
                v = 1 - v;
            }
            if (r % 8 == 0)
                v = 0; // on an edge
            else if (r % 8 == 1)
                v = 1 - u;
            else if (r % 8 == 2)
                v = -out; // beyond an edge
            else if (r % 8 == 3)
                u = -out;
            else if (r % 8 == 4)
                u += out, v = 1 - u + 2 * out;
            else if (r % 8 == 5)
                u = 1 + 2 * out, v = -out; // beyond a corner
            const Vector3 x{p0.x + u * e1.x + v * e2.x, p0.y + u * e1.y + v * e2.y, p0.z + u * e1.z + v * e2.z};
            const double lon = std::atan2(x.x, x.y);
            // A jitter of the latitude, but for the aims beyond the triangle.
            const double jitter = 1e-13 * unit(rng) * (r % 8 < 2 || r % 8 > 5 ? 1 : 0);
            const double lat = std::atan2(x.z, std::sqrt(x.x * x.x + x.y * x.y)) + jitter;
            const Vector3 d{std::cos(lat) * std::sin(lon), std::cos(lat) * std::cos(lon), std::sin(lat)};
            Vector3 hit;
            const bool exact = RayHit(t, d, &hit);
            if (!exact && !RayHitTolerant(t, d, &hit))
                continue;
            hits++;
            tolerant_only += exact ? 0 : 1;
            ASSERT_LE(band.lo, lat) << n << " " << r;
            ASSERT_GE(band.hi, lat) << n << " " << r;
        }
    }
    EXPECT_GT(bands, 2500);
    EXPECT_GT(hits, 30000);
    EXPECT_GT(tolerant_only, 10000);
}
