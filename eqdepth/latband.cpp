// The sampled latitude band of a scene triangle (see latband.h).
//
// The band is the least and the greatest of 303 values atan2(z, r), r the
// rounded sqrt(x x + y y) of each sample point, as the C library computes
// them. Every sample gets a cheap ordering key instead, the signed square
// of its tangent, z |z| / (x x + y y), and std::atan2 is called only on the
// samples whose key lies so close to the least or the greatest key that
// their arc tangent could be the least or the greatest one; the proof is
// beside candidate_cuts. A triangle with a sample whose key carries no such
// proof (a radius of zero, a height or key out of the range of normal
// numbers, anything infinite or not a number) takes the arc tangent of
// every sample.
//
// The admission band (AdmissionLatitudes) is computed apart, in closed
// form, with its proof beside admission_band.
#include "eqdepth/latband.h"

#include "eqdepth/eqdepth.h"
#include "eqdepth/raycore.h"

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


// ---------------------------------------------------------------------------
// The admission band.

constexpr double UNIT_ROUNDOFF = 1.1102230246251565e-16; // 2^-53
// Added to every bound of a rounding error: products that fall into the
// subnormals err by up to 2^-1074 each, not relatively.
constexpr double SUBNORMAL_SLACK = 1e-300;

// An upper bound of |p|: its 1-norm, raised past the rounding of the sums.
double length_bound(Vector3 p)
{
    return (std::fabs(p.x) + std::fabs(p.y) + std::fabs(p.z)) * (1 + 1e-15);
}

// Signed squared tangent of the latitude of p, as the sampled band's keys:
// +-infinity on the vertical axis, not a number at the origin.
double key_of(Vector3 p)
{
    return p.z * std::fabs(p.z) / (p.x * p.x + p.y * p.y);
}

// The arc tangent of y / x for x, y >= 0 (or infinite), within
// ATAN_ERROR radians; the band is wider by that. The odd polynomial of
// Abramowitz and Stegun 4.4.49 on [0, 1], whose error is bounded by 1e-5
// there (the footprints of the render use it too, tile_plan.cpp; a sweep in
// steps of 5e-8 finds at most 1.15e-5, and both slopes are below 1, so
// between the steps it stays below 1.16e-5), reflected about pi/4 for the
// steep half; the rounding of the few operations adds around 1e-16.
// The library's arc tangent would be most of the cost of the band.
constexpr double ATAN_ERROR = 1.5e-5;

double approx_atan2(double y, double x)
{
    const bool steep = y > x;
    const double lo = steep ? x : y, hi = steep ? y : x;
    const double r = hi > 0 ? lo / hi : 0; // lo / inf is 0
    const double r2 = r * r;
    const double angle = r * (0.9998660 + r2 * (-0.3302995 + r2 * (0.1801410 + r2 * (-0.0851330 + r2 * 0.0208351))));
    return steep ? HALF_PI - angle : angle;
}

// The latitude a key stands for, within ATAN_ERROR.
double latitude_of_key(double key)
{
    return std::copysign(approx_atan2(std::sqrt(std::fabs(key)), 1.0), key);
}

// The band being built: the least and greatest vertex keys, and the
// latitudes the edges and poles add.
struct Extremes {
    double key_lo, key_hi;
    double lo, hi;
};

