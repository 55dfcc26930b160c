// The angle constants and the guarded float-to-int conversion the library and
// the programs share. Each constant is the double nearest its exact value, written out so
// that every file multiplies by the same bits (a product by DEG_TO_RAD is not
// the same as a division by 180 after a product by PI).
#ifndef RASTRUM_MATHS_H
#define RASTRUM_MATHS_H

#include <climits>

constexpr double PI = 3.141592653589793;
constexpr double TWO_PI = 6.283185307179586;
constexpr double HALF_PI = 1.5707963267948966;
constexpr double DEG_TO_RAD = 0.017453292519943295;
constexpr double RAD_TO_DEG = 57.29577951308232;

// Truncation towards zero as the processor's conversion does it, without
// undefined behaviour: a value out of range, or not a number (the range test
// is false for it), gives INT_MIN.
inline int TruncateToInt(double value)
{
    if (value > -2147483649.0 && value < 2147483648.0)
        return static_cast<int>(value);
    return INT_MIN;
}

#endif
