/*
 * Draws on small bitmaps and compares the outcome, pixel by pixel, with expected points, bounds or
 * colours. The line and marker tests start from blank, let the library draw in the ink and gather
 * the changed positions with painted, so a stray write fails as surely as a missing one. The
 * brightness and flip tests compare with the row or pattern they started from instead. Many
 * expectations depend on truncation and on floating-point sums, so reordering the arithmetic in
 * the drawing code can move points.
 */
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace testsupport;

namespace {

using Points = std::set<std::pair<int, int>>;

// Background and ink differ in all four channels. A write that skips one channel therefore matches
// neither colour and fails in painted.
const BitmapPixel background{10, 20, 30, 40};
const BitmapPixel ink{200, 150, 100, 7};

Bitmap blank(int w, int h)
{
    Bitmap bm = make_bitmap(w, h);
    Erase_Bitmap(bm.get(), w, h, background);
    return bm;
}

// The points that no longer hold the background; each must hold all four
// bytes of the ink, alpha included.
Points painted(const Bitmap &bm, int w, int h)
{
    // The scan covers the whole bitmap, not just the expected area. Ink equal to the background
    // would go unnoticed here, so the two colours must stay different.
    Points points;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const BitmapPixel p = bm.get()[y * w + x];
            if (Same_BitmapPixel(p, background))
                continue;
            // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function
            // that returns a value.
            EXPECT_EQ(Same_BitmapPixel(p, ink), 1) << x << "," << y;
            points.insert({x, y});
        }
    return points;
}

// Both ends are included; from greater than to gives an empty set.
Points diagonal(int from, int to)
{
    Points points;
    for (int i = from; i <= to; i++)
        points.insert({i, i});
    return points;
}

std::string describe(int x1, int y1, int x2, int y2)
{
    return "(" + std::to_string(x1) + ", " + std::to_string(y1) + ") -> (" + std::to_string(x2) + ", " +
           std::to_string(y2) + ")";
}

} // namespace

TEST(Drawing, LinesAreHalfPixelSamplesClippedPointByPoint)
{
    const int w = 6, h = 4;
    struct Case {
        int x1, y1, x2, y2;
        Points expected;
    } cases[] = {
        {2, 3, 2, 3, {{2, 3}}},
        {0, 0, 4, 0, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}},
        {0, 0, 1, 1, {{0, 0}}},         // the far end is not reached at sqrt 2
        {1, 1, 0, 0, {{1, 1}, {0, 0}}}, // the same segment the other way
        {-3, 1, 9, 1, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}},
        {-1000, 2, 1000, 2, {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}}},
        // Columns between -1 and 0 truncate to column 0, the edge.
        {-1, 0, 0, 10, {{0, 0}, {0, 1}, {0, 2}, {0, 3}}},
        {10, 10, 20, 20, {}},
        {-5, -5, -5, -5, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(describe(c.x1, c.y1, c.x2, c.y2));
        Bitmap bm = blank(w, h);
        Draw_Line(bm.get(), w, h, c.x1, c.y1, c.x2, c.y2, ink);
        EXPECT_EQ(painted(bm, w, h), c.expected);
    }
}

