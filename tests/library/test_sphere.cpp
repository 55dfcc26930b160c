// Sampling an equirectangular image with an interpolation kernel: names,
// identity at pixel centres, the seam and the poles, the prefilter's split
// into parts, the rounding to bytes, and refused arguments.
#include "rastrum/rastrum.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr double PI = 3.141592653589793;

const int KERNELS[] = {SPHERE_KERNEL_NEAREST,  SPHERE_KERNEL_BILINEAR, SPHERE_KERNEL_BICUBIC,
                       SPHERE_KERNEL_LANCZOS3, SPHERE_KERNEL_BSPLINE3, SPHERE_KERNEL_BSPLINE5};

// An image with its coefficients, ready for Sphere_Sample.
struct Sampled {
    int width, height, kernel;
    std::vector<BitmapPixel> pixels;
    std::vector<float> coefficients;
    SphereImage image() const
    {
        return SphereImage{pixels.data(), coefficients.empty() ? nullptr : coefficients.data(), width, height, kernel};
    }
};

Sampled prepare(std::vector<BitmapPixel> pixels, int width, int height, int kernel)
{
    Sampled s{width, height, kernel, std::move(pixels), {}};
    if (Sphere_Kernel_Prefiltered(kernel)) {
        s.coefficients.resize(static_cast<std::size_t>(Sphere_Coefficient_Count(width, height)));
        EXPECT_EQ(Sphere_Prefilter(s.pixels.data(), width, height, kernel, s.coefficients.data()), SPHERE_OK);
    }
    return s;
}

std::vector<BitmapPixel> noise(int width, int height, unsigned seed)
{
    std::vector<BitmapPixel> p(static_cast<std::size_t>(width) * height);
    unsigned x = seed;
    for (BitmapPixel &q : p) {
        x = x * 1103515245u + 12345u;
        q = BitmapPixel{static_cast<unsigned char>(x >> 24), static_cast<unsigned char>(x >> 16),
                        static_cast<unsigned char>(x >> 8), 255};
    }
    return p;
}

// A field that is smooth on the sphere (it depends on the direction's
// components, so it has no seam and no pole), and an image of it.
double field(double lon, double lat)
{
    const double x = std::cos(lat) * std::cos(lon), y = std::cos(lat) * std::sin(lon), z = std::sin(lat);
    return 128 + 60 * x + 40 * y * z + 30 * z;
}

std::vector<BitmapPixel> field_image(int width, int height)
{
    std::vector<BitmapPixel> p(static_cast<std::size_t>(width) * height);
    for (int r = 0; r < height; r++)
        for (int c = 0; c < width; c++) {
            const double lon = (c + 0.5) / width * 2 * PI - PI, lat = (r + 0.5) / height * PI - PI / 2;
            const unsigned char v = Sphere_Channel_To_Byte(field(lon, lat));
            p[static_cast<std::size_t>(r) * width + c] = BitmapPixel{v, v, v, 255};
        }
    return p;
}

float sample_red(const Sampled &s, double lon, double lat)
{
    float rgb[3];
    const SphereImage image = s.image();
    EXPECT_EQ(Sphere_Sample(&image, 1, &lon, &lat, rgb), SPHERE_OK);
    return rgb[0];
}

} // namespace

TEST(Sphere, KernelNames)
{
    for (int k : KERNELS) {
        SCOPED_TRACE(k);
        ASSERT_NE(Sphere_Kernel_Name(k), nullptr);
        EXPECT_EQ(Sphere_Kernel_From_Name(Sphere_Kernel_Name(k)), k);
        EXPECT_NE(std::string(Sphere_Kernel_List()).find(Sphere_Kernel_Name(k)), std::string::npos);
    }
    EXPECT_EQ(Sphere_Kernel_From_Name("best"), SPHERE_KERNEL_BSPLINE5);
    EXPECT_EQ(Sphere_Kernel_From_Name("Bicubic"), -1);
    EXPECT_EQ(Sphere_Kernel_From_Name(""), -1);
    EXPECT_EQ(Sphere_Kernel_From_Name(nullptr), -1);
    EXPECT_EQ(Sphere_Kernel_Name(6), nullptr);
    EXPECT_EQ(Sphere_Kernel_Name(-1), nullptr);
}

