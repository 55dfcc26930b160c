// Sampling an equirectangular image at any longitude and latitude with an
// interpolation kernel, and the prefilter of the B-spline kernels.
//
// Positions. A longitude and latitude become the continuous pixel position
// u = (lon + pi) W / (2 pi) - 0.5, v = (lat + pi/2) H / pi - 0.5, at which
// pixel (i, j) sits at (i, j) exactly. A kernel of radius R weights the 2R
// columns floor(u) - R + 1 .. floor(u) + R and as many rows, separably: a
// weight is wx(column) * wy(row). A fraction within SNAP (1e-9 of a pixel)
// of a whole number is taken as that number: a position computed with the
// C library's arc tangents (within an ulp or so) that lies on a pixel
// centre then gets weights of exactly 1 and 0, and the pixel's value comes
// back to the bit. The programs' own arc tangents (near_atan2, within 1e-8
// radians, about 1e-5 of a pixel at 8192 columns) land farther off than
// SNAP; there the value is within a small fraction of a level of the pixel,
// and an identity run is exact because the caller rounds it to a whole level
// (eqrotate/interpolate.cpp).
//
// The sphere. Columns wrap modulo W. A row index j is read modulo 2H (a
// great circle through both poles is 2H rows long): 0 .. H - 1 are the rows
// themselves, H .. 2H - 1 the rows again from the top down, half-way round
// in longitude (column + W / 2). So the rows a kernel reaches over a pole
// are the ones that lie there on the sphere. An odd W has no column
// half-way round; there the rows beyond a pole are the same column's
// mirrored, as the prefilter continues its columns.
//
// Sums. Each tap adds weight x value in single precision, four channels at
// once (one 16-byte vector; the fourth lane is not used), always in the same
// order: the value of a position depends on nothing but the position. With
// weights 1 and 0 the sum is the pixel's value exactly.
//
// Prefilter. The B-spline kernels do not pass through the pixel values; the
// coefficients that make them do are the pixels filtered by the inverse of
// the sampled B-spline, a pair of first-order recursions (one causal, one
// anti-causal) for each pole of that filter (Unser, Aldroubi and Eden, "B-
// spline signal processing", 1993; the recursions as Thevenaz, Blu and
// Unser, "Interpolation revisited", 2000, give them). Rows are periodic;
// column lines are made periodic by running them over the poles (see
// Sphere_Prefilter_Columns in rastrum.h), so the recursions need no boundary
// guess: their starting values are the sums over one period, cut where the
// pole's powers fall below 1e-12.
#include "rastrum/rastrum.h"
#include "rastrum/maths.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Positions this close to a pixel centre (in pixels) are taken to lie on it:
// a few ulps of the positions met, well below the error of an approximate
// arc tangent (see the top of this file).
constexpr double SNAP = 1e-9;

// Four lanes of single precision; GCC's vector extension, which on x86-64
// is one SSE2 register and its packed arithmetic (rounded lane by lane as
// the scalar instructions round; -ffp-contract=off keeps products and sums
// apart).
using float4 = float __attribute__((vector_size(16)));
using byte4 = unsigned char __attribute__((vector_size(4)));

// The sampled values: the pixels' bytes, or three floats a pixel.
struct ByteSource {
    const BitmapPixel *pixels;
    [[gnu::always_inline]] float4 load(std::size_t index) const
    {
#if defined(__SSE2__)
        // The four bytes widened to 32-bit integers and converted, in four
        // instructions (the compiler's generic conversion goes byte by byte).
        std::int32_t word;
        std::memcpy(&word, pixels + index, sizeof word);
        const __m128i zero = _mm_setzero_si128();
        const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero), zero);
        return reinterpret_cast<float4>(_mm_cvtepi32_ps(wide));
#else
        byte4 b;
        std::memcpy(&b, pixels + index, sizeof b);
        return __builtin_convertvector(b, float4);
#endif
    }
};
struct FloatSource {
    const float *values; // three a pixel, and one more at the end
    [[gnu::always_inline]] float4 load(std::size_t index) const
    {
        float4 v;
        std::memcpy(&v, values + 3 * index, sizeof v);
        return v;
    }
};