// Widens the band by the latitudes inside the edge from a to b (the ends
// are the vertices' own); false when the edge's numbers leave the proof.
//
// The segment's directions run along the great circle of normal n = a x b,
// over an arc shorter than pi (the segment keeps the distance reach > 0
// from the origin). Along a great circle the latitude rises for half a turn
// to +phi, falls for the other half to -phi, with
// phi = atan2(sqrt(nx^2 + ny^2), |nz|); so the arc holds one interior
// extreme at most: a highest point when it leaves a rising (the z component
// of n x a, its heading at a, above 0) and arrives at b falling (that of
// n x b, its heading beyond b, below 0), a lowest one the other way round.
// Computed, each component of n errs by at most 2.0001 u (|a_j b_k| +
// |a_k b_j|), the whole vector by en = 2.5 u |a| |b| (1-norms standing in
// for lengths); |n~|_2 >= |n~|_1 / sqrt 3, so |n~ - n| <= delta |n~| with
// delta as computed, and the angle between n~ and n is at most
// (pi / 2) delta / (1 - delta) <= 1.8 delta for delta <= 1/8: phi from n~
// is within 1.8 delta of the true one (the scaling by the 1-norm keeps the
// squares clear of underflow and changes no angle). A heading's z component
// errs by at most en |a| from n and 2.01 u (|nx| + |ny|) |a| from its own
// two products; the extreme is taken in whenever the signs that decide it
// are not proved otherwise, which can only widen the band.
//
// Where n~ is mostly rounding (delta > 1/8, a and b nearly parallel), the
// chord bounds the arc instead: every point of the segment lies within
// L >= |b - a| of a, and |a| >= reach, so its direction lies within
// asin(L / reach) <= (pi / 2) L / reach of a's.
bool edge_extremes(Vector3 a, Vector3 b, double reach, Extremes &x)
{
    const Vector3 n = raycore::Cross(a, b);
    const double la = length_bound(a), lb = length_bound(b);
    const double en = 2.5 * UNIT_ROUNDOFF * la * lb + SUBNORMAL_SLACK;
    const double s1 = (std::fabs(n.x) + std::fabs(n.y) + std::fabs(n.z)) * (1 - 1e-15);
    const double en3 = 1.7320508075688774 * en * (1 + 1e-12);
    if (s1 > 0 && en3 <= 0.125 * s1) { // delta <= 1/8
        const double hxy = std::fabs(n.x) + std::fabs(n.y);
        const double at_a = n.x * a.y - n.y * a.x;
        const double at_b = n.x * b.y - n.y * b.x;
        const double err_a = (en + 2.01 * UNIT_ROUNDOFF * hxy) * la * (1 + 1e-12) + SUBNORMAL_SLACK;
        const double err_b = (en + 2.01 * UNIT_ROUNDOFF * hxy) * lb * (1 + 1e-12) + SUBNORMAL_SLACK;
        const bool top = at_a > -err_a && at_b < err_b;
        const bool bottom = at_a < err_a && at_b > -err_b;
        if (!top && !bottom)
            return true;
        const double delta = en3 / s1 * (1 + 1e-15);
        const double mx = n.x / s1, my = n.y / s1, mz = n.z / s1;
        const double phi = approx_atan2(std::sqrt(mx * mx + my * my), std::fabs(mz)) + 1.8 * delta;
        if (top)
            x.hi = std::max(x.hi, phi);
        if (bottom)
            x.lo = std::min(x.lo, -phi);
        return true;
    }
    const double chord = length_bound(Vector3{b.x - a.x, b.y - a.y, b.z - a.z}) * (1 + 1e-12) + SUBNORMAL_SLACK;
    if (!(chord <= 0.25 * reach))
        return false;
    const double turn = 1.6 * chord / reach;
    const double at = latitude_of_key(key_of(a));
    x.lo = std::min(x.lo, at - turn);
    x.hi = std::max(x.hi, at + turn);
    return true;
}

// Whether the direction straight up or straight down may lie inside the
// triangle's cone (the directions of its points): up = alpha a + beta b +
// gamma c with alpha, beta, gamma >= 0 makes (b x c)_z, (c x a)_z and
// (a x b)_z all carry the sign of det(a, b, c), down the opposite one, so
// either needs the three of one sign. Each is computed within
// 2.01 u (|x1 y2| + |y1 x2|) and counted as of either sign within that.
bool may_hold_a_pole(const Vector3 v[3])
{
    bool all_up = true, all_down = true;
    for (int i = 0; i < 3; i++) {
        const Vector3 &a = v[i], &b = v[(i + 1) % 3];
        const double m = a.x * b.y - a.y * b.x;
        const double err = 2.01 * UNIT_ROUNDOFF * (std::fabs(a.x * b.y) + std::fabs(a.y * b.x)) + SUBNORMAL_SLACK;
        all_up = all_up && m >= -err;
        all_down = all_down && m <= err;
    }
    return all_up || all_down;
}

