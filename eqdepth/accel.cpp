// The render: tiles of the equirectangular image, each holding the list of
// the triangles that can be hit by a ray through one of its pixels, shared
// out over threads.
//
// What a ray finds: among all triangles of the scene, the one whose hit
// (RayHit) has the smallest squared distance, of which only those below
// 1e32 count; of equal distances the lowest index. A ray that RayHit gives
// no such hit on any triangle takes the same over the hits of the tolerant
// test instead (RayHitTolerant, raycore.h): a ray along the edge two
// triangles share may pass between them by rounding, and takes the nearer
// of the two (walk_tolerant, tilewalk.cpp). Either is the smallest pair
// (squared distance, index) over the scene, so it does not depend on
// the order in which the triangles are visited, and a triangle may be left
// out of a ray's visit whenever it provably cannot report a hit for that
// ray by either test, or only one at a squared distance above the best
// found so far. The latitude bands, side flags, footprints, edge planes
// and distance bounds below are such proofs, and nothing else: none of
// them depends on the order of the scene, and each holds for both tests,
// so the fallback walks the same lists as the walk before it.
//
// Where a triangle can report a hit. With P = p0, E1 = edge1, E2 = edge2
// (the stored doubles) and D the ray direction, the exact values of the
// four products the test computes, det = E1.(D x E2), a = -P.(D x E2),
// b = D.(-P x E1) and c = E2.(-P x E1), satisfy the identity
// c D = det P + a E1 + b E2. The computed ones differ from them by at most
// 7 eps |D||E1||E2|, 7 eps |P||D||E2|, 7 eps |D||P||E1| and
// 7 eps |E2||P||E1| (eps = 2^-53: a cross product component errs by at
// most gamma2 (|x1 y2| + |x2 y1|) <= gamma2 |x||y|, a dot product by
// gamma3 times the sum of its absolute terms), so with the computed values
// c D = det P + a E1 + b E2 + R, |R| <= 28 eps |D||P||E1||E2|. A reported
// hit has |det| >= 1e-10, u = a/det and v = b/det rounded in [0, 1] with
// u + v <= 1 rounded, and c/det > 0. Dividing by det, the point
// Y = (c/det) D, which lies exactly on the ray, is P + u'E1 + v'E2 + R/det
// with u', v' >= -tiny and u' + v' <= 1 + 3 eps: a point of the triangle
// (its vertex box widened by 16 eps of the largest coordinate) moved by
// R/det. A hit of the tolerant test has u, v >= -tau and the rounded u + v
// at most 1 + tau instead (tau = HIT_TOLERANCE), so u', v' >= -tau' and
// u' + v' <= 1 + tau' with tau' = 1.01 tau (which covers the roundings,
// 5 eps, and tau (1 + 2 eps)): X' is then a point of the triangle of the
// corners P - tau' (E1 + E2), P + (1 + 2 tau') E1 - tau' E2 and
// P - tau' E1 + (1 + 2 tau') E2, each within 3 tau' max(|E1|, |E2|) of its
// own corner, so within 7 tau max|coordinate| of the vertex box on each
// axis and X' at most 4 tau (|E1| + |E2|) longer than the longest vertex.
// The tolerant region holds the exact one: what follows bounds both.
// For |det| there is a second lower bound besides 1e-10:
// |c||D| <= |det||X'| + |R| with X' = Y - R/det the point in the triangle,
// so |det| >= (|c| - |R|) / max |X'|, which keeps R/det of the order of
// the rounding of the coordinates unless the triangle's plane passes
// through (or very near) the camera. The reported hit point H is Y with
// each component rounded twice, within 2.1 eps |Y| of it. So every hit
// either test can report lies, with its ray, inside the vertex box widened
// by W = R/det + 16 eps max|coordinate| + 7 tau max|coordinate|
// + 4 eps (max|coordinate| + R/det), which is computed per triangle (sums
// of absolute components standing in for lengths) and doubled, the second
// half more than covering the rounding of the box faces (HitBounds). A triangle whose numbers leave
// the range where this analysis holds (not finite, or products near
// overflow) gets no box: it stays in every tile and is never passed over.
//
// The walks test the tiles' triangles with the same PrepareTriangle,
// RayHit and RayHitTolerant as the probe's, so the same doubles.
//
// From the widened box: the latitudes and longitudes of its directions, a
// further 1e-4 radian wide, give the pixel rows and columns that can see
// it. The angles come from a polynomial arctangent (approx_atan2) that errs
// by at most 1.2e-5 radians; the margin covers that with room to spare and
// dwarfs every rounding on the way: sqrt and the rays' own sines and
// cosines err by around 1e-16 radians, and turning an angle into a pixel
// position by around 1e-16 of the image width. (1e-4 radians are a
// sixtieth of a pixel at 1024 columns, so the margin costs next to no
// culling.) The sub-samples of pixel (i, j) lie
// in [lon0(i), lon0(i + 1)) x [lat0(j), lat0(j + 1)), so the pixel holding
// each end of the range is the last one that can see the box. And the
// squared distance of its nearest point,
// gx*gx + gy*gy + gz*gz in the order the ray test squares a hit point,
// is a lower bound of any reported hit's squared distance, because
// |H_i| >= g_i componentwise and rounding is monotonic. It is stored as a
// float rounded down. A ray walks its tile's list in ascending order of
// that bound and stops at the first one above its best squared distance:
// every later triangle would report a larger one, never an equal one.
//
// Edge planes. A triangle that covers many tiles is left out of those that
// lie wholly beyond one of the three planes through the camera and its
// edges. With the exact products above, b = D.(-P x E1),
// a = D.(P x E2) and a + b - det = D.((P x E2) + (-P x E1) + (E1 x E2)):
// each is D dotted with a fixed vector, the plane of one edge. A reported
// hit has t = c/det > 0, so det has the sign s of the stored c (tnum), and
// then needs s b >= 0 (else v < 0), s a >= 0 (else u < 0) and
// s (a + b - det) < 3 eps |det| (else (a + b)/det >= 1 + 3 eps, and the
// rounded u + v, above 1 + eps before its own rounding, rounds above 1).
// A tolerant hit needs s b >= -tau' |det|, s a >= -tau' |det| and
// s (a + b - det) <= tau' |det| instead (u', v' and u' + v' as above), with
// |det| <= 1.0001 |E1||E2|: the margin takes 1.02 tau |E1||E2| more.
// For the computed values: a, b and det err by at most 7 eps times the
// products of the lengths |P|, |E1|, |E2| (|D| <= 1); the plane vectors
// computed in double (-s qvec, -s fl(P x E2), s fl(fl(P x E2 + qvec) +
// fl(E1 x E2))) err by at most 3.5 eps and 7 eps times such products
// in length. So every one of the conditions fails, and the ray gets no
// hit, when D.x > margin for the plane vector x of one edge, with
// margin = 32 eps (|P||E1| + |P||E2| + |E1||E2|) (about twice the sum of
// the bounds; sums of absolute components stand in for the lengths), plus
// the tolerance's 1.02 tau |E1||E2|, plus
// 1e-300 (1 + |P| + |E1| + |E2|)^2 for products that fall into the
// subnormals and for quotients that would round to -0 (edge_planes). For
// a tile, D.x >= centre.x - |D - centre| |x| over its directions D
// (TileViews bounds |D - centre|; tile_outside). Triangles whose numbers
// are not finite, or whose products come near overflow, or whose tnum is
// 0, get no planes and are never passed over this way.
//
// Rows. A triangle is listed only for the rows its admission band reaches
// (AdmissionLatitudes, whose proof is in latband.cpp: it holds the
// latitude of every ray the triangle can report a hit for by either
// test), not by the
// sampled latmin and latmax the scene is sorted by, which can fall short of
// a long edge's extreme. The footprint's rows, from the box, are a second
// proof of the same kind; a triangle is kept for the rows both allow (for
// a footprint of fewer than eight rows, the box's alone: either proof
// suffices). The
// edge planes and the box rely on the ray tests alone, not on any band.
// Tiles are independent and each pixel's sums are formed in the order of
// its sub-samples, so the thread count changes nothing.
//
// The walks over a tile's lists, which stop at the first bound above the
// best squared distance found so far, and the two ray kernels that test
// four neighbouring rays at once (one ray at a time with RayHit, or with
// AVX2 instructions where the processor has them, chosen at run time; the
// baseline build stays portable) are in tilewalk.cpp. Both kernels give
// every lane the doubles RayHit gives, and the tests hold each to the
// nearest hit over every triangle.
#include "eqdepth/eqdepth.h"
#include "eqdepth/latband.h"
#include "eqdepth/raycore.h"
#include "eqdepth/tilewalk.h"
#include "common/angle_bins.h"
#include "common/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <thread>