// Keys' cubic convolution kernel with a = -0.5, as the weights of the taps
// at offsets -1, 0, 1, 2 from floor(u), for the fraction f. At f = 0 they
// are 0, 1, 0, 0 exactly (every term with f is 0).
void bicubic_weights(double f, float w[4])
{
    constexpr double a = -0.5;
    const double f2 = f * f, f3 = f2 * f;
    w[0] = static_cast<float>(a * f3 - 2 * a * f2 + a * f);
    w[1] = static_cast<float>((a + 2) * f3 - (a + 3) * f2 + 1);
    w[2] = static_cast<float>(-(a + 2) * f3 + (2 * a + 3) * f2 - a * f);
    w[3] = static_cast<float>(-a * f3 + a * f2);
}

// The cubic B-spline at offsets -1 .. 2.
void bspline3_weights(double f, float w[4])
{
    const double g = 1 - f, f2 = f * f, f3 = f2 * f;
    w[0] = static_cast<float>(g * g * g / 6);
    w[1] = static_cast<float>((3 * f3 - 6 * f2 + 4) / 6);
    w[2] = static_cast<float>((-3 * f3 + 3 * f2 + 3 * f + 1) / 6);
    w[3] = static_cast<float>(f3 / 6);
}

// The quintic B-spline, beta5(x) = (P(3 - |x|)^5 - 6 P(2 - |x|)^5 +
// 15 P(1 - |x|)^5) / 120 with P(t) = max(t, 0).
double beta5(double x)
{
    const double ax = std::fabs(x);
    auto p5 = [](double t) { return t > 0 ? t * t * t * t * t : 0.0; };
    return (p5(3 - ax) - 6 * p5(2 - ax) + 15 * p5(1 - ax)) / 120;
}

// At offsets -2 .. 3.
void bspline5_weights(double f, float w[6])
{
    for (int k = 0; k < 6; k++)
        w[k] = static_cast<float>(beta5(f - (k - 2)));
}

// Lanczos-3 weights, sin(pi d) sin(pi d / 3) / (pi^2 d^2 / 3) at the six
// distances d = f - k (k = -2 .. 3), divided by their sum so that a flat
// image stays flat. Tabulated at LANCZOS_PHASES + 1 fractions and
// interpolated linearly between them (the second derivative of a weight is
// below 10, so the error is below 1e-6 a weight); the rows of whole
// fractions (0 and 1) are the exact 1 and 0.
constexpr int LANCZOS_PHASES = 1024;

struct LanczosTable {
    double w[LANCZOS_PHASES + 1][6];
    LanczosTable()
    {
        for (int p = 0; p <= LANCZOS_PHASES; p++) {
            const double f = static_cast<double>(p) / LANCZOS_PHASES;
            double sum = 0;
            for (int k = 0; k < 6; k++) {
                const double d = f - (k - 2);
                double v;
                if (p == 0 || p == LANCZOS_PHASES)
                    v = d == 0 ? 1 : 0;
                else
                    v = std::sin(PI * d) * std::sin(PI * d / 3) / (PI * PI * d * d / 3);
                w[p][k] = v;
                sum += v;
            }
            for (int k = 0; k < 6; k++)
                w[p][k] /= sum;
        }
    }
};

// Built once, on first use, and only read afterwards (the initialisation
// of a function's static is thread-safe).
const LanczosTable &lanczos_table()
{
    static const LanczosTable table;
    return table;
}

void lanczos3_weights(const LanczosTable &table, double f, float w[6])
{
    const double position = f * LANCZOS_PHASES;
    const int p = std::min(static_cast<int>(position), LANCZOS_PHASES - 1);
    const double t = position - p;
    for (int k = 0; k < 6; k++)
        w[k] = static_cast<float>(table.w[p][k] + t * (table.w[p + 1][k] - table.w[p][k]));
}

// a modulo m in 0 .. m - 1. The positions met are almost always within a
// period of the range, where two comparisons do without a division.
std::int64_t floor_mod(std::int64_t a, std::int64_t m)
{
    if (a >= 0 && a < m)
        return a;
    if (a < 0 && a >= -m)
        return a + m;
    if (a >= m && a < 2 * m)
        return a - m;
    const std::int64_t r = a % m;
    return r < 0 ? r + m : r;
}

