// The mapping from output pixels to input pixels: inverse projections
// (equirectangular, Hammer, Mollweide), the rotation list, and the
// antialiased resampling.
//
// Results are compared bit for bit with independent models, so every formula
// keeps the documented order of operations. The resampling loop only hoists
// values that do not change (the same operations on the same operands), which
// leaves every result unchanged, and finds the input pixel of a direction
// with common::angles::atan2_bin, which gives the pixel of the C library's
// atan2 to the bit (its argument is in common/angle_bins.h).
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

using common::angles::double2;
using common::angles::splat2;
using common::angles::sqrt2;

// The Hammer projection's scale, exactly this constant (not the double
// nearest to the square root of 2).
constexpr double HAMMER_SCALE = 1.4142135624;
// Sub-samples of one output row whose longitudes are tabulated once for the
// whole image (16 bytes each); wider rows compute them pixel by pixel.
constexpr std::int64_t LONGITUDE_TABLE_LIMIT = std::int64_t{1} << 20;

// The arguments of the inverse Hammer projection's arc tangent and arc sine
// at a normalised output position: longitude = 2 atan(u), latitude =
// asin(w). 0 outside the ellipse inscribed in the output rectangle.
int hammer_arguments(double x, double y, double &u, double &w)
{
    const double X = HAMMER_SCALE * x;
    const double Y = HAMMER_SCALE * y;
    if (X * X + Y * Y > 2)
        return 0;
    const double z = std::sqrt(1 - X * X / 4 - Y * Y / 4);
    u = X * z / (2 * z * z - 1);
    w = Y * z;
    return 1;
}

// Inverse Hammer projection of a normalised output position. 0 outside the
// ellipse inscribed in the output rectangle.
int hammer_to_lonlat(double x, double y, double &lon, double &lat)
{
    double u, w;
    if (!hammer_arguments(x, y, u, w))
        return 0;
    lon = 2 * std::atan(u);
    lat = std::asin(w);
    return 1;
}

// The cosines and sines of the Hammer longitude 2 atan(u) and latitude
// asin(w) without transcendental functions, by the identities
// cos(2 atan u) = (1 - u^2) / (1 + u^2), sin(2 atan u) = 2u / (1 + u^2),
// cos(asin w) = sqrt(1 - w^2). 1 - u^2 and 1 - w^2 are formed as
// (1 - u)(1 + u), which keeps a small relative error where they cancel.
// Each value is within a few units in the last place (below 1e-15) of the
// true one, as are the C library's cos(2 atan(u)) and the others (each
// function within an ulp or so); these are not the same bits, and the
// resampling proves per sample that the pixel is the same (see
// APPROXIMATE_DIRECTION_ERROR). False, with nothing set, for |u| above 1e6 (the
// ellipse's rim, where u * u could overflow) or w outside -1 .. 1.
bool hammer_cos_sin(double u, double w, double &coslon, double &sinlon, double &coslat, double &sinlat)
{
    if (!(std::fabs(u) <= 1e6) || !(std::fabs(w) <= 1))
        return false;
    const double d = 1 + u * u;
    coslon = (1 - u) * (1 + u) / d;
    sinlon = 2 * u / d;
    coslat = std::sqrt((1 - w) * (1 + w));
    sinlat = w;
    return true;
}

// How far a direction built from hammer_cos_sin or approximate_cos_sin
// and turned by the rotation list may lie from the one built from the
// library's functions (Euclidean distance): below 1e-14 before the
// rotations, and each rotation, which keeps distances, adds roundings of a
// few ulps in either path, so at most MAX_ALGEBRAIC_ROTATIONS of them keep
// it far below this bound.
constexpr double APPROXIMATE_DIRECTION_ERROR = 1e-12;
constexpr std::size_t MAX_ALGEBRAIC_ROTATIONS = 64;
// A direction this far from the poles (x^2 + y^2 at least this squared)
// and from the +-180 degree seam (|y| at least this) has a longitude within
// (pi / 2) * 1e-12 / 1e-4, below 2e-8 radians, of the library's direction's
// longitude, on the same side of the seam; its latitude is closer still.
// With the approximation's 1e-8 that is far inside ANGLE_MARGIN, so
// atan2_bin's argument holds for the approximate direction.
constexpr double APPROXIMATE_MIN_HORIZONTAL = 1e-4;
constexpr double APPROXIMATE_MIN_SEAM_DISTANCE = 1e-9;

