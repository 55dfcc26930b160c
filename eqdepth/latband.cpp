/*
 * The sampled latitude band of a scene triangle (see latband.h).
 *
 * The band is the least and the greatest of 303 values atan2(z, r), r the
 * rounded sqrt(x x + y y) of each sample point, as the C library computes
 * them. Every sample gets a cheap ordering key instead, the signed square
 * of its tangent, z |z| / (x x + y y), and std::atan2 is called only on the
 * samples whose key lies so close to the least or the greatest key that
 * their arc tangent could be the least or the greatest one; the proof is
 * beside candidate_cuts. A triangle with a sample whose key carries no such
 * proof (a radius of zero, a height or key out of the range of normal
 * numbers, anything infinite or not a number) takes the arc tangent of
 * every sample.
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

namespace eqdepth {

namespace {

constexpr int EDGE_SAMPLES = 100;          // points along each edge
constexpr int PER_EDGE = EDGE_SAMPLES + 1; // its start vertex, then those points
constexpr int SAMPLES = 3 * PER_EDGE;

// Keys whose arc tangents differ by more than this cannot change places
// through rounding; see candidate_cuts.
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

// The keys of all samples, their least and their greatest; proved is
// false when a key falls outside the proof beside candidate_cuts.
struct Keys {
    double key[SAMPLES];
    double least;
    double greatest;
    bool proved;
};

// Limits of a key the proof holds for: z |z| and the key either 0 (from a
// height of 0) or normal numbers, the squared radius finite.
constexpr double KEY_SMALLEST = DBL_MIN;
constexpr double KEY_LARGEST = DBL_MAX;

// One sample's key z |z| / (x x + y y).
void scalar_key(Vector3 p, int i, Keys &k)
{
    const double s = p.x * p.x + p.y * p.y;
    const double zz = p.z * std::fabs(p.z);
    const double q = zz / s;
    k.key[i] = q;
    const double aq = std::fabs(q);
    k.proved = k.proved && aq <= KEY_LARGEST && s <= KEY_LARGEST &&
               (p.z == 0 || (std::fabs(zz) >= KEY_SMALLEST && aq >= KEY_SMALLEST));
    k.least = q < k.least ? q : k.least;
    k.greatest = q > k.greatest ? q : k.greatest;
}

// Two samples at a time on SSE2 (baseline x86-64), as the division takes
// most of the band's time: _mm_mul_pd, _mm_add_pd and _mm_div_pd are the
// correctly rounded IEEE operations that the scalar code compiles to one
// lane at a time, in the same order, so every sample point and key has the
// same bits as sample_point and scalar_key give, and the comparisons are
// the same. _mm_min_pd and _mm_max_pd keep a lane's value unless the new
// one is below (above) it, as the scalar selections do; which of a pair of
// equal keys, 0 and -0, ends up the least or the greatest does not matter
// (the cut-offs are the same for both). The least and greatest are used
// only when every key is proved.
void sample_keys(const Edges &edges, Keys &k)
{
    k.proved = true;
    k.least = std::numeric_limits<double>::infinity();
    k.greatest = -std::numeric_limits<double>::infinity();
#if defined(__SSE2__)
    const std::array<double, EDGE_SAMPLES> &fraction = edge_fractions();
    const __m128d largest = _mm_set1_pd(KEY_LARGEST);
    const __m128d smallest = _mm_set1_pd(KEY_SMALLEST);
    const __m128d zero = _mm_setzero_pd();
    const __m128d sign = _mm_set1_pd(-0.0);
    __m128d proved = _mm_castsi128_pd(_mm_set1_epi32(-1));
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
            const __m128d s = _mm_add_pd(_mm_mul_pd(x, x), _mm_mul_pd(y, y));
            const __m128d zz = _mm_mul_pd(z, _mm_andnot_pd(sign, z));
            const __m128d q = _mm_div_pd(zz, s);
            _mm_storeu_pd(key + 1 + j, q);
            const __m128d aq = _mm_andnot_pd(sign, q);
            const __m128d normal =
                _mm_and_pd(_mm_cmpge_pd(_mm_andnot_pd(sign, zz), smallest), _mm_cmpge_pd(aq, smallest));
            proved = _mm_and_pd(proved, _mm_and_pd(_mm_cmple_pd(aq, largest), _mm_cmple_pd(s, largest)));
            proved = _mm_and_pd(proved, _mm_or_pd(_mm_cmpeq_pd(z, zero), normal));
            least = _mm_min_pd(q, least);
            greatest = _mm_max_pd(q, greatest);
        }
    }
    double lanes[2];
    _mm_storeu_pd(lanes, least);
    k.least = std::min({k.least, lanes[0], lanes[1]});
    _mm_storeu_pd(lanes, greatest);
    k.greatest = std::max({k.greatest, lanes[0], lanes[1]});
    k.proved = k.proved && _mm_movemask_pd(proved) == 3;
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

// The cut-offs below which (above which) a key cannot hold the band's
// highest (lowest) latitude, and the proof.
//
// Sample i's latitude is t_i = atan(z_i / r_i) exactly: r_i > 0 is the
// rounded square root of the sample's s_i = x x + y y that the library
// gets, so atan2(z_i, r_i) is that angle. Each correctly rounded operation
// is a factor within u = 2^-53 of 1 when its result is a normal number or
// 0: r_i = sqrt(s_i)(1 + e), z_i |z_i| carries one rounding and the key
// q_i = z_i |z_i| / s_i a second, so q_i = (z_i / r_i) |z_i / r_i| (1 + h)
// with |h| <= 4.01 u. Its signed square root w_i = q_i / sqrt(|q_i|) (real
// arithmetic) is then (z_i / r_i)(1 + h') with |h'| <= 2.01 u, and since
// atan' (x) = 1 / (1 + x^2), |atan(w_i) - t_i| <= 2.01 u |x| / (1 + x^2)
// <= 1.01 u for an x between them (|x| / (1 + x^2) <= 1/2). The library's
// atan2 is within a few units in the last place of a result of at most
// pi / 2 in size, far below 1e-14 (we need no more than that, not that it
// be monotone). So when atan(w_g) - atan(w_i) > 2 (1.2e-16 + 1e-14), the
// library's latitude of sample g is above that of sample i; KEY_MARGIN,
// 1e-12, is some 50 times that gap.
//
// For the greatest key, g = its rounded signed square root is within u of
// w_g, relative. tan(atan(g) - atan(M)) = (g - M) / (1 + M g)
// when M g > -1, M = KEY_MARGIN. Computed with g >= -1e11 (so that
// 0.9 <= 1 + M g, and the product's rounding moves the sum by at most
// 0.12 units in its last place) it carries four roundings: within 3.2 u of
// its value c, relative, and the cut-off c |c| rounded is within u of
// c |c|, when |c| >= 1e-150 keeps it a normal number. A key q_i below the
// cut-off has w_i < c + 0.51 u |c|. Each relative error of a tangent moves
// the arc tangent by at most half that error in u (the bound above), so
// atan(w_i) < atan(w_g) - atan(M) + (0.5 + 1.6 + 0.26) u, less than
// 3e-16 above, and atan(M) is within 1e-36 of M. When g < -1e11 or
// |c| < 1e-150 no key is passed over. The least key is the mirror image:
// (l + M) / (1 - M l) for l <= 1e11. Every quotient stays finite for
// finite keys: |M g| < 1.4e142.
struct Cuts {
    double below; // keys below this cannot be the highest
    double above; // keys above this cannot be the lowest
};

// Signed square root of a key: the tangent it stands for.
double tangent_of(double key)
{
    return std::copysign(std::sqrt(std::fabs(key)), key);
}

// c |c|, or `none` when c is too small for the proof.
double cut_key(double c, double none)
{
    return std::fabs(c) >= 1e-150 ? c * std::fabs(c) : none;
}

Cuts candidate_cuts(double least, double greatest)
{
    const double inf = std::numeric_limits<double>::infinity();
    Cuts cuts{-inf, inf};
    const double g = tangent_of(greatest);
    if (g >= -1e11)
        cuts.below = cut_key((g - KEY_MARGIN) / (1 + KEY_MARGIN * g), -inf);
    const double l = tangent_of(least);
    if (l <= 1e11)
        cuts.above = cut_key((l + KEY_MARGIN) / (1 - KEY_MARGIN * l), inf);
    return cuts;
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
    if (!k.proved)
        return every_sample(edges);

    // Every sample whose latitude the full scan could keep (the least or
    // the greatest value, the first of equal ones) is among those scanned
    // here in the same order: a sample passed over is below the sample of
    // the greatest key, or above that of the least, by the proof above.
    const Cuts cuts = candidate_cuts(k.least, k.greatest);
    LatitudeRange band{NO_HIT, -NO_HIT};
    auto visit = [&](int i) {
        if (k.key[i] >= cuts.below || k.key[i] <= cuts.above)
            widen(latitude_of(sample_point(edges, i)), band.lo, band.hi);
    };
#if defined(__SSE2__)
    // Few samples are visited: pairs with neither are skipped after one
    // comparison of both keys, the same comparisons visit makes.
    const __m128d below = _mm_set1_pd(cuts.below), above = _mm_set1_pd(cuts.above);
    for (int e = 0; e < 3; e++) {
        const int first = e * PER_EDGE;
        visit(first);
        for (int j = first + 1; j < first + PER_EDGE; j += 2) {
            const __m128d q = _mm_loadu_pd(k.key + j);
            if (_mm_movemask_pd(_mm_or_pd(_mm_cmpge_pd(q, below), _mm_cmple_pd(q, above))) != 0) {
                visit(j);
                visit(j + 1);
            }
        }
    }
#else
    for (int i = 0; i < SAMPLES; i++)
        visit(i);
#endif
    return band;
}

} // namespace eqdepth