// A continuous position along an axis of `period` pixels, split into
// floor and fraction, the fraction snapped to whole numbers. Far positions
// are first brought into one period (fmod is exact); an infinite one (an
// angle near the largest double, scaled) is taken as 0.
void split_position(double x, double period, std::int64_t &whole, double &fraction)
{
    if (!std::isfinite(x)) // a finite angle beyond 1e300 overflows on the way
        x = 0;
    else if (!(std::fabs(x) < 1e15))
        x = std::fmod(x, period);
    // floor(x), exactly, without a call: |x| < 1e15 converts to an integer
    // exactly, and truncation is floor's answer or one more.
    double fl = static_cast<double>(static_cast<std::int64_t>(x));
    if (fl > x)
        fl -= 1;
    double f = x - fl;
    if (f < SNAP) {
        f = 0;
    } else if (f > 1 - SNAP) {
        f = 0;
        fl += 1;
    }
    whole = static_cast<std::int64_t>(fl);
    fraction = f;
}

struct Position {
    std::int64_t ix, iy;
    double fx, fy;
};

Position position_of(double lon, double lat, int width, int height)
{
    if (!std::isfinite(lon) || !std::isfinite(lat))
        lon = lat = 0;
    const double u = (lon + PI) * width / TWO_PI - 0.5;
    const double v = (lat + HALF_PI) * height / PI - 0.5;
    Position p;
    split_position(u, width, p.ix, p.fx);
    split_position(v, 2.0 * height, p.iy, p.fy);
    return p;
}

enum WeightKind { WEIGHTS_BILINEAR, WEIGHTS_BICUBIC, WEIGHTS_LANCZOS3, WEIGHTS_BSPLINE3, WEIGHTS_BSPLINE5 };

template <int R, WeightKind K>
[[gnu::always_inline]] inline void axis_weights(const LanczosTable *table, double f, float w[2 * R])
{
    if constexpr (K == WEIGHTS_BILINEAR) {
        w[0] = static_cast<float>(1 - f);
        w[1] = static_cast<float>(f);
    } else if constexpr (K == WEIGHTS_BICUBIC) {
        bicubic_weights(f, w);
    } else if constexpr (K == WEIGHTS_BSPLINE3) {
        bspline3_weights(f, w);
    } else if constexpr (K == WEIGHTS_BSPLINE5) {
        bspline5_weights(f, w);
    } else {
        lanczos3_weights(*table, f, w);
    }
}

// The kernel of radius R over the source, at every position.
template <int R, WeightKind K, class Source>
void sample_kernel(const Source &source, int width, int height, int count, const double *longitude,
                   const double *latitude, float *rgb)
{
    constexpr int TAPS = 2 * R;
    const LanczosTable *table = K == WEIGHTS_LANCZOS3 ? &lanczos_table() : nullptr;
    const std::int64_t W = width, H = height, half = width % 2 == 0 ? width / 2 : 0;
    for (int s = 0; s < count; s++) {
        const Position p = position_of(longitude[s], latitude[s], width, height);
        float wx[TAPS], wy[TAPS];
        axis_weights<R, K>(table, p.fx, wx);
        axis_weights<R, K>(table, p.fy, wy);
        // The columns on this side of a pole and half-way round.
        std::int64_t near[TAPS], far[TAPS];
        std::int64_t c = floor_mod(p.ix - R + 1, W);
        for (int k = 0; k < TAPS; k++) {
            near[k] = c;
            far[k] = c + half >= W ? c + half - W : c + half;
            c = c + 1 == W ? 0 : c + 1;
        }
        std::int64_t m = floor_mod(p.iy - R + 1, 2 * H); // along the great circle, 0 .. 2H - 1
        float4 sum = {0, 0, 0, 0};
        for (int t = 0; t < TAPS; t++) {
            const bool over = m >= H;
            const std::int64_t row = over ? 2 * H - 1 - m : m;
            const std::int64_t *columns = over ? far : near;
            const std::size_t base = static_cast<std::size_t>(row * W);
            float4 line = source.load(base + static_cast<std::size_t>(columns[0])) * wx[0];
            for (int k = 1; k < TAPS; k++)
                line += source.load(base + static_cast<std::size_t>(columns[k])) * wx[k];
            sum += line * wy[t];
            m = m + 1 == 2 * H ? 0 : m + 1;
        }
        rgb[3 * s] = sum[0];
        rgb[3 * s + 1] = sum[1];
        rgb[3 * s + 2] = sum[2];
    }
}

