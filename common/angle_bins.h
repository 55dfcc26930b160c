// Which pixel column or row an arc tangent falls in, without calling atan2
// for almost every sample. Not part of the library.
//
// The programs turn a direction into a pixel as bin(atan2(y, x)), where bin
// is a chain of correctly rounded additions, multiplications and divisions
// by positive constants followed by truncation to an integer: each step is
// monotone (never decreasing), so bin is too. atan2_bin first computes a
// cheap approximation a of the angle whose error, like that of the C
// library's atan2, is far below ANGLE_MARGIN. The library's result then lies
// within [a - ANGLE_MARGIN, a + ANGLE_MARGIN], so when every value bin can
// give over that range is one integer, bin gives that integer for the
// library's result too: the answer is the one bin(std::atan2(y, x)) gives,
// to the bit. Only when the range meets a pixel border (a few samples in a
// million at 4096 columns) or the operands are zero, infinite or not a
// number is std::atan2 called itself.
#ifndef RASTRUM_ANGLE_BINS_H
#define RASTRUM_ANGLE_BINS_H

#include "rastrum/maths.h"

#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace common::angles {

// Error bound used around the approximation: the approximation is within
// 1e-8 radians of the true angle (its polynomial's fitting error is 1.9e-8
// on atan(t) / t, so below 7.7e-9 on atan(t) for |t| <= tan(PI / 8), and
// rounding adds a few units in the last place), and the C library's atan2
// within a few units in the last place (below 1e-15): a hundred times both.
// A sample falls back to std::atan2 with a chance of about 4e-6 times the
// pixels per radian: 0.3 % at 4096 columns.
constexpr double ANGLE_MARGIN = 1e-6;

// tan(PI / 8), where the approximation reduces its argument.
constexpr double TAN_PI_8 = 0.41421356237309503;

// atan(t) / t as a polynomial in s = t * t, for t * t <= tan(pi / 8)^2:
// a Chebyshev fit of degree 4, for one value (double) or two (double2,
// each lane the same operations). Evaluated in two halves that do not wait
// for each other (Estrin's scheme), a shorter chain than Horner's; its
// rounding differs by a few ulps, far inside the error bound below.
template <class V>
[[gnu::always_inline]] inline V atan_ratio(V s)
{
    const V s2 = s * s;
    return (0.99999998126410055735 - 0.33332785760185485062 * s) +
           s2 * ((0.19974082008677990183 - 0.13848485814331846231 * s) + 0.079762772290970846779 * s2);
}

// atan2(y, x) to within 1e-8 radians, for y and x neither zero, the larger
// of their magnitudes within 1e-300 .. 1e300 (so that neither the sum nor
// the product below leaves the normal range). Written without branches on
// the operands' signs and sizes, which vary from one sample to the next:
// selects instead of jumps, and a single division. Above tan(PI / 8) the
// argument is reduced as atan(r) = PI / 4 + atan((r - 1) / (r + 1)) with
// r = min / max, which is (min - max) / (min + max): the numerator and
// denominator are chosen first, so that one quotient serves both cases.
// Whether to reduce is decided on min > tan(PI / 8) * max; a rounding at
// that border only picks the other formula for a ratio a few units in the
// last place beyond tan(PI / 8), where both stay within the bound.
[[gnu::always_inline]] inline double approx_atan2(double y, double x)
{
    const double ax = std::fabs(x), ay = std::fabs(y);
    const bool steep = ay > ax;
    const double lo = steep ? ax : ay, hi = steep ? ay : ax; // lo / hi in 0 .. 1
    const bool reduce = lo > TAN_PI_8 * hi;
    const double t = (reduce ? lo - hi : lo) / (reduce ? lo + hi : hi); // -tan(pi / 8) .. tan(pi / 8)
    double a = (reduce ? PI / 4 : 0.0) + t * atan_ratio(t * t);
    a = steep ? PI / 2 - a : a;
    a = x < 0 ? PI - a : a;
    return std::copysign(a, y);
}

// atan2(y, x) within 1e-8 radians of the C library's, from approx_atan2
// where its operands allow, else the library's own. For the interpolation
// kernels, which need the angle as a number rather than its pixel: at
// 8192 columns 1e-8 radians is 1.3e-5 of a pixel, and moves an interpolated
// value by less than a hundredth of a level.
[[gnu::always_inline]] inline double near_atan2(double y, double x)
{
    const double ax = std::fabs(x), ay = std::fabs(y);
    const double big = ay > ax ? ay : ax;
    if (ax > 0 && ay > 0 && ax <= 1e300 && ay <= 1e300 && big >= 1e-300)
        return approx_atan2(y, x);
    return std::atan2(y, x);
}