namespace eqdepth {

using namespace tiles;

namespace {

using common::angles::abs2;
using common::angles::double2;
using common::angles::mask2;
using common::angles::splat2;

constexpr double UNIT_ROUNDOFF = 1.1102230246251565e-16; // 2^-53
constexpr double TILE_ANGLE_MARGIN = 1e-4;               // radians, beyond approx_atan2's error

// Latitude of the lower edge of row j, as the plain loop computes it.
inline double row_latitude(int j, int H)
{
    return j * PI / H - HALF_PI;
}

// Low 8 bits of a value truncated toward zero; a value beyond any integer
// (or not a number) gives 0.
unsigned char low_byte(double v)
{
    if (!(v > -9.2e18 && v < 9.2e18))
        return 0;
    return static_cast<unsigned char>(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) & 255u);
}

// A pixel's red, green and blue bytes at one sub-sample, hit by a
// triangle of colour c, in the low three bytes: each the low_byte of
// (0 + c) 255, the sum the render forms over one sub-sample, scaled.
std::uint32_t packed_rgb(const Vector3 &c)
{
    const double zero = 0;
    return std::uint32_t{low_byte((zero + c.x) * 255)} | std::uint32_t{low_byte((zero + c.y) * 255)} << 8 |
           std::uint32_t{low_byte((zero + c.z) * 255)} << 16;
}

// Bits first .. last of a tile row or column (none when last < first);
// first >= 0 and last < 16 where there are any.
inline unsigned bit_range(int first, int last)
{
    if (last < first)
        return 0;
    return ((2u << last) - 1) & ~((1u << first) - 1);
}

// Side flags as a mask against a ray's sign mask: bit 0/1 culls the
// triangle for a ray whose x component is below/above 0, bits 2/3 for y,
// bits 4/5 for z. A component of exactly 0 sets neither bit.
//
// They come from the box that holds every hit either ray test can report
// (HitBounds), not from the vertices' signs: a reported hit is
// (t D) rounded with t > 0, whose component has D's sign or is 0, so a box
// wholly above 0 on an axis can hold no hit of a ray whose component there
// is below 0. A triangle with a vertex within rounding of an axis plane may
// report such a hit although its vertices all lie on one side, and is then
// not culled on that axis.
unsigned side_mask(const double lo[3], const double hi[3])
{
    unsigned mask = 0;
    for (int axis = 0; axis < 3; axis++)
        mask |= (lo[axis] > 0 ? 1u : 0u) << (2 * axis) | (hi[axis] < 0 ? 2u : 0u) << (2 * axis);
    return mask;
}

// An upper bound of the length of p: the sum of its absolute components,
// raised by a little more than its rounding.
double norm_bound(Vector3 p)
{
    return (std::fabs(p.x) + std::fabs(p.y) + std::fabs(p.z)) * (1 + 1e-15);
}

} // namespace

