/*
 * Checks the vector helpers against hand-worked results, exactly where small whole numbers leave
 * no rounding and within a tolerance elsewhere. The tests share no state, only a componentwise
 * comparison.
 */
#include "rastrum/maths.h"
#include "rastrum/rastrum.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The tolerance is absolute and inclusive, so 0 demands equal components, though -0 still matches
// 0.
void expect_near(Vector3 a, Vector3 b, double tol = 1e-15)
{
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

} // namespace

TEST(Vector, ProductsSumAndLength)
{
    expect_near(CrossProduct({1, 0, 0}, {0, 1, 0}), {0, 0, 1}, 0);
    expect_near(CrossProduct({2, 4, 6}, {1, 2, 3}), {0, 0, 0}, 0);
    expect_near(CrossProduct({1, 2, 3}, {4, 5, 6}), {-3, 6, -3}, 0);
    EXPECT_EQ(DotProduct({1, 2, 3}, {4, -5, 6}), 12);
    expect_near(VectorAdd({1, 2, 3}, {-1, 0.5, 7}), {0, 2.5, 10}, 0);
    EXPECT_EQ(Modulus({3, 0, 4}), 5);
}

TEST(Vector, NormaliseAndItsZeroCases)
{
    Vector3 v{3, 0, 4};
    Normalise(&v);
    // Doubles near 0.6 and 0.8 lie about 1.1e-16 apart, so this tolerance admits no neighbouring
    // value.
    expect_near(v, {0.6, 0, 0.8}, 1e-16);
    Vector3 zero{0, 0, 0};
    Normalise(&zero);
    expect_near(zero, {0, 0, 0}, 0);
    // One NaN component must clear the finite ones too.
    Vector3 nan{std::nan(""), 1, 1};
    Normalise(&nan);
    EXPECT_EQ(nan.x, 0);
    EXPECT_EQ(nan.y, 0);
    EXPECT_EQ(nan.z, 0);
}

TEST(Vector, AxisRotationsTurnTheDocumentedWays)
{
    // Positive angles turn against the right-hand rule about z and x, but with it about y.
    expect_near(RotateZ({1, 0, 0}, HALF_PI), {0, -1, 0});
    expect_near(RotateX({0, 1, 0}, HALF_PI), {0, 0, -1});
    expect_near(RotateY({0, 0, 1}, HALF_PI), {1, 0, 0});
    // The component along the axis is copied unchanged, bit for bit.
    EXPECT_EQ(RotateX({0.1, 2, 3}, 0.7).x, 0.1);
    EXPECT_EQ(RotateY({1, 0.3, 3}, 0.7).y, 0.3);
    EXPECT_EQ(RotateZ({1, 2, 0.9}, 0.7).z, 0.9);
    const Vector3 p{0.3, -1.2, 2.5};
    expect_near(RotateY(RotateY(p, 0.83), -0.83), p, 1e-15);
    expect_near(RotateX(RotateX(p, 0.83), -0.83), p, 1e-15);
    expect_near(RotateZ(RotateZ(p, 0.83), -0.83), p, 1e-15);
}
