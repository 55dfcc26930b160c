/*
 * The sampled latitude band of a scene triangle (see latband.h).
 *
 * The band is the least and the greatest of 303 values atan2(z, r), r the
 * rounded sqrt(x x + y y) of each sample point, as the C library computes
 * them. Every sample gets a cheap ordering key instead, its tangent
 * q = z / r, and std::atan2 is called only on the samples whose key lies so
 * close to the least or the greatest key that their arc tangent could be
 * the least or the greatest one; the proof is beside lowest_candidate. A triangle
 * whose samples give a key that is not a finite number (a zero, infinite
 * or not-a-number point or radius) takes the arc tangent of every sample.
 */
#include "eqdepth/latband.h"

#include "eqdepth/eqdepth.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr int EDGE_SAMPLES = 100;          // points along each edge
constexpr int PER_EDGE = EDGE_SAMPLES + 1; // its start vertex, then those points
constexpr int SAMPLES = 3 * PER_EDGE;

// Keys whose arc tangents differ by more than this cannot change places
// through rounding; see lowest_candidate.
constexpr double KEY_MARGIN = 1e-12;

// k / 100 for k = 0 .. 99, each rounded as the quotient is.
const std::array<double, EDGE_SAMPLES> &edge_fractions()
{
    static const std::array<double, EDGE_SAMPLES> fraction = [] {
        std::array<double, EDGE_SAMPLES> f{};
        for (int k = 0; k < EDGE_SAMPLES; k++)
            f[static_cast<std::size_t>(k)] = k / 100.0;
        return f;
    }();
    return fraction;
}

// An edge from a to b: its samples are a, then a + (k / 100) (b - a) for
// k = 0 .. 99, every coordinate rounded as that formula is. The band's
// samples are those of edge 0 (p0 to p1), edge 1 (p1 to p2) and edge 2
// (p2 to p0), in that order.
struct Edge {
    Vector3 a;
    Vector3 d; // b - a
};

struct Edges {
    Edge e[3];
};

Edges edges_of(Vector3 p0, Vector3 p1, Vector3 p2)
{
    const Vector3 v[3] = {p0, p1, p2};
    Edges edges;
    for (int i = 0; i < 3; i++) {
        const Vector3 a = v[i];
        const Vector3 b = v[(i + 1) % 3];
        edges.e[i] = Edge{a, Vector3{b.x - a.x, b.y - a.y, b.z - a.z}};
    }
    return edges;
}

// Sample i (0 .. SAMPLES - 1) in band order.
Vector3 sample_point(const Edges &edges, int i)
{
    const Edge &e = edges.e[i / PER_EDGE];
    const int j = i % PER_EDGE;
    if (j == 0)
        return e.a;
    const double f = edge_fractions()[static_cast<std::size_t>(j - 1)];
    return Vector3{e.a.x + f * e.d.x, e.a.y + f * e.d.y, e.a.z + f * e.d.z};
}

double radius_of(Vector3 p)
{
    return std::sqrt(p.x * p.x + p.y * p.y);
}

// Latitude of a point as seen from the origin.
double latitude_of(Vector3 p)
{
    return std::atan2(p.z, radius_of(p));
}

// The keys of all samples, their least and their greatest. finite is
// false when a key is not the finite tangent of the angle atan2 computes:
// a zero, infinite or not-a-number radius or height leaves a key that is
// infinite or not a number, or (an infinite radius) a key of 0.
struct Keys {
    double key[SAMPLES];
    double least;
    double greatest;
    bool finite;
};

// One sample's key z / r, r the radius the library's atan2 gets.
void scalar_key(Vector3 p, int i, Keys &k)
{
    const double r = radius_of(p);
    const double q = p.z / r;
    k.key[i] = q;
    k.finite = k.finite && r <= DBL_MAX && std::fabs(q) <= DBL_MAX;
    k.least = q < k.least ? q : k.least;
    k.greatest = q > k.greatest ? q : k.greatest;
}

// Two samples at a time on SSE2 (baseline x86-64), as the division and the
// square root take most of the band's time: _mm_mul_pd, _mm_add_pd,
// _mm_sqrt_pd and _mm_div_pd are the correctly rounded IEEE operations that
// the scalar code compiles to one lane at a time, in the same order, so
// every sample point and key has the same bits as sample_point and
// scalar_key give. _mm_min_pd and _mm_max_pd keep a lane's value unless the
// new one is below (above) it, as the scalar selections do; which of a
// pair of equal keys, 0 and -0, ends up the least or the greatest does not
// matter (the cut-offs are the same for both). Only finite keys are used.
void sample_keys(const Edges &edges, Keys &k)
{
    k.finite = true;
    k.least = std::numeric_limits<double>::infinity();
    k.greatest = -std::numeric_limits<double>::infinity();
#if defined(__SSE2__)
    const std::array<double, EDGE_SAMPLES> &fraction = edge_fractions();
    const __m128d largest = _mm_set1_pd(DBL_MAX);
    const __m128d sign = _mm_set1_pd(-0.0);
    __m128d bounded = _mm_castsi128_pd(_mm_set1_epi32(-1));
    __m128d least = _mm_set1_pd(k.least), greatest = _mm_set1_pd(k.greatest);
    for (int e = 0; e < 3; e++) {
        const Edge &edge = edges.e[e];
        double *key = k.key + e * PER_EDGE;
        scalar_key(edge.a, e * PER_EDGE, k);
        const __m128d ax = _mm_set1_pd(edge.a.x), ay = _mm_set1_pd(edge.a.y), az = _mm_set1_pd(edge.a.z);
        const __m128d dx = _mm_set1_pd(edge.d.x), dy = _mm_set1_pd(edge.d.y), dz = _mm_set1_pd(edge.d.z);
        static_assert(EDGE_SAMPLES % 2 == 0, "the edge's samples go in pairs");
        for (int j = 0; j < EDGE_SAMPLES; j += 2) {
            const __m128d f = _mm_loadu_pd(fraction.data() + j);
            const __m128d x = _mm_add_pd(ax, _mm_mul_pd(f, dx));
            const __m128d y = _mm_add_pd(ay, _mm_mul_pd(f, dy));
            const __m128d z = _mm_add_pd(az, _mm_mul_pd(f, dz));
            const __m128d r = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(x, x), _mm_mul_pd(y, y)));
            const __m128d q = _mm_div_pd(z, r);
            _mm_storeu_pd(key + 1 + j, q);
            bounded = _mm_and_pd(bounded, _mm_cmple_pd(r, largest));
            bounded = _mm_and_pd(bounded, _mm_cmple_pd(_mm_andnot_pd(sign, q), largest));
            least = _mm_min_pd(q, least);
            greatest = _mm_max_pd(q, greatest);
        }
    }
    double lanes[2];
    _mm_storeu_pd(lanes, least);
    k.least = std::min({k.least, lanes[0], lanes[1]});
    _mm_storeu_pd(lanes, greatest);
    k.greatest = std::max({k.greatest, lanes[0], lanes[1]});
    k.finite = k.finite && _mm_movemask_pd(bounded) == 3;
