// The resampling with an interpolation kernel (-i): every sub-sample is the
// input interpolated at the direction it shows (rastrum's Sphere_Sample),
// instead of the input pixel that direction falls in.
//
// The direction of a sub-sample is CalcUV's: the inverse projection, the
// rotation list entry 0 first, then longitude atan2(y, x) and latitude
// atan2(z, sqrt(x^2 + y^2)), the arc tangents by near_atan2
// (common/angle_bins.h: within 1e-8 radians, far below what moves an
// interpolated value by a level, and the same on every machine). Sub-samples lie at the centres of the cells of
// an n x n grid over the pixel, so that with n = 1 an output pixel centre
// maps to an input pixel centre when nothing turns, and the input comes back
// unchanged. A pixel is the sum of its sub-samples' values, in the order of
// the grid (p outer, q inner), divided by the number of them inside the
// projection (n^2 but on the rims of Hammer and Mollweide, or n^2 always
// when the rims are darkened), rounded and clamped to 0..255 or 0..65535;
// each pixel is computed alone, so the image is the same at every thread
// count. A 16-bit input is sampled as three floats a pixel, 0..65535, at
// the same positions.
#include "eqrotate/eqrotate.h"
#include "common/angle_bins.h"
#include "common/parallel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace eqrotate {

namespace {

// Sub-samples interpolated by one call of Sphere_Sample.
constexpr int SAMPLE_BUFFER = 256;
// Output pixels whose sums are kept at once.
constexpr int PIXEL_BLOCK = 64;

// The sub-samples waiting for Sphere_Sample, with the pixel of the block
// each belongs to; flushing adds their values to their pixels' sums, in
// the order they were added.
class SampleQueue {
public:
    SampleQueue(const SphereImage &image, std::vector<double> &sums) : image_(image), sums_(sums) {}

    void add(int pixel, double lon, double lat)
    {
        lon_[count_] = lon;
        lat_[count_] = lat;
        owner_[count_] = pixel;
        if (++count_ == SAMPLE_BUFFER)
            flush();
    }

    void flush()
    {
        if (count_ == 0)
            return;
        Sphere_Sample(&image_, count_, lon_, lat_, rgb_);
        for (int s = 0; s < count_; s++)
            for (int ch = 0; ch < 3; ch++)
                sums_[3 * static_cast<std::size_t>(owner_[s]) + ch] += rgb_[3 * s + ch];
        count_ = 0;
    }

private:
    const SphereImage &image_;
    std::vector<double> &sums_;
    int count_ = 0;
    double lon_[SAMPLE_BUFFER], lat_[SAMPLE_BUFFER];
    float rgb_[3 * SAMPLE_BUFFER];
    int owner_[SAMPLE_BUFFER];
};

// What every chunk of rows shares: the sub-sample offsets, and for the
// equirectangular output the cosines and sines of every column's sub-sample
// longitudes (the longitude depends on the column only).
struct KernelGrid {
    int n;
    std::vector<double> fraction;
    std::vector<double> coslon, sinlon; // equirectangular, when not too large: outwidth * n
};

// Sub-sample longitudes tabulated for the whole width at most (16 bytes
// each); wider grids compute them sub-sample by sub-sample.
constexpr std::int64_t LONGITUDE_TABLE_LIMIT = std::int64_t{1} << 20;

} // namespace

void PrefilterSphere(const BitmapPixel *pixels, float *coefficients, int width, int height, int kernel, int threads)
{
    if (!Sphere_Kernel_Prefiltered(kernel))
        return;
    common::parallel::for_chunks(height, threads, [&](int, int first, int last) {
        Sphere_Prefilter_Rows(pixels, width, height, kernel, coefficients, first, last);
    });
    common::parallel::for_chunks(Sphere_Prefilter_Column_Lines(width), threads, [&](int, int first, int last) {
        Sphere_Prefilter_Columns(coefficients, width, height, kernel, first, last);
    });
}

