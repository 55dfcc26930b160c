// Equirectangular ray casting. Column i starts at longitude i * 2pi / W - pi,
// row j at latitude j * pi / H - pi/2 (row 0 at the bottom); each pixel is
// covered by a x a rays from the camera at the origin, starting at the
// pixel's corner of lowest longitude and latitude. Each ray takes the colour
// and distance of the nearest triangle it hits; a pixel stores their sums
// divided by the number of rays.
//
// This file holds the render: RenderTriangles plans the tiles once
// (PlanTiles, tile_plan.cpp: what each tile may leave out, and why) and
// then casts them (CastTile, tile_cast.cpp: what a tile does), a row of
// tiles at a time, over the threads. It takes all its inputs as arguments;
// SetupRender and RenderScene set up the run's buffers and render the run's
// scene into them. The tables of the sub-sample directions
// (SubSampleDirections::make) are here too: the shading pass reads the
// same directions again.
#include "eqdepth/eqdepth.h"
#include "eqdepth/render.h"
#include "eqdepth/tile_cast.h"
#include "eqdepth/tile_plan.h"
#include "common/parallel.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <new>
#include <stdexcept>

namespace eqdepth {

namespace {

// The sines and cosines of the n a angles k span / (n a) + (i span / n - start)
// for i < n and k < a, at i a + k: the longitudes of the sub-sample columns
// (n = W, span 2 pi, start pi) or the latitudes of the sub-rows (n = H,
// span pi, start pi / 2), in the plain loop's expressions (n a and a n are
// the same product, exactly).
void angle_table(int n, int a, double span, double start, std::vector<double> &sines, std::vector<double> &cosines)
{
    const std::size_t count = static_cast<std::size_t>(n) * a;
    sines.resize(count);
    cosines.resize(count);
    for (int i = 0; i < n; i++) {
        const double first = i * span / n - start;
        for (int k = 0; k < a; k++) {
            const double angle = k * span / (static_cast<double>(n) * a) + first;
            const std::size_t c = static_cast<std::size_t>(i) * a + k;
            sines[c] = std::sin(angle);
            cosines[c] = std::cos(angle);
        }
    }
}

} // namespace

bool RayKernelAvailable(RayKernel kernel)
{
    switch (kernel) {
    case RayKernel::Scalar:
        return true;
    case RayKernel::Avx2:
#ifdef EQDEPTH_HAVE_AVX2_KERNEL
        return __builtin_cpu_supports("avx2") != 0;
#else
        return false;
#endif
    }
    return false;
}

int RenderTriangles(const SceneTriangle *tris, int count, int width, int height, int antialias, int threads,
                    BitmapPixel *colour, float *depth, RenderStats *stats, int *winners,
                    common::parallel::Progress *rows)
{
    const RayKernel kernel = RayKernelAvailable(RayKernel::Avx2) ? RayKernel::Avx2 : RayKernel::Scalar;
    return RenderTrianglesWith(kernel, tris, count, width, height, antialias, threads, colour, depth, stats,
                               PREPARED_TABLE_LIMIT, winners, rows);
}

int RenderTrianglesWith(RayKernel kernel, const SceneTriangle *tris, int count, int width, int height, int antialias,
                        int threads, BitmapPixel *colour, float *depth, RenderStats *stats, int table_limit,
                        int *winners, common::parallel::Progress *rows)
{
    if (!RayKernelAvailable(kernel))
        return DEPTH_FAILED;
    const auto clock_start = std::chrono::steady_clock::now();
    threads = std::min(common::parallel::thread_count(threads), common::parallel::MAX_THREADS);
    if (width < 1 || height < 1)
        return DEPTH_OK;
    try {
        tiles::TilePlan plan;
        if (!tiles::PlanTiles(plan, kernel, tris, count, width, height, antialias, threads, table_limit, stats,
                              clock_start))
            return DEPTH_FAILED;
        const tiles::RenderTarget out{colour, depth, winners};
        // A task is a whole row of tiles: tiles side by side share the
        // cache lines where their rows meet, and one thread going along a
        // row keeps using the same pages of the image.
        const bool cast = common::parallel::for_tasks(
            plan.tiles_y, threads, [&plan] { return tiles::TileScratch(plan); },
            [&](tiles::TileScratch &scratch, int ty) {
                for (int tx = 0; tx < plan.tiles_x; tx++)
                    tiles::CastTile(plan, out, tx, ty, scratch);
                if (rows != nullptr)
                    rows->advance(std::min(tiles::TILE, height - ty * tiles::TILE));
            },
            [](tiles::TileScratch &) {});
        return cast ? DEPTH_OK : DEPTH_FAILED;
    } catch (const std::bad_alloc &) {
        return DEPTH_FAILED;
    } catch (const std::length_error &) {
        return DEPTH_FAILED;
    }
}

void SubSampleDirections::make(int W, int H, int antialias)
{
    a = antialias;
    angle_table(W, a, TWO_PI, PI, sin_lon, cos_lon);
    angle_table(H, a, PI, HALF_PI, sin_lat, cos_lat);
}

void ReportFailure(std::string *message, const char *format, ...)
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
        ReportFailure(message, "Not enough memory for an image of %d x %d pixels\n", w, h);
        return DEPTH_FAILED;
    }
    try {
        depthmap.assign(static_cast<std::size_t>(pixels), NO_HIT_DEPTH);
    } catch (const std::bad_alloc &) {
        image8.reset();
        ReportFailure(message, "Not enough memory for a depth map of %d x %d pixels\n", w, h);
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
            ReportFailure(message, "Not enough memory to shade %d x %d pixels at antialias level %d\n",
                          params.width, params.height, params.antialias);
            return DEPTH_FAILED;
        }
    }
    if (RenderTriangles(state.geometry.data(), state.triangle_count(), params.width, params.height, params.antialias,
                        params.threads, state.image8.get(), state.depthmap.data(), nullptr,
                        winners != nullptr ? winners->data() : nullptr, rows) != DEPTH_OK) {
        ReportFailure(message, "Not enough memory to render %d x %d pixels at antialias level %d\n", params.width,
                      params.height, params.antialias);
        return DEPTH_FAILED;
    }
    return DEPTH_OK;
}

} // namespace eqdepth
