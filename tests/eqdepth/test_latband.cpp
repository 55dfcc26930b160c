// The sampled latitude band: the arc tangents of a few samples chosen by
// their keys give, bit for bit, what the arc tangents of all 303 give.
#include "tests/eqdepth/eqdepth_test_util.h"
#include "eqdepth/latband.h"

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