TEST(Drawing, ModLineStepsByAnAccumulatedFraction)
{
    const int w = 12, h = 12;
    struct Case {
        int x1, y1, x2, y2;
        Points expected;
    } cases[] = {
        {10, 10, 0, 0, diagonal(0, 10)},
        // 0.1 added up ten times stays below 1 and rounds unevenly.
        {0, 0, 10, 10,
         [] {
             // The eighth sum of 0.1 is just under 0.8, so the coordinate is just under 8 and
             // truncates to 7. The ninth product rounds to exactly 9, and the tenth is just under
             // 10 and truncates to 9. Hence 8 and 10 are missing. In the opposite direction the
             // same errors land on or just above whole numbers, so no point is lost.
             Points p = diagonal(0, 7);
             p.insert({9, 9});
             return p;
         }()},
        {3, 5, 3, 5, {{3, 5}}},
        {-2, 0, 2, 0, {{0, 0}, {1, 0}, {2, 0}}}, // quarter steps reach the end exactly
        {1, 13, 1, 11, {{1, 11}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(describe(c.x1, c.y1, c.x2, c.y2));
        Bitmap bm = blank(w, h);
        // Mode 0 writes without looking at the pixel underneath.
        Draw_ModLine(bm.get(), w, h, c.x1, c.y1, c.x2, c.y2, ink, 0);
        EXPECT_EQ(painted(bm, w, h), c.expected);
    }
}

TEST(Drawing, ModLineModesCompareSumsOfSquares)
{
    // Brightness is red^2 + green^2 + blue^2, alpha ignored: (0, 0, 173) is
    // darker than grey 100 and (0, 0, 174) brighter, although both sum to less.
    const std::vector<BitmapPixel> row = {
        {0, 0, 0, 255},     {0, 0, 173, 255},     {0, 0, 174, 255},
        {100, 100, 100, 0}, {255, 255, 255, 255}, {100, 100, 100, 255},
    };
    // Grey 100 has brightness 30000, against 29929 for blue 173 and 30276 for blue 174. Alpha 9
    // occurs nowhere in the row, so writing over a pixel of equal brightness is still visible;
    // both modes do write on equality.
    const BitmapPixel grey{100, 100, 100, 9};
    const BitmapPixel white{255, 255, 255, 9};
    struct Case {
        BitmapPixel colour;
        int mode;
        // One flag for each pixel of the row, in the same order, so both lists must keep the same
        // length.
        std::vector<bool> written;
    } cases[] = {
        {grey, MODLINE_OVER_DARKER, {true, true, false, true, false, true}},
        {grey, MODLINE_OVER_BRIGHTER, {false, false, true, true, true, true}},
        {white, MODLINE_OVER_DARKER, {true, true, true, true, true, true}},
        {white, MODLINE_OVER_BRIGHTER, {false, false, false, false, true, false}},
        {grey, 0, {true, true, true, true, true, true}},
        {grey, 7, {true, true, true, true, true, true}},
    };
    // Six pixels mean five steps of 0.2, which add up to exactly 1 and reach each column. Another
    // row length may skip columns: eleven pixels would step by 0.1 and miss columns 8 and 10.
    const int w = static_cast<int>(row.size());
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " colour " + std::to_string(c.colour.red));
        Bitmap bm = make_bitmap(w, 1);
        std::copy(row.begin(), row.end(), bm.get());
        Draw_ModLine(bm.get(), w, 1, 0, 0, w - 1, 0, c.colour, c.mode);
        for (int x = 0; x < w; x++) {
            SCOPED_TRACE(x);
            EXPECT_EQ(Same_BitmapPixel(bm.get()[x], c.written[x] ? c.colour : row[x]), 1);
        }
    }
    // A line of one point is written whatever the mode.
    Bitmap bm = make_bitmap(1, 1);
    // Black over white in the darker mode, and white over black in the brighter mode below, would
    // both be refused by the comparison. The alpha of 1 shows that the write took place.
    bm.get()[0] = BitmapPixel{255, 255, 255, 255};
    Draw_ModLine(bm.get(), 1, 1, 0, 0, 0, 0, BitmapPixel{0, 0, 0, 1}, MODLINE_OVER_DARKER);
    EXPECT_EQ(bm.get()[0].alpha, 1);
    bm.get()[0] = BitmapPixel{0, 0, 0, 255};
    Draw_ModLine(bm.get(), 1, 1, 0, 0, 0, 0, BitmapPixel{255, 255, 255, 1}, MODLINE_OVER_BRIGHTER);
    EXPECT_EQ(bm.get()[0].alpha, 1);
}

