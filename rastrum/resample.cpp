// Resampling a bitmap to another size: cubic B-spline weights over the 4 x 4
// source pixels around each sample point, or Gaussian weights over a square
// window.
//
// Destination pixel (i, j) samples the source at sx = i * srcwidth / dstwidth,
// sy = j * srcheight / dstheight: the grids are aligned at the lower-left
// corner, not at pixel centres. Source coordinates beyond the edges are
// clamped, so edge pixels repeat. All four channels, alpha included, are
// weighted alike; a channel is the weighted sum truncated towards zero.
//
// The products i * srcwidth and j * srcheight are formed in 64 bits: for
// sizes whose products fit 32 bits (the intended range) the results are the
// same, and larger ones cannot overflow.
#include "rastrum/rastrum.h"
#include "rastrum/internal.h"
#include "rastrum/maths.h"

#include <cmath>
#include <cstdint>

namespace {

struct ChannelSums {
    double red = 0.0, green = 0.0, blue = 0.0, alpha = 0.0;

    void add(BitmapPixel pixel, double weight)
    {
        red += weight * pixel.red;
        green += weight * pixel.green;
        blue += weight * pixel.blue;
        alpha += weight * pixel.alpha;
    }

    // Sums above 255 (Gaussian weights of a small sigma add up to more
    // than one) are clamped to 255.
    BitmapPixel pixel() const
    {
        using rastrum::detail::clamp_to_byte;
        return BitmapPixel{clamp_to_byte(red), clamp_to_byte(green), clamp_to_byte(blue), clamp_to_byte(alpha)};
    }
};

double cube(double t)
{
    return t * t * t;
}

int clamp_index(std::int64_t value, int size)
{
    if (value < 0)
        return 0;
    if (value >= size)
        return size - 1;
    return static_cast<int>(value);
}

// Column (or row) trunc(position), clamped to 0..size - 1; the clamp is
// done in double so that far positions never reach an int conversion.
int clamp_truncated(double position, int size)
{
    if (!(position > 0.0))
        return 0;
    if (position >= size - 1)
        return size - 1;
    return static_cast<int>(position);
}

const BitmapPixel &source_pixel(const BitmapPixel *src, int srcwidth, int x, int y)
{
    return src[static_cast<std::size_t>(y) * static_cast<std::size_t>(srcwidth) + static_cast<std::size_t>(x)];
}

BitmapPixel &destination_pixel(BitmapPixel *dst, int dstwidth, int i, int j)
{
    return dst[static_cast<std::size_t>(j) * static_cast<std::size_t>(dstwidth) + static_cast<std::size_t>(i)];
}

// The most samples a Gaussian window takes in each direction: the whole
// window of every sigma up to 256 (floor(8 sigma + 0.01) + 1 samples). A
// wider window would cost more than four million exponentials for each
// destination pixel; it is cut to this many samples, the ones nearest the
// sample point.
constexpr std::int64_t MAX_GAUSSIAN_SAMPLES = 2049;

// The samples along one direction of a Gaussian window around position s:
// the first position and how many follow it, one source pixel apart.
struct GaussianWindow {
    double first;
    std::int64_t count;
};

GaussianWindow gaussian_window(double s, double r, double sigma)
{
    // floor(8 sigma + 0.01) + 1 samples fit from s - r to s + r + 0.01; one
    // more is allowed so that the rounding of the positions, which the loop
    // also tests, decides the last one exactly as it always has. The count
    // is compared as a double, so a huge sigma never reaches an integer
    // conversion.
    const double samples = std::floor(8.0 * sigma + 0.01) + 2.0;
    if (samples <= static_cast<double>(MAX_GAUSSIAN_SAMPLES))
        return GaussianWindow{s - r, static_cast<std::int64_t>(samples)};
    // Centred cut: as many samples dropped before the nearest ones as after.
    const double skipped = std::floor((samples - static_cast<double>(MAX_GAUSSIAN_SAMPLES)) / 2.0);
    return GaussianWindow{(s - r) + skipped, MAX_GAUSSIAN_SAMPLES};
}

// An empty source has nothing to sample, an empty destination nothing to write.
bool sizes_usable(int srcwidth, int srcheight, int dstwidth, int dstheight)
{
    return srcwidth > 0 && srcheight > 0 && dstwidth > 0 && dstheight > 0;
}

} // namespace