template <class Source>
void sample_nearest(const Source &source, int width, int height, int count, const double *longitude,
                    const double *latitude, float *rgb)
{
    const std::int64_t W = width, H = height;
    for (int s = 0; s < count; s++) {
        // The pixel whose cell holds the position: the centre nearest it.
        double lon = longitude[s], lat = latitude[s];
        if (!std::isfinite(lon) || !std::isfinite(lat))
            lon = lat = 0;
        std::int64_t ix, iy;
        double f;
        split_position((lon + PI) * width / TWO_PI, width, ix, f);
        split_position((lat + HALF_PI) * height / PI, 2.0 * height, iy, f);
        std::int64_t c = floor_mod(ix, W);
        std::int64_t m = floor_mod(iy, 2 * H);
        if (m >= H) {
            m = 2 * H - 1 - m;
            if (width % 2 == 0)
                c = (c + width / 2) % W;
        }
        const float4 px = source.load(static_cast<std::size_t>(m * W + c));
        rgb[3 * s] = px[0];
        rgb[3 * s + 1] = px[1];
        rgb[3 * s + 2] = px[2];
    }
}

// ---- prefilter ----------------------------------------------------------

// The poles of the inverse of the sampled B-spline.
struct Poles {
    int count;
    double z[2];
};

Poles poles_of(int kernel)
{
    if (kernel == SPHERE_KERNEL_BSPLINE3)
        return Poles{1, {-0.26794919243112270647, 0}}; // sqrt(3) - 2
    return Poles{2, {-0.43057534709997379185, -0.04309628820326465382}};
}

// Filters `lines` interleaved periodic sequences of n values each
// (x[k * lines + l] is value k of line l) by the inverse B-spline of the
// poles, in place.
void periodic_prefilter(double *x, std::int64_t n, int lines, const Poles &poles, std::vector<double> &sum)
{
    double gain = 1;
    for (int q = 0; q < poles.count; q++)
        gain *= (1 - poles.z[q]) * (1 - 1 / poles.z[q]);
    for (std::int64_t k = 0; k < n * lines; k++)
        x[k] *= gain;
    sum.assign(static_cast<std::size_t>(lines), 0.0);
    for (int q = 0; q < poles.count; q++) {
        const double z = poles.z[q];
        // Terms beyond the horizon weigh less than 1e-12 of the first.
        const std::int64_t horizon =
            std::min<std::int64_t>(n, static_cast<std::int64_t>(std::ceil(std::log(1e-12) / std::log(std::fabs(z)))));
        const double zn = n < 4096 ? std::pow(z, static_cast<double>(n)) : 0.0;
        // Causal: c+(k) = x(k) + z c+(k - 1), started from
        // c+(0) = sum over i of z^i x(-i), one period, / (1 - z^n).
        std::fill(sum.begin(), sum.end(), 0.0);
        double zi = 1;
        for (std::int64_t i = 0; i < horizon; i++) {
            const double *row = x + ((n - i) % n) * lines;
            for (int l = 0; l < lines; l++)
                sum[l] += zi * row[l];
            zi *= z;
        }
        for (int l = 0; l < lines; l++)
            x[l] = sum[l] / (1 - zn);
        for (std::int64_t k = 1; k < n; k++)
            for (int l = 0; l < lines; l++)
                x[k * lines + l] += z * x[(k - 1) * lines + l];
        // Anti-causal: c(k) = z (c(k + 1) - c+(k)), started from
        // c(n - 1) = -z / (1 - z^n) sum over i of z^i c+(n - 1 + i).
        std::fill(sum.begin(), sum.end(), 0.0);
        zi = 1;
        for (std::int64_t i = 0; i < horizon; i++) {
            const double *row = x + ((n - 1 + i) % n) * lines;
            for (int l = 0; l < lines; l++)
                sum[l] += zi * row[l];
            zi *= z;
        }
        for (int l = 0; l < lines; l++)
            x[(n - 1) * lines + l] = -z / (1 - zn) * sum[l];
        for (std::int64_t k = n - 2; k >= 0; k--)
            for (int l = 0; l < lines; l++)
                x[k * lines + l] = z * (x[(k + 1) * lines + l] - x[k * lines + l]);
    }
}

bool valid_size(int width, int height)
{
    return width >= 1 && height >= 1 && static_cast<std::int64_t>(width) * height < (std::int64_t{1} << 31);
}

// Column lines filtered together: adjacent columns share cache lines.
constexpr int COLUMN_GROUP = 8;

