/*
 * The ray test of eqdepth, in one place: the probe, the pole tests of the
 * latitude bands and the render all call RayHit on a RayTriangle, so every
 * caller computes the same doubles in the same order.
 *
 * Moller-Trumbore with the ray origin at (0, 0, 0), two-sided. The parts
 * that do not depend on the ray are computed once per triangle:
 * tvec = -p0, qvec = tvec x edge1 and the numerator of t, edge2 . qvec.
 * Computing them early changes no bit: each is the same expression on the
 * same operands, whenever it is evaluated.
 */
#ifndef EQDEPTH_RAYCORE_H
#define EQDEPTH_RAYCORE_H

#include "eqdepth/eqdepth.h"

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
inline Vector3 cross(Vector3 p1, Vector3 p2)
{
    return Vector3{p1.y * p2.z - p1.z * p2.y, p1.z * p2.x - p1.x * p2.z, p1.x * p2.y - p1.y * p2.x};
}

inline double dot(Vector3 p1, Vector3 p2)
{
    return p1.x * p2.x + p1.y * p2.y + p1.z * p2.z;
}

} // namespace raycore

inline RayTriangle PrepareTriangle(const SceneTriangle &g)
{
    RayTriangle t;
    t.edge1 = g.edge1;
    t.edge2 = g.edge2;
    t.tvec = Vector3{0 - g.p0.x, 0 - g.p0.y, 0 - g.p0.z};
    t.qvec = raycore::cross(t.tvec, g.edge1);
    t.tnum = raycore::dot(g.edge2, t.qvec);
    return t;
}

// true and *hit = the hit point when the ray from the origin along d hits
// the triangle at a parameter above 0; false and *hit untouched otherwise.
// The checks may run in any order: together they decide one yes or no.
inline bool RayHit(const RayTriangle &t, Vector3 d, Vector3 *hit)
{
    const Vector3 pvec = raycore::cross(d, t.edge2);
    const double det = raycore::dot(t.edge1, pvec);
    if (det > -1e-10 && det < 1e-10)
        return false;
    const double u = raycore::dot(t.tvec, pvec) / det;
    if (u < 0 || u > 1)
        return false;
    const double v = raycore::dot(d, t.qvec) / det;
    if (v < 0 || u + v > 1)
        return false;
    const double dist = t.tnum / det;
    if (!(dist > 0))
        return false;
    *hit = Vector3{dist * d.x, dist * d.y, dist * d.z};
    return true;
}

// Squared length of a hit point, the distance the render and the probe
// compare.
inline double HitDistance2(Vector3 hit)
{
    return hit.x * hit.x + hit.y * hit.y + hit.z * hit.z;
}

/* A box that holds every hit point RayHit can report for the triangle, of
 * any ray direction of unit length: the vertex box widened by a proved bound
 * on the rounding of the test. false when the triangle's numbers admit no
 * such bound (not finite, or near overflow). */
bool HitBounds(const SceneTriangle &g, const RayTriangle &t, double lo[3], double hi[3]);

#endif /* EQDEPTH_RAYCORE_H */
