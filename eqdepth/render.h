// The render's entry points beside RenderTriangles (eqdepth.h): the ray
// kernel chosen by the caller, the size up to which the prepared ray tests
// are kept in one table, and how the sums of a pixel's sub-samples become
// its colour bytes, which the render and the shading pass (shade.cpp) share.
// The render itself is render.cpp (plan, then cast the tiles), with
// tile_plan.cpp and tile_cast.cpp.
#ifndef EQDEPTH_RENDER_H
#define EQDEPTH_RENDER_H

#include "eqdepth/eqdepth.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace eqdepth {

// The ray kernels of the render: RayHit on one ray at a time, or on four
// neighbouring rays at once with AVX2 instructions where the processor has
// them. Both give the same doubles, so the same buffers.
enum class RayKernel { Scalar, Avx2 };

// Whether this build and this processor can run the kernel.
bool RayKernelAvailable(RayKernel kernel);

// Up to this many triangles, the render keeps every prepared ray test in
// one table for all tiles; beyond, each tile prepares the tests of its own
// list as rays reach them.
constexpr int PREPARED_TABLE_LIMIT = 1 << 18;

// RenderTriangles with the kernel given rather than the fastest available,
// and the table of prepared tests used up to table_limit triangles;
// DEPTH_FAILED when the kernel is not available.
int RenderTrianglesWith(RayKernel kernel, const SceneTriangle *tris, int count, int width, int height, int antialias,
                        int threads, BitmapPixel *colour, float *depth, RenderStats *stats,
                        int table_limit = PREPARED_TABLE_LIMIT, int *winners = nullptr,
                        common::parallel::Progress *rows = nullptr);

// The direction of every sub-sample as the render casts it, which the
// shading pass reads again: sub-sample (k, l) of pixel (i, j) of a W x H
// image at a x a sub-samples per pixel lies at longitude
// k 2 pi / (W a) + (i 2 pi / W - pi) and latitude
// l pi / (a H) + (j pi / H - pi / 2), and the tables hold the sines and
// cosines of the W a longitudes (column i a + k) and the H a latitudes
// (sub-row j a + l).
struct SubSampleDirections {
    std::vector<double> sin_lon, cos_lon, sin_lat, cos_lat;
    int a = 1;

    // Makes the tables (std::bad_alloc when they do not fit).
    void make(int W, int H, int antialias);

    Vector3 of(int i, int j, int k, int l) const
    {
        const std::size_t c = static_cast<std::size_t>(i) * a + k, r = static_cast<std::size_t>(j) * a + l;
        return Vector3{cos_lat[r] * sin_lon[c], cos_lat[r] * cos_lon[c], sin_lat[r]};
    }
};

// Low 8 bits of a value truncated toward zero; a value beyond any integer
// (or not a number) gives 0: the colour byte of a pixel.
inline unsigned char LowByte(double v)
{
    if (!(v > -9.2e18 && v < 9.2e18))
        return 0;
    return static_cast<unsigned char>(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) & 255u);
}

// The colour bytes of a pixel from the sums of its samples' red, green and
// blue: each sum times 255, divided by the number of samples where there
// are more than one (x / 1 is x, bit for bit: one sample needs no
// division), then its LowByte.
inline void StorePixelColour(BitmapPixel &pixel, double red, double green, double blue, std::int64_t samples,
                             double divisor)
{
    if (samples > 1) {
        red = red * 255 / divisor;
        green = green * 255 / divisor;
        blue = blue * 255 / divisor;
    } else {
        red = red * 255;
        green = green * 255;
        blue = blue * 255;
    }
    pixel.red = LowByte(red);
    pixel.green = LowByte(green);
    pixel.blue = LowByte(blue);
}

} // namespace eqdepth

#endif // EQDEPTH_RENDER_H
