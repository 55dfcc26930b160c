/*
 * The mapping from output pixels to input pixels: inverse projections
 * (equirectangular, Hammer, Mollweide), the rotation list, and the
 * antialiased resampling.
 *
 * Results are compared bit for bit with independent models, so every formula
 * keeps the documented order of operations. The resampling loop only hoists
 * values that do not change (the same operations on the same operands), which
 * leaves every result unchanged.
 */
#include "eqrotate.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr double PI = 3.141592653589793;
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

// Inverse Mollweide projection, the auxiliary angle taken directly from y.
int mollweide_to_lonlat(double x, double y, double &lon, double &lat)
{
    if (x * x + y * y > 1)
        return 0;
    const double theta = std::asin(y);
    lon = PI * x / std::cos(theta);
    lat = std::asin((2 * theta + std::sin(2 * theta)) / PI);
    return 1;
}

double equirect_lon(double x) { return PI * x; }
double equirect_lat(double y) { return PI * y / 2; }

// Applies the rotation list, entry 0 first, to the output direction of
// longitude lon and latitude lat (given by their cosines and sines), and
// returns the input direction as longitude (-pi..pi) and latitude.
void rotate_to_input(const std::vector<Rotation> &rotations, double coslon, double sinlon,
                     double coslat, double sinlat, double &lon, double &lat)
{
    double x = coslat * coslon;
    double y = coslat * sinlon;
    double z = sinlat;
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
    lon = std::atan2(y, x);
    lat = std::atan2(z, std::sqrt(x * x + y * y));
}

// Truncation towards zero as the processor's conversion does it, without
// undefined behaviour: a value out of range, or not a number, gives INT_MIN.
int truncate_to_int(double v)
{
    if (v > -2147483649.0 && v < 2147483648.0)
        return static_cast<int>(v);
    return INT_MIN;
}

// Accumulates the input pixel in direction (lon, lat): the column wraps at
// the +-180 degree seam, the row is clamped at the poles.
struct Sampler {
    const BitmapPixel *image;
    int width;
    int height;
    double halfwidth; // width * 0.5

    void add(double lon, double lat, std::int64_t sum[3]) const
    {
        int c = truncate_to_int((lon + PI) * halfwidth / PI);
        if (c < 0)
            c = width - 1;
        if (c >= width)
            c = 0;
        int r = truncate_to_int((lat + PI / 2) * height / PI);
        if (r < 0)
            r = 0;
        if (r >= height)
            r = height - 1;
        const BitmapPixel &p = image[static_cast<std::size_t>(r) * static_cast<std::size_t>(width) + c];
        sum[0] += p.red;
        sum[1] += p.green;
        sum[2] += p.blue;
    }
};

