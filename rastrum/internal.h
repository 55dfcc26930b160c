// Helpers shared by the library's sources; not installed, not part of the API.
#ifndef RASTRUM_INTERNAL_H
#define RASTRUM_INTERNAL_H

#include <cstdint>

namespace rastrum::detail {

// The size of the bitmap (or 16-bit image) a reader fills, when its caller
// says it. A reader given a known capacity refuses a file of any other size
// before it stores a single pixel, so a file that changed between the size
// query and the read cannot write past what was allocated. The documented
// readers have no size argument and pass an unknown capacity: they trust
// their caller, as they always have.
struct Capacity {
    bool known = false;
    int width = 0;
    int height = 0;
};

inline Capacity unknown_capacity()
{
    return Capacity{};
}

inline Capacity capacity_of(int width, int height)
{
    return Capacity{true, width, height};
}

// True when the capacity is unknown or is exactly width x height; otherwise
// prints what differs on standard error, naming the format, and is false.
bool fits_capacity(const Capacity &capacity, const char *format, std::int64_t width, std::int64_t height);

// The most pixels a reader takes from a file before it allocates for
// them: RASTRUM_MAX_PIXELS from the environment when it holds a whole
// number above 0, else DEFAULT_MAX_PIXELS (2^30, about 1.07 Gpx: a
// 46 000 x 23 000 panorama, well above 16K x 8K).
constexpr std::uint64_t DEFAULT_MAX_PIXELS = std::uint64_t{1} << 30;
std::uint64_t pixel_limit();

// True when width x height is within pixel_limit(); otherwise prints what
// the file declares and the limit on standard error, naming the format, and
// is false.
bool within_pixel_limit(const char *format, std::uint64_t width, std::uint64_t height);

// A whole number above 0 from the environment variable name, else fallback.
std::uint64_t limit_from_environment(const char *name, std::uint64_t fallback);

// 1 when name, lower-cased in ASCII, holds any of the given lower-case
// spellings anywhere, else 0. A null list entry ends the list. The whole
// name is examined, however long: nothing is truncated.
int name_has_extension(const char *name, const char *const *extensions);

// A channel value computed in double precision, truncated towards zero and
// clamped to 0..255. Clamping is done before the conversion, so values far
// out of range (or not a number, which gives 0) never reach an int.
inline unsigned char clamp_to_byte(double value)
{
    if (value >= 255.0)
        return 255;
    if (value > 0.0)
        return static_cast<unsigned char>(static_cast<int>(value));
    return 0;
}

} // namespace rastrum::detail

#endif
