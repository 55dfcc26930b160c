#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

using namespace testsupport;

namespace {

Bitmap filled(int w, int h, BitmapPixel colour)
{
    Bitmap bm = make_bitmap(w, h);
    Erase_Bitmap(bm.get(), w, h, colour);
    return bm;
}

BitmapPixel at(const Bitmap &bm, int w, int x, int y)
{
    return bm.get()[y * w + x];
}

std::string where(int x, int y)
{
    return "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
}

} // namespace

TEST(Resample, KernelValues)
{
    struct Case {
        double x, expected;
    } cases[] = {
        {-2.0, 0.0},       {-1.0, 1.0 / 6}, {0.0, 4.0 / 6},   {1.0, 1.0 / 6}, {2.0, 0.0}, {0.5, 23.0 / 48},
        {-0.5, 23.0 / 48}, {1.5, 1.0 / 48}, {-1.5, 1.0 / 48}, {2.5, 0.0},     {3.0, 0.0}, {-7.0, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_DOUBLE_EQ(BiCubicR(c.x), c.expected);
    }
    // Four consecutive integer offsets share out a weight of one, none negative.
    for (double f : {0.0, 0.1, 0.25, 0.5, 0.9}) {
        SCOPED_TRACE(f);
        double sum = 0.0;
        for (int m = -1; m <= 2; m++) {
            EXPECT_GE(BiCubicR(m - f), 0.0);
            sum += BiCubicR(m - f);
        }
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
}

TEST(Resample, BiCubicSmoothsASinglePixelAtTheSameSize)
{
    // The B-spline approximates: a lone 255 spreads as 16/36, 4/36, 1/36.
    const int w = 5, h = 5;
    Bitmap src = filled(w, h, BitmapPixel{0, 0, 0, 0});
    src.get()[2 * w + 2] = BitmapPixel{255, 255, 255, 255};
    Bitmap dst = filled(w, h, BitmapPixel{1, 2, 3, 4});
    BiCubicScale(src.get(), w, h, dst.get(), w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            SCOPED_TRACE(where(x, y));
            const int dx = std::abs(x - 2), dy = std::abs(y - 2);
            int expected = 0;
            if (dx <= 1 && dy <= 1)
                expected = dx + dy == 0 ? 113 : dx + dy == 1 ? 28 : 7;
            const BitmapPixel p = at(dst, w, x, y);
            EXPECT_EQ(p.red, expected);
            EXPECT_EQ(p.green, expected);
            EXPECT_EQ(p.blue, expected);
            EXPECT_EQ(p.alpha, expected); // alpha is resampled alike
        }
}

TEST(Resample, BiCubicKeepsAFlatColourUpToTruncation)
{
    // Edges repeat, so a flat colour stays flat to the border; a weighted
    // sum a hair below 100 is truncated to 99, never rounded up.
    const int sw = 10, sh = 10;
    Bitmap src = filled(sw, sh, BitmapPixel{100, 100, 100, 100});
    for (int dw : {7, 10, 13}) {
        SCOPED_TRACE(dw);
        Bitmap dst = filled(dw, dw, BitmapPixel{0, 0, 0, 0});
        BiCubicScale(src.get(), sw, sh, dst.get(), dw, dw);
        int ninetynine = 0;
        for (int i = 0; i < dw * dw; i++) {
            const BitmapPixel p = dst.get()[i];
            for (int c : {p.red, p.green, p.blue, p.alpha}) {
                EXPECT_TRUE(c == 99 || c == 100) << c;
                ninetynine += c == 99;
            }
        }
        if (dw == 7) {
            EXPECT_GT(ninetynine, 0);
        }
    }
}

TEST(Resample, GridsAlignAtTheLowerLeftCorner)
{
    // Destination column i samples source i * srcwidth / dstwidth: a ramp
    // of source columns shows which columns are met.
    const int sw = 8, sh = 1, dw = 4;
    Bitmap src = make_bitmap(sw, sh);
    for (int x = 0; x < sw; x++)
        src.get()[x] = BitmapPixel{static_cast<unsigned char>(30 * x), 0, 0, 255};
    Bitmap dst = filled(dw, 1, BitmapPixel{0, 0, 0, 0});
    BiCubicScale(src.get(), sw, sh, dst.get(), dw, 1);
    // Column 0 sits on the clamped edge: (0 + 4 * 0 + 30) / 6 = 5.
    EXPECT_NEAR(dst.get()[0].red, 5, 1);
    for (int i = 1; i < dw; i++) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(dst.get()[i].red, 30 * (2 * i), 1); // centred on source column 2i
    }
    EXPECT_EQ(dst.get()[1].alpha, 255);
}

TEST(Resample, GaussianWithSigmaZeroPicksNearestPixels)
{
    struct Case {
        int sw, sh, dw, dh;
    } cases[] = {
        {4, 4, 2, 2}, // halving copies (0, 0), (2, 0), (0, 2), (2, 2)
        {3, 3, 2, 2}, // 0 and 1
        {2, 2, 5, 3}, // enlarging repeats: 0, 0, 0, 1, 1
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + " -> " + std::to_string(c.dw));
        Bitmap src = make_pattern(c.sw, c.sh, 9);
        Bitmap dst = filled(c.dw, c.dh, BitmapPixel{0, 0, 0, 0});
        GaussianScale(src.get(), c.sw, c.sh, dst.get(), c.dw, c.dh, 0.0);
        for (int j = 0; j < c.dh; j++)
            for (int i = 0; i < c.dw; i++) {
                SCOPED_TRACE(where(i, j));
                EXPECT_EQ(Same_BitmapPixel(at(dst, c.dw, i, j), at(src, c.sw, i * c.sw / c.dw, j * c.sh / c.dh)), 1);
            }
    }
    // The halving case in the words of its coordinates.
    Bitmap src = make_pattern(4, 4);
    Bitmap dst = make_bitmap(2, 2);
    GaussianScale(src.get(), 4, 4, dst.get(), 2, 2, 0.0);
    EXPECT_EQ(at(dst, 2, 1, 0).red, 2);
    EXPECT_EQ(at(dst, 2, 1, 1).green, 2);
}