// The normalised position of sub-sample p of pixel i in a row of size pixels:
// -1 at the first edge, +1 at the last; the grid starts at the pixel's
// lower-left corner.
double subsample_position(int i, double fraction, int size)
{
    return 2 * (i + fraction) / size - 1;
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

int CalcUV(const Params &params, double *longitude, double *latitude, double x, double y)
{
    double lon, lat;
    if (params.hammer) {
        if (!hammer_to_lonlat(x, y, lon, lat))
            return 0;
    } else if (params.mollweide) {
        if (!mollweide_to_lonlat(x, y, lon, lat))
            return 0;
    } else {
        lon = equirect_lon(x);
        lat = equirect_lat(y);
    }
    rotate_to_input(params.rotations, std::cos(lon), std::sin(lon), std::cos(lat), std::sin(lat),
                    *longitude, *latitude);
    return 1;
}

void CentreOnPixel(Params &params, int inwidth, int inheight)
{
    const double u = 2 * params.centrex / inwidth - 1;
    const double v = 2 * params.centrey / inheight - 1;
    params.rotations.clear();
    params.rotations.push_back(Rotation{ROTATION_TILT, v * PI * 0.5, 0, 0});
    params.rotations.push_back(Rotation{ROTATION_PAN, u * PI, 0, 0});
}

void Resample(const Params &params, const BitmapPixel *inimage, int inwidth, int inheight,
              BitmapPixel *outimage, int outwidth, int outheight)
{
    const int n = params.antialias < 1 ? 1 : params.antialias;
    const std::int64_t samples = static_cast<std::int64_t>(n) * n;
    const Sampler sampler{inimage, inwidth, inheight, inwidth * 0.5};
    const bool equirect = !params.hammer && !params.mollweide;
    const int progress_step = outheight / 10;

    // Everything the loops need is allocated here, once: the sub-sample
    // offsets p / n and, for the equirectangular output (where longitude
    // depends on the column only and latitude on the row only), the cosines
    // and sines of the sub-sample angles: one row's latitudes, and the
    // longitudes of every column (or of one pixel at a time when a table for
    // the whole width would be large).
    std::vector<double> fraction(n);
    for (int p = 0; p < n; p++)
        fraction[p] = static_cast<double>(p) / n;
    std::vector<double> coslat(n), sinlat(n);
    const std::int64_t row_samples = static_cast<std::int64_t>(outwidth) * n;
    const bool whole_row = equirect && row_samples <= LONGITUDE_TABLE_LIMIT;
    std::vector<double> coslon(equirect ? static_cast<std::size_t>(whole_row ? row_samples : n) : 0);
    std::vector<double> sinlon(coslon.size());
    auto fill_longitudes = [&](int i, double *c, double *s) {
        for (int p = 0; p < n; p++) {
            const double lon = equirect_lon(subsample_position(i, fraction[p], outwidth));
            c[p] = std::cos(lon);
            s[p] = std::sin(lon);
        }
    };
    if (whole_row)
        for (int i = 0; i < outwidth; i++)
            fill_longitudes(i, &coslon[static_cast<std::size_t>(i) * n], &sinlon[static_cast<std::size_t>(i) * n]);

    for (int j = 0; j < outheight; j++) {
        if (params.debug && (progress_step == 0 || j % progress_step == 0))
            std::fprintf(stderr, "Processing column %5d or %5d\n", j, outheight);
        if (equirect) {
            for (int q = 0; q < n; q++) {
                const double lat = equirect_lat(subsample_position(j, fraction[q], outheight));
                coslat[q] = std::cos(lat);
                sinlat[q] = std::sin(lat);
            }
        }
        BitmapPixel *row = outimage + static_cast<std::size_t>(j) * static_cast<std::size_t>(outwidth);
        for (int i = 0; i < outwidth; i++) {
            std::int64_t sum[3] = {0, 0, 0};
            if (equirect) {
                const double *cl = coslon.data(), *sl = sinlon.data();
                if (whole_row) {
                    cl += static_cast<std::size_t>(i) * n;
                    sl += static_cast<std::size_t>(i) * n;
                } else {
                    fill_longitudes(i, coslon.data(), sinlon.data());
                }
                for (int p = 0; p < n; p++) {
                    for (int q = 0; q < n; q++) {
                        double lon, lat;
                        rotate_to_input(params.rotations, cl[p], sl[p], coslat[q], sinlat[q], lon, lat);
                        sampler.add(lon, lat, sum);
                    }
                }
            } else {
                for (int p = 0; p < n; p++) {
                    const double x = subsample_position(i, fraction[p], outwidth);
                    for (int q = 0; q < n; q++) {
                        const double y = subsample_position(j, fraction[q], outheight);
                        double lon, lat;
                        if (CalcUV(params, &lon, &lat, x, y))
                            sampler.add(lon, lat, sum);
                    }
                }
            }
            row[i].red = static_cast<unsigned char>(sum[0] / samples);
            row[i].green = static_cast<unsigned char>(sum[1] / samples);
            row[i].blue = static_cast<unsigned char>(sum[2] / samples);
        }
    }
}
