// Polygon frames and texture sizing.
//
// Frame coordinates of a point p: x = p.right (across the texture, left to
// right), y = p.normal (the plane's distance from the camera), z = p.up (up
// the texture from its bottom row). The spherical image maps longitude
// atan2(x, y) from -PI at its left edge to +PI at its right edge, and
// latitude from -PI/2 in row 0 (the bottom) to +PI/2 at the top.
#include "eqtexture/eqtexture.h"
#include "common/angle_bins.h"

#include <climits>
#include <cmath>
#include <cstdio>

namespace eqtexture {

Vector3 Transform1(Vector3 p, const Polygon &polygon)
{
    return Vector3{DotProduct(p, polygon.right), DotProduct(p, polygon.normal), DotProduct(p, polygon.up)};
}

void MinMaxXYZ(Vector3 *min, Vector3 *max, Vector3 p)
{
    if (p.x < min->x)
        min->x = p.x;
    if (p.y < min->y)
        min->y = p.y;
    if (p.z < min->z)
        min->z = p.z;
    if (p.x > max->x)
        max->x = p.x;
    if (p.y > max->y)
        max->y = p.y;
    if (p.z > max->z)
        max->z = p.z;
}

double FindMaxDimension(const State &state)
{
    const Params &params = state.params;
    double largest = 0;
    for (const Polygon &poly : state.polys) {
        if (poly.vertices.empty())
            continue;
        double xmin = 1e32, xmax = -1e32, zmin = 1e32, zmax = -1e32;
        for (const Vector3 &p : poly.vertices) {
            const double x = DotProduct(p, poly.right);
            const double z = DotProduct(p, poly.up);
            if (x < xmin)
                xmin = x;
            if (x > xmax)
                xmax = x;
            if (z < zmin)
                zmin = z;
            if (z > zmax)
                zmax = z;
        }
        if (xmax - xmin > largest)
            largest = xmax - xmin;
        if (zmax - zmin > largest)
            largest = zmax - zmin;
    }
    if (params.verbose) {
        std::fprintf(stderr, "FindMaxDimension() - Maximum dimension: %g\n", largest);
        std::fprintf(stderr, "                     Image scale factor %g\n", params.maxdimension / largest);
    }
    return largest;
}

int WhichSide(Vector3 p, Vector3 a, Vector3 b)
{
    const double c = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
    if (c > 0)
        return -1;
    if (c < 0)
        return 1;
    return 0;
}

void Transform2(const State &state, Vector3 d, int *u, int *v)
{
    const int sph_w = state.sph_w;
    const int sph_h = state.sph_h;
    Normalise(&d);
    // The pixel of longitude atan2(d.x, d.y) and latitude atan2(d.z,
    // sqrt(d.x^2 + d.y^2)), in this order of operations: for a width of
    // 1000, (0 + PI) * 500 / PI falls just below 500 and truncates to 499.
    // atan2_bin gives the pixel of std::atan2's angles to the bit, mostly
    // without computing them.
    const double halfwidth = 0.5 * sph_w;
    const double height = sph_h;
    *u = common::angles::atan2_bin(d.x, d.y, PI, halfwidth / PI, [halfwidth](double longitude) {
        return TruncateToInt((longitude + PI) * halfwidth / PI);
    });
    *v = common::angles::atan2_bin(
        d.z, std::sqrt(d.x * d.x + d.y * d.y), PI / 2, height / PI,
        [height](double latitude) { return TruncateToInt((latitude + PI / 2) * height / PI); });
    // Longitude exactly +PI (x = +0, y < 0) is the left edge again: the
    // image wraps there. Latitude exactly +PI/2 (straight up) lies on the top
    // edge of the top row. Both would otherwise fall one past the image.
    if (*u == sph_w)
        *u = 0;
    if (*v == sph_h)
        *v = sph_h - 1;
}

int SizeTexture(const State &state, double largest, const Polygon &polygon, TextureLayout *layout)
{
    const Params &params = state.params;
    layout->frame.clear();
    layout->frame.reserve(polygon.vertices.size());
    layout->min = Vector3{1e32, 1e32, 1e32};
    layout->max = Vector3{-1e32, -1e32, -1e32};
    for (const Vector3 &p : polygon.vertices) {
        const Vector3 f = Transform1(p, polygon);
        layout->frame.push_back(f);
        MinMaxXYZ(&layout->min, &layout->max, f);
    }
    const Vector3 &lo = layout->min;
    const Vector3 &hi = layout->max;
    const char *name = polygon.name.c_str();
    if (params.verbose) {
        std::fprintf(stderr, "Polygon: %s\n", name);
        std::fprintf(stderr, "   X Bounds: %g <= x <= %g\n", lo.x, hi.x);
        std::fprintf(stderr, "   Y Bounds: %g <= y <= %g\n", lo.y, hi.y);
        std::fprintf(stderr, "   Z Bounds: %g <= z <= %g\n", lo.z, hi.z);
        std::fprintf(stderr, "   Projected dimensions: %g x %g\n", hi.x - lo.x, hi.z - lo.z);
    }
    if (std::fabs(lo.y - hi.y) > 0.01)
        std::fprintf(stderr, "Warning, points not coplanar for polygon \"%s\"\n", name);

    // One scale for all polygons: -m when given, else the one that makes the
    // largest extent -w pixels long.
    double scale = params.magnification >= 0 ? params.magnification : params.maxdimension / largest;
    const int width = TruncateToInt((hi.x - lo.x) * scale);
    const int height = TruncateToInt((hi.z - lo.z) * scale);
    if (params.verbose)
        std::fprintf(stderr, "   Image dimensions: %d x %d\n", width, height);
    if (width <= 0 || height <= 0) {
        std::fprintf(stderr, "Warning, zero size image for polygon \"%s\"\n", name);
        return RESULT_FAILED;
    }

    // Small textures are enlarged, keeping their ratio, until both sides
    // reach 64; the doubled scale is this polygon's own.
    long long w = width, h = height;
    while (w < 64 || h < 64) {
        w *= 2;
        h *= 2;
        scale *= 2;
    }
    if (w > MAX_TEXTURE_SIDE || h > MAX_TEXTURE_SIDE || w * h > MAX_TEXTURE_PIXELS) {
        std::fprintf(stderr, "Warning, texture of %lld x %lld pixels too large for polygon \"%s\"\n", w, h, name);
        return RESULT_FAILED;
    }
    layout->scale = scale;
    layout->width = static_cast<int>(w);
    layout->height = static_cast<int>(h);
    return RESULT_OK;
}

} // namespace eqtexture