namespace {

// What a kernel pass writes: 8-bit pixels (alpha mapping.alpha, or the
// share of the sub-samples inside with coverage) or 16-bit RGBA samples
// (alpha the share of the sub-samples inside).
struct KernelOutput {
    BitmapPixel *pixels = nullptr;
    std::uint16_t *samples = nullptr;
    bool straight = true;  // a pixel's sums divided by its sub-samples inside, not by n^2
    bool coverage = false; // 8 bits: RIMS_COVERAGE
};

// Output rows [first, last).
void kernel_rows(const Mapping &mapping, const KernelGrid &grid, const SphereImage &image, const KernelOutput &out,
                 int outwidth, int outheight, int first, int last, common::parallel::OrderedMessages &messages,
                 int chunk, common::parallel::Progress &progress)
{
    const int n = grid.n;
    const double samples = static_cast<double>(n) * n;
    const bool equirect = mapping.projection == VIEW_EQUIRECT;
    const InverseProjection inverse = InverseProjectionOf(mapping.projection);
    const int progress_step = outheight / 10;
    std::vector<double> y(n), coslat(n), sinlat(n);
    std::vector<double> sums(3 * PIXEL_BLOCK);
    std::vector<std::int64_t> inside(PIXEL_BLOCK); // sub-samples inside the projection, a pixel
    SampleQueue queue(image, sums);

    // Queues the sub-sample of output direction (coslon, sinlon, coslat,
    // sinlat) for pixel k of the block.
    auto queue_direction = [&](int k, double cl, double sl, double ca, double sa) {
        double x = ca * cl, yy = ca * sl, z = sa;
        TurnVector(mapping.rotations, x, yy, z);
        inside[k]++;
        queue.add(k, common::angles::near_atan2(yy, x),
                  common::angles::near_atan2(z, std::sqrt(x * x + yy * yy)));
    };

    for (int j = first; j < last; j++) {
        if (mapping.debug && (progress_step == 0 || j % progress_step == 0))
            // "column ... or" for a row of a total: the wording is kept as users and scripts know it.
            messages.print(chunk, "Processing column %5d or %5d\n", j, outheight);
        for (int q = 0; q < n; q++) {
            y[q] = 2 * (j + grid.fraction[q]) / outheight - 1;
            const double lat = PI * y[q] / 2;
            coslat[q] = std::cos(lat);
            sinlat[q] = std::sin(lat);
        }
        const std::size_t row = static_cast<std::size_t>(j) * static_cast<std::size_t>(outwidth);
        for (int i0 = 0; i0 < outwidth; i0 += PIXEL_BLOCK) {
            const int pixels = std::min(PIXEL_BLOCK, outwidth - i0);
            std::fill(sums.begin(), sums.end(), 0.0);
            std::fill(inside.begin(), inside.end(), 0);
            for (int k = 0; k < pixels; k++) {
                const int i = i0 + k;
                for (int p = 0; p < n; p++) {
                    const double x = 2 * (i + grid.fraction[p]) / outwidth - 1;
                    for (int q = 0; q < n; q++) {
                        if (equirect && !grid.coslon.empty()) {
                            const std::size_t c = static_cast<std::size_t>(i) * n + p;
                            queue_direction(k, grid.coslon[c], grid.sinlon[c], coslat[q], sinlat[q]);
                            continue;
                        }
                        double lon, lat;
                        if (inverse(x, y[q], lon, lat))
                            queue_direction(k, std::cos(lon), std::sin(lon), std::cos(lat), std::sin(lat));
                    }
                }
            }
            queue.flush();
            for (int k = 0; k < pixels; k++) {
                // Inside the projection every sub-sample counts: n^2.
                const double divisor = out.straight && inside[k] > 0 ? static_cast<double>(inside[k]) : samples;
                const double *sum = &sums[3 * static_cast<std::size_t>(k)];
                const std::size_t at = row + static_cast<std::size_t>(i0 + k);
                if (out.samples == nullptr) {
                    const unsigned char alpha =
                        out.coverage ? static_cast<unsigned char>(inside[k] * 255 / static_cast<std::int64_t>(samples))
                                     : mapping.alpha;
                    out.pixels[at] = BitmapPixel{Sphere_Channel_To_Byte(sum[0] / divisor),
                                                 Sphere_Channel_To_Byte(sum[1] / divisor),
                                                 Sphere_Channel_To_Byte(sum[2] / divisor), alpha};
                    continue;
                }
                std::uint16_t *px = out.samples + 4 * at;
                for (int c = 0; c < 3; c++)
                    px[c] = ChannelToSample16(sum[c] / divisor);
                px[3] = static_cast<std::uint16_t>(inside[k] * 65535 / static_cast<std::int64_t>(samples));
            }
        }
        progress.advance(1);
    }
}

} // namespace

