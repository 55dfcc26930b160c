// The render's tile plan: what is worked out once per render before any
// ray is cast (tile_plan.cpp). The image is cut into tiles of TILE x TILE
// pixels; per triangle its footprint (the pixels that can see it, the
// lower bound of its squared hit distances, its side flags), and per tile
// the list of the triangles that can be hit by a ray through one of its
// pixels, with the tables of the sub-sample directions the casts read.
// What a tile does with its list is tile_cast.cpp.
#ifndef EQDEPTH_TILE_PLAN_H
#define EQDEPTH_TILE_PLAN_H

#include "eqdepth/eqdepth.h"
#include "eqdepth/raycore.h"
#include "eqdepth/render.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace eqdepth {

// The box that holds every hit point RayHit or RayHitTolerant can report
// for the triangle, of any ray direction of unit length: the vertex box
// widened by the tolerance and a proved bound on the rounding of the test.
// false when the triangle's numbers admit no such bound (not finite, or
// near overflow).
bool HitBounds(const SceneTriangle &g, const RayTriangle &t, double lo[3], double hi[3]);

namespace tiles {

constexpr int TILE = 16; // tile side in pixels

// One triangle as a tile holds it: the lower bound of its squared hit
// distances, its index, where its prepared ray test is kept (slot), its
// side flags, and the pixel columns and rows of the tile from which it can
// be hit.
struct TileEntry {
    float dlb;
    int m;
    int slot;
    std::uint16_t cols; // bit c: column ib + c lies in the footprint
    std::uint16_t rows; // bit r: row jb + r lies in the footprint and its band admits the triangle
    unsigned char mask; // side flags (see side_mask, tile_plan.cpp)
};

// An element of a set-up table, left unset when the table is made: every
// one is written before it is read, and zeroing the table first would be a
// pass over it on one thread.
template <class T>
struct Unset {
    T value;
    Unset() {}
};

// A prepared ray test.
using PreparedSlot = Unset<RayTriangle>;

// Where a walk finds the prepared ray test of an entry. Up to
// PREPARED_TABLE_LIMIT triangles, the set-up pass, which reads each
// triangle anyway, keeps every test in one table for all tiles (slot = the
// index). A larger scene's table would cost more to write to fresh memory
// than it saves: there each tile makes the tests of its list in its own
// scratch (slot = the position in the list) the first time a ray reaches
// them, since most of a large tile list lies behind nearer triangles and
// is never reached.
struct RayTests {
    PreparedSlot *slots;
    unsigned char *ready;       // per slot, when made on demand
    const SceneTriangle *scene; // the triangles, by index
    bool on_demand;

    const RayTriangle &of(const TileEntry &e) const
    {
        if (on_demand && ready[e.slot] == 0)
            make(e);
        return slots[e.slot].value;
    }

    // The same PrepareTriangle as every other caller's.
    void make(const TileEntry &e) const;
};

// The part of the image and the distance bound of one triangle.
struct Footprint {
    int i0, i1; // columns: i0 in [0, W), i1 in [i0, i0 + W); beyond W - 1 wraps
    int j0, j1; // rows, j1 < j0 when no row can see it
    float dlb;  // lower bound of its squared hit distances
    unsigned mask;
    // Left unset: every element of the table is written before it is read,
    // and zeroing it first would cost a pass over it.
    Footprint() {}
};

// Everything the casts of the tiles read, made once by PlanTiles.
struct TilePlan {
    const SceneTriangle *tris;
    int n;             // triangles
    int width, height; // of the image
    int a;             // sub-samples per pixel side
    double divisor;
    RayKernel kernel;
    int tiles_x, tiles_y;

    std::vector<Footprint> foot; // per triangle
    // Per triangle its prepared ray test, up to the table limit (table).
    // The casts only read it; mutable because RayTests points to slots
    // that a tile making its tests on demand writes (its own scratch).
    bool table;
    mutable std::vector<PreparedSlot> prepared;
    // At one sub-sample per pixel with the AVX2 kernel, a pixel's colour
    // bytes depend on its winner alone: per triangle, packed as the
    // four-lane row writes them (packed_rgb, tile_plan.cpp), then a 0 for
    // none.
    std::vector<Unset<std::uint32_t>> winner_rgb;

    // The tiles' lists: tile t's triangle indices are bins[start[t]] up to
    // bins[start[t + 1]], in two bytes each where the scene allows
    // (narrow): a small scene's lists are mostly the few large triangles
    // that many tiles see. longest: the longest list.
    std::vector<std::atomic<std::uint32_t>> start;
    bool narrow;
    std::vector<Unset<std::uint16_t>> bins16;
    std::vector<Unset<int>> bins32;
    std::uint32_t longest;

    // The sines and cosines of every sub-sample direction, and the ray
    // signs of each column and sub-row (see sub_sample_signs,
    // tile_plan.cpp) where signs_by_table.
    SubSampleDirections dirs;
    bool signs_by_table;
    std::vector<unsigned char> column_signs, row_signs;

    int entry(std::uint32_t q) const { return narrow ? bins16[q].value : bins32[q].value; }
};

// Where the casts write: the image and depth buffers, width x height, and when not
// null, per sub-sample the index of the triangle it hit (-1 for none).
struct RenderTarget {
    BitmapPixel *colour;
    float *depth;
    int *winners;
};

// Makes the plan of the render of count triangles into a width x height
// image (both at least 1) at antialias x antialias sub-samples per pixel
// (1 x 1 for antialias below 1),
// its passes over the scene on up to `threads` threads, the table of
// prepared tests kept up to table_limit triangles. Fills *stats when not
// null, the set-up time counted from clock_start. false when memory runs
// out in a thread or the lists pass 2^32 entries; std::bad_alloc or
// std::length_error when a table cannot be made.
bool PlanTiles(TilePlan &plan, RayKernel kernel, const SceneTriangle *tris, int count, int width, int height,
               int antialias, int threads, int table_limit, RenderStats *stats,
               std::chrono::steady_clock::time_point clock_start);

} // namespace tiles
} // namespace eqdepth

#endif // EQDEPTH_TILE_PLAN_H