double BiCubicR(double x)
{
    // The sum below is the B-spline only up to x = 2; beyond, the spline is
    // 0 but the sum is not (it would need a fifth term).
    if (x >= 2.0)
        return 0.0;
    double r = 0.0;
    if (x + 2.0 > 0.0)
        r += cube(x + 2.0);
    if (x + 1.0 > 0.0)
        r += -4.0 * cube(x + 1.0);
    if (x > 0.0)
        r += 6.0 * cube(x);
    if (x - 1.0 > 0.0)
        r += -4.0 * cube(x - 1.0);
    return r / 6.0;
}

void BiCubicScale(const BitmapPixel *src, int srcwidth, int srcheight, BitmapPixel *dst, int dstwidth, int dstheight)
{
    if (!sizes_usable(srcwidth, srcheight, dstwidth, dstheight))
        return;
    for (int j = 0; j < dstheight; j++) {
        const std::int64_t yproduct = static_cast<std::int64_t>(j) * srcheight;
        const std::int64_t iy = yproduct / dstheight;
        const double fy = static_cast<double>(yproduct) / dstheight - static_cast<double>(iy);
        double row_weight[4];
        for (int n = -1; n <= 2; n++)
            row_weight[n + 1] = BiCubicR(n - fy);
        for (int i = 0; i < dstwidth; i++) {
            const std::int64_t xproduct = static_cast<std::int64_t>(i) * srcwidth;
            const std::int64_t ix = xproduct / dstwidth;
            const double fx = static_cast<double>(xproduct) / dstwidth - static_cast<double>(ix);
            ChannelSums sums;
            for (int m = -1; m <= 2; m++) {
                const double column_weight = BiCubicR(m - fx);
                const int x = clamp_index(ix + m, srcwidth);
                for (int n = -1; n <= 2; n++) {
                    const int y = clamp_index(iy + n, srcheight);
                    sums.add(source_pixel(src, srcwidth, x, y), column_weight * row_weight[n + 1]);
                }
            }
            destination_pixel(dst, dstwidth, i, j) = sums.pixel();
        }
    }
}

void GaussianScale(const BitmapPixel *src, int srcwidth, int srcheight, BitmapPixel *dst, int dstwidth, int dstheight,
                   double sigma)
{
    if (!sizes_usable(srcwidth, srcheight, dstwidth, dstheight))
        return;
    const double sigma2 = sigma * sigma;
    if (sigma2 <= 0.0) {
        // Nearest neighbour.
        for (int j = 0; j < dstheight; j++) {
            const int y = static_cast<int>(static_cast<std::int64_t>(j) * srcheight / dstheight);
            for (int i = 0; i < dstwidth; i++) {
                const int x = static_cast<int>(static_cast<std::int64_t>(i) * srcwidth / dstwidth);
                destination_pixel(dst, dstwidth, i, j) = source_pixel(src, srcwidth, x, y);
            }
        }
        return;
    }

    const double r = 4.0 * sigma;
    const double norm = 2.0 * PI * sigma2;
    // An infinite sigma gives every weight 0; its window would never end.
    const bool window = std::isfinite(r);
    for (int j = 0; j < dstheight; j++) {
        const double sy = static_cast<double>(static_cast<std::int64_t>(j) * srcheight) / dstheight;
        for (int i = 0; i < dstwidth; i++) {
            const double sx = static_cast<double>(static_cast<std::int64_t>(i) * srcwidth) / dstwidth;
            ChannelSums sums;
            // The samples keep the fraction of sx - r and sy - r, so each
            // weight is that of the exact distance; the pixel is taken by
            // truncation. The 0.01 admits an end point lost to rounding.
            // Positions advance by adding 1 to the previous one (not by
            // adding the count to the first, which may round otherwise).
            // The count bounds the loop: past 2^53 adding 1 no longer moves
            // a position, and the end test alone would never be reached.
            const GaussianWindow wx = gaussian_window(sx, r, sigma);
            const GaussianWindow wy = gaussian_window(sy, r, sigma);
            double xs = wx.first;
            for (std::int64_t m = 0; window && m < wx.count && xs <= sx + r + 0.01; m++, xs += 1.0) {
                const int x = clamp_truncated(xs, srcwidth);
                double ys = wy.first;
                for (std::int64_t n = 0; n < wy.count && ys <= sy + r + 0.01; n++, ys += 1.0) {
                    const int y = clamp_truncated(ys, srcheight);
                    const double weight =
                        std::exp(-0.5 * ((sy - ys) * (sy - ys) + (sx - xs) * (sx - xs)) / sigma2) / norm;
                    sums.add(source_pixel(src, srcwidth, x, y), weight);
                }
            }
            destination_pixel(dst, dstwidth, i, j) = sums.pixel();
        }
    }
}
