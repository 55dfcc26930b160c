// The pixel of an arc tangent found through the approximation against the
// plain path (std::atan2, then the bin), on random directions and on
// directions placed right at pixel borders, where only the plain path can
// decide.
#include "rastrum/maths.h"
#include "common/angle_bins.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <random>

namespace {

// A column as the programs compute it: truncation towards zero, INT_MIN
// for what does not fit.
int truncated(double v)
{
    return v > -2147483649.0 && v < 2147483648.0 ? static_cast<int>(v) : INT_MIN;
}

} // namespace

TEST(AngleBins, ApproximationStaysWellInsideTheMargin)
{
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(-1, 1), exponent(-30, 30);
    double worst = 0;
    for (int k = 0; k < 1000000; k++) {
        const double y = unit(rng) * std::pow(2.0, exponent(rng)), x = unit(rng) * std::pow(2.0, exponent(rng));
        if (y == 0 || x == 0)
            continue;
        worst = std::max(worst, std::fabs(common::angles::approx_atan2(y, x) - std::atan2(y, x)));
    }
    EXPECT_LT(worst, common::angles::ANGLE_MARGIN / 50);
}

TEST(AngleBins, SamePixelAsTheLibraryAtBordersAndElsewhere)
{
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> angle(-PI, PI), scale(0.01, 100);
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    for (int width : {4, 1000, 4096, 7200}) {
        SCOPED_TRACE(width);
        const double halfwidth = 0.5 * width;
        auto column = [halfwidth](double lon) { return truncated((lon + PI) * halfwidth / PI); };
        // The pair form is checked in each lane, beside the previous
        // direction in the other lane.
        double previous_y = 1, previous_x = 1;
        auto check = [&](double y, double x) {
            const int fast = common::angles::atan2_bin(y, x, PI, halfwidth / PI, column);
            ASSERT_EQ(fast, column(std::atan2(y, x))) << "y " << y << " x " << x;
            int pair[2], swapped[2];
            common::angles::atan2_bin2(common::angles::double2{y, previous_y},
                                        common::angles::double2{x, previous_x}, PI, halfwidth / PI, column, pair);
            common::angles::atan2_bin2(common::angles::double2{previous_y, y},
                                        common::angles::double2{previous_x, x}, PI, halfwidth / PI, column, swapped);
            ASSERT_EQ(pair[0], fast) << "y " << y << " x " << x;
            ASSERT_EQ(swapped[1], fast) << "y " << y << " x " << x;
            ASSERT_EQ(pair[1], column(std::atan2(previous_y, previous_x)));
            previous_y = y;
            previous_x = x;
        };
        // Directions at every column border, and a hair to either side.
        for (int c = 0; c <= width; c++) {
            const double border = c * PI / halfwidth - PI;
            for (double offset : {-1e-9, -1e-13, 0.0, 1e-13, 1e-9}) {
                const double s = scale(rng);
                check(s * std::sin(border + offset), s * std::cos(border + offset));
            }
        }
        for (int k = 0; k < 200000; k++) {
            const double a = angle(rng), s = scale(rng);
            check(s * std::sin(a), s * std::cos(a));
        }
        // Operands the approximation leaves to the library, and the limits
        // of the range it takes.
        for (double y : {0.0, -0.0, tiny, -tiny, 1.0, -1.0, inf, -inf, nan, 1e300, 1.1e300, 1e-300, 0.9e-300})
            for (double x : {0.0, -0.0, tiny, -tiny, 1.0, -1.0, inf, -inf, nan, 1e300, -1.1e300, 1e-300, -0.9e-300})
                check(y, x);
    }
}