// At every pixel centre (the seam and pole rows included) the interpolating
// kernels give the pixel itself exactly, the prefiltered ones within
// rounding; odd and even sizes (an odd width has no column half-way round).
TEST(Sphere, PixelCentresGiveThePixels)
{
    const int sizes[][2] = {{16, 8}, {13, 7}, {2, 1}, {1, 3}};
    for (const auto &size : sizes)
        for (int k : KERNELS) {
            const int w = size[0], h = size[1];
            SCOPED_TRACE(std::string(Sphere_Kernel_Name(k)) + " " + std::to_string(w) + "x" + std::to_string(h));
            const Sampled s = prepare(noise(w, h, 7), w, h, k);
            std::vector<double> lon, lat;
            for (int r = 0; r < h; r++)
                for (int c = 0; c < w; c++) {
                    lon.push_back(PI * (2 * (c + 0.5) / w - 1));
                    lat.push_back(PI * (2 * (r + 0.5) / h - 1) / 2);
                }
            std::vector<float> rgb(3 * lon.size());
            const SphereImage image = s.image();
            ASSERT_EQ(Sphere_Sample(&image, static_cast<int>(lon.size()), lon.data(), lat.data(), rgb.data()),
                      SPHERE_OK);
            const double tolerance = Sphere_Kernel_Prefiltered(k) ? 0.01 : 0;
            for (std::size_t n = 0; n < lon.size(); n++) {
                const BitmapPixel &p = s.pixels[n];
                ASSERT_LE(std::fabs(rgb[3 * n] - p.red), tolerance) << n;
                ASSERT_LE(std::fabs(rgb[3 * n + 1] - p.green), tolerance) << n;
                ASSERT_LE(std::fabs(rgb[3 * n + 2] - p.blue), tolerance) << n;
            }
        }
}

// A field smooth on the sphere, sampled between pixel centres across the
// seam, on the pole rows and beyond the poles: every kernel stays close to
// the field, which a kernel that clamped its taps at the seam or at the
// poles would not (the field changes by about 5 levels a pixel there).
TEST(Sphere, SeamAndPolesAreContinuous)
{
    const int w = 64, h = 32;
    const double tolerance[] = {6, 1.5, 1, 1, 1, 1}; // nearest is off by up to half a pixel's change
    for (int k : KERNELS) {
        SCOPED_TRACE(Sphere_Kernel_Name(k));
        const Sampled s = prepare(field_image(w, h), w, h, k);
        double worst = 0;
        for (double lon = -PI; lon <= PI; lon += PI / 97) {
            for (double lat : {-PI / 2, -1.55, -1.5, 0.3, 1.5, 1.55, PI / 2})
                worst = std::max(worst, std::fabs(sample_red(s, lon, lat) - field(lon, lat)));
            // Over a pole: latitude beyond pi/2 continues half-way round.
            for (double over : {0.01, 0.05})
                worst = std::max(worst, std::fabs(sample_red(s, lon, PI / 2 + over) - field(lon + PI, PI / 2 - over)));
        }
        // Across the seam, between the last and the first column.
        for (double lat = -1.5; lat <= 1.5; lat += 0.1)
            for (double lon : {PI - 0.01, PI, -PI, -PI + 0.01, 3 * PI - 0.02})
                worst = std::max(worst, std::fabs(sample_red(s, lon, lat) - field(lon, lat)));
        EXPECT_LE(worst, tolerance[k]);
    }
}

// Longitudes a whole turn apart give the same value, and a position that
// is not finite reads as longitude 0, latitude 0.
TEST(Sphere, WrapsAndNonFinitePositions)
{
    const int w = 20, h = 10;
    for (int k : KERNELS) {
        SCOPED_TRACE(Sphere_Kernel_Name(k));
        const Sampled s = prepare(noise(w, h, 3), w, h, k);
        EXPECT_NEAR(sample_red(s, 0.3, 0.2), sample_red(s, 0.3 + 2 * PI, 0.2), 1e-3);
        EXPECT_NEAR(sample_red(s, 0.3, 0.2), sample_red(s, 0.3 - 4 * PI, 0.2), 1e-3);
        EXPECT_EQ(sample_red(s, NAN, 0.2), sample_red(s, 0, 0));
        EXPECT_EQ(sample_red(s, 0.3, INFINITY), sample_red(s, 0, 0));
        EXPECT_TRUE(std::isfinite(sample_red(s, 1e300, -1e300)));
        EXPECT_TRUE(std::isfinite(sample_red(s, 1.7e308, 1e20)));
    }
}