// trunc((std::atan2(y, x) + offset) * scale) as `exact` computes it, with
// its own order of operations and roundings, for a scale above 0. exact
// must be monotone (see above) and agree with that formula to within a few
// units in the last place, which any chain of correctly rounded additions,
// multiplications and divisions does.
//
// The approximation a is within ANGLE_MARGIN of the library's angle, so
// exact's value for the library's angle lies within ANGLE_MARGIN * scale of
// (a + offset) * scale, plus roundings of a few units in the last place of
// a value below 8 * scale: together far below the 2 * ANGLE_MARGIN * scale
// tested here. When both ends of that range truncate to the same integer,
// so does exact's value.
template <class Exact>
[[gnu::always_inline]] inline int atan2_bin(double y, double x, double offset, double scale, Exact exact)
{
    // Comparisons with not a number are false, so these send zero, infinite
    // and not-a-number operands, and those too large or too small for the
    // approximation, to the library.
    const double ax = std::fabs(x), ay = std::fabs(y);
    const double big = ay > ax ? ay : ax;
    if (ax > 0 && ay > 0 && ax <= 1e300 && ay <= 1e300 && big >= 1e-300) {
        const double v = (approx_atan2(y, x) + offset) * scale;
        const double k = 2 * ANGLE_MARGIN * scale;
        const double low = v - k, high = v + k;
        if (low > -1e9 && high < 1e9 && static_cast<int>(low) == static_cast<int>(high))
            return static_cast<int>(low);
    }
    return exact(std::atan2(y, x));
}

// Two lanes at a time. Each lane goes through the very operations of
// approx_atan2 and atan2_bin above, in the same order: packed SSE2
// arithmetic rounds each lane exactly as the scalar instruction does, and a
// select (a mask and a blend) does not round at all. So every lane's value,
// its test and, when the test fails, its fallback to the library are the
// scalar function's, and so is every bin; the pair only shares instructions.
using double2 = double __attribute__((vector_size(16)));
using mask2 = std::int64_t __attribute__((vector_size(16)));

[[gnu::always_inline]] inline double2 splat2(double v)
{
    return double2{v, v};
}

[[gnu::always_inline]] inline double2 sqrt2(double2 v)
{
#if defined(__SSE2__)
    return reinterpret_cast<double2>(_mm_sqrt_pd(reinterpret_cast<__m128d>(v)));
#else
    return double2{std::sqrt(v[0]), std::sqrt(v[1])};
#endif
}

[[gnu::always_inline]] inline double2 abs2(double2 v)
{
    return reinterpret_cast<double2>(reinterpret_cast<mask2>(v) & ~reinterpret_cast<mask2>(splat2(-0.0)));
}

[[gnu::always_inline]] inline double2 approx_atan2_2(double2 y, double2 x)
{
    const double2 ax = abs2(x), ay = abs2(y);
    const mask2 steep = ay > ax;
    const double2 lo = steep ? ax : ay, hi = steep ? ay : ax;
    const mask2 reduce = lo > splat2(TAN_PI_8) * hi;
    const double2 t = (reduce ? lo - hi : lo) / (reduce ? lo + hi : hi);
    double2 a = (reduce ? splat2(PI / 4) : splat2(0.0)) + t * atan_ratio(t * t);
    a = steep ? splat2(PI / 2) - a : a;
    a = x < splat2(0.0) ? splat2(PI) - a : a;
    const mask2 sign = reinterpret_cast<mask2>(splat2(-0.0));
    return reinterpret_cast<double2>((reinterpret_cast<mask2>(a) & ~sign) | (reinterpret_cast<mask2>(y) & sign));
}

// The bins atan2_bin would give without calling the library: bin[l] is
// set, and decided[l] true, for each lane whose approximation settles it;
// the other lanes are left to the caller.
[[gnu::always_inline]] inline void try_atan2_bin2(double2 y, double2 x, double offset, double scale, int bin[2],
                                                  bool decided[2])
{
    const double2 ax = abs2(x), ay = abs2(y);
    const double2 big = ay > ax ? ay : ax;
    const mask2 ok = (ax > splat2(0.0)) & (ay > splat2(0.0)) & (ax <= splat2(1e300)) & (ay <= splat2(1e300)) &
                     (big >= splat2(1e-300));
    const double2 v = (approx_atan2_2(y, x) + splat2(offset)) * splat2(scale);
    const double k = 2 * ANGLE_MARGIN * scale;
    const double2 low = v - splat2(k), high = v + splat2(k);
    for (int l = 0; l < 2; l++) {
        decided[l] = ok[l] && low[l] > -1e9 && high[l] < 1e9 && static_cast<int>(low[l]) == static_cast<int>(high[l]);
        bin[l] = decided[l] ? static_cast<int>(low[l]) : 0;
    }
}

// atan2_bin of (y[0], x[0]) into bin[0] and of (y[1], x[1]) into bin[1].
template <class Exact>
[[gnu::always_inline]] inline void atan2_bin2(double2 y, double2 x, double offset, double scale, Exact exact,
                                              int bin[2])
{
    bool decided[2];
    try_atan2_bin2(y, x, offset, scale, bin, decided);
    for (int l = 0; l < 2; l++)
        if (!decided[l])
            bin[l] = exact(std::atan2(y[l], x[l]));
}

} // namespace common::angles

#endif
