// The bitmap model: create, destroy, compare, fill, set and get one pixel.
// Pixel (x, y) is element y * width + x; row 0 is the bottom of the picture.
#include "rastrum/rastrum.h"
#include "rastrum/internal.h"
#include "rastrum/limit_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

BitmapPixel *Create_Bitmap(int width, int height)
{
    // Pixel indices are signed 32-bit products elsewhere, so a bitmap must
    // hold fewer than 2^31 pixels; zero or negative sizes have no storage.
    if (width <= 0 || height <= 0)
        return nullptr;
    const std::int64_t count = static_cast<std::int64_t>(width) * height;
    if (count > std::numeric_limits<std::int32_t>::max())
        return nullptr;
    return static_cast<BitmapPixel *>(std::malloc(static_cast<std::size_t>(count) * sizeof(BitmapPixel)));
}

void Destroy_Bitmap(BitmapPixel *bitmap)
{
    std::free(bitmap);
}

int Same_BitmapPixel(BitmapPixel a, BitmapPixel b)
{
    return a.red == b.red && a.green == b.green && a.blue == b.blue && a.alpha == b.alpha;
}

void Erase_Bitmap(BitmapPixel *bitmap, int width, int height, BitmapPixel colour)
{
    if (width < 1 || height < 1)
        return;
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t i = 0; i < count; i++)
        bitmap[i] = colour;
}

int Draw_Pixel(BitmapPixel *bitmap, int width, int height, int x, int y, BitmapPixel colour)
{
    if (x < 0 || y < 0 || x >= width || y >= height)
        return 0;
    bitmap[static_cast<std::size_t>(y) * width + x] = colour;
    return 1;
}

BitmapPixel Get_Pixel(const BitmapPixel *bitmap, int width, int height, int x, int y)
{
    if (x < 0 || y < 0 || x >= width || y >= height)
        return BitmapPixel{0, 0, 0, 255};
    return bitmap[static_cast<std::size_t>(y) * width + x];
}

unsigned long long Panorama_Pixel_Limit(void)
{
    return rastrum::detail::pixel_limit();
}

int Panorama_Over_Pixel_Limit(int width, int height)
{
    if (width < 1 || height < 1)
        return 0;
    const unsigned long long pixels = static_cast<unsigned long long>(width) * static_cast<unsigned long long>(height);
    return pixels > Panorama_Pixel_Limit() && pixels < (1ULL << 31) ? 1 : 0;
}

namespace rastrum::detail {

int name_has_extension(const char *name, const char *const *extensions)
{
    if (name == nullptr)
        return 0;
    std::string lower(name);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    for (; *extensions != nullptr; ++extensions)
        if (lower.find(*extensions) != std::string::npos)
            return 1;
    return 0;
}

namespace {

// Whether the value of the variable name has been warned about already: a
// run reads several files, and says it once. The names are the library's
// few limits, so the list stays short.
bool first_warning(const char *name)
{
    static std::mutex mutex;
    static std::vector<std::string> warned;
    const std::lock_guard<std::mutex> lock(mutex);
    if (std::find(warned.begin(), warned.end(), name) != warned.end())
        return false;
    warned.emplace_back(name);
    return true;
}

} // namespace

// Unset or empty is the default silently; any other text that is not a
// whole number above 0 is the default after a warning.
std::uint64_t limit_from_environment(const char *name, std::uint64_t fallback)
{
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    unsigned long long value = 0;
    if (!whole_number_above_zero(text, value)) {
        if (first_warning(name))
            std::fprintf(stderr, "Warning: %s=\"%s\" is not a whole number above 0: the default %llu is used\n", name,
                         text, static_cast<unsigned long long>(fallback));
        return fallback;
    }
    return value;
}

std::uint64_t pixel_limit()
{
    return limit_from_environment("RASTRUM_MAX_PIXELS", DEFAULT_MAX_PIXELS);
}

bool within_pixel_limit(const char *format, std::uint64_t width, std::uint64_t height)
{
    const std::uint64_t limit = pixel_limit();
    // A side above 2^32 cannot come from any format read here, so the
    // product does not overflow.
    if (width <= UINT32_MAX && height <= UINT32_MAX && width * height <= limit)
        return true;
    std::fprintf(stderr, "%s file declares %llu x %llu pixels, more than the limit of %llu (RASTRUM_MAX_PIXELS)\n",
                 format, static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
                 static_cast<unsigned long long>(limit));
    return false;
}

bool fits_capacity(const Capacity &capacity, const char *format, std::int64_t width, std::int64_t height)
{
    if (!capacity.known || (width == capacity.width && height == capacity.height))
        return true;
    std::fprintf(stderr, "%s file is %lld x %lld pixels but the bitmap given is %d x %d\n", format,
                 static_cast<long long>(width), static_cast<long long>(height), capacity.width, capacity.height);
    return false;
}

} // namespace rastrum::detail