// A hard edge makes the kernels with negative lobes ring beyond 0..255;
// the byte conversion rounds and clamps.
TEST(Sphere, RingingAndItsClamp)
{
    const int w = 32, h = 16;
    std::vector<BitmapPixel> step(static_cast<std::size_t>(w) * h);
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++)
            step[static_cast<std::size_t>(r) * w + c] = c % 16 < 8 ? BitmapPixel{0, 0, 0, 255} : BitmapPixel{255, 255, 255, 255};
    for (int k : {SPHERE_KERNEL_BICUBIC, SPHERE_KERNEL_LANCZOS3, SPHERE_KERNEL_BSPLINE5}) {
        SCOPED_TRACE(Sphere_Kernel_Name(k));
        const Sampled s = prepare(step, w, h, k);
        float low = 1e9f, high = -1e9f;
        for (double c = 0; c < w; c += 0.25) {
            const float v = sample_red(s, PI * (2 * (c + 0.5) / w - 1), 0.05);
            low = std::min(low, v);
            high = std::max(high, v);
        }
        EXPECT_LT(low, 0);
        EXPECT_GT(high, 255);
    }
    EXPECT_EQ(Sphere_Channel_To_Byte(-3.2), 0);
    EXPECT_EQ(Sphere_Channel_To_Byte(0.49), 0);
    EXPECT_EQ(Sphere_Channel_To_Byte(0.5), 1);
    EXPECT_EQ(Sphere_Channel_To_Byte(127.5), 128);
    EXPECT_EQ(Sphere_Channel_To_Byte(254.49), 254);
    EXPECT_EQ(Sphere_Channel_To_Byte(254.5), 255);
    EXPECT_EQ(Sphere_Channel_To_Byte(300), 255);
    EXPECT_EQ(Sphere_Channel_To_Byte(NAN), 0);
}

// The prefilter split into any parts (as threads split it) makes the same
// coefficients as one call.
TEST(Sphere, PrefilterPartsMakeTheSameCoefficients)
{
    for (int w : {24, 15})
        for (int k : {SPHERE_KERNEL_BSPLINE3, SPHERE_KERNEL_BSPLINE5}) {
            const int h = 11;
            const std::vector<BitmapPixel> pixels = noise(w, h, 11);
            const std::size_t n = static_cast<std::size_t>(Sphere_Coefficient_Count(w, h));
            std::vector<float> whole(n), parts(n);
            ASSERT_EQ(Sphere_Prefilter(pixels.data(), w, h, k, whole.data()), SPHERE_OK);
            for (int r = 0; r < h; r += 4)
                ASSERT_EQ(Sphere_Prefilter_Rows(pixels.data(), w, h, k, parts.data(), r, std::min(h, r + 4)), SPHERE_OK);
            const int lines = Sphere_Prefilter_Column_Lines(w);
            for (int l = 0; l < lines; l += 3)
                ASSERT_EQ(Sphere_Prefilter_Columns(parts.data(), w, h, k, l, std::min(lines, l + 3)), SPHERE_OK);
            EXPECT_EQ(whole, parts);
        }
}

