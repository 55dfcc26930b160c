/*
 * The mapping from output pixels to input pixels: inverse projections
 * (equirectangular, Hammer, Mollweide), the rotation list, and the
 * antialiased resampling.
 *
 * Results are compared bit for bit with independent models, so every formula
 * keeps the documented order of operations. The resampling loop only hoists
 * values that do not change (the same operations on the same operands), which
 * leaves every result unchanged, and finds the input pixel of a direction
 * with rastrum::angles::atan2_bin, which gives the pixel of the C library's
 * atan2 to the bit (its argument is in common/angle_bins.h).
 */
#include "eqrotate/eqrotate.h"
#include "common/angle_bins.h"
#include "common/parallel.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace eqrotate {

namespace {

// The Hammer projection's scale, exactly this constant (not the double
// nearest to the square root of 2).
constexpr double HAMMER_SCALE = 1.4142135624;
// Sub-samples of one output row whose longitudes are tabulated once for the
// whole image (16 bytes each); wider rows compute them pixel by pixel.
constexpr std::int64_t LONGITUDE_TABLE_LIMIT = std::int64_t{1} << 20;

// Inverse Hammer projection of a normalised output position. 0 outside the
// ellipse inscribed in the output rectangle.
int hammer_to_lonlat(double x, double y, double &lon, double &lat)
{
    const double X = HAMMER_SCALE * x;
    const double Y = HAMMER_SCALE * y;
    if (X * X + Y * Y > 2)
        return 0;
    const double z = std::sqrt(1 - X * X / 4 - Y * Y / 4);
    lon = 2 * std::atan(X * z / (2 * z * z - 1));
    lat = std::asin(Y * z);
    return 1;
}

// The parts of the inverse Mollweide projection that depend on y alone: the
// cosine of the auxiliary angle and the latitude. The resampling computes
// them once per row of sub-samples.
struct MollweideRow {
    double costheta;
    double lat;
};

MollweideRow mollweide_row(double y)
{
    const double theta = std::asin(y);
    return MollweideRow{std::cos(theta), std::asin((2 * theta + std::sin(2 * theta)) / PI)};
}

double mollweide_lon(double x, const MollweideRow &row) { return PI * x / row.costheta; }

bool inside_ellipse(double x, double y) { return !(x * x + y * y > 1); }

// Inverse Mollweide projection, the auxiliary angle taken directly from y.
int mollweide_to_lonlat(double x, double y, double &lon, double &lat)
{
    if (!inside_ellipse(x, y))
        return 0;
    const MollweideRow row = mollweide_row(y);
    lon = mollweide_lon(x, row);
    lat = row.lat;
    return 1;
}

double equirect_lon(double x) { return PI * x; }
double equirect_lat(double y) { return PI * y / 2; }

int equirect_to_lonlat(double x, double y, double &lon, double &lat)
{
    lon = equirect_lon(x);
    lat = equirect_lat(y);
    return 1;
}

// Applies the rotation list, entry 0 first, to the output direction of
// longitude lon and latitude lat (given by their cosines and sines): the
// input direction as a vector of the sphere frame.
void rotate_direction(const std::vector<Rotation> &rotations, double coslon, double sinlon, double coslat,
                      double sinlat, double &x, double &y, double &z)
{
    x = coslat * coslon;
    y = coslat * sinlon;
    z = sinlat;
    for (const Rotation &r : rotations) {
        const double c = r.cosine;
        const double s = r.sine;
        double nx = x, ny = y, nz = z;
        switch (r.kind) {
        case ROTATION_TILT:
            nx = x * c + z * s;
            nz = z * c - x * s;
            break;
        case ROTATION_ROLL:
            ny = y * c - z * s;
            nz = y * s + z * c;
            break;
        case ROTATION_PAN:
            nx = x * c - y * s;
            ny = x * s + y * c;
            break;
        default:
            break;
        }
        x = nx;
        y = ny;
        z = nz;
    }
}

// The same, returned as the input's longitude (-pi..pi) and latitude.
void rotate_to_input(const std::vector<Rotation> &rotations, double coslon, double sinlon, double coslat,
                     double sinlat, double &lon, double &lat)
{
    double x, y, z;
    rotate_direction(rotations, coslon, sinlon, coslat, sinlat, x, y, z);
    lon = std::atan2(y, x);
    lat = std::atan2(z, std::sqrt(x * x + y * y));
}

// Accumulates the input pixel in direction (lon, lat): the column wraps at
// the +-180 degree seam, the row is clamped at the poles.
struct Sampler {
    const BitmapPixel *image;
    int width;
    int height;
    double halfwidth; // width * 0.5

