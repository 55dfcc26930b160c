// Latitude bands of a scene triangle.
//
// The sampled band: the lowest and highest latitude, seen from the origin,
// of its three vertices and of 100 points along each edge (from the edge's
// start vertex up to 99/100 of the way). CalculateParams adds the pole
// tests and the margin of the band; it is what the scene is sorted by and
// what the dumps show. Along a long edge that passes close to the camera
// the latitude's extreme can lie far beyond it.
//
// The admission band: proved to hold the latitude of every ray the ray
// test, or its tolerant form, can report a hit for. The render admits a
// triangle to a row by it.
#ifndef EQDEPTH_LATBAND_H
#define EQDEPTH_LATBAND_H

#include "rastrum/rastrum.h"

namespace eqdepth {

// Radians; lo = NO_HIT and hi = -NO_HIT when no sample has a latitude
// (every one is not a number).
struct LatitudeRange {
    double lo;
    double hi;
};

// The band of the triangle p0, p1, p2, bit for bit what the arc tangent of
// every sample gives, computing few of them.
LatitudeRange SampledLatitudes(Vector3 p0, Vector3 p1, Vector3 p2);

// The same band from the arc tangent of every one of the 303 samples.
LatitudeRange SampledLatitudesEverySample(Vector3 p0, Vector3 p1, Vector3 p2);

// The admission band of the triangle p0, p0 + edge1, p0 + edge2 (the
// numbers RayHit reads): every unit direction d, built from the sines and
// cosines of a latitude lat as the render and the probe build it, for
// which RayHit or RayHitTolerant reports a hit has lo <= lat <= hi. From
// the exact latitude extremes of each edge, its vertices and the poles the
// triangle may enclose, widened by a margin proved in latband.cpp;
// lo = -infinity and hi = +infinity where the triangle's numbers lie
// outside that proof.
LatitudeRange AdmissionLatitudes(Vector3 p0, Vector3 edge1, Vector3 edge2);

} // namespace eqdepth

#endif // EQDEPTH_LATBAND_H