int EffectiveAntialias(const Params &params)
{
    int n = params.antialias;
    if (params.kernel != SPHERE_KERNEL_NEAREST && !params.antialias_given)
        n = KERNEL_DEFAULT_ANTIALIAS;
    return n < 1 ? 1 : n;
}

double SubsampleFraction(int kernel, int p, int n)
{
    if (kernel == SPHERE_KERNEL_NEAREST)
        return static_cast<double>(p) / n;
    return (p + 0.5) / n;
}

namespace {

// The kernel pass over an image ready for Sphere_Sample.
void resample_kernel(const Mapping &mapping, const SphereImage &image, const KernelOutput &out, int outwidth,
                     int outheight, int threads)
{
    KernelGrid grid;
    grid.n = mapping.antialias < 1 ? 1 : mapping.antialias;
    const int n = grid.n;
    grid.fraction.resize(n);
    for (int p = 0; p < n; p++)
        grid.fraction[p] = SubsampleFraction(mapping.kernel, p, n);
    if (mapping.projection == VIEW_EQUIRECT && static_cast<std::int64_t>(outwidth) * n <= LONGITUDE_TABLE_LIMIT) {
        grid.coslon.resize(static_cast<std::size_t>(outwidth) * n);
        grid.sinlon.resize(grid.coslon.size());
        for (int i = 0; i < outwidth; i++)
            for (int p = 0; p < n; p++) {
                const double lon = PI * (2 * (i + grid.fraction[p]) / outwidth - 1);
                grid.coslon[static_cast<std::size_t>(i) * n + p] = std::cos(lon);
                grid.sinlon[static_cast<std::size_t>(i) * n + p] = std::sin(lon);
            }
    }

    common::parallel::Progress progress(outheight, !mapping.debug, mapping.progress);
    common::parallel::OrderedMessages messages(threads, !progress.enabled());
    common::parallel::for_chunks(outheight, threads, [&](int chunk, int first, int last) {
        kernel_rows(mapping, grid, image, out, outwidth, outheight, first, last, messages, chunk, progress);
    });
    progress.finish();
    messages.flush();
}

} // namespace

void ResampleKernel(const Mapping &mapping, const BitmapPixel *inimage, int inwidth, int inheight,
                    BitmapPixel *outimage, int outwidth, int outheight)
{
    if (outwidth < 1 || outheight < 1 || inwidth < 1 || inheight < 1)
        return;
    const int threads = std::min(common::parallel::thread_count(mapping.threads), outheight);
    std::vector<float> coefficients;
    if (Sphere_Kernel_Prefiltered(mapping.kernel)) {
        coefficients.resize(static_cast<std::size_t>(Sphere_Coefficient_Count(inwidth, inheight)));
        PrefilterSphere(inimage, coefficients.data(), inwidth, inheight, mapping.kernel, threads);
    }
    const SphereImage image{inimage, coefficients.empty() ? nullptr : coefficients.data(), inwidth, inheight,
                            mapping.kernel};
    KernelOutput out;
    out.pixels = outimage;
    out.straight = mapping.rims != RIMS_DARKENED;
    out.coverage = mapping.rims == RIMS_COVERAGE;
    resample_kernel(mapping, image, out, outwidth, outheight, threads);
}

void ResampleKernel16(const Mapping &mapping, const std::uint16_t *insamples, int inwidth, int inheight,
                      std::uint16_t *outsamples, int outwidth, int outheight)
{
    if (outwidth < 1 || outheight < 1 || inwidth < 1 || inheight < 1)
        return;
    const int threads = std::min(common::parallel::thread_count(mapping.threads), outheight);
    // The samples as the floats Sphere_Sample reads without pixels, then,
    // for a prefiltered kernel, filtered in place.
    std::vector<float> values(static_cast<std::size_t>(Sphere_Coefficient_Count(inwidth, inheight)), 0.0f);
    common::parallel::for_chunks(inheight, threads, [&](int, int first, int last) {
        for (std::size_t k = static_cast<std::size_t>(first) * inwidth; k < static_cast<std::size_t>(last) * inwidth;
             k++)
            for (int c = 0; c < 3; c++)
                values[3 * k + c] = insamples[4 * k + c];
    });
    PrefilterSphere(nullptr, values.data(), inwidth, inheight, mapping.kernel, threads);
    const SphereImage image{nullptr, values.data(), inwidth, inheight, mapping.kernel};
    KernelOutput out;
    out.samples = outsamples;
    resample_kernel(mapping, image, out, outwidth, outheight, threads);
}

} // namespace eqrotate