// The box that holds every hit either ray test can report for this
// triangle (see the top of the file); false when there is no such bound.
bool HitBounds(const SceneTriangle &g, const RayTriangle &t, double lo[3], double hi[3])
{
    const Vector3 v[3] = {g.p0, Vector3{g.p0.x + t.edge1.x, g.p0.y + t.edge1.y, g.p0.z + t.edge1.z},
                          Vector3{g.p0.x + t.edge2.x, g.p0.y + t.edge2.y, g.p0.z + t.edge2.z}};
    double maxabs = 0, xmax = 0;
    for (const Vector3 &p : v) {
        maxabs = std::max({maxabs, std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
        xmax = std::max(xmax, norm_bound(p));
    }
    const double np = norm_bound(g.p0), ne1 = norm_bound(t.edge1), ne2 = norm_bound(t.edge2);
    const double product = np * ne1 * ne2;
    const double largest = 1 + std::max({np, ne1, ne2});
    // Also false for anything not finite: comparisons with NaN fail.
    if (!(product < 1e290 && maxabs < 1e290 && xmax < 1e290 && std::fabs(t.tnum) < 1e300))
        return false;
    // 28 eps, with room for the rounding of the norms and |D| <= 1 + 1e-15;
    // and products that fall into the subnormals err by up to 2^-1074 each,
    // not relatively, which reaches R multiplied by at most about 40 times
    // the square of the largest length (or 1).
    const double rmax = 32 * UNIT_ROUNDOFF * product + 1e-300 * largest * largest;
    // max |X'|: the longest vertex, and a tolerant hit's reach beyond it.
    const double reach = xmax + 4 * HIT_TOLERANCE * (ne1 + ne2);
    double detmin = 1e-10;
    if (reach > 0) {
        const double q = (std::fabs(t.tnum) * (1 - 1e-12) - rmax) / (reach * (1 + 1e-12));
        if (q > detmin)
            detmin = q;
    }
    const double rdet = rmax / detmin * (1 + 1e-12);
    const double w = 2 * (rdet + 16 * UNIT_ROUNDOFF * maxabs + 7 * HIT_TOLERANCE * maxabs +
                          4 * UNIT_ROUNDOFF * (maxabs + rdet) + 1e-280);
    if (!(w < 1e300))
        return false;
    // w holds at least 32 eps max|coordinate| beyond the bound, more than
    // the half unit in the last place by which one subtraction or addition
    // can round a box face inwards.
    for (int axis = 0; axis < 3; axis++) {
        auto coord = [axis](const Vector3 &p) { return axis == 0 ? p.x : (axis == 1 ? p.y : p.z); };
        const double a = coord(v[0]), b = coord(v[1]), c = coord(v[2]);
        lo[axis] = std::min({a, b, c}) - w;
        hi[axis] = std::max({a, b, c}) + w;
    }
    return true;
}

namespace {

// The part of the image and the distance bound of one triangle.
struct Footprint {
    int i0, i1; // columns: i0 in [0, W), i1 in [i0, i0 + W); beyond W - 1 wraps
    int j0, j1; // rows, j1 < j0 when no row can see it
    float dlb;  // lower bound of its squared hit distances
    unsigned mask;
    // Left unset: every element of the table is written before it is read,
    // and zeroing it first would cost a pass over it.
    Footprint() {}
};

// A float not above x (x >= 0), the largest one below the float range.
float float_below(double x)
{
    if (!(x <= std::numeric_limits<float>::max()))
        return std::numeric_limits<float>::max();
    float f = static_cast<float>(x);
    if (static_cast<double>(f) > x)
        f = std::nextafter(f, 0.0f);
    return f;
}

// atan2(y, x) within 1.2e-5 radians, the signs of zeros handled as atan2
// handles them, for the footprints, where the library's atan2 would be most
// of the set-up of a large scene. The arctangent on [0, 1] is the odd
// polynomial of Abramowitz and Stegun 4.4.49, whose error is bounded by
// 1e-5 there (with its coefficients as printed, a sweep in steps of 5e-7
// finds at most 1.15e-5; the slopes of both functions are below 1, so the
// error between the steps differs from the sampled one by under 1e-6);
// the reflections about pi/4, pi/2 and 0 are exact up to rounding. Two
// at a time (lane l is atan2(y[l], x[l])), with selects rather than
// branches: the operands' signs and sizes vary from one triangle to the
// next, and mispredicted branches were most of the cost.
double2 approx_atan2_pair(double2 y, double2 x)
{
    const double2 ax = abs2(x), ay = abs2(y);
    const mask2 steep = ay > ax;
    const double2 lo = steep ? ax : ay, hi = steep ? ay : ax;
    // 0 / 0 where both are 0, whose angle is 0 before the reflections.
    const double2 r = hi > splat2(0.0) ? lo / hi : splat2(0.0);
    const double2 r2 = r * r;
    double2 angle = r * (0.9998660 + r2 * (-0.3302995 + r2 * (0.1801410 + r2 * (-0.0851330 + r2 * 0.0208351))));
    angle = steep ? splat2(HALF_PI) - angle : angle;
    const mask2 sign = reinterpret_cast<mask2>(splat2(-0.0));
    angle = (reinterpret_cast<mask2>(x) & sign) != 0 ? splat2(PI) - angle : angle;
    return reinterpret_cast<double2>(reinterpret_cast<mask2>(angle) | (reinterpret_cast<mask2>(y) & sign));
}

// floor(x) as an integer, for |x| below 2^31.
inline int floor_to_int(double x)
{
    const int t = static_cast<int>(x);
    return t - (x < t ? 1 : 0);
}

// Clamped floor of a real index, in [lo, hi].
int clamped_index(double x, int lo, int hi)
{
    if (!(x > lo))
        return lo;
    if (!(x < hi))
        return hi;
    return floor_to_int(x);
}

Footprint footprint_of(const SceneTriangle &g, const RayTriangle &t, int W, int H)
{
    Footprint f;
    f.i0 = 0;
    f.i1 = W - 1;
    f.j0 = 0;
    f.j1 = H - 1;
    f.dlb = 0.0f;
    f.mask = 0;
    double lo[3], hi[3];
    if (!HitBounds(g, t, lo, hi))
        return f;
    f.mask = side_mask(lo, hi);
    double gap[3];
    for (int axis = 0; axis < 3; axis++)
        gap[axis] = lo[axis] > 0 ? lo[axis] : (hi[axis] < 0 ? -hi[axis] : 0);
    if (gap[0] == 0 && gap[1] == 0 && gap[2] == 0)
        return f; // the box holds the camera: every direction
    f.dlb = float_below(gap[0] * gap[0] + gap[1] * gap[1] + gap[2] * gap[2]);

    const double rho_min = std::sqrt(gap[0] * gap[0] + gap[1] * gap[1]);
    const double fx = std::max(-lo[0], hi[0]), fy = std::max(-lo[1], hi[1]);
    const double rho_max = std::sqrt(fx * fx + fy * fy);
    // Latitude is atan2(z, rho): rising with z, and with falling rho above
    // the horizon, rising rho below it. (Where rho_min is 0 the angles are
    // pi/2 and -pi/2 themselves.)
    const double2 lat =
        approx_atan2_pair(double2{hi[2], lo[2]}, double2{hi[2] > 0 ? rho_min : rho_max, lo[2] < 0 ? rho_min : rho_max});
    const double lat_hi = lat[0] + TILE_ANGLE_MARGIN;
    const double lat_lo = lat[1] - TILE_ANGLE_MARGIN;
    // A sub-sample of row j lies in [lat0(j), lat0(j + 1)).
    // (The scale factors are invariants of the set-up loop, computed once
    // there; their rounding, like the sums', moves a position by around
    // 1e-16 of the image size.)
    f.j0 = clamped_index((lat_lo + HALF_PI) * (H / PI), 0, H - 1);
    f.j1 = clamped_index((lat_hi + HALF_PI) * (H / PI), 0, H - 1);

    if (gap[0] == 0 && gap[1] == 0)
        return f; // across the vertical axis: every longitude
    // Longitude atan2(x, y) of the four corners of the box seen from above;
    // a box across the seam at -y is measured from 0 to 2 pi instead.
    const bool seam = lo[0] <= 0 && hi[0] >= 0 && hi[1] < 0;
    double2 lon[2] = {approx_atan2_pair(splat2(lo[0]), double2{lo[1], hi[1]}),
                      approx_atan2_pair(splat2(hi[0]), double2{lo[1], hi[1]})};
    if (seam)
        for (double2 &pair : lon)
            pair = pair < splat2(0.0) ? pair + splat2(TWO_PI) : pair;
    const double lon_lo = std::min({lon[0][0], lon[0][1], lon[1][0], lon[1][1]}) - TILE_ANGLE_MARGIN;
    const double lon_hi = std::max({lon[0][0], lon[0][1], lon[1][0], lon[1][1]}) + TILE_ANGLE_MARGIN;
    // A sub-sample of column i lies in [lon0(i), lon0(i + 1)). The
    // longitudes lie within -pi - 1 .. 3 pi + 1, so the positions within
    // a few widths of the image.
    const int i0_raw = floor_to_int((lon_lo + PI) * (W / TWO_PI));
    const int i1_raw = floor_to_int((lon_hi + PI) * (W / TWO_PI));
    if (!(static_cast<std::int64_t>(i1_raw) - i0_raw + 1 < W))
        return f;
    int i0 = i0_raw, i1 = i1_raw;
    if (i0 < 0) {
        i0 += W;
        i1 += W;
    } else if (i0 >= W) {
        i0 -= W;
        i1 -= W;
    }
    f.i0 = i0;
    f.i1 = i1;
    return f;
}

// The three planes through the camera and the edges of a triangle, each
// as a vector x and a margin: every ray direction D with D . x > margin
// provably gets no hit from RayHit or RayHitTolerant (see the top of the
// file).
struct EdgePlanes {
    Vector3 x[3];
    double length[3]; // upper bounds of |x[k]|
    double margin;
    bool usable; // false: the triangle's numbers give no such bound
};

EdgePlanes edge_planes(const SceneTriangle &g)
{
    EdgePlanes e;
    e.usable = false;
    const RayTriangle t = PrepareTriangle(g);
    if (!std::isfinite(t.tnum) || t.tnum == 0)
        return e;
    const double k = norm_bound(g.p0), l1 = norm_bound(t.edge1), l2 = norm_bound(t.edge2);
    const double sum = k * l1 + k * l2 + l1 * l2;
    if (!(sum < 1e290))
        return e;
    const double s = t.tnum > 0 ? 1 : -1;
    const Vector3 a = raycore::cross(g.p0, t.edge2);
    const Vector3 q = t.qvec;
    const Vector3 n = raycore::cross(t.edge1, t.edge2);
    const Vector3 c{(a.x + q.x) + n.x, (a.y + q.y) + n.y, (a.z + q.z) + n.z};
    e.x[0] = Vector3{-s * q.x, -s * q.y, -s * q.z};
    e.x[1] = Vector3{-s * a.x, -s * a.y, -s * a.z};
    e.x[2] = Vector3{s * c.x, s * c.y, s * c.z};
    for (int i = 0; i < 3; i++) {
        e.length[i] = std::sqrt(raycore::dot(e.x[i], e.x[i])) * (1 + 1e-14);
        if (!(e.length[i] < 1e300))
            return e;
    }
    const double spread = 1 + k + l1 + l2;
    e.margin = (32 * UNIT_ROUNDOFF * sum + 1.02 * HIT_TOLERANCE * l1 * l2 + 1e-300 * spread * spread) * (1 + 1e-12);
    e.usable = e.margin < 1e300;
    return e;
}

// The directions of a tile's sub-samples: within distance h of the
// vector centre (see TileViews).
struct TileView {
    Vector3 centre;
    double h;
};

// True when no ray of the tile can get a hit from the triangle: its
// directions all lie beyond one of the edge planes by the margin.
// D . x >= centre . x - |D - centre| |x|; the computed dot product errs by
// at most 3.01 eps |centre| |x|, which the 1e-15 |x| covers.
bool tile_outside(const EdgePlanes &e, const TileView &v)
{
    for (int i = 0; i < 3; i++) {
        const double g = raycore::dot(v.centre, e.x[i]);
        if (g > (e.margin + (v.h + 1e-15) * e.length[i]) * (1 + 1e-12))
            return true;
    }
    return false;
}

// Per tile the centre of its directions and a bound h of the distance
// from it to every sub-sample direction of the tile, from one small table
// per tile row and per tile column. The sub-samples of a tile lie in the
// latitudes [lat0(jb), lat0(je)] and longitudes [lon0(ib), lon0(ie)]. The
// path from the centre direction (mid latitude phi_c, mid longitude
// lambda_c) to a direction (phi, lambda) along the meridian of lambda_c to
// phi, then along the parallel of phi, is at most half the latitude range
// plus cos(phi) times half the longitude range long, and the chord is no
// longer than any path. cos(phi) is bounded by its largest value over the
// tile's latitudes. The 1e-9 more covers the rounding of the computed
// sub-sample angles and directions and of the centre (each within a few
// 1e-16).
class TileViews {
public:
    TileViews(int W, int H, int tiles_x, int tiles_y)
        : tiles_x_(tiles_x), rows_(static_cast<std::size_t>(tiles_y)), columns_(static_cast<std::size_t>(tiles_x))
    {
        for (int ty = 0; ty < tiles_y; ty++) {
            const double lat_b = row_latitude(ty * TILE, H);
            const double lat_e = row_latitude(std::min(H, (ty + 1) * TILE), H);
            const double lat_c = (lat_b + lat_e) / 2;
            const double nearest = lat_b <= 0 && lat_e >= 0 ? 0 : std::min(std::fabs(lat_b), std::fabs(lat_e));
            Row &r = rows_[static_cast<std::size_t>(ty)];
            r.sin_c = std::sin(lat_c);
            r.cos_c = std::cos(lat_c);
            r.h = (lat_e - lat_b) / 2;
            r.cos_max = std::min(1.0, std::cos(nearest) + 1e-15);
        }
        for (int tx = 0; tx < tiles_x; tx++) {
            const double lon_b = tx * TILE * TWO_PI / W - PI;
            const double lon_e = std::min(W, (tx + 1) * TILE) * TWO_PI / W - PI;
            const double lon_c = (lon_b + lon_e) / 2;
            Column &c = columns_[static_cast<std::size_t>(tx)];
            c.sin_c = std::sin(lon_c);
            c.cos_c = std::cos(lon_c);
            c.h = (lon_e - lon_b) / 2;
        }
    }

    TileView operator[](std::size_t tile) const
    {
        const Row &r = rows_[tile / static_cast<std::size_t>(tiles_x_)];
        const Column &c = columns_[tile % static_cast<std::size_t>(tiles_x_)];
        return TileView{Vector3{r.cos_c * c.sin_c, r.cos_c * c.cos_c, r.sin_c},
                        (r.h + r.cos_max * c.h) * (1 + 1e-12) + 1e-9};
    }

    std::size_t bytes() const { return rows_.size() * sizeof(Row) + columns_.size() * sizeof(Column); }

private:
    struct Row {
        double sin_c, cos_c, h, cos_max;
    };
    struct Column {
        double sin_c, cos_c, h;
    };
    int tiles_x_;
    std::vector<Row> rows_;
    std::vector<Column> columns_;
};

// Runs task(n) for n = 0 .. tasks - 1 on up to `threads` threads, the
// calling one included; each thread first makes its own scratch state with
// make_state. Returns false when some task could not run (memory).
template <class MakeState, class Task>
bool run_tasks(int threads, int tasks, MakeState make_state, Task task)
{
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    auto worker = [&]() noexcept {
        try {
            auto state = make_state();
            for (int n; (n = next.fetch_add(1)) < tasks;) {
                task(n, state);
                done.fetch_add(1);
            }
        } catch (const std::bad_alloc &) {
            // The other threads carry on with the remaining tasks.
        }
    };
    std::vector<std::thread> pool;
    try {
        const int extra = std::min(threads, tasks) - 1;
        pool.reserve(static_cast<std::size_t>(std::max(extra, 0)));
        for (int k = 0; k < extra; k++)
            pool.emplace_back(worker);
    } catch (const std::system_error &) {
        // Fewer threads: the ones running share all tasks.
    } catch (const std::bad_alloc &) {
    }
    worker();
    for (std::thread &th : pool)
        th.join();
    return done.load() == tasks;
}

struct NoState {};

} // namespace

bool RayKernelAvailable(RayKernel kernel)
{
    switch (kernel) {
    case RayKernel::Scalar:
        return true;
    case RayKernel::Avx2:
#ifdef EQDEPTH_HAVE_AVX2_KERNEL
        return __builtin_cpu_supports("avx2") != 0;
#else
        return false;
#endif
    }
    return false;
}

int RenderTriangles(const SceneTriangle *tris, int count, int width, int height, int antialias, int threads,
                    BitmapPixel *colour, float *depth, RenderStats *stats, int *winners,
                    common::parallel::Progress *rows)
{
    const RayKernel kernel = RayKernelAvailable(RayKernel::Avx2) ? RayKernel::Avx2 : RayKernel::Scalar;
    return RenderTrianglesWith(kernel, tris, count, width, height, antialias, threads, colour, depth, stats,
                               PREPARED_TABLE_LIMIT, winners, rows);
}

int RenderTrianglesWith(RayKernel kernel, const SceneTriangle *tris, int count, int width, int height, int antialias,
                        int threads, BitmapPixel *colour, float *depth, RenderStats *stats, int table_limit,
                        int *winners, common::parallel::Progress *rows)
{
    if (!RayKernelAvailable(kernel))
        return DEPTH_FAILED;
    const auto clock_start = std::chrono::steady_clock::now();
    const int W = width;
    const int H = height;
    const int a = antialias > 0 ? antialias : 1;
    const double divisor = static_cast<double>(a) * a;
    const int n = count > 0 ? count : 0;
    threads = std::min(common::parallel::thread_count(threads), common::parallel::MAX_THREADS);
    if (W < 1 || H < 1)
        return DEPTH_OK;

    try {
        // Per triangle its footprint and, up to table_limit triangles, its
        // prepared ray test (see RayTests), made in parallel over fixed
        // chunks of the scene.
        std::vector<Footprint> foot(static_cast<std::size_t>(n));
        const bool table = n <= table_limit;
        std::vector<PreparedSlot> prepared(table ? static_cast<std::size_t>(n) : 0);
        // At one sub-sample per pixel, a pixel's colour bytes depend on its
        // winner alone: per triangle, packed as the four-lane row writes
        // them.
        std::vector<Unset<std::uint32_t>> winner_rgb(
            a == 1 && kernel == RayKernel::Avx2 ? static_cast<std::size_t>(n) + 1 : 0);
        if (!winner_rgb.empty())
            winner_rgb.back().value = 0;

        // The rows a triangle's admission band admits: a ray of row j has
        // a latitude from lat0(j) up to that of the row's last sub-row,
        // computed as the casts compute it (both rounded from the same
        // monotonic expressions, so no ray of the row lies outside them),
        // and a triangle can be hit from the row only when its band reaches
        // into that range (see AdmissionLatitudes). Both ends of the range
        // never decrease from row to row, so the rows admitted form a run,
        // found from a guess and settled on the rows' own latitudes.
        std::vector<double> row_lat(static_cast<std::size_t>(H)), row_top(static_cast<std::size_t>(H));
        for (int j = 0; j < H; j++) {
            row_lat[static_cast<std::size_t>(j)] = row_latitude(j, H);
            row_top[static_cast<std::size_t>(j)] =
                (a - 1) * PI / (static_cast<double>(a) * H) + row_lat[static_cast<std::size_t>(j)];
        }
        auto guess_row = [H](double lat) {
            const double guess = (lat + HALF_PI) * (H / PI);
            return !(guess > 0) ? 0 : (!(guess < H - 1) ? H - 1 : static_cast<int>(guess));
        };
        // The last row whose lowest latitude is not above hi (-1: none).
        auto last_row = [H, &row_lat, &guess_row](double hi) {
            int j = guess_row(hi);
            while (j + 1 < H && !(row_lat[static_cast<std::size_t>(j) + 1] > hi))
                j++;
            while (j >= 0 && row_lat[static_cast<std::size_t>(j)] > hi)
                j--;
            return j;
        };
        // The first row whose highest latitude is not below lo (H: none).
        auto first_row = [H, &row_top, &guess_row](double lo) {
            int j = guess_row(lo);
            while (j > 0 && !(row_top[static_cast<std::size_t>(j) - 1] < lo))
                j--;
            while (j < H && row_top[static_cast<std::size_t>(j)] < lo)
                j++;
            return j;
        };

        // Fixed chunks of the scene for the passes over it, shared out over
        // the threads.
        const int chunks = std::max(1, std::min(64, n / 2048 + 1));
        auto chunk_begin = [n, chunks](int c) { return static_cast<int>(static_cast<std::int64_t>(n) * c / chunks); };

        const int tiles_x = (W + TILE - 1) / TILE;
        const int tiles_y = (H + TILE - 1) / TILE;
        const std::size_t tiles = static_cast<std::size_t>(tiles_x) * static_cast<std::size_t>(tiles_y);
        const TileViews views(W, H, tiles_x, tiles_y);
        // Calls visit(tile) for every tile the footprint touches, but for
        // those a triangle of more than a few tiles provably misses by one
        // of its edge planes.
        auto for_each_tile = [&](int m, const Footprint &f, auto visit) {
            const int ty0 = f.j0 / TILE, ty1 = f.j1 / TILE;
            const int end = std::min(f.i1, W - 1);
            EdgePlanes planes;
            planes.usable = false;
            if ((ty1 - ty0 + 1) * (f.i1 / TILE - f.i0 / TILE + 1) > 4)
                planes = edge_planes(tris[m]);
            auto consider = [&](std::size_t tile) {
                if (!planes.usable || !tile_outside(planes, views[tile]))
                    visit(tile);
            };
            for (int ty = ty0; ty <= ty1; ty++) {
                const std::size_t base = static_cast<std::size_t>(ty) * tiles_x;
                for (int tx = f.i0 / TILE; tx <= end / TILE; tx++)
                    consider(base + static_cast<std::size_t>(tx));
                if (f.i1 >= W)
                    for (int tx = 0; tx <= (f.i1 - W) / TILE; tx++)
                        consider(base + static_cast<std::size_t>(tx));
            }
        };

        // The tiles' lists, filled in parallel: per tile its count, turned
        // into the end of its run in bins, which the filling counts down to
        // its start. The order within a run depends on the threads; the
        // render sorts each run by distance bound, and the order among
        // equal bounds changes no result (see sort_by_bound).
        std::vector<std::atomic<std::uint32_t>> start(tiles + 1);
        bool ok = run_tasks(
            threads, chunks, [] { return NoState{}; },
            [&](int c, NoState &) {
                for (int m = chunk_begin(c); m < chunk_begin(c + 1); m++) {
                    const SceneTriangle &g = tris[m];
                    const RayTriangle t = PrepareTriangle(g);
                    if (table)
                        prepared[static_cast<std::size_t>(m)].value = t;
                    Footprint f = footprint_of(g, t, W, H);
                    // A footprint of fewer than eight rows keeps its rows:
                    // the band could hardly narrow them, and in a scene of
                    // many small triangles (a million-triangle mesh, whose
                    // footprints span two to four rows) it would cost more
                    // set-up than the rays it saves: 0.05 s of 0.27 there.
                    if (f.j1 - f.j0 >= 7) {
                        const LatitudeRange band = AdmissionLatitudes(g.p0, t.edge1, t.edge2);
                        f.j0 = std::max(f.j0, first_row(band.lo));
                        f.j1 = std::min(f.j1, last_row(band.hi));
                    }
                    foot[static_cast<std::size_t>(m)] = f;
                    if (!winner_rgb.empty())
                        winner_rgb[static_cast<std::size_t>(m)].value = packed_rgb(g.colour);
                    if (f.j0 <= f.j1)
                        for_each_tile(
                            m, f, [&start](std::size_t tile) { start[tile].fetch_add(1, std::memory_order_relaxed); });
                }
            });
        if (!ok)
            return DEPTH_FAILED;
        std::uint64_t total = 0;
        std::uint32_t longest = 0;
        for (std::size_t tile = 0; tile < tiles; tile++) {
            const std::uint32_t here = start[tile].load(std::memory_order_relaxed);
            total += here;
            longest = std::max(longest, here);
            if (total >= (std::uint64_t{1} << 32))
                return DEPTH_FAILED; // lists beyond 16 GiB
            start[tile].store(static_cast<std::uint32_t>(total), std::memory_order_relaxed);
        }
        start[tiles].store(static_cast<std::uint32_t>(total), std::memory_order_relaxed);
        // The lists hold triangle indices, in two bytes each where the
        // scene allows: a small scene's lists are mostly the few large
        // triangles that many tiles see.
        const bool narrow = n <= 65536;
        std::vector<Unset<std::uint16_t>> bins16(narrow ? static_cast<std::size_t>(total) : 0);
        std::vector<Unset<int>> bins32(narrow ? 0 : static_cast<std::size_t>(total));
        ok = run_tasks(
            threads, chunks, [] { return NoState{}; },
            [&](int c, NoState &) {
                for (int m = chunk_begin(c); m < chunk_begin(c + 1); m++) {
                    const Footprint &f = foot[static_cast<std::size_t>(m)];
                    if (f.j0 <= f.j1)
                        for_each_tile(m, f, [&](std::size_t tile) {
                            const std::uint32_t q = start[tile].fetch_sub(1, std::memory_order_relaxed) - 1;
                            if (narrow)
                                bins16[q].value = static_cast<std::uint16_t>(m);
                            else
                                bins32[q].value = m;
                        });
                }
            });
        if (!ok)
            return DEPTH_FAILED;

        // Sines and cosines of every sub-sample longitude and latitude, in
        // the plain loop's expressions.
        const std::size_t columns = static_cast<std::size_t>(W) * static_cast<std::size_t>(a);
        const std::size_t subrows = static_cast<std::size_t>(H) * static_cast<std::size_t>(a);
        std::vector<double> sin_lon(columns), cos_lon(columns), sin_lat(subrows), cos_lat(subrows);
        for (int i = 0; i < W; i++) {
            const double lon0 = i * TWO_PI / W - PI;
            for (int k = 0; k < a; k++) {
                const double lon = k * TWO_PI / (static_cast<double>(W) * a) + lon0;
                const std::size_t c = static_cast<std::size_t>(i) * a + k;
                sin_lon[c] = std::sin(lon);
                cos_lon[c] = std::cos(lon);
            }
        }
        for (int j = 0; j < H; j++) {
            const double lat0 = row_latitude(j, H);
            for (int l = 0; l < a; l++) {
                const double lat = l * PI / (static_cast<double>(a) * H) + lat0;
                const std::size_t r = static_cast<std::size_t>(j) * a + l;
                sin_lat[r] = std::sin(lat);
                cos_lat[r] = std::cos(lat);
            }
        }

        // The ray_mask of a sub-sample from one table per column and one
        // per row: the x and y components are cos(lat) sin(lon) and
        // cos(lat) cos(lon), whose signs are those of sin(lon) and
        // cos(lon) when cos(lat) > 0 and the product cannot underflow to
        // zero (each factor 0 or at least 1e-100 in size); the z component
        // is sin(lat) itself. Otherwise each lane's mask is computed.
        auto sizable = [](double v) { return v == 0 || std::fabs(v) >= 1e-100; };
        bool signs_by_table = true;
        std::vector<unsigned char> column_signs(columns), row_signs(subrows);
        for (std::size_t c = 0; c < columns; c++) {
            signs_by_table = signs_by_table && sizable(sin_lon[c]) && sizable(cos_lon[c]);
            column_signs[c] = static_cast<unsigned char>((sin_lon[c] < 0 ? 1u : 0u) | (sin_lon[c] > 0 ? 2u : 0u) |
                                                         (cos_lon[c] < 0 ? 4u : 0u) | (cos_lon[c] > 0 ? 8u : 0u));
        }
        for (std::size_t r = 0; r < subrows; r++) {
            signs_by_table = signs_by_table && cos_lat[r] >= 1e-100;
            row_signs[r] = static_cast<unsigned char>((sin_lat[r] < 0 ? 16u : 0u) | (sin_lat[r] > 0 ? 32u : 0u));
        }

        if (stats != nullptr) {
            stats->setup_seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_start).count();
            stats->setup_bytes = foot.size() * sizeof(Footprint) + prepared.size() * sizeof(PreparedSlot) +
                                 winner_rgb.size() * sizeof(std::uint32_t) + bins16.size() * sizeof(std::uint16_t) +
                                 bins32.size() * sizeof(int);
            static_assert(sizeof(Unset<std::uint32_t>) == sizeof(std::uint32_t) &&
                              sizeof(Unset<std::uint16_t>) == sizeof(std::uint16_t) &&
                              sizeof(Unset<int>) == sizeof(int),
                          "the tables hold their values alone");
            stats->image_bytes = start.size() * sizeof(std::uint32_t) + views.bytes() +
                                 (row_lat.size() + row_top.size()) * sizeof(double) +
                                 2 * (sin_lon.size() + sin_lat.size()) * sizeof(double) + columns + subrows;
        }

        auto walk = walk_scalar;
#ifdef EQDEPTH_HAVE_AVX2_KERNEL
        if (kernel == RayKernel::Avx2)
            walk = walk_avx2;
#endif
        const std::int64_t per_pixel = static_cast<std::int64_t>(a) * a;
        auto render_tile = [&](int tx, int ty, TileScratch &scratch) {
            const std::size_t tile = static_cast<std::size_t>(ty) * tiles_x + static_cast<std::size_t>(tx);
            const int ib = tx * TILE, ie = std::min(W, ib + TILE);
            const int jb = ty * TILE, je = std::min(H, jb + TILE);
            // The rows write whole cache lines of the image, but the
            // four-lane row reads them first (alpha, the depths of misses):
            // asked for now, they arrive while the tile gathers its lists.
            for (int j = jb; j < je; j++)
                for (const void *line : {static_cast<const void *>(colour + static_cast<std::size_t>(j) * W + ib),
                                         static_cast<const void *>(colour + static_cast<std::size_t>(j) * W + ie - 1),
                                         static_cast<const void *>(depth + static_cast<std::size_t>(j) * W + ib),
                                         static_cast<const void *>(depth + static_cast<std::size_t>(j) * W + ie - 1)})
                    __builtin_prefetch(line, 1);
            // The tile's triangles in ascending order of distance bound,
            // sorted as 64-bit keys (bound, index): the bit patterns of
            // floats not below 0 order like their values.
            std::vector<std::uint64_t> &keys = scratch.keys;
            keys.clear();
            const std::uint32_t run_begin = start[tile].load(std::memory_order_relaxed);
            const std::uint32_t run_end = start[tile + 1].load(std::memory_order_relaxed);
            for (std::uint32_t q = run_begin; q < run_end; q++) {
                const int m = narrow ? bins16[q].value : bins32[q].value;
                std::uint32_t bits;
                std::memcpy(&bits, &foot[static_cast<std::size_t>(m)].dlb, sizeof bits);
                keys.push_back(std::uint64_t{bits} << 32 | static_cast<std::uint32_t>(m));
            }
            sort_by_bound(keys, scratch.spare);
            // Each entry goes, in that order, into the lists of the rows it
            // is seen from: a small triangle is seen from few of the tile's
            // rows.
            for (std::vector<TileEntry> &row : scratch.rows)
                row.clear();
            int entries = 0;
            for (const std::uint64_t key : keys) {
                const int m = static_cast<int>(key & 0xffffffffu);
                const Footprint &f = foot[static_cast<std::size_t>(m)];
                // Columns i of the tile with i0 <= i <= i1, or i + W <= i1
                // beyond the seam; rows j in [j0, j1].
                const unsigned cols = bit_range(std::max(f.i0, ib) - ib, std::min(f.i1, ie - 1) - ib) |
                                      bit_range(0, std::min(f.i1 - W, ie - 1) - ib);
                const unsigned rows = bit_range(std::max(f.j0, jb) - jb, std::min(f.j1, je - 1) - jb);
                if (cols == 0 || rows == 0)
                    continue;
                const TileEntry e{f.dlb,
                                  m,
                                  table ? m : entries++,
                                  static_cast<std::uint16_t>(cols),
                                  static_cast<std::uint16_t>(rows),
                                  static_cast<unsigned char>(f.mask)};
                for (unsigned left = e.rows; left != 0; left &= left - 1)
                    scratch.rows[__builtin_ctz(left)].push_back(e);
                // The table is in the scene's order, and a tile's
                // triangles lie scattered over it: asked for now, their
                // tests are at hand when the walks reach them.
                if (table) {
                    const RayTriangle *tri = &prepared[static_cast<std::size_t>(m)].value;
                    __builtin_prefetch(tri);
                    __builtin_prefetch(reinterpret_cast<const char *>(tri + 1) - 1);
                }
            }
            RayTests tests{prepared.data(), nullptr, tris, false};
            if (!table) {
                scratch.ready.assign(static_cast<std::size_t>(entries), 0);
                tests = RayTests{scratch.slots.data(), scratch.ready.data(), tris, true};
            }
            for (int j = jb; j < je; j++) {
                const std::vector<TileEntry> &row = scratch.rows[j - jb];
                const TileEntry *first = row.data();
                const TileEntry *last = first + row.size();
                BitmapPixel *pixel = colour + static_cast<std::size_t>(j) * W;
                float *dst = depth + static_cast<std::size_t>(j) * W;
#ifdef EQDEPTH_HAVE_AVX2_KERNEL
                if (a == 1 && kernel == RayKernel::Avx2) {
                    cast_row_avx2(RowCast{first, last, &tests, winner_rgb.data(), n, ib, ie,
                                          cos_lat[static_cast<std::size_t>(j)], sin_lat[static_cast<std::size_t>(j)],
                                          sin_lon.data(), cos_lon.data(), pixel, dst,
                                          winners != nullptr ? winners + static_cast<std::size_t>(j) * W : nullptr});
                    continue;
                }
#endif
                // The row's sub-samples in the order of the pixel sums:
                // pixel by pixel, within a pixel k (longitude) outer and l
                // (latitude) inner; four of them at a time.
                const std::int64_t samples = static_cast<std::int64_t>(ie - ib) * per_pixel;
                double red = 0, green = 0, blue = 0, depth_sum = -1e-10;
                std::int64_t in_pixel = 0;
                // The first sub-row's values, for one sub-sample per pixel.
                const double row_cos = cos_lat[static_cast<std::size_t>(j) * a];
                const double row_sin = sin_lat[static_cast<std::size_t>(j) * a];
                const unsigned row_sign = row_signs[static_cast<std::size_t>(j) * a];
                const double *const sin_lon_at = sin_lon.data();
                const double *const cos_lon_at = cos_lon.data();
                const unsigned char *const column_signs_at = column_signs.data();
                int i = ib;
                // Pixel, k and l of the group's first sub-sample, carried
                // from group to group (for more than one per pixel).
                int next_px = 0, next_k = 0, next_l = 0;
                for (std::int64_t s0 = 0; s0 < samples; s0 += 4) {
                    RayGroup g;
                    unsigned rm[4];
                    g.valid = 0;
                    g.touch = 0;
                    for (int t = 0; t < 4 && a == 1; t++) {
                        // One sub-sample per pixel: lane t is column ib + s0 + t.
                        const int px = static_cast<int>(std::min(s0 + t, samples - 1));
                        const std::size_t c = static_cast<std::size_t>(ib + px);
                        g.dx[t] = row_cos * sin_lon_at[c];
                        g.dy[t] = row_cos * cos_lon_at[c];
                        g.dz[t] = row_sin;
                        rm[t] = signs_by_table ? column_signs_at[c] | row_sign
                                               : ray_mask(Vector3{g.dx[t], g.dy[t], g.dz[t]});
                        g.col[t] = px;
                        if (s0 + t < samples) {
                            g.valid |= 1u << t;
                            g.touch |= 1u << px;
                        }
                    }
                    // Lane t is sub-sample min(s0 + t, samples - 1): pixel px,
                    // then k and l within it.
                    int px = next_px, k = next_k, l = next_l;
                    for (int t = 0; t < 4 && a > 1; t++) {
                        const std::size_t c = static_cast<std::size_t>(ib + px) * a + static_cast<std::size_t>(k);
                        const std::size_t r = static_cast<std::size_t>(j) * a + static_cast<std::size_t>(l);
                        g.dx[t] = cos_lat[r] * sin_lon[c];
                        g.dy[t] = cos_lat[r] * cos_lon[c];
                        g.dz[t] = sin_lat[r];
                        rm[t] = signs_by_table ? column_signs[c] | row_signs[r]
                                               : ray_mask(Vector3{g.dx[t], g.dy[t], g.dz[t]});
                        g.col[t] = px;
                        if (s0 + t < samples) {
                            g.valid |= 1u << t;
                            g.touch |= 1u << px;
                        }
                        if (s0 + t + 1 < samples && ++l == a) {
                            l = 0;
                            if (++k == a) {
                                k = 0;
                                px++;
                            }
                        }
                    }
                    next_px = px;
                    next_k = k;
                    next_l = l;
                    g.set_signs(rm);
                    double best[4] = {NO_HIT, NO_HIT, NO_HIT, NO_HIT};
                    int win[4] = {-1, -1, -1, -1};
                    walk(first, last, tests, g, best, win);
                    for (int t = 0; t < 4 && ((g.valid >> t) & 1u) != 0; t++) {
                        if (winners != nullptr)
                            winners[(static_cast<std::size_t>(j) * W + static_cast<std::size_t>(i)) *
                                        static_cast<std::size_t>(per_pixel) +
                                    static_cast<std::size_t>(in_pixel)] = best[t] < 1e31 ? win[t] : -1;
                        if (best[t] < 1e31) {
                            const Vector3 &col = tris[win[t]].colour;
                            red += col.x;
                            green += col.y;
                            blue += col.z;
                            depth_sum += std::sqrt(best[t]);
                        }
                        if (++in_pixel == per_pixel) {
                            // x / 1 is x, bit for bit: one sub-sample needs
                            // no division.
                            if (per_pixel > 1) {
                                red = red * 255 / divisor;
                                green = green * 255 / divisor;
                                blue = blue * 255 / divisor;
                                depth_sum = depth_sum / divisor;
                            } else {
                                red = red * 255;
                                green = green * 255;
                                blue = blue * 255;
                            }
                            pixel[i].red = low_byte(red);
                            pixel[i].green = low_byte(green);
                            pixel[i].blue = low_byte(blue);
                            if (depth_sum >= 0)
                                dst[i] = static_cast<float>(depth_sum);
                            red = green = blue = 0;
                            depth_sum = -1e-10;
                            in_pixel = 0;
                            i++;
                        }
                    }
                }
            }
        };
        ok = run_tasks(
            threads, tiles_y,
            [longest, table] {
                TileScratch scratch;
                scratch.keys.reserve(longest);
                scratch.spare.reserve(longest);
                if (!table) {
                    scratch.slots.resize(longest);
                    scratch.ready.reserve(longest);
                }
                return scratch;
            },
            // A task is a whole row of tiles: tiles side by side share the
            // cache lines where their rows meet, and one thread going along
            // a row keeps using the same pages of the image.
            [&](int ty, TileScratch &scratch) {
                for (int tx = 0; tx < tiles_x; tx++)
                    render_tile(tx, ty, scratch);
                if (rows != nullptr)
                    rows->advance(std::min(TILE, H - ty * TILE));
            });
        if (!ok)
            return DEPTH_FAILED;
    } catch (const std::bad_alloc &) {
        return DEPTH_FAILED;
    } catch (const std::length_error &) {
        return DEPTH_FAILED;
    }
    return DEPTH_OK;
}

} // namespace eqdepth