// Sphere_Sample's kernel over one source of values, bound from a table
// indexed by the SphereKernel value (checked by Sphere_Sample).
template <class Source>
void sample_from(const Source &source, int kernel, int w, int h, int count, const double *longitude,
                 const double *latitude, float *rgb)
{
    using Sampler = void (*)(const Source &, int, int, int, const double *, const double *, float *);
    static constexpr Sampler SAMPLERS[] = {
        sample_nearest<Source>,                     // SPHERE_KERNEL_NEAREST
        sample_kernel<1, WEIGHTS_BILINEAR, Source>, // SPHERE_KERNEL_BILINEAR
        sample_kernel<2, WEIGHTS_BICUBIC, Source>,  // SPHERE_KERNEL_BICUBIC
        sample_kernel<3, WEIGHTS_LANCZOS3, Source>, // SPHERE_KERNEL_LANCZOS3
        sample_kernel<2, WEIGHTS_BSPLINE3, Source>, // SPHERE_KERNEL_BSPLINE3
        sample_kernel<3, WEIGHTS_BSPLINE5, Source>, // SPHERE_KERNEL_BSPLINE5
    };
    static_assert(sizeof SAMPLERS / sizeof SAMPLERS[0] == SPHERE_KERNEL_BSPLINE5 + 1, "one sampler a kernel");
    SAMPLERS[kernel](source, w, h, count, longitude, latitude, rgb);
}

} // namespace

int Sphere_Kernel_From_Name(const char *name)
{
    if (name == nullptr)
        return -1;
    static const struct {
        const char *name;
        int kernel;
    } NAMES[] = {{"nearest", SPHERE_KERNEL_NEAREST},   {"bilinear", SPHERE_KERNEL_BILINEAR},
                 {"bicubic", SPHERE_KERNEL_BICUBIC},   {"lanczos3", SPHERE_KERNEL_LANCZOS3},
                 {"bspline3", SPHERE_KERNEL_BSPLINE3}, {"bspline5", SPHERE_KERNEL_BSPLINE5},
                 {"best", SPHERE_KERNEL_BSPLINE5}};
    for (const auto &n : NAMES)
        if (std::strcmp(name, n.name) == 0)
            return n.kernel;
    return -1;
}

const char *Sphere_Kernel_Name(int kernel)
{
    static const char *const NAMES[] = {"nearest", "bilinear", "bicubic", "lanczos3", "bspline3", "bspline5"};
    if (kernel < SPHERE_KERNEL_NEAREST || kernel > SPHERE_KERNEL_BSPLINE5)
        return nullptr;
    return NAMES[kernel];
}

const char *Sphere_Kernel_List(void)
{
    return "nearest, bilinear, bicubic, lanczos3, bspline3, bspline5, best";
}

int Sphere_Kernel_Prefiltered(int kernel)
{
    return kernel == SPHERE_KERNEL_BSPLINE3 || kernel == SPHERE_KERNEL_BSPLINE5 ? 1 : 0;
}

long long Sphere_Coefficient_Count(int width, int height)
{
    if (!valid_size(width, height))
        return -1;
    return 3LL * width * height + 1;
}

int Sphere_Prefilter_Column_Lines(int width)
{
    if (width < 1)
        return 0;
    return width % 2 == 0 ? width / 2 : width;
}

int Sphere_Prefilter_Rows(const BitmapPixel *pixels, int width, int height, int kernel, float *coefficients,
                          int first_row, int last_row)
{
    if (coefficients == nullptr || !valid_size(width, height) || !Sphere_Kernel_Prefiltered(kernel) ||
        first_row < 0 || last_row > height || first_row > last_row)
        return SPHERE_BAD_ARGUMENT;
    const Poles poles = poles_of(kernel);
    std::vector<double> line(static_cast<std::size_t>(width) * 3), sum;
    for (int r = first_row; r < last_row; r++) {
        float *out = coefficients + 3 * static_cast<std::size_t>(r) * width;
        if (pixels == nullptr) { // the values are in place
            for (std::size_t k = 0; k < line.size(); k++)
                line[k] = out[k];
        } else {
            const BitmapPixel *row = pixels + static_cast<std::size_t>(r) * width;
            for (int c = 0; c < width; c++) {
                line[3 * c] = row[c].red;
                line[3 * c + 1] = row[c].green;
                line[3 * c + 2] = row[c].blue;
            }
        }
        periodic_prefilter(line.data(), width, 3, poles, sum);
        for (std::size_t k = 0; k < line.size(); k++)
            out[k] = static_cast<float>(line[k]);
    }
    if (last_row == height)
        coefficients[3 * static_cast<std::size_t>(width) * height] = 0; // the spare float
    return SPHERE_OK;
}