TEST(Drawing, FilledMarkers)
{
    const int w = 7, h = 7;
    // Both corners are included, so (2, 2) to (4, 4) is nine points.
    auto square = [](int x0, int y0, int x1, int y1) {
        Points p;
        for (int x = x0; x <= x1; x++)
            for (int y = y0; y <= y1; y++)
                p.insert({x, y});
        return p;
    };
    // A disc holds the points with dx^2 + dy^2 <= size^2. At size 1 the diagonal neighbour has 2 >
    // 1 and stays out; at size 2 it has 2 <= 4 and joins, while (2, 1) has 5 > 4 and does not. The
    // INT_MAX cases would overflow an int if centre and size were simply added.
    struct Case {
        int x, y, type, size;
        Points expected;
    } cases[] = {
        {3, 3, MARKER_SQUARE, 0, {{3, 3}}},
        {3, 3, MARKER_SQUARE, 1, square(2, 2, 4, 4)},
        {3, 3, MARKER_DISC, 1, {{3, 3}, {2, 3}, {4, 3}, {3, 2}, {3, 4}}},
        {3, 3, MARKER_DISC, 2,
         [&] {
             Points p = square(2, 2, 4, 4);
             p.insert({{1, 3}, {5, 3}, {3, 1}, {3, 5}});
             return p;
         }()},
        {0, 6, MARKER_SQUARE, 2, square(0, 4, 2, 6)}, // clipped at a corner
        {3, 3, MARKER_SQUARE, -1, {}},
        {3, 3, MARKER_DISC, -1, {}},
        {3, 3, 5, 2, {}},
        {-20, 3, MARKER_SQUARE, 2, {}},
        {3, 3, MARKER_SQUARE, INT_MAX, square(0, 0, 6, 6)},
        {INT_MAX, INT_MIN, MARKER_DISC, INT_MAX, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " size " + std::to_string(c.size) + " at " +
                     std::to_string(c.x) + "," + std::to_string(c.y));
        Bitmap bm = blank(w, h);
        // The result is 1 even when nothing is painted, as for a negative size, an unknown type or
        // a marker wholly outside.
        EXPECT_EQ(Draw_Marker(bm.get(), w, h, c.x, c.y, ink, c.type, c.size), 1);
        EXPECT_EQ(painted(bm, w, h), c.expected);
    }
}

TEST(Drawing, CircleMarkerIsAnOutlineOfTruncatedPoints)
{
    const int w = 11, h = 11, cx = 5, cy = 5, r = 3;
    Bitmap bm = blank(w, h);
    EXPECT_EQ(Draw_Marker(bm.get(), w, h, cx, cy, ink, MARKER_CIRCLE, r), 1);
    const Points points = painted(bm, w, h);
    // The four extreme points must be hit exactly; they also keep the loop below from passing on
    // an empty set.
    for (const auto &p : {std::make_pair(8, 5), std::make_pair(5, 8), std::make_pair(2, 5), std::make_pair(5, 2)})
        EXPECT_EQ(points.count(p), 1u) << p.first << "," << p.second;
    for (const auto &[x, y] : points) {
        // Truncation pulls points towards column and row 0, never out of
        // the square around the circle nor into its middle.
        EXPECT_LE(std::abs(x - cx), r);
        EXPECT_LE(std::abs(y - cy), r);
        // Truncation shortens each coordinate by less than 1, so a point moves by less than 1.415
        // and the margin of 1.5 covers it.
        EXPECT_GE(std::hypot(x - cx, y - cy), r - 1.5);
    }
    // Centred on a corner only the quarter inside is drawn.
    Bitmap corner = blank(w, h);
    Draw_Marker(corner.get(), w, h, 0, 0, ink, MARKER_CIRCLE, r);
    const Points quarter = painted(corner, w, h);
    EXPECT_EQ(quarter.count({3, 0}), 1u);
    EXPECT_EQ(quarter.count({0, 3}), 1u);
    for (const auto &[x, y] : quarter)
        EXPECT_LE(x * x + y * y, r * r); // truncation towards zero only shortens
}