TEST(Resample, GaussianWeightsAFlatColourToItself)
{
    const int sw = 12, sh = 8;
    Bitmap src = filled(sw, sh, BitmapPixel{200, 100, 50, 255});
    for (double sigma : {1.0, 1.5, 2.0}) {
        SCOPED_TRACE(sigma);
        Bitmap dst = filled(6, 4, BitmapPixel{0, 0, 0, 0});
        GaussianScale(src.get(), sw, sh, dst.get(), 6, 4, sigma);
        for (int i = 0; i < 6 * 4; i++) {
            const BitmapPixel p = dst.get()[i];
            EXPECT_NEAR(p.red, 200, 1);
            EXPECT_NEAR(p.green, 100, 1);
            EXPECT_NEAR(p.blue, 50, 1);
            EXPECT_NEAR(p.alpha, 255, 1);
        }
    }
}

TEST(Resample, GaussianBlursAnEdgeMonotonically)
{
    // Left half black, right half white: the result climbs from left to
    // right without overshoot.
    const int sw = 16, sh = 4;
    Bitmap src = filled(sw, sh, BitmapPixel{0, 0, 0, 255});
    for (int y = 0; y < sh; y++)
        for (int x = sw / 2; x < sw; x++)
            src.get()[y * sw + x] = BitmapPixel{255, 255, 255, 255};
    Bitmap dst = filled(8, 2, BitmapPixel{1, 1, 1, 1});
    GaussianScale(src.get(), sw, sh, dst.get(), 8, 2, 1.5);
    for (int i = 1; i < 8; i++)
        EXPECT_GE(at(dst, 8, i, 1).red, at(dst, 8, i - 1, 1).red) << i;
    EXPECT_LT(at(dst, 8, 0, 1).red, 5);
    EXPECT_GT(at(dst, 8, 7, 1).red, 250);
    EXPECT_GT(at(dst, 8, 4, 1).red, 20); // the blur reaches across the edge
    EXPECT_LT(at(dst, 8, 3, 1).red, 235);
}

TEST(Resample, SmallSigmaClampsInsteadOfWrapping)
{
    // With sigma 0.3 the window's weights add up to about 1.2: a flat 250
    // would come to about 304, and is stored as 255 (not its low 8 bits).
    Bitmap src = filled(6, 6, BitmapPixel{250, 250, 250, 250});
    Bitmap dst = filled(6, 6, BitmapPixel{0, 0, 0, 0});
    GaussianScale(src.get(), 6, 6, dst.get(), 6, 6, 0.3);
    for (int i = 0; i < 36; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Same_BitmapPixel(dst.get()[i], BitmapPixel{255, 255, 255, 255}), 1);
    }
}

TEST(Resample, EmptyBitmapsAndUnboundedSigmaWriteNothingOrZero)
{
    const BitmapPixel mark{9, 8, 7, 6};
    Bitmap src = make_pattern(4, 4);
    Bitmap dst = filled(4, 4, mark);
    struct Case {
        int sw, sh, dw, dh;
    } cases[] = {
        {4, 4, 0, 4}, {4, 4, 4, 0},  {4, 4, -3, 4}, // no destination
        {0, 4, 4, 4}, {4, -1, 4, 4},                // no source to sample
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " + std::to_string(c.dw) + "x" +
                     std::to_string(c.dh));
        BiCubicScale(src.get(), c.sw, c.sh, dst.get(), c.dw, c.dh);
        GaussianScale(src.get(), c.sw, c.sh, dst.get(), c.dw, c.dh, 1.0);
        GaussianScale(src.get(), c.sw, c.sh, dst.get(), c.dw, c.dh, 0.0);
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(Same_BitmapPixel(dst.get()[i], mark), 1);
    }
    // An infinite (or undefined) sigma gives every weight 0 and ends.
    for (double sigma : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(sigma);
        Bitmap out = filled(2, 2, mark);
        GaussianScale(src.get(), 4, 4, out.get(), 2, 2, sigma);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(Same_BitmapPixel(out.get()[i], BitmapPixel{0, 0, 0, 0}), 1);
    }
}

