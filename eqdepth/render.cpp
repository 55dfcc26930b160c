// Equirectangular ray casting. Column i starts at longitude i * 2pi / W - pi,
// row j at latitude j * pi / H - pi/2 (row 0 at the bottom); each pixel is
// covered by a x a rays from the camera at the origin, starting at the
// pixel's corner of lowest longitude and latitude. Each ray takes the colour
// and distance of the nearest triangle it hits; a pixel stores their sums
// divided by the number of rays.
//
// This file sets up the run's buffers and holds the wrapper that renders the
// run's scene into them; the render itself (accel.cpp) takes all its
// inputs as arguments.
#include "eqdepth/eqdepth.h"

#include <cstdarg>
#include <cstdint>
#include <new>

namespace eqdepth {

namespace {

// A failure message: printed on standard error, or kept in *message.
void report(std::string *message, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
void report(std::string *message, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (message == nullptr) {
        std::vfprintf(stderr, format, args);
    } else {
        char text[256];
        std::vsnprintf(text, sizeof text, format, args);
        *message += text;
    }
    va_end(args);
}

} // namespace

int SetupRender(State &state, std::string *message)
{
    const DepthParams &params = state.params;
    common::OwnedBitmap &image8 = state.image8;
    std::vector<float> &depthmap = state.depthmap;
    const int w = params.width;
    const int h = params.height;
    const std::int64_t pixels = static_cast<std::int64_t>(w) * h;
    image8.reset();
    depthmap.clear();
    if (w > 0 && h > 0 && pixels < (std::int64_t{1} << 31))
        image8.reset(Create_Bitmap(w, h));
    if (!image8) {
        report(message, "Not enough memory for an image of %d x %d pixels\n", w, h);
        return DEPTH_FAILED;
    }
    try {
        depthmap.assign(static_cast<std::size_t>(pixels), NO_HIT_DEPTH);
    } catch (const std::bad_alloc &) {
        image8.reset();
        report(message, "Not enough memory for a depth map of %d x %d pixels\n", w, h);
        return DEPTH_FAILED;
    }
    Erase_Bitmap(image8.get(), w, h, BitmapPixel{0, 0, 0, 255});
    return DEPTH_OK;
}

int RenderScene(State &state, std::vector<int> *winners, common::parallel::Progress *rows, std::string *message)
{
    const DepthParams &params = state.params;
    if (winners != nullptr) {
        const int a = params.antialias > 0 ? params.antialias : 1;
        try {
            winners->assign(static_cast<std::size_t>(params.width) * static_cast<std::size_t>(params.height) *
                                static_cast<std::size_t>(a) * static_cast<std::size_t>(a),
                            -1);
        } catch (const std::bad_alloc &) {
            report(message, "Not enough memory to shade %d x %d pixels at antialias level %d\n", params.width,
                   params.height, params.antialias);
            return DEPTH_FAILED;
        }
    }
    if (RenderTriangles(state.geometry.data(), state.triangle_count(), params.width, params.height, params.antialias,
                        params.threads, state.image8.get(), state.depthmap.data(), nullptr,
                        winners != nullptr ? winners->data() : nullptr, rows) != DEPTH_OK) {
        report(message, "Not enough memory to render %d x %d pixels at antialias level %d\n", params.width,
               params.height, params.antialias);
        return DEPTH_FAILED;
    }
    return DEPTH_OK;
}

} // namespace eqdepth
