// What one tile of the render does (tile_cast.cpp): it gathers its list
// from the plan (tile_plan.h) into the lists of its rows, and casts each
// row, four neighbouring rays at a time, walking the row's list with one
// of the two ray kernels (one ray at a time, and four at once with AVX2).
#ifndef EQDEPTH_TILE_CAST_H
#define EQDEPTH_TILE_CAST_H

#include "eqdepth/eqdepth.h"
#include "eqdepth/raycore.h"
#include "eqdepth/tile_plan.h"

#include <cstdint>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#define EQDEPTH_HAVE_AVX2_KERNEL 1
#endif

namespace eqdepth {
namespace tiles {

// What a thread keeps from one tile to the next: room for the longest of
// the plan's lists.
struct TileScratch {
    explicit TileScratch(const TilePlan &plan);

    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> spare;  // for SortByBound
    std::vector<TileEntry> rows[TILE]; // per row of the tile, its entries in ascending order of bound
    std::vector<PreparedSlot> slots;   // when the tests are made on demand
    std::vector<unsigned char> ready;
};

// Four neighbouring sub-samples of one row (lanes), in the order in which
// their pixel sums are formed; lanes past the tile's last sub-sample are
// not valid and take no part.
struct RayGroup {
    double dx[4], dy[4], dz[4];
    int col[4];      // tile-local pixel column of each lane
    unsigned valid;  // lanes that hold a ray
    unsigned touch;  // bit c: some valid lane lies in tile column c
    bool same_signs; // every valid lane has the RayMask signs
    unsigned signs;
    unsigned cull[3][4]; // otherwise per axis x, y, z and its two side_mask bits: the lanes they cull

    // Sets same_signs and signs, or cull, from the lanes' RayMask values.
    void set_signs(const unsigned rm[4])
    {
        same_signs = true;
        signs = rm[0];
        for (int t = 1; t < 4; t++)
            if (((valid >> t) & 1u) != 0 && rm[t] != rm[0])
                same_signs = false;
        if (same_signs)
            return;
        unsigned below[3] = {0, 0, 0}, above[3] = {0, 0, 0};
        for (int axis = 0; axis < 3; axis++)
            for (int t = 0; t < 4; t++) {
                below[axis] |= ((rm[t] >> (2 * axis)) & 1u) << t;
                above[axis] |= ((rm[t] >> (2 * axis + 1)) & 1u) << t;
            }
        set_cull(below, above);
    }

    // The same from the lanes whose component on each axis lies below 0
    // (below) and above 0 (above).
    void set_sign_masks(const unsigned below[3], const unsigned above[3])
    {
        same_signs = true;
        signs = 0;
        for (int axis = 0; axis < 3; axis++) {
            const unsigned b = below[axis] & valid, a = above[axis] & valid;
            same_signs = same_signs && (b == 0 || b == valid) && (a == 0 || a == valid);
            signs |= (b != 0 ? 1u : 0u) << (2 * axis) | (a != 0 ? 1u : 0u) << (2 * axis + 1);
        }
        if (!same_signs)
            set_cull(below, above);
    }

    // cull from the lanes below and above 0 on each axis.
    void set_cull(const unsigned below[3], const unsigned above[3])
    {
        for (int axis = 0; axis < 3; axis++) {
            cull[axis][0] = 0;
            cull[axis][1] = below[axis];
            cull[axis][2] = above[axis];
            cull[axis][3] = below[axis] | above[axis];
        }
    }
};

// A ray's sign mask: bits 0/1 for an x component below/above 0, 2/3 for
// y, 4/5 for z (a component of 0 sets neither), against the side flags of
// the entries.
inline unsigned RayMask(Vector3 d)
{
    return (d.x < 0 ? 1u : 0u) | (d.x > 0 ? 2u : 0u) | (d.y < 0 ? 4u : 0u) | (d.y > 0 ? 8u : 0u) |
           (d.z < 0 ? 16u : 0u) | (d.z > 0 ? 32u : 0u);
}

// The row's entries [first, last) in ascending order of their bound,
// tested on the group's lanes one ray at a time; best and win hold each
// lane's best pair (squared distance, index) so far and are updated. A
// lane left with no hit below NO_HIT then takes WalkTolerant's.
void WalkScalar(const TileEntry *first, const TileEntry *last, const RayTests &tests, const RayGroup &g, double best[4],
                int win[4]);

// The fallback of a ray (direction d, in tile column col) that RayHit
// gives no hit below NO_HIT on any triangle of its row's entries: the
// smallest pair (squared distance, index) of RayHitTolerant over the same
// entries, those below NO_HIT only; best (NO_HIT on entry) and win are
// updated. The one function both kernels call (the walks and
// CastRowAvx2), so both give the same bytes.
void WalkTolerant(const TileEntry *first, const TileEntry *last, const RayTests &tests, Vector3 d, int col,
                  double &best, int &win);

#ifdef EQDEPTH_HAVE_AVX2_KERNEL
// WalkScalar with the four-lane kernel, for processors with AVX2.
void WalkAvx2(const TileEntry *first, const TileEntry *last, const RayTests &tests, const RayGroup &g, double best[4],
              int win[4]);

// One row of a tile at one sub-sample per pixel, four pixels at a time,
// from the directions to the pixels. The same doubles and bytes as the
// general row loop (cast_row, tile_cast.cpp) with WalkAvx2 (which the
// scalar kernel's tests compare with the band scan, and this path with the
// scalar kernel): the directions are the same products, the side flags the
// RayMask of those directions, a lane with no hit takes WalkTolerant's as
// there, and
// a pixel is written as the general loop writes it at one sub-sample: the
// winner's packed_rgb, 0 where nothing is hit; depth -1e-10 + sqrt(best) as
// a float where that is not below 0.
struct RowCast {
    const TileEntry *first;
    const TileEntry *last;
    const RayTests *tests;
    const Unset<std::uint32_t> *rgb; // packed_rgb of each triangle's colour, then 0
    std::int64_t rgb_none;           // the index of that 0
    int ib, ie;                      // the tile's columns
    double row_cos, row_sin;
    const double *sin_lon;
    const double *cos_lon;
    BitmapPixel *pixel; // the image row
    float *dst;         // the depth row
    int *winners;       // when not null: per pixel of the row its winner's index, -1 for none
};
void CastRowAvx2(const RowCast &r);
#endif

// Casts the tile (tx, ty) of the plan into the target: every pixel of the
// tile gets its colour bytes and, where some sub-sample hit, its depth, and
// every sub-sample its winner when the target keeps them.
void CastTile(const TilePlan &plan, const RenderTarget &out, int tx, int ty, TileScratch &scratch);

// Sorts a tile's keys (bound << 32 | index) in ascending order of the
// bound, their upper 32 bits; spare is scratch. Keys of equal bound may
// come out in any order.
void SortByBound(std::vector<std::uint64_t> &keys, std::vector<std::uint64_t> &spare);

} // namespace tiles
} // namespace eqdepth

#endif // EQDEPTH_TILE_CAST_H