namespace {

// GaussianScale as it was written before its window got a sample count: the
// positions step by adding 1 until they pass the end of the window. Kept as
// the reference for every sigma whose window is whole; it never ends for a
// sigma whose positions pass 2^53, where adding 1 no longer moves them.
void gaussian_scale_reference(const BitmapPixel *src, int sw, int sh, BitmapPixel *dst, int dw, int dh, double sigma)
{
    const double sigma2 = sigma * sigma;
    const double r = 4.0 * sigma;
    const double norm = 2.0 * 3.14159265358979323846 * sigma2;
    auto clamp = [](double position, int size) {
        if (!(position > 0.0))
            return 0;
        if (position >= size - 1)
            return size - 1;
        return static_cast<int>(position);
    };
    auto byte = [](double v) {
        return static_cast<unsigned char>(v >= 255.0 ? 255 : v > 0.0 ? static_cast<int>(v) : 0);
    };
    for (int j = 0; j < dh; j++) {
        const double sy = static_cast<double>(static_cast<std::int64_t>(j) * sh) / dh;
        for (int i = 0; i < dw; i++) {
            const double sx = static_cast<double>(static_cast<std::int64_t>(i) * sw) / dw;
            double sum[4] = {0, 0, 0, 0};
            for (double xs = sx - r; xs <= sx + r + 0.01; xs += 1.0) {
                const int x = clamp(xs, sw);
                for (double ys = sy - r; ys <= sy + r + 0.01; ys += 1.0) {
                    const int y = clamp(ys, sh);
                    const double weight =
                        std::exp(-0.5 * ((sy - ys) * (sy - ys) + (sx - xs) * (sx - xs)) / sigma2) / norm;
                    const BitmapPixel &p = src[y * sw + x];
                    sum[0] += weight * p.red;
                    sum[1] += weight * p.green;
                    sum[2] += weight * p.blue;
                    sum[3] += weight * p.alpha;
                }
            }
            dst[j * dw + i] = BitmapPixel{byte(sum[0]), byte(sum[1]), byte(sum[2]), byte(sum[3])};
        }
    }
}

} // namespace

TEST(Resample, GaussianWindowCountGivesTheSameBytesAsSteppingToTheEnd)
{
    struct Size {
        int sw, sh, dw, dh;
    } sizes[] = {{1, 1, 1, 1}, {5, 3, 2, 7}, {7, 7, 3, 3}, {16, 9, 5, 4}, {3, 11, 9, 2}};
    // Sigmas whose 8 sigma + 0.01 lands on or just beside a whole number
    // test the end of the window where rounding decides it.
    const double sigmas[] = {0.05, 0.12375, 0.3, 0.5, 0.62375, 1.0, 1.7, 2.5, 3.14159, 4.99875, 7.9, 12.0};
    for (const Size &s : sizes)
        for (double sigma : sigmas) {
            SCOPED_TRACE(std::to_string(s.sw) + "x" + std::to_string(s.sh) + " -> " + std::to_string(s.dw) + "x" +
                         std::to_string(s.dh) + " sigma " + std::to_string(sigma));
            Bitmap src = make_pattern(s.sw, s.sh, 5);
            Bitmap got = filled(s.dw, s.dh, BitmapPixel{1, 2, 3, 4});
            Bitmap want = filled(s.dw, s.dh, BitmapPixel{5, 6, 7, 8});
            GaussianScale(src.get(), s.sw, s.sh, got.get(), s.dw, s.dh, sigma);
            gaussian_scale_reference(src.get(), s.sw, s.sh, want.get(), s.dw, s.dh, sigma);
            const std::size_t bytes = static_cast<std::size_t>(s.dw) * s.dh * sizeof(BitmapPixel);
            EXPECT_EQ(std::memcmp(got.get(), want.get(), bytes), 0);
        }
}

TEST(Resample, GaussianWithAHugeSigmaEnds)
{
    // Positions past 2^53 do not move when 1 is added; the window's sample
    // count ends the loop. Every weight is then far below one 255th.
    Bitmap src = filled(1, 1, BitmapPixel{255, 255, 255, 255});
    for (double sigma : {1e16, 1e300, -1e16}) {
        SCOPED_TRACE(sigma);
        Bitmap dst = filled(1, 1, BitmapPixel{9, 8, 7, 6});
        GaussianScale(src.get(), 1, 1, dst.get(), 1, 1, sigma);
        EXPECT_EQ(Same_BitmapPixel(dst.get()[0], BitmapPixel{0, 0, 0, 0}), 1);
    }
}