// cos(a) and sin(a) for |a| <= 4 within 1e-15 of the true values, without
// the library: a is reduced by the nearest multiple k of pi / 2 (pi / 2 in
// two parts, so the remainder r, |r| <= pi / 4 + 1e-15, is off by at most
// an ulp of a), and sin r and cos r are their Taylor series to r^15 and
// r^16, whose next terms are below 5e-17. Like hammer_cos_sin, not the
// library's bits: the resampling proves each sample's pixel. False, with
// nothing set, for larger or not-a-number a.
bool approximate_cos_sin(double a, double &c, double &s)
{
    if (!(std::fabs(a) <= 4))
        return false;
    constexpr double HALF_PI_HIGH = HALF_PI;              // the double nearest pi / 2
    constexpr double HALF_PI_LOW = 6.123233995736766e-17; // pi / 2 minus that
    const int k = static_cast<int>(a * (2 / PI) + (a < 0 ? -0.5 : 0.5));
    const double r = (a - k * HALF_PI_HIGH) - k * HALF_PI_LOW;
    const double r2 = r * r;
    const double sin_r =
        r + r * r2 *
                (-1.0 / 6 +
                 r2 * (1.0 / 120 +
                       r2 * (-1.0 / 5040 +
                             r2 * (1.0 / 362880 +
                                   r2 * (-1.0 / 39916800 + r2 * (1.0 / 6227020800 + r2 * (-1.0 / 1307674368000)))))));
    const double cos_r =
        1 + r2 * (-1.0 / 2 +
                  r2 * (1.0 / 24 +
                        r2 * (-1.0 / 720 +
                              r2 * (1.0 / 40320 + r2 * (-1.0 / 3628800 + r2 * (1.0 / 479001600 +
                                                                               r2 * (-1.0 / 87178291200 +
                                                                                     r2 * (1.0 / 20922789888000))))))));
    switch (k & 3) {
    case 0:
        c = cos_r;
        s = sin_r;
        break;
    case 1:
        c = -sin_r;
        s = cos_r;
        break;
    case 2:
        c = -cos_r;
        s = -sin_r;
        break;
    default:
        c = sin_r;
        s = -cos_r;
        break;
    }
    return true;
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

double mollweide_lon(double x, const MollweideRow &row)
{
    return PI * x / row.costheta;
}

bool inside_ellipse(double x, double y)
{
    return !(x * x + y * y > 1);
}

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

double equirect_lon(double x)
{
    return PI * x;
}
double equirect_lat(double y)
{
    return PI * y / 2;
}

int equirect_to_lonlat(double x, double y, double &lon, double &lat)
{
    lon = equirect_lon(x);
    lat = equirect_lat(y);
    return 1;
}

// The same value in every lane: the scalar itself for double.
[[gnu::always_inline]] inline double broadcast(double v, double)
{
    return v;
}
[[gnu::always_inline]] inline double2 broadcast(double v, double2)
{
    return splat2(v);
}

// Applies the rotation list, entry 0 first, to the vector (x, y, z), for
// one direction (double) or two at once (double2, lane by lane the same
// operations in the same order, so each lane is the scalar result to the
// bit: packed SSE2 arithmetic rounds as scalar does).
template <class V>
[[gnu::always_inline]] inline void apply_rotations(const std::vector<Rotation> &rotations, V &x, V &y, V &z)
{
    for (const Rotation &r : rotations) {
        const V c = broadcast(r.cosine, x);
        const V s = broadcast(r.sine, x);
        V nx = x, ny = y, nz = z;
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

// Applies the rotation list, entry 0 first, to the output direction of
// longitude lon and latitude lat (given by their cosines and sines): the
// input direction as a vector of the sphere frame.
[[gnu::always_inline]] inline void rotate_direction(const std::vector<Rotation> &rotations, double coslon,
                                                    double sinlon, double coslat, double sinlat, double &x, double &y,
                                                    double &z)
{
    x = coslat * coslon;
    y = coslat * sinlon;
    z = sinlat;
    apply_rotations(rotations, x, y, z);
}

// The same, returned as the input's longitude (-pi..pi) and latitude.
void rotate_to_input(const std::vector<Rotation> &rotations, double coslon, double sinlon, double coslat, double sinlat,
                     double &lon, double &lat)
{
    double x, y, z;
    rotate_direction(rotations, coslon, sinlon, coslat, sinlat, x, y, z);
    lon = std::atan2(y, x);
    lat = std::atan2(z, std::sqrt(x * x + y * y));
}

// Where pixel (column c, row r from the bottom) of a picture lies, in the
// units of its pictures: origin + r * row + c * column, each step signed
// (rows from the top run backwards), the result never negative.
struct PixelSteps {
    std::ptrdiff_t origin;
    std::ptrdiff_t row;
    std::ptrdiff_t column;

    // Pixels of a bitmap or of 16-bit samples: row 0 at the bottom, one
    // unit a pixel.
    static PixelSteps pixels(int width) { return PixelSteps{0, width, 1}; }
    // Bytes of a picture laid out as layout says.
    static PixelSteps bytes(const PixelLayout &layout)
    {
        if (layout.top_down)
            return PixelSteps{(layout.height - 1) * layout.row_step, -layout.row_step, layout.column_step};
        return PixelSteps{0, layout.row_step, layout.column_step};
    }
    std::size_t offset(int c, int r) const { return static_cast<std::size_t>(origin + r * row + c * column); }
};

// Finds the input pixel in direction (lon, lat): the column wraps at the
// +-180 degree seam, the row is clamped at the poles.
struct Sampler {
    int width;
    int height;
    double half_width; // width * 0.5
    PixelSteps steps;  // where each pixel lies in the pictures' units

    // The column and row before wrapping and clamping: monotone in the
    // angle, as common::angles::atan2_bin needs.
    int column(double lon) const { return TruncateToInt((lon + PI) * half_width / PI); }
    int row(double lat) const { return TruncateToInt((lat + PI / 2) * height / PI); }

    // The input pixel of column c and row r as offset into the image.
    std::size_t offset(int c, int r) const
    {
        if (c < 0)
            c = width - 1;
        if (c >= width)
            c = 0;
        if (r < 0)
            r = 0;
        if (r >= height)
            r = height - 1;
        return steps.offset(c, r);
    }

    // The pixel that the direction (x, y, z) shows: the column of longitude
    // atan2(y, x) and the row of latitude atan2(z, sqrt(x^2 + y^2)), found
    // without the arc tangents where that gives the same pixel.
    std::size_t index(double x, double y, double z) const
    {
        const int c = common::angles::atan2_bin(y, x, PI, half_width / PI, [this](double lon) { return column(lon); });
        const int r = common::angles::atan2_bin(z, std::sqrt(x * x + y * y), PI / 2, height / PI,
                                                 [this](double lat) { return row(lat); });
        return offset(c, r);
    }

    // The same for two directions at once, lane by lane the same bins.
    [[gnu::always_inline]] void index2(double2 x, double2 y, double2 z, std::size_t out[2]) const
    {
        int c[2], r[2];
        common::angles::atan2_bin2(
            y, x, PI, half_width / PI, [this](double lon) { return column(lon); }, c);
        common::angles::atan2_bin2(
            z, sqrt2(x * x + y * y), PI / 2, height / PI, [this](double lat) { return row(lat); }, r);
        out[0] = offset(c[0], r[0]);
        out[1] = offset(c[1], r[1]);
    }

    // index2 where the direction of a lane may be approximate
    // (approximate[l] non-zero: from hammer_cos_sin or approximate_cos_sin,
    // within APPROXIMATE_DIRECTION_ERROR of the plain one). Such a lane's
    // pixel is taken from the approximation only where the bins settle it
    // away from the poles and the seam; otherwise plain(l) gives the pixel
    // of the direction built the plain way. Exact lanes are as in index2.
    template <class Plain>
    [[gnu::always_inline]] void index2(double2 x, double2 y, double2 z, const unsigned char approximate[2],
                                       std::size_t out[2], Plain plain) const
    {
        int c[2], r[2];
        bool column_found[2], row_found[2];
        const double2 h = sqrt2(x * x + y * y);
        common::angles::try_atan2_bin2(y, x, PI, half_width / PI, c, column_found);
        common::angles::try_atan2_bin2(z, h, PI / 2, height / PI, r, row_found);
        for (int l = 0; l < 2; l++) {
            if (approximate[l]) {
                const bool settled = column_found[l] && row_found[l] &&
                                     std::fabs(y[l]) >= APPROXIMATE_MIN_SEAM_DISTANCE &&
                                     h[l] >= APPROXIMATE_MIN_HORIZONTAL;
                out[l] = settled ? offset(c[l], r[l]) : plain(l);
            } else {
                if (!column_found[l])
                    c[l] = column(std::atan2(y[l], x[l]));
                if (!row_found[l])
                    r[l] = row(std::atan2(z[l], h[l]));
                out[l] = offset(c[l], r[l]);
            }
        }
    }
};

// Division of a colour sum by the number of sub-samples d, as one
// multiplication instead of a division instruction. With
// m = ceil(2^64 / d), floor(a * m / 2^64) = floor(a / d) for every a below
// 2^32 and every d below 2^32 (Lemire, Kaser and Kurz, "Faster remainder by
// direct computation", 2019, theorem 1 with N = 32 and F = 64 >= N + log2 d),
// so the quotient is the integer division's, to the bit. d = 1 would need
// m = 2^64 and is the identity instead.
class SampleDivider {
public:
    explicit SampleDivider(std::uint32_t d) : one_(d == 1), m_(d == 1 ? 0 : ~std::uint64_t{0} / d + 1) {}
    std::uint32_t operator()(std::uint32_t a) const
    {
        __extension__ using wide = unsigned __int128;
        return one_ ? a : static_cast<std::uint32_t>((static_cast<wide>(m_) * a) >> 64);
    }

private:
    bool one_;
    std::uint64_t m_;
};

// The pictures of the nearest resampling: what a pixel's sums are made of
// and what they become. The documented 8-bit one: sums of at most 255 n^2,
// each divided by n^2 and truncated, alpha the background's. With coverage
// (RIMS_COVERAGE) alpha is the share of the sub-samples inside the
// projection, and a rim's truncated colours are scaled back by that share,
// rounded, so that they are not premultiplied. Both pictures are bytes laid
// out as their PixelLayout says (bitmaps, or the Python package's arrays
// read and written in place); the input's index is its red byte.
struct BytePictures {
    using Sum = std::uint32_t;
    const std::uint8_t *in;
    std::ptrdiff_t in_channel; // bytes from red to green to blue
    std::uint8_t *out;
    PixelLayout out_layout;
    PixelSteps out_steps;
    unsigned char alpha;
    SampleDivider divide;
    std::int64_t samples; // n^2
    bool coverage;

    [[gnu::always_inline]] void add(std::size_t index, Sum &red, Sum &green, Sum &blue) const
    {
        const std::uint8_t *px = in + index;
        red += px[0];
        green += px[in_channel];
        blue += px[2 * in_channel];
    }
    // Output pixel (column i, row j from the bottom) from its sums (inside:
    // its sub-samples inside the projection; without coverage not used: the
    // rims are darkened by the uncovered share).
    void store(int i, int j, const Sum *sum, std::int64_t inside) const
    {
        unsigned char channels[4] = {static_cast<unsigned char>(divide(sum[0])),
                                     static_cast<unsigned char>(divide(sum[1])),
                                     static_cast<unsigned char>(divide(sum[2])), alpha};
        if (coverage) {
            channels[3] = static_cast<unsigned char>(inside * 255 / samples);
            if (inside > 0 && inside < samples)
                for (int c = 0; c < 3; c++)
                    channels[c] = static_cast<unsigned char>(
                        std::min<std::int64_t>(255, (channels[c] * samples + inside / 2) / inside));
        }
        std::uint8_t *px = out + out_steps.offset(i, j);
        const int count = out_layout.alpha ? 4 : 3;
        for (int c = 0; c < count; c++)
            px[c * out_layout.channel_step] = channels[c];
    }
};

// 16-bit RGBA samples (the input's alpha not used): the same input pixels
// for the same sub-samples as the 8-bit pictures. Sums of at most
// 65535 n^2 (below 2^40) in 64 bits, divided by the sub-samples inside the
// projection and truncated, so that the rims of Hammer and Mollweide are
// straight colours; alpha the share of the sub-samples inside (65535 for
// all of them).
struct SamplePictures {
    using Sum = std::uint64_t;
    const std::uint16_t *in;
    std::uint16_t *out;
    int width;            // of the output
    std::int64_t samples; // n^2

    [[gnu::always_inline]] void add(std::size_t index, Sum &red, Sum &green, Sum &blue) const
    {
        const std::uint16_t *px = in + 4 * index;
        red += px[0];
        green += px[1];
        blue += px[2];
    }
    void store(int i, int j, const Sum *sum, std::int64_t inside) const
    {
        std::uint16_t *px = out + 4 * (static_cast<std::size_t>(j) * static_cast<std::size_t>(width) + i);
        const Sum divisor = static_cast<Sum>(inside > 0 ? inside : 1);
        for (int c = 0; c < 3; c++)
            px[c] = static_cast<std::uint16_t>(sum[c] / divisor);
        px[3] = static_cast<std::uint16_t>(inside * 65535 / samples);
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
InverseProjection inverse_projection(ViewKind projection)
{
    switch (projection) {
    case VIEW_HAMMER:
        return hammer_to_lonlat;
    case VIEW_MOLLWEIDE:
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

// Sub-samples of one row of sub-samples handled together: first their
// directions, then their input pixels, then the sums of their output pixels.
// A few kilobytes, so the block stays in the first-level cache.
constexpr int BLOCK_SAMPLES = 256;

// What one chunk of rows works in, made once for the chunk: per row of
// sub-samples (q) its position y and the cosine and sine of its latitude
// (for Mollweide also its auxiliary angle); per sub-sample of a block (one
// spare for an odd count) its input pixel and, off the equirectangular
// output, its x, the cosines and sines of its longitude and latitude,
// whether it lies inside the projection and whether those come from
// hammer_cos_sin or approximate_cos_sin; per output pixel of a block its
// sums and its sub-samples inside.
template <ViewKind P, class Sum>
struct RowScratch {
    static constexpr bool EQUIRECT = P == VIEW_EQUIRECT;
    int block; // output pixels a block
    std::vector<double> y, coslat, sinlat;
    std::vector<MollweideRow> mollweide;
    std::vector<double> block_coslon, block_sinlon; // equirectangular without the whole row's table
    std::vector<double> sx, cl, sl, ca, sa;
    std::vector<unsigned char> inside, approx;
    std::vector<std::size_t> index;
    std::vector<Sum> sums;
    std::vector<std::int64_t> covered;

    explicit RowScratch(const Grid &grid)
        : block(std::max(1, BLOCK_SAMPLES / grid.n)), y(grid.n), coslat(grid.n), sinlat(grid.n),
          mollweide(P == VIEW_MOLLWEIDE ? grid.n : 0)
    {
        const std::size_t capacity = static_cast<std::size_t>(block) * static_cast<std::size_t>(grid.n);
        block_coslon.resize(EQUIRECT && !grid.whole_row ? capacity : 0);
        block_sinlon.resize(block_coslon.size());
        const std::size_t spare = EQUIRECT ? 0 : capacity + 1;
        for (std::vector<double> *v : {&sx, &cl, &sl, &ca, &sa})
            v->resize(spare);
        inside.resize(spare);
        approx.resize(spare);
        index.resize(capacity + 1);
        sums.resize(static_cast<std::size_t>(block) * 3);
        covered.resize(static_cast<std::size_t>(block));
    }

    // The rows of sub-samples of output row j: what depends on the row only.
    void start_row(const Grid &grid, int j, int outheight)
    {
        for (int q = 0; q < grid.n; q++) {
            y[q] = subsample_position(j, grid.fraction[q], outheight);
            if constexpr (P == VIEW_EQUIRECT) {
                const double lat = equirect_lat(y[q]);
                coslat[q] = std::cos(lat);
                sinlat[q] = std::sin(lat);
            } else if constexpr (P == VIEW_MOLLWEIDE) {
                mollweide[q] = mollweide_row(y[q]);
                coslat[q] = std::cos(mollweide[q].lat);
                sinlat[q] = std::sin(mollweide[q].lat);
            }
        }
    }
};

// The input pixels of the count sub-samples of row q of an equirectangular
// block, whose longitudes' cosines and sines are table_cos and table_sin:
// two at a time, an odd one last in the first lane beside a copy of itself.
template <class Scratch>
void equirect_indices(const std::vector<Rotation> &rotations, const Sampler &sampler, const double *table_cos,
                      const double *table_sin, int count, int q, Scratch &scratch)
{
    const double2 cq = splat2(scratch.coslat[q]), sq = splat2(scratch.sinlat[q]);
    for (int s = 0; s < count; s += 2) {
        const int t = s + 1 < count ? s + 1 : s;
        double2 x = cq * double2{table_cos[s], table_cos[t]};
        double2 yy = cq * double2{table_sin[s], table_sin[t]};
        double2 z = sq;
        apply_rotations(rotations, x, yy, z);
        sampler.index2(x, yy, z, &scratch.index[s]);
    }
}

// The sub-samples of row q of a Hammer or Mollweide block of pixels from
// i0: whether each lies inside, and the input pixel of each inside (through
// the algebraic cosines and sines where algebraic allows, proved per sample
// by Sampler::index2; the plain path, CalcUV's arithmetic, elsewhere).
template <ViewKind P, class Scratch>
void equal_area_indices(const std::vector<Rotation> &rotations, const Grid &grid, const Sampler &sampler,
                        bool algebraic, int i0, int pixels, int outwidth, int q, Scratch &scratch)
{
    const int n = grid.n;
    const int count = pixels * n;
    double *sx = scratch.sx.data(), *cl = scratch.cl.data(), *sl = scratch.sl.data();
    double *ca = scratch.ca.data(), *sa = scratch.sa.data();
    unsigned char *approx = scratch.approx.data();
    const double yq = scratch.y[q];
    int s = 0;
    for (int k = 0; k < pixels; k++) {
        const int i = i0 + k;
        for (int p = 0; p < n; p++, s++) {
            const double x = subsample_position(i, grid.fraction[p], outwidth);
            sx[s] = x;
            bool in, approximate = false;
            if constexpr (P == VIEW_MOLLWEIDE) {
                in = inside_ellipse(x, yq);
                if (in) {
                    const double lon = mollweide_lon(x, scratch.mollweide[q]);
                    approximate = algebraic && approximate_cos_sin(lon, cl[s], sl[s]);
                    if (!approximate) {
                        cl[s] = std::cos(lon);
                        sl[s] = std::sin(lon);
                    }
                    ca[s] = scratch.coslat[q];
                    sa[s] = scratch.sinlat[q];
                }
            } else {
                double u, w;
                in = hammer_arguments(x, yq, u, w) != 0;
                if (in) {
                    approximate = algebraic && hammer_cos_sin(u, w, cl[s], sl[s], ca[s], sa[s]);
                    if (!approximate) {
                        const double lon = 2 * std::atan(u), lat = std::asin(w);
                        cl[s] = std::cos(lon);
                        sl[s] = std::sin(lon);
                        ca[s] = std::cos(lat);
                        sa[s] = std::sin(lat);
                    }
                }
            }
            scratch.inside[s] = in;
            approx[s] = approximate;
            if (!in) { // any direction: its pixel is not used
                cl[s] = ca[s] = 1;
                sl[s] = sa[s] = 0;
            }
        }
    }
    // An odd sub-sample last runs beside a copy of itself.
    cl[count] = cl[count - 1];
    sl[count] = sl[count - 1];
    ca[count] = ca[count - 1];
    sa[count] = sa[count - 1];
    approx[count] = approx[count - 1];
    sx[count] = sx[count - 1];
    for (int t = 0; t < count; t += 2) {
        // The direction as rotate_direction builds it.
        const double2 coslat2{ca[t], ca[t + 1]};
        double2 dx = coslat2 * double2{cl[t], cl[t + 1]};
        double2 dy = coslat2 * double2{sl[t], sl[t + 1]};
        double2 dz{sa[t], sa[t + 1]};
        apply_rotations(rotations, dx, dy, dz);
        sampler.index2(dx, dy, dz, &approx[t], &scratch.index[t], [&](int l) {
            // The plain path: CalcUV's arithmetic.
            double px, py, pz;
            if constexpr (P == VIEW_MOLLWEIDE) {
                const double lon = mollweide_lon(sx[t + l], scratch.mollweide[q]);
                rotate_direction(rotations, std::cos(lon), std::sin(lon), scratch.coslat[q], scratch.sinlat[q], px,
                                 py, pz);
            } else {
                double lon = 0, lat = 0;
                hammer_to_lonlat(sx[t + l], yq, lon, lat);
                rotate_direction(rotations, std::cos(lon), std::sin(lon), std::cos(lat), std::sin(lat), px, py, pz);
            }
            return sampler.index(px, py, pz);
        });
    }
}

// Output rows [first, last) of the projection P. Each sub-sample is the
// same arithmetic as CalcUV on the same operands; what depends on the row
// only (latitudes and, for Mollweide, the auxiliary angle) is computed once
// per row and what depends on the column only once per image, so every
// result is the one CalcUV gives. Sub-samples go in blocks along the row:
// their directions are found (two at a time for the equirectangular output,
// whose directions need no transcendental function), then their input
// pixels two at a time (Sampler::index2, the same bins as Sampler::index),
// then they are added to their output pixels, counting those inside the
// projection. The sums are of integers, so the order in which sub-samples
// are added does not matter.
template <ViewKind P, class Pictures>
void resample_rows(const Mapping &mapping, const Grid &grid, const Sampler &sampler, const Pictures &pictures,
                   int outwidth, int outheight, int first, int last, common::parallel::OrderedMessages &messages,
                   int chunk, common::parallel::Progress &progress)
{
    using Sum = typename Pictures::Sum;
    constexpr bool equirect = P == VIEW_EQUIRECT;
    const int n = grid.n;
    const int progress_step = outheight / 10;
    const bool algebraic = mapping.rotations.size() <= MAX_ALGEBRAIC_ROTATIONS;
    RowScratch<P, Sum> scratch(grid);
    const int block = scratch.block;
    std::vector<Sum> &sums = scratch.sums;
    std::vector<std::int64_t> &covered = scratch.covered;

    for (int j = first; j < last; j++) {
        if (mapping.debug && (progress_step == 0 || j % progress_step == 0))
            // "column ... or" for a row of a total: the wording is kept as users and scripts know it.
            messages.print(chunk, "Processing column %5d or %5d\n", j, outheight);
        scratch.start_row(grid, j, outheight);
        for (int i0 = 0; i0 < outwidth; i0 += block) {
            const int pixels = std::min(block, outwidth - i0);
            const int count = pixels * n; // sub-samples of the block in one row of sub-samples
            std::fill(sums.begin(), sums.begin() + 3 * pixels, Sum{0});
            std::fill(covered.begin(), covered.begin() + pixels, equirect ? grid.samples : 0);
            const double *table_cos = nullptr, *table_sin = nullptr;
            if constexpr (equirect) {
                if (grid.whole_row) {
                    table_cos = grid.coslon.data() + static_cast<std::size_t>(i0) * n;
                    table_sin = grid.sinlon.data() + static_cast<std::size_t>(i0) * n;
                } else {
                    for (int k = 0; k < pixels; k++)
                        grid.fill_longitudes(i0 + k, outwidth, &scratch.block_coslon[static_cast<std::size_t>(k) * n],
                                             &scratch.block_sinlon[static_cast<std::size_t>(k) * n]);
                    table_cos = scratch.block_coslon.data();
                    table_sin = scratch.block_sinlon.data();
                }
            }
            for (int q = 0; q < n; q++) {
                if constexpr (equirect)
                    equirect_indices(mapping.rotations, sampler, table_cos, table_sin, count, q, scratch);
                else
                    equal_area_indices<P>(mapping.rotations, grid, sampler, algebraic, i0, pixels, outwidth, q,
                                          scratch);
                int s = 0;
                for (int k = 0; k < pixels; k++) {
                    Sum red = 0, green = 0, blue = 0;
                    for (int p = 0; p < n; p++, s++) {
                        if constexpr (!equirect) {
                            if (!scratch.inside[s])
                                continue;
                            covered[k]++;
                        }
                        pictures.add(scratch.index[s], red, green, blue);
                    }
                    sums[3 * k] += red;
                    sums[3 * k + 1] += green;
                    sums[3 * k + 2] += blue;
                }
            }
            // Every channel is written, so the bitmap needs no fill first.
            // The 8-bit sums are at most 255 n^2, below 2^32 for every n up
            // to 4104 (the options allow MAX_ANTIALIAS), so they fit the 32
            // bits that SampleDivider divides exactly.
            for (int k = 0; k < pixels; k++)
                pictures.store(i0 + k, j, &sums[3 * static_cast<std::size_t>(k)], covered[k]);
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

void TurnVector(const std::vector<Rotation> &rotations, double &x, double &y, double &z)
{
    apply_rotations(rotations, x, y, z);
}

InverseProjection InverseProjectionOf(ViewKind projection)
{
    return inverse_projection(projection);
}

ViewKind ChooseProjection(const Params &params)
{
    return params.view == VIEW_HAMMER || params.view == VIEW_MOLLWEIDE ? params.view : VIEW_EQUIRECT;
}

int CalcUV(const Params &params, double *longitude, double *latitude, double x, double y)
{
    double lon, lat;
    if (!inverse_projection(ChooseProjection(params))(x, y, lon, lat))
        return 0;
    rotate_to_input(params.rotations, std::cos(lon), std::sin(lon), std::cos(lat), std::sin(lat), *longitude,
                    *latitude);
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
    mapping.antialias = EffectiveAntialias(params);
    mapping.alpha = params.background.alpha;
    mapping.debug = params.debug;
    mapping.threads = params.threads;
    mapping.kernel = params.kernel;
    return mapping;
}

namespace {

// The sub-samples of a pixel, n^2.
std::int64_t subsamples_of(const Mapping &mapping)
{
    const std::int64_t n = mapping.antialias < 1 ? 1 : mapping.antialias;
    return n * n;
}

// The nearest resampling of either pictures, the input's pixels where steps
// says.
template <class Pictures>
void resample_nearest(const Mapping &mapping, const Pictures &pictures, PixelSteps steps, int inwidth, int inheight,
                      int outwidth, int outheight)
{
    Grid grid;
    grid.n = mapping.antialias < 1 ? 1 : mapping.antialias;
    const int n = grid.n;
    grid.samples = static_cast<std::int64_t>(n) * n;
    grid.fraction.resize(n);
    for (int p = 0; p < n; p++)
        grid.fraction[p] = static_cast<double>(p) / n;
    const bool equirect = mapping.projection == VIEW_EQUIRECT;
    grid.whole_row = equirect && static_cast<std::int64_t>(outwidth) * n <= LONGITUDE_TABLE_LIMIT;
    if (grid.whole_row) {
        grid.coslon.resize(static_cast<std::size_t>(outwidth) * n);
        grid.sinlon.resize(grid.coslon.size());
        for (int i = 0; i < outwidth; i++)
            grid.fill_longitudes(i, outwidth, &grid.coslon[static_cast<std::size_t>(i) * n],
                                 &grid.sinlon[static_cast<std::size_t>(i) * n]);
    }
    const Sampler sampler{inwidth, inheight, inwidth * 0.5, steps};

    // Rows are split into contiguous runs, one a thread; each output pixel
    // is computed by one thread exactly as it would be alone, so the image
    // is the same for every thread count.
    const int threads = std::min(common::parallel::thread_count(mapping.threads), outheight);
    common::parallel::Progress progress(outheight, !mapping.debug, mapping.progress);
    common::parallel::OrderedMessages messages(threads, !progress.enabled());
    auto rows = [&](int chunk, int first, int last) {
        switch (mapping.projection) {
        case VIEW_HAMMER:
            resample_rows<VIEW_HAMMER>(mapping, grid, sampler, pictures, outwidth, outheight, first, last,
                                             messages, chunk, progress);
            break;
        case VIEW_MOLLWEIDE:
            resample_rows<VIEW_MOLLWEIDE>(mapping, grid, sampler, pictures, outwidth, outheight, first, last,
                                                messages, chunk, progress);
            break;
        default:
            resample_rows<VIEW_EQUIRECT>(mapping, grid, sampler, pictures, outwidth, outheight, first, last,
                                               messages, chunk, progress);
            break;
        }
    };
    common::parallel::for_chunks(outheight, threads, rows);
    progress.finish();
    messages.flush();
}

} // namespace

void Resample(const Mapping &mapping, const BitmapPixel *inimage, int inwidth, int inheight, BitmapPixel *outimage,
              int outwidth, int outheight)
{
    if (mapping.kernel != SPHERE_KERNEL_NEAREST)
        ResampleKernel(mapping, inimage, inwidth, inheight, outimage, outwidth, outheight);
    else
        ResampleNearest(mapping, reinterpret_cast<const std::uint8_t *>(inimage), BitmapLayout(inwidth, inheight),
                        reinterpret_cast<std::uint8_t *>(outimage), BitmapLayout(outwidth, outheight));
}

PixelLayout BitmapLayout(int width, int height)
{
    PixelLayout layout;
    layout.width = width;
    layout.height = height;
    layout.row_step = static_cast<std::ptrdiff_t>(width) * static_cast<std::ptrdiff_t>(sizeof(BitmapPixel));
    layout.column_step = sizeof(BitmapPixel);
    return layout;
}

void ResampleNearest(const Mapping &mapping, const std::uint8_t *in, const PixelLayout &in_layout, std::uint8_t *out,
                     const PixelLayout &out_layout)
{
    if (out_layout.width < 1 || out_layout.height < 1)
        return;
    const int subsamples = subsamples_of(mapping);
    resample_nearest(mapping,
                     BytePictures{in, in_layout.channel_step, out, out_layout, PixelSteps::bytes(out_layout),
                                  mapping.alpha, SampleDivider(static_cast<std::uint32_t>(subsamples)), subsamples,
                                  mapping.rims == RIMS_COVERAGE},
                     PixelSteps::bytes(in_layout), in_layout.width, in_layout.height, out_layout.width,
                     out_layout.height);
}

void Resample16(const Mapping &mapping, const std::uint16_t *insamples, int inwidth, int inheight,
                std::uint16_t *outsamples, int outwidth, int outheight)
{
    if (mapping.kernel != SPHERE_KERNEL_NEAREST)
        ResampleKernel16(mapping, insamples, inwidth, inheight, outsamples, outwidth, outheight);
    else if (outwidth >= 1 && outheight >= 1)
        resample_nearest(mapping, SamplePictures{insamples, outsamples, outwidth, subsamples_of(mapping)},
                         PixelSteps::pixels(inwidth), inwidth, inheight, outwidth, outheight);
}

void Resample(const Params &params, const BitmapPixel *inimage, int inwidth, int inheight, BitmapPixel *outimage,
              int outwidth, int outheight)
{
    Resample(BindMapping(params, params.rotations), inimage, inwidth, inheight, outimage, outwidth, outheight);
}

namespace {

// The mapping of a RotateImage call. The run has listed its rotations
// already (debug mode); a caller with angles alone gets their sines and
// cosines here.
Mapping rotation_mapping(const Params &params, std::vector<Rotation> rotations, common::parallel::Share progress,
                         RimStyle rims)
{
    SineCosine(rotations, 0);
    Mapping mapping = BindMapping(params, std::move(rotations));
    mapping.progress = progress;
    mapping.rims = rims;
    return mapping;
}

} // namespace

void RotateImage(const Params &params, std::vector<Rotation> rotations, const BitmapPixel *inimage, int inwidth,
                 int inheight, BitmapPixel *outimage, int outwidth, int outheight, common::parallel::Share progress,
                 RimStyle rims)
{
    Resample(rotation_mapping(params, std::move(rotations), progress, rims), inimage, inwidth, inheight, outimage,
             outwidth, outheight);
}

void RotateImage(const Params &params, std::vector<Rotation> rotations, const std::uint8_t *in,
                 const PixelLayout &in_layout, std::uint8_t *out, const PixelLayout &out_layout,
                 common::parallel::Share progress, RimStyle rims)
{
    ResampleNearest(rotation_mapping(params, std::move(rotations), progress, rims), in, in_layout, out, out_layout);
}

void RotateImage16(const Params &params, std::vector<Rotation> rotations, const std::uint16_t *insamples,
                   int inwidth, int inheight, std::uint16_t *outsamples, int outwidth, int outheight,
                   common::parallel::Share progress)
{
    Resample16(rotation_mapping(params, std::move(rotations), progress, RIMS_PLAIN), insamples, inwidth, inheight,
               outsamples, outwidth, outheight);
}

} // namespace eqrotate