TEST(Drawing, ScalePixelClampsEveryByte)
{
    struct Case {
        BitmapPixel in;
        double factor;
        BitmapPixel expected;
    } cases[] = {
        {{200, 100, 50, 255}, 2.0, {255, 200, 100, 255}},
        {{200, 100, 50, 255}, -1.0, {0, 0, 0, 0}},
        {{200, 100, 51, 255}, 0.5, {100, 50, 25, 127}},
        {{200, 100, 50, 255}, 0.999, {199, 99, 49, 254}}, // truncated, not rounded
        {{1, 2, 3, 4}, 0.0, {0, 0, 0, 0}},
        {{1, 2, 3, 4}, 1e300, {255, 255, 255, 255}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.factor);
        const BitmapPixel out = Scale_Pixel(c.in, c.factor);
        EXPECT_EQ(Same_BitmapPixel(out, c.expected), 1)
            << int(out.red) << " " << int(out.green) << " " << int(out.blue) << " " << int(out.alpha);
    }
}

TEST(Drawing, FlipsMirrorInPlaceAndUndoThemselves)
{
    // Odd and even sizes are both covered, since an odd one has a middle row or column that stays
    // in place.
    for (int h = 1; h <= 4; h++)
        for (int w = 1; w <= 5; w++)
            for (int mode : {int(FLIP_UPSIDE_DOWN), int(FLIP_LEFT_RIGHT), 2, -1}) {
                SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " mode " + std::to_string(mode));
                Bitmap original = make_pattern(w, h);
                Bitmap bm = make_pattern(w, h);
                Flip_Bitmap(bm.get(), w, h, mode);
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++) {
                        // For modes 2 and -1 the source stays (x, y), so an unknown mode must
                        // leave the bitmap unchanged.
                        int sx = x, sy = y;
                        if (mode == FLIP_UPSIDE_DOWN)
                            sy = h - 1 - y;
                        else if (mode == FLIP_LEFT_RIGHT)
                            sx = w - 1 - x;
                        ASSERT_EQ(Same_BitmapPixel(bm.get()[y * w + x], original.get()[sy * w + sx]), 1)
                            << x << "," << y;
                    }
                Flip_Bitmap(bm.get(), w, h, mode);
                EXPECT_EQ(std::memcmp(bm.get(), original.get(), sizeof(BitmapPixel) * w * h), 0);
            }
    // Empty sizes touch nothing.
    Bitmap one = make_pattern(1, 1);
    // The buffer holds a single pixel. A size of -4 by -4 has the positive product 16, so testing
    // the product alone would let the flip run past the end.
    Flip_Bitmap(one.get(), 0, 1, FLIP_UPSIDE_DOWN);
    Flip_Bitmap(one.get(), 1, 0, FLIP_LEFT_RIGHT);
    Flip_Bitmap(one.get(), -4, -4, FLIP_LEFT_RIGHT);
    EXPECT_EQ(one.get()[0].red, 0);
}

// With u and v at 128 the colour terms vanish and all three channels equal y. Results are clamped
// to 0..255 and truncated, and alpha comes out as 0. In the last case, subtracting 128 from
// INT_MIN would overflow an int.
TEST(Drawing, YuvToPixel)
{
    struct Case {
        int y, u, v;
        BitmapPixel expected;
    } cases[] = {
        {128, 128, 128, {128, 128, 128, 0}},
        {0, 0, 0, {0, 132, 0, 0}},           // green = trunc(89.344128 + 43.217024)
        {255, 255, 255, {255, 123, 255, 0}}, // red and blue clamped
        {76, 85, 255, {250, 1, 1, 0}},       // 250.08, 1.87, 1.50: truncated
        {30, 200, 20, {0, 81, 154, 0}},      // red below 0; blue 154.74
        {INT_MAX, INT_MIN, INT_MAX, {255, 255, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.y) + " " + std::to_string(c.u) + " " + std::to_string(c.v));
        const BitmapPixel out = YUV_to_Bitmap(c.y, c.u, c.v);
        EXPECT_EQ(Same_BitmapPixel(out, c.expected), 1)
            << int(out.red) << " " << int(out.green) << " " << int(out.blue) << " " << int(out.alpha);
    }
}
