// The render's tile plan (tile_plan.h): per triangle the box that holds
// its hits, its footprint and the rows its admission band allows, per tile
// the list of the triangles that can be hit by a ray through one of its
// pixels, and the tables of the sub-sample directions.
//
// What a ray finds, which every leaving-out below rests on: among all
// triangles of the scene, the one whose hit (RayHit) has the smallest
// squared distance, of which only those below 1e32 count; of equal
// distances the lowest index. A ray that RayHit gives no such hit on any
// triangle takes the same over the hits of the tolerant test instead
// (RayHitTolerant, raycore.h): a ray along the edge two triangles share
// may pass between them by rounding, and takes the nearer of the two
// (WalkTolerant, tile_cast.cpp). Either is the smallest pair (squared
// distance, index) over the scene, so it does not depend on the order in
// which the triangles are visited, and a triangle may be left out of a
// ray's visit whenever it provably cannot report a hit for that ray by
// either test, or only one at a squared distance above the best found so
// far. The proofs of that kind, each in a paragraph beside the code it
// proves, are the only grounds on which the plan leaves a triangle out:
// - the box that holds every hit of either test (HitBounds);
// - the side flags from it (side_mask);
// - the footprint's rows, columns and distance bound from it
//   (footprint_of);
// - the edge planes (edge_planes, tile_outside);
// - the rows the admission band allows (AdmittedRows; the band's own
//   proof is in latband.cpp).
// None of them depends on the order of the scene, and each holds for both
// tests, so the fallback walks the same lists as the walk before it.
#include "eqdepth/tile_plan.h"
#include "eqdepth/latband.h"
#include "common/angle_bins.h"
#include "common/parallel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace eqdepth {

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

// An upper bound of the length of p: the sum of its absolute components,
// raised by a little more than its rounding.
double norm_bound(Vector3 p)
{
    return (std::fabs(p.x) + std::fabs(p.y) + std::fabs(p.z)) * (1 + 1e-15);
}

} // namespace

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
// HitBounds: the box that holds every hit either ray test can report for
// this triangle, as above; false when there is no such bound.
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

