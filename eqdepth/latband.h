/*
 * The sampled latitude band of a scene triangle: the lowest and highest
 * latitude, seen from the origin, of its three vertices and of 100 points
 * along each edge (from the edge's start vertex up to 99/100 of the way).
 * CalculateParams adds the pole tests and the margin of the band.
 */
#ifndef EQDEPTH_LATBAND_H
#define EQDEPTH_LATBAND_H

#include "rastrum/rastrum.h"

namespace eqdepth {

/* Radians; lo = NO_HIT and hi = -NO_HIT when no sample has a latitude
 * (every one is not a number). */
struct LatitudeRange {
    double lo;
    double hi;
};

/* The band of the triangle p0, p1, p2, bit for bit what the arc tangent of
 * every sample gives, computing few of them. */
LatitudeRange SampledLatitudes(Vector3 p0, Vector3 p1, Vector3 p2);

/* The same band from the arc tangent of every one of the 303 samples. */
LatitudeRange SampledLatitudesEverySample(Vector3 p0, Vector3 p1, Vector3 p2);

} // namespace eqdepth

#endif /* EQDEPTH_LATBAND_H */
