// The spherical-image pixels of two directions at once: Transform2 for a
// pair, so that the texture loop shares its instructions between two
// sub-samples. Not part of the library.
//
// Lane by lane these are Transform2's operations in its order: the
// normalisation (the same sum of squares, square root and three divisions,
// or zeros when the squared length is not above 0), then
// common::angles::atan2_bin2, which gives each lane the bin atan2_bin gives.
// Packed SSE2 arithmetic rounds each lane as the scalar instruction does
// and a select does not round, so every pixel is Transform2's to the bit.
#ifndef EQTEXTURE_DIRECTION_PIXELS_H
#define EQTEXTURE_DIRECTION_PIXELS_H

#include "common/angle_bins.h"
#include "rastrum/maths.h"

namespace eqtexture::detail {

using common::angles::double2;

// The pixels (u[l], v[l]) of the directions (x[l], y[l], z[l]) in a
// width x height equirectangular image, as Transform2 finds them.
[[gnu::always_inline]] inline void DirectionPixels2(double2 x, double2 y, double2 z, int width, int height, int u[2],
                                                    int v[2])
{
    using common::angles::splat2;
    const double2 length2 = x * x + y * y + z * z;
    const common::angles::mask2 positive = length2 > splat2(0.0);
    const double2 length = common::angles::sqrt2(length2);
    x = positive ? x / length : splat2(0.0);
    y = positive ? y / length : splat2(0.0);
    z = positive ? z / length : splat2(0.0);
    const double halfwidth = 0.5 * width;
    const double rows = height;
    common::angles::atan2_bin2(
        x, y, PI, halfwidth / PI,
        [halfwidth](double longitude) { return TruncateToInt((longitude + PI) * halfwidth / PI); }, u);
    common::angles::atan2_bin2(
        z, common::angles::sqrt2(x * x + y * y), PI / 2, rows / PI,
        [rows](double latitude) { return TruncateToInt((latitude + PI / 2) * rows / PI); }, v);
    // Longitude exactly +pi is the left edge again, latitude exactly +pi/2
    // the top row, as in Transform2.
    for (int l = 0; l < 2; l++) {
        if (u[l] == width)
            u[l] = 0;
        if (v[l] == height)
            v[l] = height - 1;
    }
}

} // namespace eqtexture::detail

#endif