    // The column and row before wrapping and clamping: monotone in the
    // angle, as rastrum::angles::atan2_bin needs.
    int column(double lon) const { return TruncateToInt((lon + PI) * halfwidth / PI); }
    int row(double lat) const { return TruncateToInt((lat + PI / 2) * height / PI); }

    void add_pixel(int c, int r, std::int64_t sum[3]) const
    {
        if (c < 0)
            c = width - 1;
        if (c >= width)
            c = 0;
        if (r < 0)
            r = 0;
        if (r >= height)
            r = height - 1;
        const BitmapPixel &p = image[static_cast<std::size_t>(r) * static_cast<std::size_t>(width) + c];
        sum[0] += p.red;
        sum[1] += p.green;
        sum[2] += p.blue;
    }

    // The pixel that the direction (x, y, z) shows: the column of longitude
    // atan2(y, x) and the row of latitude atan2(z, sqrt(x^2 + y^2)), found
    // without the arc tangents where that gives the same pixel.
    [[gnu::always_inline]] void add(double x, double y, double z, std::int64_t sum[3]) const
    {
        const int c = rastrum::angles::atan2_bin(y, x, PI, halfwidth / PI, [this](double lon) { return column(lon); });
        const int r = rastrum::angles::atan2_bin(z, std::sqrt(x * x + y * y), PI / 2, height / PI,
                                                 [this](double lat) { return row(lat); });
        add_pixel(c, r, sum);
    }
};

// The normalised position of sub-sample p of pixel i in a row of size pixels:
// -1 at the first edge, +1 at the last; the grid starts at the pixel's
// lower-left corner.
double subsample_position(int i, double fraction, int size)
{
    return 2 * (i + fraction) / size - 1;
}

// The inverse projection of each kind, with one signature.
InverseProjection inverse_projection(Projection projection)
{
    switch (projection) {
    case PROJECTION_HAMMER:
        return hammer_to_lonlat;
    case PROJECTION_MOLLWEIDE:
        return mollweide_to_lonlat;
    default:
        return equirect_to_lonlat;
    }
}

// What every chunk of rows shares, made once before the rows are spread over
// threads: the sub-sample offsets p / n and, for the equirectangular output
// (where longitude depends on the column only and latitude on the row only),
// the cosines and sines of every column's sub-sample longitudes (unless a
// table for the whole width would be large: each chunk then fills one
// pixel's at a time).
struct Grid {
    int n;
    std::int64_t samples; // n * n
    std::vector<double> fraction;
    bool whole_row;
    std::vector<double> coslon, sinlon;