#else
    for (int i = 0; i < SAMPLES; i++)
        scalar_key(sample_point(edges, i), i, k);
#endif
}

// Widens [lo, hi] to hold value; a value that is not a number is passed
// over, and of equal values the first stays (-0 before 0 or 0 before -0).
void widen(double value, double &lo, double &hi)
{
    if (value < lo)
        lo = value;
    if (value > hi)
        hi = value;
}

LatitudeRange every_sample(const Edges &edges)
{
    LatitudeRange band{NO_HIT, -NO_HIT};
    for (int i = 0; i < SAMPLES; i++)
        widen(latitude_of(sample_point(edges, i)), band.lo, band.hi);
    return band;
}

// The proof that a sample passed over cannot hold the band's end.
//
// Sample i's latitude is t_i = atan(z_i / r_i) exactly (r_i > 0 is the
// rounded radius the library gets, so atan2(z_i, r_i) is that angle), its
// key q_i = z_i / r_i rounded: q_i = (z_i / r_i)(1 + d) with |d| <= 2^-53,
// or within 2^-1075 when it is subnormal. Since atan' (x) = 1 / (1 + x^2),
// |atan(q_i) - t_i| <= 2^-53 |x| / (1 + x^2) + 2^-1075 < 1e-16 for an x
// between them. The library's atan2 is within a few units in the last
// place of a result of at most pi / 2 in size, far below 1e-14 (we need no
// more than that, not that it be monotone). So when
// atan(q_g) - atan(q_i) > 2 (1e-16 + 1e-14), the library's latitude of
// sample g is above that of sample i; KEY_MARGIN, 1e-12, is some 50 times
// that gap.
//
// For the greatest key g: tan(atan(g) - atan(M)) = (g - M) / (1 + M g)
// when M g > -1, M = KEY_MARGIN. Computed with g >= -1e11 (so that
// 0.9 <= 1 + M g, and the product's rounding moves the sum by at most
// 0.12 units in its last place) it carries four roundings: within
// 3.2 2^-53 of its value c, relative, so its arc tangent is within
// 1.6 2^-53 (less than 2e-16) of atan(c) by the bound above. A key below
// it has an arc tangent below atan(g) - atan(M) + 2e-16, and atan(M) is
// within 1e-36 of M. When g < -1e11 no key is passed over. The least key
// is the mirror image: (l + M) / (1 - M l) for l <= 1e11. Both quotients
// stay finite for finite keys: |M g| < 1.8e296.
double lowest_candidate(double greatest)
{
    if (!(greatest >= -1e11))
        return -std::numeric_limits<double>::infinity();
    return (greatest - KEY_MARGIN) / (1 + KEY_MARGIN * greatest);
}

double highest_candidate(double least)
{
    if (!(least <= 1e11))
        return std::numeric_limits<double>::infinity();
    return (least + KEY_MARGIN) / (1 - KEY_MARGIN * least);
}

} // namespace

LatitudeRange SampledLatitudesEverySample(Vector3 p0, Vector3 p1, Vector3 p2)
{
    return every_sample(edges_of(p0, p1, p2));
}

LatitudeRange SampledLatitudes(Vector3 p0, Vector3 p1, Vector3 p2)
{
    const Edges edges = edges_of(p0, p1, p2);
    Keys k;
    sample_keys(edges, k);
    if (!k.finite)
        return every_sample(edges);

    // Every sample whose latitude the full scan could keep (the least or
    // the greatest value, the first of equal ones) is among those scanned
    // here in the same order: a sample passed over is below the sample of
    // the greatest key, or above that of the least, by the proof above.
    const double low_cut = lowest_candidate(k.greatest);
    const double high_cut = highest_candidate(k.least);
    LatitudeRange band{NO_HIT, -NO_HIT};
    for (int i = 0; i < SAMPLES; i++)
        if (k.key[i] >= low_cut || k.key[i] <= high_cut)
            widen(latitude_of(sample_point(edges, i)), band.lo, band.hi);
    return band;
}
