// Rendering through the projections: every output sub-sample becomes a
// direction (the output's xxx_to_dir), is turned by the rotation list into
// the input's frame, and is sampled from the input with the kernel of -i.
//
// Inputs. A whole equirectangular input is sampled by rastrum's
// Sphere_Sample (taps wrap at the seam and continue over the poles), a
// 16-bit one as floats of its samples. The
// other inputs are flat pictures sampled by a plane sampler with the same
// kernels and pixel convention (pixel (i, j) at position (i + 0.5, j + 0.5)):
// taps beyond an edge repeat the edge pixel (a partial panorama 360 degrees
// wide wraps its columns instead), and a direction the picture does not show
// is uncovered (transparent). A cube input's faces are each padded with
// PAD pixels taken from their neighbouring faces (the pixel of each padding
// position's direction), so the kernels continue across the cube's edges.
// The B-spline kernels prefilter each plane with mirrored ends.
//
// Each output pixel is computed alone from its sub-samples, in a fixed
// order, so the image is the same at every thread count.
#include "eqrotate/projections.h"
#include "common/parallel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>

namespace eqrotate {

namespace {

// Padding of a cube input's faces: more than the widest kernel's reach (3).
constexpr int PAD = 4;
// Sub-samples handed to a source at once.
constexpr int BATCH = 256;
// Positions this close to a pixel centre are taken to lie on it, as the
// sphere sampler does, so that centres give the pixels back exactly.
constexpr double SNAP = 1e-9;

// A flat picture as three floats a pixel (red, green, blue; row 0 at the
// bottom): the pixels, or the prefiltered coefficients of a B-spline kernel.
struct Plane {
    int width = 0;
    int height = 0;
    bool wrap = false; // columns wrap around (a partial panorama all the way round)
    std::vector<float> values;
};

// One input pixel's red, green and blue: 0..255, or 0..65535 from a 16-bit
// input.
struct Colour {
    float c[3];
};

// The input's pixel k.
Colour input_colour(const ProjectionJob &job, const BitmapPixel *pixels, std::size_t k)
{
    if (job.input16 != nullptr)
        return Colour{{static_cast<float>(job.input16[4 * k]), static_cast<float>(job.input16[4 * k + 1]),
                       static_cast<float>(job.input16[4 * k + 2])}};
    return Colour{{static_cast<float>(pixels[k].red), static_cast<float>(pixels[k].green),
                   static_cast<float>(pixels[k].blue)}};
}

// The input's red, green and blue, three floats a pixel, into values.
void fill_values(float *values, const ProjectionJob &job)
{
    for (std::size_t k = 0; k < static_cast<std::size_t>(job.in_width) * job.in_height; k++) {
        const Colour colour = input_colour(job, job.input, k);
        for (int ch = 0; ch < 3; ch++)
            values[3 * k + ch] = colour.c[ch];
    }
}

void fill_plane(Plane &plane, const ProjectionJob &job)
{
    plane.width = job.in_width;
    plane.height = job.in_height;
    plane.values.resize(static_cast<std::size_t>(job.in_width) * job.in_height * 3);
    fill_values(plane.values.data(), job);
}

// Filters n values (stride apart, three channels each) by the inverse of the
// sampled B-spline with mirrored ends (Unser's recursions with the mirror
// boundary's starting values).
void prefilter_line(float *x, std::ptrdiff_t n, std::ptrdiff_t stride, int kernel)
{
    if (n < 2)
        return;
    const double poles3[1] = {-0.26794919243112270647};
    const double poles5[2] = {-0.43057534709997379185, -0.04309628820326465382};
    const double *poles = kernel == SPHERE_KERNEL_BSPLINE3 ? poles3 : poles5;
    const int count = kernel == SPHERE_KERNEL_BSPLINE3 ? 1 : 2;
    std::vector<double> c(static_cast<std::size_t>(n));
    for (int ch = 0; ch < 3; ch++) {
        double gain = 1;
        for (int q = 0; q < count; q++)
            gain *= (1 - poles[q]) * (1 - 1 / poles[q]);
        for (std::ptrdiff_t k = 0; k < n; k++)
            c[k] = x[k * stride * 3 + ch] * gain;
        for (int q = 0; q < count; q++) {
            const double z = poles[q];
            const std::ptrdiff_t horizon =
                std::min<std::ptrdiff_t>(n, static_cast<std::ptrdiff_t>(std::ceil(std::log(1e-12) / std::log(-z))));
            double sum = 0, zk = 1;
            for (std::ptrdiff_t k = 0; k < horizon; k++) {
                sum += zk * c[k];
                zk *= z;
            }
            c[0] = sum;
            for (std::ptrdiff_t k = 1; k < n; k++)
                c[k] += z * c[k - 1];
            c[n - 1] = z / (z * z - 1) * (c[n - 1] + z * c[n - 2]);
            for (std::ptrdiff_t k = n - 2; k >= 0; k--)
                c[k] = z * (c[k + 1] - c[k]);
        }
        for (std::ptrdiff_t k = 0; k < n; k++)
            x[k * stride * 3 + ch] = static_cast<float>(c[k]);
    }
}

void prefilter_plane(Plane &plane, int kernel, int threads)
{
    if (!Sphere_Kernel_Prefiltered(kernel))
        return;
    float *v = plane.values.data();
    const int w = plane.width, h = plane.height;
    common::parallel::for_chunks(h, threads, [&](int, int first, int last) {
        for (int j = first; j < last; j++)
            prefilter_line(v + static_cast<std::size_t>(j) * w * 3, w, 1, kernel);
    });
    common::parallel::for_chunks(w, threads, [&](int, int first, int last) {
        for (int i = first; i < last; i++)
            prefilter_line(v + static_cast<std::size_t>(i) * 3, h, w, kernel);
    });
}

// The kernel's radius and its weights at the taps floor(u) - R + 1 ..
// floor(u) + R for the fraction f.
int kernel_radius(int kernel)
{
    switch (kernel) {
    case SPHERE_KERNEL_BILINEAR:
        return 1;
    case SPHERE_KERNEL_BICUBIC:
    case SPHERE_KERNEL_BSPLINE3:
        return 2;
    default:
        return 3;
    }
}

double beta5(double x)
{
    const double ax = std::fabs(x);
    auto p5 = [](double t) { return t > 0 ? t * t * t * t * t : 0.0; };
    return (p5(3 - ax) - 6 * p5(2 - ax) + 15 * p5(1 - ax)) / 120;
}

void weights(int kernel, double f, double w[6])
{
    switch (kernel) {
    case SPHERE_KERNEL_BILINEAR:
        w[0] = 1 - f;
        w[1] = f;
        return;
    case SPHERE_KERNEL_BICUBIC: {
        // Keys' cubic, a = -0.5: 0, 1, 0, 0 at f = 0.
        constexpr double a = -0.5;
        const double f2 = f * f, f3 = f2 * f;
        w[0] = a * f3 - 2 * a * f2 + a * f;
        w[1] = (a + 2) * f3 - (a + 3) * f2 + 1;
        w[2] = -(a + 2) * f3 + (2 * a + 3) * f2 - a * f;
        w[3] = -a * f3 + a * f2;
        return;
    }
    case SPHERE_KERNEL_BSPLINE3: {
        const double g = 1 - f, f2 = f * f, f3 = f2 * f;
        w[0] = g * g * g / 6;
        w[1] = (3 * f3 - 6 * f2 + 4) / 6;
        w[2] = (-3 * f3 + 3 * f2 + 3 * f + 1) / 6;
        w[3] = f3 / 6;
        return;
    }
    case SPHERE_KERNEL_BSPLINE5:
        for (int k = 0; k < 6; k++)
            w[k] = beta5(f - (k - 2));
        return;
    default: {
        // Lanczos-3 at the distances f - k, k = -2 .. 3, normalised to sum 1;
        // exactly 1 and 0 at f = 0.
        if (f == 0) {
            for (int k = 0; k < 6; k++)
                w[k] = k == 2 ? 1 : 0;
            return;
        }
        double sum = 0;
        for (int k = 0; k < 6; k++) {
            const double d = f - (k - 2);
            w[k] = std::sin(PI * d) * std::sin(PI * d / 3) / (PI * PI * d * d / 3);
            sum += w[k];
        }
        for (int k = 0; k < 6; k++)
            w[k] /= sum;
        return;
    }
    }
}

// floor(x) and the fraction x - floor(x) of a finite position, a fraction
// within SNAP of 0 or of 1 taken as 0 of that whole number (the sphere
// sampler's rule, so that pixel centres give the pixels back exactly).
void split(double x, std::int64_t &whole, double &fraction)
{
    const double fl = std::floor(x);
    const double f = x - fl;
    const bool up = !(f < SNAP) && f > 1 - SNAP;
    whole = static_cast<std::int64_t>(up ? fl + 1 : fl);
    fraction = f < SNAP || up ? 0 : f;
}

std::int64_t clamp_index(std::int64_t i, int n, bool wrap)
{
    if (wrap) {
        const std::int64_t r = i % n;
        return r < 0 ? r + n : r;
    }
    return i < 0 ? 0 : i >= n ? n - 1 : i;
}

// The plane at position (a, b) (pixel (i, j) at (i + 0.5, j + 0.5)).
void sample_plane(const Plane &plane, int kernel, double a, double b, float rgb[3])
{
    if (!std::isfinite(a) || !std::isfinite(b))
        a = b = 0;
    a = std::max(-1e9, std::min(1e9, a));
    b = std::max(-1e9, std::min(1e9, b));
    if (kernel == SPHERE_KERNEL_NEAREST) {
        std::int64_t i, j;
        double f;
        split(a, i, f);
        split(b, j, f);
        const std::size_t k = static_cast<std::size_t>(clamp_index(j, plane.height, false) * plane.width +
                                                       clamp_index(i, plane.width, plane.wrap));
        for (int ch = 0; ch < 3; ch++)
            rgb[ch] = plane.values[3 * k + ch];
        return;
    }
    const int R = kernel_radius(kernel);
    std::int64_t i, j;
    double fx, fy;
    split(a - 0.5, i, fx);
    split(b - 0.5, j, fy);
    double wx[6], wy[6];
    weights(kernel, fx, wx);
    weights(kernel, fy, wy);
    std::int64_t columns[6];
    for (int k = 0; k < 2 * R; k++)
        columns[k] = clamp_index(i - R + 1 + k, plane.width, plane.wrap);
    double sum[3] = {0, 0, 0};
    for (int t = 0; t < 2 * R; t++) {
        const std::size_t row = static_cast<std::size_t>(clamp_index(j - R + 1 + t, plane.height, false)) * plane.width;
        double line[3] = {0, 0, 0};
        for (int k = 0; k < 2 * R; k++) {
            const float *v = &plane.values[3 * (row + static_cast<std::size_t>(columns[k]))];
            for (int ch = 0; ch < 3; ch++)
                line[ch] += wx[k] * v[ch];
        }
        for (int ch = 0; ch < 3; ch++)
            sum[ch] += wy[t] * line[ch];
    }
    for (int ch = 0; ch < 3; ch++)
        rgb[ch] = static_cast<float>(sum[ch]);
}

// What the output's sub-samples are sampled from.
class Source {
public:
    bool build(const Params &params, const ProjectionJob &job, int threads);
    // Samples count directions of the input's frame: three values each in
    // rgb, and whether the input shows the direction.
    void sample(int count, const Direction *d, float *rgb, unsigned char *covered) const;

private:
    int kind_ = SOURCE_EQUIRECT;
    int kernel_ = SPHERE_KERNEL_NEAREST;
    bool partial_ = false;
    PartialPanorama part_;
    SphereImage sphere_{};
    std::vector<float> coefficients_;
    Geometry geometry_; // rect and fisheye inputs
    std::vector<Plane> planes_;
    int face_ = 0;
};

// A cube input's face of `face` pixels, with PAD pixels of its neighbours
// around it. source(f) gives the pixels of face f, rows from the bottom.
template <class Face>
void pad_face(Plane &plane, int face, int edge, Face source)
{
    const int n = edge + 2 * PAD;
    plane.width = plane.height = n;
    plane.values.assign(static_cast<std::size_t>(n) * n * 3, 0.0f);
    for (int j = 0; j < n; j++)
        for (int i = 0; i < n; i++) {
            int f = face, x = i - PAD, y = j - PAD;
            if (x < 0 || y < 0 || x >= edge || y >= edge) {
                const double u = 2 * (x + 0.5) / edge - 1, v = 1 - 2 * (y + 0.5) / edge;
                double fu, fv;
                f = DirToCubeFace(CubeFaceToDir(face, u, v), fu, fv);
                x = std::min(edge - 1, std::max(0, static_cast<int>(std::floor((fu + 1) / 2 * edge))));
                y = std::min(edge - 1, std::max(0, static_cast<int>(std::floor((1 - fv) / 2 * edge))));
            }
            const Colour p = source(f, x, y);
            float *out = &plane.values[3 * (static_cast<std::size_t>(j) * n + i)];
            for (int ch = 0; ch < 3; ch++)
                out[ch] = p.c[ch];
        }
}

bool Source::build(const Params &params, const ProjectionJob &job, int threads)
{
    kind_ = params.source;
    kernel_ = params.kernel;
    partial_ = job.part.partial;
    part_ = job.part;
    if (kind_ == SOURCE_EQUIRECT && !partial_) {
        // A 16-bit panorama is sampled as floats, 0..65535, at the same
        // positions (and across the poles) as the 8-bit one.
        const bool sixteen = job.input16 != nullptr;
        if (sixteen) {
            coefficients_.assign(static_cast<std::size_t>(Sphere_Coefficient_Count(job.in_width, job.in_height)), 0.0f);
            fill_values(coefficients_.data(), job);
        } else if (Sphere_Kernel_Prefiltered(kernel_)) {
            coefficients_.resize(static_cast<std::size_t>(Sphere_Coefficient_Count(job.in_width, job.in_height)));
        }
        PrefilterSphere(sixteen ? nullptr : job.input, coefficients_.data(), job.in_width, job.in_height, kernel_,
                        threads);
        sphere_ = SphereImage{sixteen ? nullptr : job.input, coefficients_.empty() ? nullptr : coefficients_.data(),
                              job.in_width, job.in_height, kernel_};
        return true;
    }
    if (kind_ == SOURCE_CUBE) {
        int columns, rows;
        LayoutSize(params.inlayout, columns, rows);
        const int edge = params.inlayout == LAYOUT_FACES ? job.in_width : job.in_width / columns;
        face_ = edge;
        auto pixel = [&](int f, int x, int y) -> Colour {
            if (params.inlayout == LAYOUT_FACES) {
                const BitmapPixel *image = f == FACE_FRONT ? job.input : job.faces[f].get();
                const BitmapPixel &p = image[static_cast<std::size_t>(y) * edge + x];
                return Colour{{static_cast<float>(p.red), static_cast<float>(p.green), static_cast<float>(p.blue)}};
            }
            int c, r;
            FaceSlot(params.inlayout, f, c, r);
            const std::size_t row = static_cast<std::size_t>(job.in_height - (r + 1) * edge + y);
            return input_colour(job, job.input, row * job.in_width + static_cast<std::size_t>(c) * edge + x);
        };
        planes_.resize(6);
        for (int f = 0; f < 6; f++) {
            pad_face(planes_[f], f, edge, pixel);
            prefilter_plane(planes_[f], kernel_, threads);
        }
        return true;
    }
    planes_.resize(1);
    fill_plane(planes_[0], job);
    planes_[0].wrap = partial_ && part_.full_width <= job.in_width + 0.5;
    prefilter_plane(planes_[0], kernel_, threads);
    if (kind_ == SOURCE_FISHEYE)
        geometry_ = MakeGeometry(VIEW_FISHEYE, job.in_width, job.in_height,
                                 params.infov < 0 ? PI : params.infov * DEG_TO_RAD, 0, 0);
    else if (kind_ == SOURCE_RECT)
        geometry_ = MakeGeometry(VIEW_RECT, job.in_width, job.in_height,
                                 (params.infov < 0 ? 90 : params.infov) * DEG_TO_RAD, 0, 0);
    return true;
}

void Source::sample(int count, const Direction *d, float *rgb, unsigned char *covered) const
{
    if (kind_ == SOURCE_EQUIRECT && !partial_) {
        double lon[BATCH], lat[BATCH];
        for (int s = 0; s < count; s++) {
            lon[s] = std::atan2(d[s].y, d[s].x);
            lat[s] = std::atan2(d[s].z, std::sqrt(d[s].x * d[s].x + d[s].y * d[s].y));
            covered[s] = 1;
        }
        Sphere_Sample(&sphere_, count, lon, lat, rgb);
        return;
    }
    for (int s = 0; s < count; s++) {
        double a = 0, b = 0;
        bool in = true;
        const Plane *plane = planes_.data();
        if (kind_ == SOURCE_CUBE) {
            double u, v;
            const int f = DirToCubeFace(d[s], u, v);
            plane = &planes_[f];
            a = PAD + (u + 1) / 2 * face_;
            b = PAD + (1 - v) / 2 * face_;
        } else if (kind_ == SOURCE_EQUIRECT) {
            // A partial panorama: the position in the whole panorama, then in
            // the part, from the part's bottom-left corner.
            const double lon = std::atan2(d[s].y, d[s].x);
            const double lat = std::atan2(d[s].z, std::sqrt(d[s].x * d[s].x + d[s].y * d[s].y));
            a = std::fmod((lon + PI) / TWO_PI * part_.full_width - part_.left, part_.full_width);
            if (a < 0)
                a += part_.full_width;
            b = plane->height - ((HALF_PI - lat) / PI * part_.full_height - part_.top);
            in = (a <= plane->width || plane->wrap) && b >= -1e-9 && b <= plane->height + 1e-9;
        } else {
            // A fisheye or perspective picture, through its own projection.
            in = FromDirectionOf(geometry_.kind)(geometry_, d[s], a, b);
        }
        covered[s] = in;
        if (in)
            sample_plane(*plane, kernel_, a, b, &rgb[3 * s]);
        else
            rgb[3 * s] = rgb[3 * s + 1] = rgb[3 * s + 2] = 0;
    }
}

// Output row j: the sub-samples of the row go to the source in batches of
// BATCH, each with the pixel it belongs to; a pixel's sums are added in the
// order of its grid (p outer, q inner) whatever the batches.
void render_row(const Params &params, const ProjectionJob &job, const Source &source, ProjectedImage &image, int j,
                std::vector<double> &sums, std::vector<std::int64_t> &inside)
{
    const Geometry &g = job.output;
    const ToDirection to_dir = ToDirectionOf(g.kind);
    const int n = EffectiveAntialias(params);
    const std::int64_t samples = static_cast<std::int64_t>(n) * n;
    Direction dirs[BATCH];
    int owner[BATCH];
    float rgb[3 * BATCH];
    unsigned char covered[BATCH];
    int count = 0;
    std::fill(sums.begin(), sums.end(), 0.0);
    std::fill(inside.begin(), inside.end(), 0);
    auto flush = [&]() {
        source.sample(count, dirs, rgb, covered);
        for (int s = 0; s < count; s++)
            if (covered[s]) {
                inside[owner[s]]++;
                for (int ch = 0; ch < 3; ch++)
                    sums[3 * static_cast<std::size_t>(owner[s]) + ch] += rgb[3 * s + ch];
            }
        count = 0;
    };
    for (int i = 0; i < g.width; i++)
        for (int p = 0; p < n; p++) {
            const double a = i + (p + 0.5) / n;
            for (int q = 0; q < n; q++) {
                Direction d;
                if (!to_dir(g, a, j + (q + 0.5) / n, d))
                    continue;
                TurnVector(job.rotations, d.x, d.y, d.z);
                owner[count] = i;
                dirs[count++] = d;
                if (count == BATCH)
                    flush();
            }
        }
    if (count > 0)
        flush();
    const bool sixteen = !image.samples.empty();
    for (int i = 0; i < g.width; i++) {
        const std::size_t k = static_cast<std::size_t>(j) * g.width + i;
        // Straight colour where the format keeps alpha; else the colour
        // darkened by the uncovered share, black outside.
        const double divisor = job.keep_alpha ? static_cast<double>(inside[i] > 0 ? inside[i] : 1) : samples;
        const double *sum = &sums[3 * static_cast<std::size_t>(i)];
        const unsigned char share = static_cast<unsigned char>(inside[i] * 255 / samples);
        image.pixels.get()[k] = BitmapPixel{Sphere_Channel_To_Byte(sum[0] / divisor),
                                            Sphere_Channel_To_Byte(sum[1] / divisor),
                                            Sphere_Channel_To_Byte(sum[2] / divisor),
                                            job.keep_alpha ? share : static_cast<unsigned char>(255)};
        image.coverage[k] = share;
        if (sixteen) {
            std::uint16_t *out = &image.samples[4 * k];
            for (int ch = 0; ch < 3; ch++)
                out[ch] = ChannelToSample16(sum[ch] / divisor);
            out[3] = job.keep_alpha ? static_cast<std::uint16_t>(inside[i] * 65535 / samples) : 65535;
        }
    }
}

} // namespace

bool RenderProjection(const Params &params, const ProjectionJob &job, ProjectedImage &image)
{
    const int threads = std::min(common::parallel::thread_count(params.threads), std::max(1, job.output.height));
    Source source;
    try {
        source.build(params, job, threads);
        image.width = job.output.width;
        image.height = job.output.height;
        image.pixels.reset(Create_Bitmap(image.width, image.height));
        if (!image.pixels)
            throw std::bad_alloc();
        image.coverage.assign(static_cast<std::size_t>(image.width) * image.height, 0);
        if (job.input16 != nullptr)
            image.samples.assign(static_cast<std::size_t>(image.width) * image.height * 4, 0);
    } catch (const std::bad_alloc &) {
        std::fputs("Failed to malloc output image\n", stderr);
        return false;
    }
    common::parallel::Progress progress(image.height, !params.debug, job.progress);
    common::parallel::for_chunks(image.height, threads, [&](int, int first, int last) {
        std::vector<double> sums(3 * static_cast<std::size_t>(image.width));
        std::vector<std::int64_t> inside(static_cast<std::size_t>(image.width));
        for (int j = first; j < last; j++) {
            render_row(params, job, source, image, j, sums, inside);
            progress.advance(1);
        }
    });
    progress.finish();
    return true;
}

} // namespace eqrotate