    void fill_longitudes(int i, int outwidth, double *c, double *s) const
    {
        for (int p = 0; p < n; p++) {
            const double lon = equirect_lon(subsample_position(i, fraction[p], outwidth));
            c[p] = std::cos(lon);
            s[p] = std::sin(lon);
        }
    }
};

// Output rows [first, last) of the projection P. Each sub-sample is the
// same arithmetic as CalcUV on the same operands; what depends on the row
// only (latitudes and, for Mollweide, the auxiliary angle) is computed once
// per row and what depends on the column only once per image, so every
// result is the one CalcUV gives.
template <Projection P>
void resample_rows(const Mapping &mapping, const Grid &grid, const Sampler &sampler, BitmapPixel *outimage,
                   int outwidth, int outheight, int first, int last, rastrum::parallel::OrderedMessages &messages,
                   int chunk, rastrum::parallel::Progress &progress)
{
    const int n = grid.n;
    const std::uint32_t samples = static_cast<std::uint32_t>(grid.samples);
    const std::vector<Rotation> &rotations = mapping.rotations;
    const int progress_step = outheight / 10;
    std::vector<double> y(n), coslat(n), sinlat(n);
    std::vector<MollweideRow> mollweide(P == PROJECTION_MOLLWEIDE ? n : 0);
    std::vector<double> pixel_coslon(P == PROJECTION_EQUIRECT && !grid.whole_row ? n : 0);
    std::vector<double> pixel_sinlon(pixel_coslon.size());

    for (int j = first; j < last; j++) {
        if (mapping.debug && (progress_step == 0 || j % progress_step == 0))
            // "column ... or" for a row of a total: the wording is kept as users and scripts know it.
            messages.print(chunk, "Processing column %5d or %5d\n", j, outheight);
        for (int q = 0; q < n; q++) {
            y[q] = subsample_position(j, grid.fraction[q], outheight);
            if constexpr (P == PROJECTION_EQUIRECT) {
                const double lat = equirect_lat(y[q]);
                coslat[q] = std::cos(lat);
                sinlat[q] = std::sin(lat);
            } else if constexpr (P == PROJECTION_MOLLWEIDE) {
                mollweide[q] = mollweide_row(y[q]);
                coslat[q] = std::cos(mollweide[q].lat);
                sinlat[q] = std::sin(mollweide[q].lat);
            }
        }
        BitmapPixel *row = outimage + static_cast<std::size_t>(j) * static_cast<std::size_t>(outwidth);
        for (int i = 0; i < outwidth; i++) {
            std::int64_t sum[3] = {0, 0, 0};
            if constexpr (P == PROJECTION_EQUIRECT) {
                const double *cl = grid.coslon.data(), *sl = grid.sinlon.data();
                if (grid.whole_row) {
                    cl += static_cast<std::size_t>(i) * n;
                    sl += static_cast<std::size_t>(i) * n;
                } else {
                    grid.fill_longitudes(i, outwidth, pixel_coslon.data(), pixel_sinlon.data());
                    cl = pixel_coslon.data();
                    sl = pixel_sinlon.data();
                }
                for (int p = 0; p < n; p++)
                    for (int q = 0; q < n; q++) {
                        double dx, dy, dz;
                        rotate_direction(rotations, cl[p], sl[p], coslat[q], sinlat[q], dx, dy, dz);
                        sampler.add(dx, dy, dz, sum);
                    }
            } else {
                for (int p = 0; p < n; p++) {
                    const double x = subsample_position(i, grid.fraction[p], outwidth);
                    for (int q = 0; q < n; q++) {
                        double lon, lat, dx, dy, dz;
                        if constexpr (P == PROJECTION_MOLLWEIDE) {
                            if (!inside_ellipse(x, y[q]))
                                continue;
                            lon = mollweide_lon(x, mollweide[q]);
                            rotate_direction(rotations, std::cos(lon), std::sin(lon), coslat[q], sinlat[q], dx, dy, dz);
                        } else {
                            if (!hammer_to_lonlat(x, y[q], lon, lat))
                                continue;
                            rotate_direction(rotations, std::cos(lon), std::sin(lon), std::cos(lat), std::sin(lat), dx,
                                             dy, dz);
                        }
                        sampler.add(dx, dy, dz, sum);
                    }
                }
            }
            // Every channel is written, so the bitmap needs no fill first.
            // The sums are at most 255 n^2, below 2^32 for every n up to
            // 4104 (the options allow MAX_ANTIALIAS), so 32-bit unsigned
            // division gives the same quotient as 64-bit division, faster.
            row[i] = BitmapPixel{static_cast<unsigned char>(static_cast<std::uint32_t>(sum[0]) / samples),
                                 static_cast<unsigned char>(static_cast<std::uint32_t>(sum[1]) / samples),
                                 static_cast<unsigned char>(static_cast<std::uint32_t>(sum[2]) / samples),
                                 mapping.alpha};
        }
        progress.advance(1);
    }
}

} // namespace

void SineCosine(std::vector<Rotation> &rotations, int debug)
{
    for (Rotation &r : rotations) {
        r.cosine = std::cos(r.angle);
        r.sine = std::sin(r.angle);
    }
    if (!debug)
        return;
    std::fprintf(stderr, "Rotations: %d\n", static_cast<int>(rotations.size()));
    for (const Rotation &r : rotations) {
        const char *label = r.kind == ROTATION_TILT   ? "   x rotate (tilt): "
                            : r.kind == ROTATION_ROLL ? "   y rotate (roll): "
                                                      : "   z rotate (pan): ";
        std::fprintf(stderr, "%s%g\n", label, r.angle * RAD_TO_DEG);
    }
}