int Sphere_Prefilter_Columns(float *coefficients, int width, int height, int kernel, int first_line, int last_line)
{
    const int lines = Sphere_Prefilter_Column_Lines(width);
    if (coefficients == nullptr || !valid_size(width, height) || !Sphere_Kernel_Prefiltered(kernel) ||
        first_line < 0 || last_line > lines || first_line > last_line)
        return SPHERE_BAD_ARGUMENT;
    const Poles poles = poles_of(kernel);
    const bool paired = width % 2 == 0;
    const std::size_t W = static_cast<std::size_t>(width);
    const std::int64_t n = 2 * static_cast<std::int64_t>(height);
    std::vector<double> buffer(static_cast<std::size_t>(n) * 3 * COLUMN_GROUP), sum;
    for (int g = first_line; g < last_line; g += COLUMN_GROUP) {
        const int group = std::min(COLUMN_GROUP, last_line - g);
        const int stride = 3 * group;
        // Up column c, then down its partner (c + W/2, or c itself mirrored).
        auto place = [&](std::int64_t k, int c) -> float * {
            const int partner = paired ? c + width / 2 : c;
            const bool up = k < height;
            const std::size_t row = static_cast<std::size_t>(up ? k : n - 1 - k);
            return coefficients + 3 * (row * W + static_cast<std::size_t>(up ? c : partner));
        };
        for (std::int64_t k = 0; k < n; k++)
            for (int l = 0; l < group; l++) {
                const float *v = place(k, g + l);
                for (int ch = 0; ch < 3; ch++)
                    buffer[static_cast<std::size_t>(k * stride + 3 * l + ch)] = v[ch];
            }
        periodic_prefilter(buffer.data(), n, stride, poles, sum);
        const std::int64_t written = paired ? n : height; // a mirrored line's second half is its first
        for (std::int64_t k = 0; k < written; k++)
            for (int l = 0; l < group; l++) {
                float *v = place(k, g + l);
                for (int ch = 0; ch < 3; ch++)
                    v[ch] = static_cast<float>(buffer[static_cast<std::size_t>(k * stride + 3 * l + ch)]);
            }
    }
    return SPHERE_OK;
}

int Sphere_Prefilter(const BitmapPixel *pixels, int width, int height, int kernel, float *coefficients)
{
    if (pixels == nullptr) // values in place are for the rows' stage alone
        return SPHERE_BAD_ARGUMENT;
    const int result = Sphere_Prefilter_Rows(pixels, width, height, kernel, coefficients, 0, height);
    if (result != SPHERE_OK)
        return result;
    return Sphere_Prefilter_Columns(coefficients, width, height, kernel, 0, Sphere_Prefilter_Column_Lines(width));
}

int Sphere_Sample(const SphereImage *image, int count, const double *longitude, const double *latitude, float *rgb)
{
    if (image == nullptr || (image->pixels == nullptr && image->coefficients == nullptr) ||
        !valid_size(image->width, image->height) || count < 0 ||
        (count > 0 && (longitude == nullptr || latitude == nullptr || rgb == nullptr)) ||
        Sphere_Kernel_Name(image->kernel) == nullptr ||
        (Sphere_Kernel_Prefiltered(image->kernel) && image->coefficients == nullptr))
        return SPHERE_BAD_ARGUMENT;
    const int w = image->width, h = image->height;
    // The prefiltered kernels read the coefficients; the others read the
    // pixels or, without pixels, the floats, which are then the values
    // themselves.
    if (image->pixels == nullptr || Sphere_Kernel_Prefiltered(image->kernel))
        sample_from(FloatSource{image->coefficients}, image->kernel, w, h, count, longitude, latitude, rgb);
    else
        sample_from(ByteSource{image->pixels}, image->kernel, w, h, count, longitude, latitude, rgb);
    return SPHERE_OK;
}

unsigned char Sphere_Channel_To_Byte(double value)
{
    if (value >= 254.5)
        return 255;
    if (value >= 0.5)
        return static_cast<unsigned char>(static_cast<int>(value + 0.5));
    return 0;
}