// The admission band, and its proof.
//
// Let P = p0, E1, E2 be the stored numbers of the ray test, T the exact
// triangle P, P + E1, P + E2, and T~ the triangle of the rounded vertices
// A = P, B = P + E1, C = P + E2 from which the band is computed. A hit
// reported for a direction d is, as the render's tile bounds argue
// (tile_plan.cpp), a point Y = (c~ / det~) d with c~ / det~ > 0, so on d's own
// ray, and Y = X' + R / det~ with X' = P + u' E1 + v' E2, u', v' >= -2^-1075,
// u' + v' <= 1 + 3 u, and |R / det~| <= rho (as HitBounds bounds it); a hit
// of the tolerant test (RayHitTolerant) has u', v' >= -1.01 tau and
// u' + v' <= 1 + 1.01 tau instead (tau = HIT_TOLERANCE), and X' at most
// 4 tau (|E1| + |E2|) longer than the longest vertex, which rho's lower
// bound of |det~| takes in. X' lies in the plane of T, within
// 4 (u + tau) (|E1| + |E2|) of a point X0 of T (the same weights of the
// corners, which the tolerance moves by at most 3.03 tau max(|E1|, |E2|)),
// which lies within 1.01 u max|vertex| of a point X of T~ (the same
// weights of the rounded vertices). Every one of these points is at least
// h, the distance from the origin to T's plane, from the origin, so the
// angle between d and X is at most (pi / 2) (rho + eps) / h when
// rho + eps <= h (the angle between two points within r of each other, at
// least h from the origin, is at most asin(r / h)), eps the two
// enlargements. Latitude changes by no more than the angle, so d's latitude
// lies within that of T~'s latitudes.
//
// h = |c| / |E1 x E2| with c = E2 . (-P x E1), whose computed value tnum
// errs by at most 8 u |P| |E1| |E2|, and E1 x E2, whose computed value
// errs by at most 2.0001 u |E1| |E2| in length (1-norms standing in for
// lengths throughout): hlow below is a lower bound of h. The
// latitudes of T~: its directions form a spherical triangle, and latitude
// has no extreme on the sphere but at the poles, so they reach from the
// least to the greatest of its vertices' latitudes, its edges' interior
// extremes (edge_extremes) and the poles it may hold (may_hold_a_pole; up
// needs a vertex above 0, down one below). Every arc tangent is taken
// within ATAN_ERROR (approx_atan2), which the margin adds. Before it, each
// tangent from a vertex key is that of a latitude within 1.3 u of the
// vertex's own (the key carries five roundings), or within 1e-30 where a square
// underflows (a vertex at least hlow / 2 from the origin with a coordinate
// below 1e-150 lies within 1e-30 of the axis or the horizon, where the key
// goes to infinity or zero). The render's ray of latitude lat has
// components rounded from the library's sines and cosines, a direction
// within 2e-15 of the exact one. 1e-12 covers all of these, the rounding
// of the arc tangents' few operations and of the band's own ends.
//
// The proof needs finite numbers of moderate size (every length within
// 1e-100 .. 1e100, so that every product stays far from overflow and
// SUBNORMAL_SLACK bounds the underflows) and rho + eps <= hlow / 4: a plane
// through or next to the camera, or a degenerate triangle, gets the full
// band.
LatitudeRange admission_band(Vector3 p0, Vector3 edge1, Vector3 edge2)
{
    const double inf = std::numeric_limits<double>::infinity();
    const LatitudeRange full{-inf, inf};
    const Vector3 v[3] = {p0, Vector3{p0.x + edge1.x, p0.y + edge1.y, p0.z + edge1.z},
                          Vector3{p0.x + edge2.x, p0.y + edge2.y, p0.z + edge2.z}};
    const double np = length_bound(p0), n1 = length_bound(edge1), n2 = length_bound(edge2);
    const double xmax = std::max({length_bound(v[0]), length_bound(v[1]), length_bound(v[2])});
    // Also false for anything not a number.
    if (!(np <= 1e100 && n1 <= 1e100 && n2 <= 1e100 && xmax <= 1e100 && xmax >= 1e-100))
        return full;
    const double tnum = std::fabs(PrepareTriangle(p0, edge1, edge2).tnum);
    const double largest = 1 + std::max({np, n1, n2});
    const double slack = SUBNORMAL_SLACK * largest * largest;
    const double normal = length_bound(raycore::Cross(edge1, edge2)) + 2.5 * UNIT_ROUNDOFF * n1 * n2 + slack;
    const double hlow = (tnum - 8 * UNIT_ROUNDOFF * np * n1 * n2 - slack) * (1 - 1e-12) / (normal * (1 + 1e-12));
    if (!(hlow > 0))
        return full;
    // rho as HitBounds computes it: |R| <= rmax, and |det~| at least 1e-10
    // and at least (|c~| - |R|) / max|X'|.
    const double rmax = 32 * UNIT_ROUNDOFF * np * n1 * n2 + slack;
    double detmin = 1e-10;
    const double q = (tnum * (1 - 1e-12) - rmax) / ((xmax + 4 * HIT_TOLERANCE * (n1 + n2)) * (1 + 1e-12));
    if (q > detmin)
        detmin = q;
    const double rho = rmax / detmin * (1 + 1e-12);
    const double eps =
        4 * (UNIT_ROUNDOFF + HIT_TOLERANCE) * (n1 + n2) + 2 * UNIT_ROUNDOFF * xmax + SUBNORMAL_SLACK * largest;
    if (!(4 * (rho + eps) <= hlow))
        return full;
    // Every point of T~ lies at least hlow - eps >= 3/4 hlow from the origin.
    const double reach = 0.75 * hlow;

    Extremes x{inf, -inf, inf, -inf};
    for (const Vector3 &p : v) {
        const double key = key_of(p);
        if (std::isnan(key))
            return full;
        x.key_lo = std::min(x.key_lo, key);
        x.key_hi = std::max(x.key_hi, key);
    }
    for (int i = 0; i < 3; i++)
        if (!edge_extremes(v[i], v[(i + 1) % 3], reach, x))
            return full;
    if (may_hold_a_pole(v)) {
        if (v[0].z > 0 || v[1].z > 0 || v[2].z > 0)
            x.hi = std::max(x.hi, HALF_PI);
        if (v[0].z < 0 || v[1].z < 0 || v[2].z < 0)
            x.lo = std::min(x.lo, -HALF_PI);
    }
    const double margin = 2 * (rho + eps) / hlow * (1 + 1e-12) + ATAN_ERROR + 1e-12;
    return LatitudeRange{std::min(x.lo, latitude_of_key(x.key_lo)) - margin,
                         std::max(x.hi, latitude_of_key(x.key_hi)) + margin};
}

} // namespace

LatitudeRange AdmissionLatitudes(Vector3 p0, Vector3 edge1, Vector3 edge2)
{
    return admission_band(p0, edge1, edge2);
}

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