InverseProjection InverseProjectionOf(Projection projection) { return inverse_projection(projection); }

Projection ChooseProjection(const Params &params)
{
    if (params.hammer)
        return PROJECTION_HAMMER;
    if (params.mollweide)
        return PROJECTION_MOLLWEIDE;
    return PROJECTION_EQUIRECT;
}

int CalcUV(const Params &params, double *longitude, double *latitude, double x, double y)
{
    double lon, lat;
    if (!inverse_projection(ChooseProjection(params))(x, y, lon, lat))
        return 0;
    rotate_to_input(params.rotations, std::cos(lon), std::sin(lon), std::cos(lat), std::sin(lat),
                    *longitude, *latitude);
    return 1;
}

std::vector<Rotation> CentreOnPixel(const Params &params, int inwidth, int inheight)
{
    const double u = 2 * params.centrex / inwidth - 1;
    const double v = 2 * params.centrey / inheight - 1;
    return {Rotation{ROTATION_TILT, v * PI * 0.5, 0, 0}, Rotation{ROTATION_PAN, u * PI, 0, 0}};
}

Mapping BindMapping(const Params &params, std::vector<Rotation> rotations)
{
    Mapping mapping;
    mapping.projection = ChooseProjection(params);
    mapping.rotations = std::move(rotations);
    mapping.antialias = params.antialias < 1 ? 1 : params.antialias;
    mapping.alpha = params.background.alpha;
    mapping.debug = params.debug;
    mapping.threads = params.threads;
    return mapping;
}

void Resample(const Mapping &mapping, const BitmapPixel *inimage, int inwidth, int inheight,
              BitmapPixel *outimage, int outwidth, int outheight)
{
    if (outwidth < 1 || outheight < 1)
        return;
    Grid grid;
    grid.n = mapping.antialias < 1 ? 1 : mapping.antialias;
    const int n = grid.n;
    grid.samples = static_cast<std::int64_t>(n) * n;
    grid.fraction.resize(n);
    for (int p = 0; p < n; p++)
        grid.fraction[p] = static_cast<double>(p) / n;
    const bool equirect = mapping.projection == PROJECTION_EQUIRECT;
    grid.whole_row = equirect && static_cast<std::int64_t>(outwidth) * n <= LONGITUDE_TABLE_LIMIT;
    if (grid.whole_row) {
        grid.coslon.resize(static_cast<std::size_t>(outwidth) * n);
        grid.sinlon.resize(grid.coslon.size());
        for (int i = 0; i < outwidth; i++)
            grid.fill_longitudes(i, outwidth, &grid.coslon[static_cast<std::size_t>(i) * n],
                                 &grid.sinlon[static_cast<std::size_t>(i) * n]);
    }
    const Sampler sampler{inimage, inwidth, inheight, inwidth * 0.5};

    // Rows are split into contiguous runs, one a thread; each output pixel
    // is computed by one thread exactly as it would be alone, so the image
    // is the same for every thread count.
    const int threads = std::min(rastrum::parallel::thread_count(mapping.threads), outheight);
    rastrum::parallel::Progress progress(outheight, !mapping.debug);
    rastrum::parallel::OrderedMessages messages(threads, !progress.enabled());
    auto rows = [&](int chunk, int first, int last) {
        switch (mapping.projection) {
        case PROJECTION_HAMMER:
            resample_rows<PROJECTION_HAMMER>(mapping, grid, sampler, outimage, outwidth, outheight, first, last,
                                             messages, chunk, progress);
            break;
        case PROJECTION_MOLLWEIDE:
            resample_rows<PROJECTION_MOLLWEIDE>(mapping, grid, sampler, outimage, outwidth, outheight, first, last,
                                                messages, chunk, progress);
            break;
        default:
            resample_rows<PROJECTION_EQUIRECT>(mapping, grid, sampler, outimage, outwidth, outheight, first, last,
                                               messages, chunk, progress);
            break;
        }
    };
    rastrum::parallel::for_chunks(outheight, threads, rows);
    progress.finish();
    messages.flush();
}

void Resample(const Params &params, const BitmapPixel *inimage, int inwidth, int inheight,
              BitmapPixel *outimage, int outwidth, int outheight)
{
    Resample(BindMapping(params, params.rotations), inimage, inwidth, inheight, outimage, outwidth, outheight);
}

} // namespace eqrotate