namespace tiles {

namespace {

// A pixel's red, green and blue bytes at one sub-sample, hit by a
// triangle of colour c, in the low three bytes: each the LowByte of
// (0 + c) 255, the sum the render forms over one sub-sample, scaled.
std::uint32_t packed_rgb(const Vector3 &c)
{
    const double zero = 0;
    return std::uint32_t{LowByte((zero + c.x) * 255)} | std::uint32_t{LowByte((zero + c.y) * 255)} << 8 |
           std::uint32_t{LowByte((zero + c.z) * 255)} << 16;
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
// footprint_of: the footprint of a triangle, from its HitBounds box as above.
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
    // (The rounding of the scale factors H / PI and W / TWO_PI, like the
    // sums', moves a position by around 1e-16 of the image size.)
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
// The three planes through the camera and the edges of a triangle, each
// as a vector x and a margin: every ray direction D with D . x > margin
// provably gets no hit from RayHit or RayHitTolerant (see above).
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
    const Vector3 a = raycore::Cross(g.p0, t.edge2);
    const Vector3 q = t.qvec;
    const Vector3 n = raycore::Cross(t.edge1, t.edge2);
    const Vector3 c{(a.x + q.x) + n.x, (a.y + q.y) + n.y, (a.z + q.z) + n.z};
    e.x[0] = Vector3{-s * q.x, -s * q.y, -s * q.z};
    e.x[1] = Vector3{-s * a.x, -s * a.y, -s * a.z};
    e.x[2] = Vector3{s * c.x, s * c.y, s * c.z};
    for (int i = 0; i < 3; i++) {
        e.length[i] = std::sqrt(raycore::Dot(e.x[i], e.x[i])) * (1 + 1e-14);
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
        const double g = raycore::Dot(v.centre, e.x[i]);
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

// Rows. A triangle is listed only for the rows its admission band reaches
// (AdmissionLatitudes, whose proof is in latband.cpp: it holds the
// latitude of every ray the triangle can report a hit for by either
// test), not by the sampled latmin and latmax the scene is sorted by,
// which can fall short of a long edge's extreme. The footprint's rows,
// from the box, are a second proof of the same kind; a triangle is kept
// for the rows both allow (for a footprint of fewer than eight rows, the
// box's alone: either proof suffices). The edge planes and the box rely on
// the ray tests alone, not on any band.
//
// A ray of row j has a latitude from lat0(j) up to that of the row's last
// sub-row, computed as the casts compute it (both rounded from the same
// monotonic expressions, so no ray of the row lies outside them), and a
// triangle can be hit from the row only when its band reaches into that
// range. Both ends of the range never decrease from row to row, so the
// rows admitted form a run, found from a guess and settled on the rows'
// own latitudes.
class AdmittedRows {
public:
    AdmittedRows(int H, int a) : H_(H), row_lat_(static_cast<std::size_t>(H)), row_top_(static_cast<std::size_t>(H))
    {
        for (int j = 0; j < H; j++) {
            row_lat_[static_cast<std::size_t>(j)] = row_latitude(j, H);
            row_top_[static_cast<std::size_t>(j)] =
                (a - 1) * PI / (static_cast<double>(a) * H) + row_lat_[static_cast<std::size_t>(j)];
        }
    }

    // Narrows the rows j0 .. j1 to those the band admits.
    void narrow(const LatitudeRange &band, int &j0, int &j1) const
    {
        j0 = std::max(j0, first_row(band.lo));
        j1 = std::min(j1, last_row(band.hi));
    }

    std::size_t bytes() const { return (row_lat_.size() + row_top_.size()) * sizeof(double); }

private:
    int guess_row(double lat) const
    {
        const double guess = (lat + HALF_PI) * (H_ / PI);
        return !(guess > 0) ? 0 : (!(guess < H_ - 1) ? H_ - 1 : static_cast<int>(guess));
    }

    // The last row whose lowest latitude is not above hi (-1: none).
    int last_row(double hi) const
    {
        int j = guess_row(hi);
        while (j + 1 < H_ && !(row_lat_[static_cast<std::size_t>(j) + 1] > hi))
            j++;
        while (j >= 0 && row_lat_[static_cast<std::size_t>(j)] > hi)
            j--;
        return j;
    }

    // The first row whose highest latitude is not below lo (H: none).
    int first_row(double lo) const
    {
        int j = guess_row(lo);
        while (j > 0 && !(row_top_[static_cast<std::size_t>(j) - 1] < lo))
            j--;
        while (j < H_ && row_top_[static_cast<std::size_t>(j)] < lo)
            j++;
        return j;
    }

    int H_;
    std::vector<double> row_lat_, row_top_;
};

// Fixed chunks of the scene for the passes over it, shared out over the
// threads.
struct SceneChunks {
    int n;
    int count;

    explicit SceneChunks(int triangles) : n(triangles), count(std::max(1, std::min(64, triangles / 2048 + 1))) {}
    int begin(int c) const { return static_cast<int>(static_cast<std::int64_t>(n) * c / count); }
};

// The tiles a triangle is listed in.
class TileLister {
public:
    explicit TileLister(const TilePlan &plan) : plan_(plan), views_(plan.width, plan.height, plan.tiles_x, plan.tiles_y)
    {}

    // Calls visit(tile) for every tile the footprint touches, but for
    // those a triangle of more than a few tiles provably misses by one of
    // its edge planes.
    template <class Visit>
    void for_each_tile(int m, const Footprint &f, Visit visit) const
    {
        const int W = plan_.width;
        const int ty0 = f.j0 / TILE, ty1 = f.j1 / TILE;
        const int end = std::min(f.i1, W - 1);
        EdgePlanes planes;
        planes.usable = false;
        if ((ty1 - ty0 + 1) * (f.i1 / TILE - f.i0 / TILE + 1) > 4)
            planes = edge_planes(plan_.tris[m]);
        auto consider = [&](std::size_t tile) {
            if (!planes.usable || !tile_outside(planes, views_[tile]))
                visit(tile);
        };
        for (int ty = ty0; ty <= ty1; ty++) {
            const std::size_t base = static_cast<std::size_t>(ty) * plan_.tiles_x;
            for (int tx = f.i0 / TILE; tx <= end / TILE; tx++)
                consider(base + static_cast<std::size_t>(tx));
            if (f.i1 >= W)
                for (int tx = 0; tx <= (f.i1 - W) / TILE; tx++)
                    consider(base + static_cast<std::size_t>(tx));
        }
    }

    std::size_t bytes() const { return views_.bytes(); }

private:
    const TilePlan &plan_;
    const TileViews views_;
};

// The first pass over the triangles begin .. end - 1: per triangle its
// prepared ray test (where the table keeps them), its footprint narrowed to
// the rows its admission band allows, its packed colour, and one more in
// the count of every tile that lists it.
void plan_triangles(TilePlan &plan, const AdmittedRows &admitted, const TileLister &lister, int begin, int end)
{
    for (int m = begin; m < end; m++) {
        const SceneTriangle &g = plan.tris[m];
        const RayTriangle t = PrepareTriangle(g);
        if (plan.table)
            plan.prepared[static_cast<std::size_t>(m)].value = t;
        Footprint f = footprint_of(g, t, plan.width, plan.height);
        // A footprint of fewer than eight rows keeps its rows: the band
        // could hardly narrow them, and in a scene of many small triangles
        // (a million-triangle mesh, whose footprints span two to four rows)
        // it would cost more set-up than the rays it saves: 0.05 s of 0.27
        // there.
        if (f.j1 - f.j0 >= 7)
            admitted.narrow(AdmissionLatitudes(g.p0, t.edge1, t.edge2), f.j0, f.j1);
        plan.foot[static_cast<std::size_t>(m)] = f;
        if (!plan.winner_rgb.empty())
            plan.winner_rgb[static_cast<std::size_t>(m)].value = packed_rgb(g.colour);
        if (f.j0 <= f.j1)
            lister.for_each_tile(
                m, f, [&plan](std::size_t tile) { plan.start[tile].fetch_add(1, std::memory_order_relaxed); });
    }
}

// Turns each tile's count into the end of its run in the lists, which the
// second pass counts down to its start, and makes the lists; false when
// they would pass 2^32 entries (16 GiB).
bool list_offsets(TilePlan &plan)
{
    const std::size_t tiles = plan.start.size() - 1;
    std::uint64_t total = 0;
    std::uint32_t longest = 0;
    for (std::size_t tile = 0; tile < tiles; tile++) {
        const std::uint32_t here = plan.start[tile].load(std::memory_order_relaxed);
        total += here;
        longest = std::max(longest, here);
        if (total >= (std::uint64_t{1} << 32))
            return false;
        plan.start[tile].store(static_cast<std::uint32_t>(total), std::memory_order_relaxed);
    }
    plan.start[tiles].store(static_cast<std::uint32_t>(total), std::memory_order_relaxed);
    plan.longest = longest;
    plan.narrow = plan.n <= 65536;
    plan.bins16.resize(plan.narrow ? static_cast<std::size_t>(total) : 0);
    plan.bins32.resize(plan.narrow ? 0 : static_cast<std::size_t>(total));
    return true;
}

// The second pass over the triangles begin .. end - 1: each into the lists
// of the tiles the first pass counted it in. The order within a list
// depends on the threads; the casts sort each list by distance bound, and
// the order among equal bounds changes no result (see SortByBound,
// tile_cast.cpp).
void fill_lists(TilePlan &plan, const TileLister &lister, int begin, int end)
{
    for (int m = begin; m < end; m++) {
        const Footprint &f = plan.foot[static_cast<std::size_t>(m)];
        if (f.j0 <= f.j1)
            lister.for_each_tile(m, f, [&plan, m](std::size_t tile) {
                const std::uint32_t q = plan.start[tile].fetch_sub(1, std::memory_order_relaxed) - 1;
                if (plan.narrow)
                    plan.bins16[q].value = static_cast<std::uint16_t>(m);
                else
                    plan.bins32[q].value = m;
            });
    }
}

// The RayMask of a sub-sample from one table per column and one per row:
// the x and y components are cos(lat) sin(lon) and cos(lat) cos(lon), whose
// signs are those of sin(lon) and cos(lon) when cos(lat) > 0 and the
// product cannot underflow to zero (each factor 0 or at least 1e-100 in
// size); the z component is sin(lat) itself. Otherwise (signs_by_table
// false) each lane's mask is computed.
void sub_sample_signs(TilePlan &plan)
{
    auto sizable = [](double v) { return v == 0 || std::fabs(v) >= 1e-100; };
    const SubSampleDirections &d = plan.dirs;
    const std::size_t columns = d.sin_lon.size(), subrows = d.sin_lat.size();
    plan.signs_by_table = true;
    plan.column_signs.resize(columns);
    plan.row_signs.resize(subrows);
    for (std::size_t c = 0; c < columns; c++) {
        const double s = d.sin_lon[c], k = d.cos_lon[c];
        plan.signs_by_table = plan.signs_by_table && sizable(s) && sizable(k);
        plan.column_signs[c] =
            static_cast<unsigned char>((s < 0 ? 1u : 0u) | (s > 0 ? 2u : 0u) | (k < 0 ? 4u : 0u) | (k > 0 ? 8u : 0u));
    }
    for (std::size_t r = 0; r < subrows; r++) {
        plan.signs_by_table = plan.signs_by_table && d.cos_lat[r] >= 1e-100;
        plan.row_signs[r] = static_cast<unsigned char>((d.sin_lat[r] < 0 ? 16u : 0u) | (d.sin_lat[r] > 0 ? 32u : 0u));
    }
}

// The set-up's time and the memory of its tables.
void plan_stats(const TilePlan &plan, const AdmittedRows &admitted, const TileLister &lister, RenderStats *stats,
                std::chrono::steady_clock::time_point clock_start)
{
    stats->setup_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_start).count();
    stats->setup_bytes = plan.foot.size() * sizeof(Footprint) + plan.prepared.size() * sizeof(PreparedSlot) +
                         plan.winner_rgb.size() * sizeof(std::uint32_t) + plan.bins16.size() * sizeof(std::uint16_t) +
                         plan.bins32.size() * sizeof(int);
    static_assert(sizeof(Unset<std::uint32_t>) == sizeof(std::uint32_t) &&
                      sizeof(Unset<std::uint16_t>) == sizeof(std::uint16_t) && sizeof(Unset<int>) == sizeof(int),
                  "the tables hold their values alone");
    stats->image_bytes = plan.start.size() * sizeof(std::uint32_t) + lister.bytes() + admitted.bytes() +
                         2 * (plan.dirs.sin_lon.size() + plan.dirs.sin_lat.size()) * sizeof(double) +
                         plan.column_signs.size() + plan.row_signs.size();
}

} // namespace

bool PlanTiles(TilePlan &plan, RayKernel kernel, const SceneTriangle *tris, int count, int width, int height,
               int antialias, int threads, int table_limit, RenderStats *stats,
               std::chrono::steady_clock::time_point clock_start)
{
    plan.tris = tris;
    plan.n = count > 0 ? count : 0;
    plan.width = width;
    plan.height = height;
    plan.a = antialias > 0 ? antialias : 1;
    plan.divisor = static_cast<double>(plan.a) * plan.a;
    plan.kernel = kernel;
    plan.tiles_x = (width + TILE - 1) / TILE;
    plan.tiles_y = (height + TILE - 1) / TILE;
    const std::size_t n = static_cast<std::size_t>(plan.n);
    plan.foot.resize(n);
    plan.table = plan.n <= table_limit;
    plan.prepared.resize(plan.table ? n : 0);
    plan.winner_rgb.resize(plan.a == 1 && kernel == RayKernel::Avx2 ? n + 1 : 0);
    if (!plan.winner_rgb.empty())
        plan.winner_rgb.back().value = 0;
    plan.start = std::vector<std::atomic<std::uint32_t>>(
        static_cast<std::size_t>(plan.tiles_x) * static_cast<std::size_t>(plan.tiles_y) + 1);

    const AdmittedRows admitted(plan.height, plan.a);
    const TileLister lister(plan);
    const SceneChunks chunks(plan.n);
    if (!common::parallel::for_tasks(chunks.count, threads, [&](int c) {
            plan_triangles(plan, admitted, lister, chunks.begin(c), chunks.begin(c + 1));
        }))
        return false;
    if (!list_offsets(plan))
        return false;
    if (!common::parallel::for_tasks(chunks.count, threads,
                                     [&](int c) { fill_lists(plan, lister, chunks.begin(c), chunks.begin(c + 1)); }))
        return false;
    plan.dirs.make(plan.width, plan.height, plan.a);
    sub_sample_signs(plan);
    if (stats != nullptr)
        plan_stats(plan, admitted, lister, stats, clock_start);
    return true;
}

} // namespace tiles
} // namespace eqdepth