// Values given as floats instead of pixels (as 16-bit samples are): 257
// times the pixels sample as 257 times the pixels' values, with every
// kernel, the prefilter's rows taken from the floats in place.
TEST(Sphere, FloatValuesSampleAsThePixels)
{
    const int w = 24, h = 12;
    const std::vector<BitmapPixel> pixels = noise(w, h, 5);
    const std::size_t n = static_cast<std::size_t>(Sphere_Coefficient_Count(w, h));
    for (const int kernel : KERNELS) {
        SCOPED_TRACE(Sphere_Kernel_Name(kernel));
        const Sampled bytes = prepare(pixels, w, h, kernel);
        std::vector<float> values(n, 0.0f);
        for (std::size_t k = 0; k < pixels.size(); k++) {
            values[3 * k] = 257.0f * pixels[k].red;
            values[3 * k + 1] = 257.0f * pixels[k].green;
            values[3 * k + 2] = 257.0f * pixels[k].blue;
        }
        if (Sphere_Kernel_Prefiltered(kernel)) {
            for (int r = 0; r < h; r += 5)
                ASSERT_EQ(Sphere_Prefilter_Rows(nullptr, w, h, kernel, values.data(), r, std::min(h, r + 5)),
                          SPHERE_OK);
            ASSERT_EQ(Sphere_Prefilter_Columns(values.data(), w, h, kernel, 0, Sphere_Prefilter_Column_Lines(w)),
                      SPHERE_OK);
        }
        const SphereImage sixteen{nullptr, values.data(), w, h, kernel};
        double worst = 0;
        for (int s = 0; s < 200; s++) {
            double lon = -3.3 + 0.0331 * s, lat = -1.7 + 0.0171 * s; // over the seam and both poles
            float a[3], b[3];
            const SphereImage eight = bytes.image();
            ASSERT_EQ(Sphere_Sample(&eight, 1, &lon, &lat, a), SPHERE_OK);
            ASSERT_EQ(Sphere_Sample(&sixteen, 1, &lon, &lat, b), SPHERE_OK);
            for (int c = 0; c < 3; c++)
                worst = std::max(worst, std::fabs(b[c] - 257.0 * a[c]));
        }
        if (kernel == SPHERE_KERNEL_NEAREST)
            EXPECT_EQ(worst, 0);
        else
            EXPECT_LT(worst, 0.5); // of 65535: float rounding only
    }
}

TEST(Sphere, RefusedArguments)
{
    const std::vector<BitmapPixel> pixels = noise(8, 4, 1);
    std::vector<float> c(static_cast<std::size_t>(Sphere_Coefficient_Count(8, 4)));
    double lon = 0, lat = 0;
    float rgb[3] = {-1, -1, -1};
    const SphereImage no_coefficients{pixels.data(), nullptr, 8, 4, SPHERE_KERNEL_BSPLINE5};
    const SphereImage bad_kernel{pixels.data(), nullptr, 8, 4, 9};
    const SphereImage no_size{pixels.data(), nullptr, 0, 4, SPHERE_KERNEL_BICUBIC};
    const SphereImage good{pixels.data(), nullptr, 8, 4, SPHERE_KERNEL_BICUBIC};
    const SphereImage nothing{nullptr, nullptr, 8, 4, SPHERE_KERNEL_BICUBIC};
    EXPECT_EQ(Sphere_Sample(&nothing, 1, &lon, &lat, rgb), SPHERE_BAD_ARGUMENT);
    EXPECT_EQ(Sphere_Sample(&no_coefficients, 1, &lon, &lat, rgb), SPHERE_BAD_ARGUMENT);
    EXPECT_EQ(Sphere_Sample(&bad_kernel, 1, &lon, &lat, rgb), SPHERE_BAD_ARGUMENT);
    EXPECT_EQ(Sphere_Sample(&no_size, 1, &lon, &lat, rgb), SPHERE_BAD_ARGUMENT);
    EXPECT_EQ(Sphere_Sample(nullptr, 1, &lon, &lat, rgb), SPHERE_BAD_ARGUMENT);
    EXPECT_EQ(Sphere_Sample(&good, -1, &lon, &lat, rgb), SPHERE_BAD_ARGUMENT);
    EXPECT_EQ(Sphere_Sample(&good, 1, nullptr, &lat, rgb), SPHERE_BAD_ARGUMENT);
    EXPECT_EQ(rgb[0], -1); // nothing written
    EXPECT_EQ(Sphere_Sample(&good, 0, nullptr, nullptr, nullptr), SPHERE_OK);
    EXPECT_EQ(Sphere_Coefficient_Count(0, 4), -1);
    EXPECT_EQ(Sphere_Coefficient_Count(8, 4), 97);
    EXPECT_EQ(Sphere_Prefilter(pixels.data(), 8, 4, SPHERE_KERNEL_BICUBIC, c.data()), SPHERE_BAD_ARGUMENT);
    EXPECT_EQ(Sphere_Prefilter(nullptr, 8, 4, SPHERE_KERNEL_BSPLINE5, c.data()), SPHERE_BAD_ARGUMENT);
    EXPECT_EQ(Sphere_Prefilter_Rows(pixels.data(), 8, 4, SPHERE_KERNEL_BSPLINE5, c.data(), 2, 5), SPHERE_BAD_ARGUMENT);
    EXPECT_EQ(Sphere_Prefilter_Columns(c.data(), 8, 4, SPHERE_KERNEL_BSPLINE5, 0, 5), SPHERE_BAD_ARGUMENT);
}
