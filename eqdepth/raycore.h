// The ray test of eqdepth, in one place: the probe, the pole tests of the
// latitude bands and the render all call RayHit on a RayTriangle, so every
// caller computes the same doubles in the same order; the probe and the
// render call its tolerant form (RayHitTolerant) on a ray that RayHit
// gives no hit at all.
//
// Moller-Trumbore with the ray origin at (0, 0, 0), two-sided. The parts
// that do not depend on the ray are computed once per triangle:
// tvec = -p0, qvec = tvec x edge1 and the numerator of t, edge2 . qvec.
// Computing them early changes no bit: each is the same expression on the
// same operands, whenever it is evaluated.
#ifndef EQDEPTH_RAYCORE_H
#define EQDEPTH_RAYCORE_H

#include "eqdepth/eqdepth.h"

namespace eqdepth {

struct RayTriangle {
    Vector3 edge1;
    Vector3 edge2;
    Vector3 tvec;
    Vector3 qvec;
    double tnum;
};

namespace raycore {

// The library's CrossProduct and DotProduct, inline for the hot loop; the
// same operations in the same order.
inline Vector3 Cross(Vector3 p1, Vector3 p2)
{
    return Vector3{p1.y * p2.z - p1.z * p2.y, p1.z * p2.x - p1.x * p2.z, p1.x * p2.y - p1.y * p2.x};
}

inline double Dot(Vector3 p1, Vector3 p2)
{
    return p1.x * p2.x + p1.y * p2.y + p1.z * p2.z;
}

} // namespace raycore

// The ray test of the triangle p0, p0 + edge1, p0 + edge2.
inline RayTriangle PrepareTriangle(Vector3 p0, Vector3 edge1, Vector3 edge2)
{
    RayTriangle t;
    t.edge1 = edge1;
    t.edge2 = edge2;
    t.tvec = Vector3{0 - p0.x, 0 - p0.y, 0 - p0.z};
    t.qvec = raycore::Cross(t.tvec, edge1);
    t.tnum = raycore::Dot(edge2, t.qvec);
    return t;
}

inline RayTriangle PrepareTriangle(const SceneTriangle &g)
{
    return PrepareTriangle(g.p0, g.edge1, g.edge2);
}

namespace raycore {

// The products every form of the test starts from, for the ray from the
// origin along d: pvec = d x edge2, det = edge1 . pvec, a = tvec . pvec and
// b = d . qvec. false when |det| is below 1e-10 (no hit; a and b are then
// not computed).
struct Products {
    double det, a, b;
};

inline bool RayProducts(const RayTriangle &t, Vector3 d, Products *p)
{
    const Vector3 pvec = Cross(d, t.edge2);
    p->det = Dot(t.edge1, pvec);
    if (p->det > -1e-10 && p->det < 1e-10)
        return false;
    p->a = Dot(t.tvec, pvec);
    p->b = Dot(d, t.qvec);
    return true;
}

} // namespace raycore

// true and *hit = the hit point when the ray from the origin along d hits
// the triangle at a parameter above 0; false and *hit untouched otherwise.
//
// The test is u = a / det in [0, 1], v = b / det >= 0, u + v <= 1 and
// t = tnum / det > 0, each quotient rounded. Most rays miss most triangles
// they are tested against, so the certain misses are found first from the
// numerators alone, without dividing; the quotients and checks after that
// decide every other case exactly as written. With a and b given the sign
// they take over det (as, bs) and |det| >= 1e-10:
// - as < -|det| 1e-300 means a / det <= -1e-300, which rounds to a value
//   below 0 (only quotients above -2^-1075 round to -0): u < 0. The same
//   for bs and v.
// - as > |det| (1 + 1e-12) (the bound rounded, still above |det| (1 + 2 eps))
//   means a / det >= 1 + 2 eps, so u > 1. as + bs above it (the sum rounded
//   down by at most eps) means (a + b) / det > 1 + 5e-13, so that either
//   u or v is below 0 or the rounded sum of the rounded u and v is above 1.
// Values not finite fail these comparisons or lead to the same miss, and go
// on to the exact checks otherwise.
inline bool RayHit(const RayTriangle &t, Vector3 d, Vector3 *hit)
{
    raycore::Products p;
    if (!raycore::RayProducts(t, d, &p))
        return false;
    const double det = p.det, a = p.a, b = p.b;
    const double as = det < 0 ? -a : a;
    const double bs = det < 0 ? -b : b;
    const double adet = det < 0 ? -det : det;
    const double tiny = adet * 1e-300;
    const double limit = adet * (1 + 1e-12);
    if (as < -tiny || bs < -tiny || as > limit || as + bs > limit)
        return false;
    const double u = a / det;
    const double v = b / det;
    const double dist = t.tnum / det;
    if (u < 0 || u > 1)
        return false;
    if (v < 0 || u + v > 1)
        return false;
    if (!(dist > 0))
        return false;
    *hit = Vector3{dist * d.x, dist * d.y, dist * d.z};
    return true;
}

// How far outside a triangle the tolerant test (RayHitTolerant) still
// takes a ray: barycentric quotients down to -HIT_TOLERANCE, u and u + v
// up to 1 + HIT_TOLERANCE.
//
// Two triangles that share an edge compute the quotients of a ray along
// that edge each from its own numbers, and each may round it to lie just
// outside itself: the ray then passes between them (a closed room's corner
// edge, a quad's diagonal seen along it). The rounding of u = a / det is
// about (|da| + |u| |ddet|) / |det|, with da <= 7 eps |P| |E2| and
// ddet <= 7 eps |E1| |E2| (eps = 2^-53, |D| = 1): a few eps times |P| / |E1|
// over the sine of the angle at which the ray meets the triangle, around
// 1e-16 to 1e-15 for a surface seen from a distance comparable with its
// size (1.6e-17 at the room's corner edge), and 1e-12 only for one a
// thousand times farther than its size seen at a grazing angle. Yet 1e-12
// of a triangle's edges moves its outline by an angle of 1e-12 times its
// size over its distance, below a pixel of 8192 columns (7.7e-4 radians)
// unless the triangle is hundreds of millions of times larger than its
// distance from the camera: the tolerance closes the cracks of rounding
// without widening anything the image shows. The render and the probe
// take a tolerant hit only for a ray that RayHit gives no hit below NO_HIT
// on any triangle (see tile_plan.cpp).
constexpr double HIT_TOLERANCE = 1e-12;

namespace raycore {

// The screen of RayHitTolerant: false when the numerators a and b, given
// the sign they take over det (as, bs), and |det| (adet, at least 1e-10)
// prove that the tolerant test misses, from bounds twice the tolerance:
// as < -|det| 2 tau (the product rounded, at least 1e-22, a normal number)
// means a / det < -2 tau (1 - eps) and u below -tau after its rounding;
// as > |det| (1 + 2 tau) means u > 1 + tau; as + bs above that (rounded
// down by at most eps) means (a + b) / det > 1 + 1.9 tau, so that either
// u or v is below -tau or the rounded sum of the rounded u and v (within
// eps (|u| + |v|) of the exact one) is above 1 + tau. It lets through
// every ray RayHit's own screen lets through (whose bounds lie inside
// these), and values not finite.
inline bool TolerantScreen(double as, double bs, double adet)
{
    const double outside = adet * (2 * HIT_TOLERANCE);
    const double limit = adet * (1 + 2 * HIT_TOLERANCE);
    return !(as < -outside || bs < -outside || as > limit || as + bs > limit);
}

// The ray test behind RayHitTolerant and RayHitScreened: RayHit's doubles
// det, a, b, u = a / det, v = b / det and t = tnum / det, its |det|
// threshold and t > 0, after the tolerant screen (*near: whether the ray
// passed it), and u, v >= lo, u <= hi, u + v <= hi. It forms the
// products of RayProducts itself, in the same order: the scalar kernel's
// walk runs this test on every entry, and through RayProducts it ran
// about 15% slower (bench_eqdepth, the scalar column).
inline bool ScreenedHit(const RayTriangle &t, Vector3 d, double lo, double hi, Vector3 *hit, bool *near)
{
    *near = false;
    const Vector3 pvec = Cross(d, t.edge2);
    const double det = Dot(t.edge1, pvec);
    if (det > -1e-10 && det < 1e-10)
        return false;
    const double a = Dot(t.tvec, pvec);
    const double b = Dot(d, t.qvec);
    if (!TolerantScreen(det < 0 ? -a : a, det < 0 ? -b : b, det < 0 ? -det : det))
        return false;
    *near = true;
    const double u = a / det;
    const double v = b / det;
    const double dist = t.tnum / det;
    if (u < lo || u > hi)
        return false;
    if (v < lo || u + v > hi)
        return false;
    if (!(dist > 0))
        return false;
    *hit = Vector3{dist * d.x, dist * d.y, dist * d.z};
    return true;
}

} // namespace raycore

// RayHit with the tolerance above: u, v >= -HIT_TOLERANCE,
// u <= 1 + HIT_TOLERANCE and u + v <= 1 + HIT_TOLERANCE, on RayHit's own
// doubles. Every hit RayHit reports it reports too, at the same point.
inline bool RayHitTolerant(const RayTriangle &t, Vector3 d, Vector3 *hit)
{
    bool near;
    return raycore::ScreenedHit(t, d, -HIT_TOLERANCE, 1 + HIT_TOLERANCE, hit, &near);
}

// RayHit's answer and hit point, and in *near whether the ray passed the
// screen of RayHitTolerant (false: that test misses too), for the render's
// walks, which skip the tolerant pass of a ray that no triangle of its
// list let through. The screen is weaker than RayHit's own (it lets
// through every ray that one lets through, and the few more within twice
// the tolerance of the triangle) and rejects only rays that RayHit's exact
// checks reject; those checks follow (u, v >= 0, u <= 1, u + v <= 1, the
// comparisons RayHit makes), so the answer is RayHit's.
inline bool RayHitScreened(const RayTriangle &t, Vector3 d, Vector3 *hit, bool *near)
{
    return raycore::ScreenedHit(t, d, 0, 1, hit, near);
}

// The barycentric coordinates u (of p1) and v (of p2) of the point where
// the ray hits, from the ray test's own quotients: true when RayHit or
// RayHitTolerant hits (the shading of a render's winner, which is one or
// the other; u or v may then lie a hair outside 0 .. 1).
inline bool RayHitUV(const RayTriangle &t, Vector3 d, double *u, double *v)
{
    raycore::Products p;
    if (!raycore::RayProducts(t, d, &p))
        return false;
    const double det = p.det;
    *u = p.a / det;
    *v = p.b / det;
    return !(*u < -HIT_TOLERANCE || *u > 1 + HIT_TOLERANCE || *v < -HIT_TOLERANCE || *u + *v > 1 + HIT_TOLERANCE) &&
           t.tnum / det > 0;
}

// Squared length of a hit point, the distance the render and the probe
// compare.
inline double HitDistance2(Vector3 hit)
{
    return hit.x * hit.x + hit.y * hit.y + hit.z * hit.z;
}

} // namespace eqdepth

#endif // EQDEPTH_RAYCORE_H
