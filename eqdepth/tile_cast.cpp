// What one tile of the render does (tile_cast.h): the walks over a row's
// list with the two ray kernels, the casts of a row (the general loop and
// its AVX2 twin at one sub-sample per pixel, side by side below), and the
// tile itself, which gathers its list from the plan (tile_plan.cpp) and
// casts its rows. The walks test the tiles' triangles with the same
// PrepareTriangle, RayHit and RayHitTolerant as the probe's, so the same
// doubles; both kernels give every lane the doubles RayHit gives, and the
// tests hold each to the nearest hit over every triangle.
//
// What a ray finds is the smallest pair (squared distance, index) over
// the triangles its row admits and its side flags let through, so a walk
// may visit them in any order and pass over any entry that provably
// cannot change that pair. The entries come in ascending order of their
// bound (a lower bound of every squared distance they can report): once
// the bound passes a lane's best squared distance, neither that entry nor
// any later one can win for the lane, since winning needs a squared
// distance below the best, or equal to it with a lower index. Entries of
// equal bound may come in any order for the same reason.
//
// Each row of a tile is cast four neighbouring sub-samples at a time: one
// pass over the row's list serves all four, each lane masked by the
// triangle's columns and side flags, and the walk stops once the bound
// passes the largest of the four best distances.
#include "eqdepth/tile_cast.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#ifdef EQDEPTH_HAVE_AVX2_KERNEL
#include <immintrin.h>
#endif

namespace eqdepth {
namespace tiles {

void RayTests::make(const TileEntry &e) const
{
    slots[e.slot].value = PrepareTriangle(scene[e.m]);
    ready[e.slot] = 1;
}

namespace {

// The lanes on which the entry is tested: valid, inside its columns, and
// not culled by its side flags (side_mask, tile_plan.cpp).
inline unsigned entry_lanes(const TileEntry &e, const RayGroup &g)
{
    unsigned lanes = g.valid;
    if ((e.cols & g.touch) != g.touch) {
        unsigned inside = 0;
        for (int t = 0; t < 4; t++)
            inside |= ((e.cols >> g.col[t]) & 1u) << t;
        lanes &= inside;
    }
    if (g.same_signs)
        return (e.mask & g.signs) != 0 ? 0 : lanes;
    return lanes & ~(g.cull[0][e.mask & 3u] | g.cull[1][(e.mask >> 2) & 3u] | g.cull[2][(e.mask >> 4) & 3u]);
}

// The largest best squared distance of the valid lanes: an entry whose
// bound lies above it cannot change any lane's result, nor can any entry
// after it in ascending order of the bound.
inline double farthest(const double best[4], unsigned valid)
{
    double far = -1;
    for (int t = 0; t < 4; t++)
        if ((valid >> t) & 1u)
            far = std::max(far, best[t]);
    return far;
}

// The walk both kernels share: the row's entries in ascending order of
// their bound, each tested on the lanes it reaches. The kernel's lane
// state keeps each lane's best pair (squared distance, index):
// test(tri, m, lanes) tests the entry and keeps, per lane hit, the smaller
// pair, returning whether any lane was hit; farthest() is the largest best
// squared distance of the valid lanes. Inlined into each kernel's walk, so
// the AVX2 one runs in that function's target.
template <class Lanes>
inline __attribute__((always_inline)) void walk_entries(const TileEntry *first, const TileEntry *last,
                                                        const RayTests &tests, const RayGroup &g, Lanes &state)
{
    double far = state.farthest();
    for (const TileEntry *e = first; e != last; ++e) {
        if (static_cast<double>(e->dlb) > far)
            break;
        const unsigned lanes = entry_lanes(*e, g);
        if (lanes != 0 && state.test(tests.of(*e), e->m, lanes))
            far = state.farthest();
    }
}

// walk_entries for two groups of the same row at once: one pass over the
// list, each entry tested on each group it can still change. A group
// passes over an entry whose bound lies above its farthest best, as a
// walk of its own stops there; the pass ends when both do.
template <class Lanes>
inline __attribute__((always_inline)) void walk_entries_pair(const TileEntry *first, const TileEntry *last,
                                                             const RayTests &tests, const RayGroup &ga, Lanes &a,
                                                             const RayGroup &gb, Lanes &b)
{
    double far_a = a.farthest(), far_b = b.farthest();
    for (const TileEntry *e = first; e != last; ++e) {
        const double bound = e->dlb;
        if (bound > far_a && bound > far_b)
            break;
        const unsigned lanes_a = bound > far_a ? 0 : entry_lanes(*e, ga);
        const unsigned lanes_b = bound > far_b ? 0 : entry_lanes(*e, gb);
        if ((lanes_a | lanes_b) == 0)
            continue;
        const RayTriangle &t = tests.of(*e);
        if (lanes_a != 0 && a.test(t, e->m, lanes_a))
            far_a = a.farthest();
        if (lanes_b != 0 && b.test(t, e->m, lanes_b))
            far_b = b.farthest();
    }
}

// The lane state of the one-ray-at-a-time kernel: RayHit per lane (as
// RayHitScreened gives it), and in near the lanes that some entry's test
// let through RayHitTolerant's screen.
struct ScalarLanes {
    const RayGroup &g;
    double *best;
    int *win;
    unsigned near;

    double farthest() const { return tiles::farthest(best, g.valid); }

    bool test(const RayTriangle &t, int m, unsigned lanes)
    {
        bool any = false;
        for (int k = 0; k < 4; k++) {
            if (((lanes >> k) & 1u) == 0)
                continue;
            Vector3 hit;
            bool screened;
            const bool hits = RayHitScreened(t, Vector3{g.dx[k], g.dy[k], g.dz[k]}, &hit, &screened);
            near |= (screened ? 1u : 0u) << k;
            if (hits) {
                const double d2 = HitDistance2(hit);
                if (d2 < best[k] || (d2 == best[k] && m < win[k])) {
                    best[k] = d2;
                    win[k] = m;
                }
                any = true;
            }
        }
        return any;
    }
};

// The lanes of the group that the walk left with no hit below NO_HIT
// (holes, a lane mask) take the fallback's result. Apart from the walks,
// which seldom need it.
//
// A walk need only take it for a lane that some entry let through the
// tolerant test's screen (the lane's near bit): a lane with no hit kept
// its best at NO_HIT, so the walk visited on it every entry WalkTolerant
// visits (the same stop, columns and side flags), and the screen on the
// same doubles is the first step of RayHitTolerant, which misses every
// entry the screen turns away. Sky rays thus cost nothing more.
__attribute__((noinline)) void fill_holes(const TileEntry *first, const TileEntry *last, const RayTests &tests,
                                          const RayGroup &g, unsigned holes, double best[4], int win[4])
{
    for (; holes != 0; holes &= holes - 1) {
        const int t = __builtin_ctz(holes);
        WalkTolerant(first, last, tests, Vector3{g.dx[t], g.dy[t], g.dz[t]}, g.col[t], best[t], win[t]);
    }
}

} // namespace

// The same entries as the walk's lane would test (its columns, and side
// flags against the ray's own sign mask), in the same ascending order of
// the bound, with the same stop. What lets the walk pass over an entry holds
// for the tolerant test too: the bound, the columns and the side flags come
// from HitBounds, whose box holds every hit RayHitTolerant can report, and
// a row lists every triangle whose admission band (latband.cpp) and box
// allow a tolerant hit from it (tile_plan.cpp).
// Kept out of line: the AVX2 walks (flattened) call this one body too.
__attribute__((noinline)) void WalkTolerant(const TileEntry *first, const TileEntry *last, const RayTests &tests,
                                            Vector3 d, int col, double &best, int &win)
{
    const unsigned signs = RayMask(d);
    for (const TileEntry *e = first; e != last; ++e) {
        if (static_cast<double>(e->dlb) > best)
            break;
        if (((e->cols >> col) & 1u) == 0 || (e->mask & signs) != 0)
            continue;
        Vector3 hit;
        if (RayHitTolerant(tests.of(*e), d, &hit)) {
            const double d2 = HitDistance2(hit);
            if (d2 < best || (d2 == best && e->m < win)) {
                best = d2;
                win = e->m;
            }
        }
    }
}

void WalkScalar(const TileEntry *first, const TileEntry *last, const RayTests &tests, const RayGroup &g, double best[4],
                int win[4])
{
    ScalarLanes state{g, best, win, 0};
    walk_entries(first, last, tests, g, state);
    if (state.near == 0)
        return;
    unsigned holes = 0;
    for (int t = 0; t < 4; t++)
        holes |= (!(best[t] < NO_HIT) ? 1u : 0u) << t;
    holes &= state.near & g.valid;
    if (holes != 0)
        fill_holes(first, last, tests, g, holes, best, win);
}

#ifdef EQDEPTH_HAVE_AVX2_KERNEL

#define EQDEPTH_AVX2 __attribute__((target("avx2"))) inline

namespace {

// The lane state of the four-lane kernel: RayHit on four lanes at once
// with AVX2 instructions. Every lane computes the doubles RayHit computes:
// the same products, differences and sums in the same order (each dot
// product summed left to right, (x + y) + z), the same three quotients,
// the same comparisons. Packed IEEE multiplication, subtraction, addition,
// division and square root round each lane exactly as the scalar
// instructions do, the rounding mode and the handling of subnormals are
// the same (both follow MXCSR), and nothing is fused: the functions are
// built for AVX2 alone, not FMA, under -ffp-contract=off. The numerator
// tests before the divisions are the tolerant test's screen
// (raycore::TolerantScreen), as the scalar kernel's RayHitScreened takes
// it, on the same values (negation and absolute value flip or clear the
// sign bit, as the scalar code's do); they reject only certain misses of
// both tests, so a lane they let through is decided by the exact checks as
// RayHit decides it, and is marked near. Comparisons are ordered and
// quiet, false for NaN like the scalar ones: a NaN det passes the det test
// in both, and a NaN quotient fails the test of t in both.
//
// The checks of u and v are skipped where they certainly pass, and their
// quotients with them: with as, bs >= 0 (so a and det agree in sign, or a
// is a zero, and a / det is at least 0 or a -0, which the test u < 0 lets
// through; the same for v) and the rounded as + bs at most the rounded
// |det| (1 - 1e-12), the exact (a + b) / det lies below
// (1 - 1e-12 + 3 eps), so u = a / det <= 1 before rounding (b / det >= 0)
// and after, and the rounded u, v and their rounded sum stay within a
// factor (1 + eps)^2 of it: below 1. The quotient t = tnum / det and its
// test are always made.
//
// The best pairs stay in registers: best as four doubles (lanes that hold
// no ray start at -1, below every squared distance, so they never raise
// the farthest), win as four 64-bit indices.
struct Avx2Lanes {
    __m256d dx, dy, dz;
    __m256d best;
    __m256i win;
    unsigned near; // the lanes some entry let through the screen

    EQDEPTH_AVX2 double farthest() const
    {
        const __m128d pair = _mm_max_pd(_mm256_castpd256_pd128(best), _mm256_extractf128_pd(best, 1));
        return _mm_cvtsd_f64(_mm_max_sd(pair, _mm_unpackhi_pd(pair, pair)));
    }

    EQDEPTH_AVX2 bool test(const RayTriangle &t, int m, unsigned lanes)
    {
        const __m256d sign = _mm256_set1_pd(-0.0);
        const __m256d zero = _mm256_setzero_pd();
        const __m256d one = _mm256_set1_pd(1.0);
        const __m256d e2x = _mm256_broadcast_sd(&t.edge2.x);
        const __m256d e2y = _mm256_broadcast_sd(&t.edge2.y);
        const __m256d e2z = _mm256_broadcast_sd(&t.edge2.z);
        // pvec = d x edge2
        const __m256d px = _mm256_sub_pd(_mm256_mul_pd(dy, e2z), _mm256_mul_pd(dz, e2y));
        const __m256d py = _mm256_sub_pd(_mm256_mul_pd(dz, e2x), _mm256_mul_pd(dx, e2z));
        const __m256d pz = _mm256_sub_pd(_mm256_mul_pd(dx, e2y), _mm256_mul_pd(dy, e2x));
        // det = edge1 . pvec
        const __m256d det = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_broadcast_sd(&t.edge1.x), px),
                                                        _mm256_mul_pd(_mm256_broadcast_sd(&t.edge1.y), py)),
                                          _mm256_mul_pd(_mm256_broadcast_sd(&t.edge1.z), pz));
        const __m256d flat = _mm256_and_pd(_mm256_cmp_pd(det, _mm256_set1_pd(-1e-10), _CMP_GT_OQ),
                                           _mm256_cmp_pd(det, _mm256_set1_pd(1e-10), _CMP_LT_OQ));
        // a = tvec . pvec, b = d . qvec
        const __m256d a = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_broadcast_sd(&t.tvec.x), px),
                                                      _mm256_mul_pd(_mm256_broadcast_sd(&t.tvec.y), py)),
                                        _mm256_mul_pd(_mm256_broadcast_sd(&t.tvec.z), pz));
        const __m256d b = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, _mm256_broadcast_sd(&t.qvec.x)),
                                                      _mm256_mul_pd(dy, _mm256_broadcast_sd(&t.qvec.y))),
                                        _mm256_mul_pd(dz, _mm256_broadcast_sd(&t.qvec.z)));
        const __m256d det_sign = _mm256_and_pd(det, sign);
        const __m256d as = _mm256_xor_pd(a, det_sign);
        const __m256d bs = _mm256_xor_pd(b, det_sign);
        const __m256d adet = _mm256_andnot_pd(sign, det);
        // -(|det| 2 tau) and |det| (1 + 2 tau): raycore::TolerantScreen.
        const __m256d outside = _mm256_xor_pd(_mm256_mul_pd(adet, _mm256_set1_pd(2 * HIT_TOLERANCE)), sign);
        const __m256d limit = _mm256_mul_pd(adet, _mm256_set1_pd(1 + 2 * HIT_TOLERANCE));
        const __m256d certain_miss =
            _mm256_or_pd(_mm256_or_pd(flat, _mm256_or_pd(_mm256_cmp_pd(as, outside, _CMP_LT_OQ),
                                                         _mm256_cmp_pd(bs, outside, _CMP_LT_OQ))),
                         _mm256_or_pd(_mm256_cmp_pd(as, limit, _CMP_GT_OQ),
                                      _mm256_cmp_pd(_mm256_add_pd(as, bs), limit, _CMP_GT_OQ)));
        const unsigned open = lanes & ~static_cast<unsigned>(_mm256_movemask_pd(certain_miss));
        if (open == 0)
            return false;
        near |= open;
        const __m256d dist = _mm256_div_pd(_mm256_broadcast_sd(&t.tnum), det);
        // Lanes certainly inside need no quotients u and v (see above).
        const __m256d sure = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(as, zero, _CMP_GE_OQ), _mm256_cmp_pd(bs, zero, _CMP_GE_OQ)),
            _mm256_cmp_pd(_mm256_add_pd(as, bs), _mm256_mul_pd(adet, _mm256_set1_pd(1 - 1e-12)), _CMP_LE_OQ));
        unsigned inside = open;
        if ((open & ~static_cast<unsigned>(_mm256_movemask_pd(sure))) != 0) {
            const __m256d u = _mm256_div_pd(a, det);
            const __m256d v = _mm256_div_pd(b, det);
            const __m256d miss = _mm256_or_pd(
                _mm256_or_pd(_mm256_cmp_pd(u, zero, _CMP_LT_OQ), _mm256_cmp_pd(u, one, _CMP_GT_OQ)),
                _mm256_or_pd(_mm256_cmp_pd(v, zero, _CMP_LT_OQ), _mm256_cmp_pd(_mm256_add_pd(u, v), one, _CMP_GT_OQ)));
            inside = open & ~static_cast<unsigned>(_mm256_movemask_pd(miss));
        }
        const unsigned hits = inside & static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(dist, zero, _CMP_GT_OQ)));
        if (hits == 0)
            return false;
        // hit = dist d; its squared length (x x + y y) + z z.
        const __m256d hx = _mm256_mul_pd(dist, dx);
        const __m256d hy = _mm256_mul_pd(dist, dy);
        const __m256d hz = _mm256_mul_pd(dist, dz);
        const __m256d d2 =
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(hx, hx), _mm256_mul_pd(hy, hy)), _mm256_mul_pd(hz, hz));
        // Per lane hit: d2 < best, or d2 == best and m < win.
        const __m256i index = _mm256_set1_epi64x(m);
        const __m256d lower_index = _mm256_castsi256_pd(_mm256_cmpgt_epi64(win, index));
        const __m256d nearer = _mm256_or_pd(_mm256_cmp_pd(d2, best, _CMP_LT_OQ),
                                            _mm256_and_pd(_mm256_cmp_pd(d2, best, _CMP_EQ_OQ), lower_index));
        const __m256d keep = _mm256_and_pd(nearer, lane_mask(hits));
        best = _mm256_blendv_pd(best, d2, keep);
        win = _mm256_castpd_si256(_mm256_blendv_pd(_mm256_castsi256_pd(win), _mm256_castsi256_pd(index), keep));
        return true;
    }

    // All bits set in the 64-bit lanes whose bit is set in lanes.
    EQDEPTH_AVX2 static __m256d lane_mask(unsigned lanes)
    {
        const __m256i bits = _mm256_set_epi64x(8, 4, 2, 1);
        const __m256i set = _mm256_and_si256(_mm256_set1_epi64x(lanes), bits);
        return _mm256_castsi256_pd(_mm256_cmpeq_epi64(set, bits));
    }
};

} // namespace

__attribute__((target("avx2"), flatten)) void WalkAvx2(const TileEntry *first, const TileEntry *last,
                                                       const RayTests &tests, const RayGroup &g, double best[4],
                                                       int win[4])
{
    const __m256d valid = Avx2Lanes::lane_mask(g.valid);
    Avx2Lanes state;
    state.dx = _mm256_loadu_pd(g.dx);
    state.dy = _mm256_loadu_pd(g.dy);
    state.dz = _mm256_loadu_pd(g.dz);
    state.best = _mm256_blendv_pd(_mm256_set1_pd(-1), _mm256_loadu_pd(best), valid);
    state.win = _mm256_set_epi64x(win[3], win[2], win[1], win[0]);
    state.near = 0;
    walk_entries(first, last, tests, g, state);
    const __m256d no_hit = _mm256_set1_pd(NO_HIT);
    const unsigned holes =
        state.near & static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(state.best, no_hit, _CMP_NLT_UQ)));
    double lanes_best[4];
    std::int64_t lanes_win[4];
    _mm256_storeu_pd(lanes_best, state.best);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes_win), state.win);
    for (int t = 0; t < 4; t++)
        if ((g.valid >> t) & 1u) {
            best[t] = lanes_best[t];
            win[t] = static_cast<int>(lanes_win[t]);
        }
    if (holes != 0)
        fill_holes(first, last, tests, g, holes, best, win);
}

#endif

// The rows. A row of a tile is cast four neighbouring sub-samples at a
// time, in the order of the pixel sums: pixel by pixel, within a pixel k
// (longitude) outer and l (latitude) inner. The general loop (cast_row)
// serves every antialias level and both kernels; at one sub-sample per
// pixel the AVX2 kernel has a row of its own (CastRowAvx2), which writes the
// same bytes. Each pixel's sums are formed in the order of its
// sub-samples, whichever thread casts its tile, so the thread count changes
// nothing.

namespace {

// One row of a tile: the row j, the tile's columns ib .. ie - 1, and the
// row's entries [first, last).
struct RowSpan {
    int j, ib, ie;
    const TileEntry *first;
    const TileEntry *last;
};

// The walk of a row's entries, WalkScalar or WalkAvx2.
using Walk = void (*)(const TileEntry *, const TileEntry *, const RayTests &, const RayGroup &, double[4], int[4]);

// Pixel, k and l of a group's first sub-sample, carried from group to
// group (for more than one sub-sample per pixel).
struct SubSample {
    int px, k, l;
};

// The group of the row's sub-samples s0 .. s0 + 3 at one sub-sample per
// pixel: lane t is column ib + s0 + t (the last sub-sample for lanes past
// the row, which are not valid); rm the lanes' RayMask.
inline void group_one_per_pixel(const TilePlan &p, const RowSpan &r, std::int64_t s0, std::int64_t samples, RayGroup &g,
                                unsigned rm[4])
{
    // The first sub-row's values, for one sub-sample per pixel.
    const double row_cos = p.dirs.cos_lat[static_cast<std::size_t>(r.j) * p.a];
    const double row_sin = p.dirs.sin_lat[static_cast<std::size_t>(r.j) * p.a];
    const unsigned row_sign = p.row_signs[static_cast<std::size_t>(r.j) * p.a];
    for (int t = 0; t < 4; t++) {
        const int px = static_cast<int>(std::min(s0 + t, samples - 1));
        const std::size_t c = static_cast<std::size_t>(r.ib + px);
        g.dx[t] = row_cos * p.dirs.sin_lon[c];
        g.dy[t] = row_cos * p.dirs.cos_lon[c];
        g.dz[t] = row_sin;
        rm[t] = p.signs_by_table ? p.column_signs[c] | row_sign : RayMask(Vector3{g.dx[t], g.dy[t], g.dz[t]});
        g.col[t] = px;
        if (s0 + t < samples) {
            g.valid |= 1u << t;
            g.touch |= 1u << px;
        }
    }
}

// The same at a x a sub-samples per pixel: lane t is sub-sample
// min(s0 + t, samples - 1), pixel px, then k and l within it, from `at`
// (the group's first), which moves on to the next group's first.
inline void group_per_sub_sample(const TilePlan &p, const RowSpan &r, std::int64_t s0, std::int64_t samples,
                                 SubSample &at, RayGroup &g, unsigned rm[4])
{
    const int a = p.a;
    int px = at.px, k = at.k, l = at.l;
    for (int t = 0; t < 4; t++) {
        const std::size_t c = static_cast<std::size_t>(r.ib + px) * a + static_cast<std::size_t>(k);
        const std::size_t row = static_cast<std::size_t>(r.j) * a + static_cast<std::size_t>(l);
        g.dx[t] = p.dirs.cos_lat[row] * p.dirs.sin_lon[c];
        g.dy[t] = p.dirs.cos_lat[row] * p.dirs.cos_lon[c];
        g.dz[t] = p.dirs.sin_lat[row];
        rm[t] = p.signs_by_table ? p.column_signs[c] | p.row_signs[row] : RayMask(Vector3{g.dx[t], g.dy[t], g.dz[t]});
        g.col[t] = px;
        if (s0 + t < samples) {
            g.valid |= 1u << t;
            g.touch |= 1u << px;
        }
        if (s0 + t + 1 < samples && ++l == a) {
            l = 0;
            if (++k == a) {
                k = 0;
                px++;
            }
        }
    }
    at = SubSample{px, k, l};
}

// The general loop over the sub-samples of a row: every group walked with
// walk, each valid lane added to its pixel's sums, and a pixel written once
// its last sub-sample is in: its colour bytes (StorePixelColour), and its
// depth, the mean of -1e-10 + the hit distances, where that is not below 0.
void cast_row(const TilePlan &p, const RenderTarget &out, const RayTests &tests, const RowSpan &r, Walk walk)
{
    const std::int64_t per_pixel = static_cast<std::int64_t>(p.a) * p.a;
    const std::size_t row_start = static_cast<std::size_t>(r.j) * p.width;
    BitmapPixel *pixel = out.colour + row_start;
    float *dst = out.depth + row_start;
    const std::int64_t samples = static_cast<std::int64_t>(r.ie - r.ib) * per_pixel;
    double red = 0, green = 0, blue = 0, depth_sum = -1e-10;
    std::int64_t in_pixel = 0;
    int i = r.ib;
    SubSample at{0, 0, 0};
    for (std::int64_t s0 = 0; s0 < samples; s0 += 4) {
        RayGroup g;
        unsigned rm[4];
        g.valid = 0;
        g.touch = 0;
        if (p.a == 1)
            group_one_per_pixel(p, r, s0, samples, g, rm);
        else
            group_per_sub_sample(p, r, s0, samples, at, g, rm);
        g.set_signs(rm);
        double best[4] = {NO_HIT, NO_HIT, NO_HIT, NO_HIT};
        int win[4] = {-1, -1, -1, -1};
        walk(r.first, r.last, tests, g, best, win);
        for (int t = 0; t < 4 && ((g.valid >> t) & 1u) != 0; t++) {
            if (out.winners != nullptr)
                out.winners[(row_start + static_cast<std::size_t>(i)) * static_cast<std::size_t>(per_pixel) +
                            static_cast<std::size_t>(in_pixel)] = best[t] < 1e31 ? win[t] : -1;
            if (best[t] < 1e31) {
                const Vector3 &col = p.tris[win[t]].colour;
                red += col.x;
                green += col.y;
                blue += col.z;
                depth_sum += std::sqrt(best[t]);
            }
            if (++in_pixel == per_pixel) {
                StorePixelColour(pixel[i], red, green, blue, per_pixel, p.divisor);
                if (per_pixel > 1)
                    depth_sum = depth_sum / p.divisor;
                if (depth_sum >= 0)
                    dst[i] = static_cast<float>(depth_sum);
                red = green = blue = 0;
                depth_sum = -1e-10;
                in_pixel = 0;
                i++;
            }
        }
    }
}

} // namespace

#ifdef EQDEPTH_HAVE_AVX2_KERNEL

namespace {

// Sets up the group of the n (0 to 4) pixels from column k of the tile:
// their directions, lanes and side flags, and best pairs yet to be found.
EQDEPTH_AVX2 void start_group(const RowCast &r, int k, int n, RayGroup &g, Avx2Lanes &state)
{
    const __m256d zero = _mm256_setzero_pd();
    g.valid = (1u << n) - 1;
    g.touch = g.valid << k;
    state.best = _mm256_blendv_pd(_mm256_set1_pd(-1), _mm256_set1_pd(NO_HIT), Avx2Lanes::lane_mask(g.valid));
    state.win = _mm256_set1_epi64x(-1);
    state.near = 0;
    if (n == 0) {
        state.dx = state.dy = state.dz = zero;
        g.same_signs = true;
        g.signs = 0;
        return;
    }
    const int i = r.ib + k;
    __m256d sin_lon, cos_lon;
    if (n == 4) {
        sin_lon = _mm256_loadu_pd(r.sin_lon + i);
        cos_lon = _mm256_loadu_pd(r.cos_lon + i);
    } else {
        double s[4], c[4];
        for (int t = 0; t < 4; t++) {
            s[t] = r.sin_lon[i + std::min(t, n - 1)];
            c[t] = r.cos_lon[i + std::min(t, n - 1)];
        }
        sin_lon = _mm256_loadu_pd(s);
        cos_lon = _mm256_loadu_pd(c);
    }
    for (int t = 0; t < 4; t++)
        g.col[t] = k + std::min(t, n - 1);
    const __m256d row_cos = _mm256_set1_pd(r.row_cos);
    state.dx = _mm256_mul_pd(row_cos, sin_lon);
    state.dy = _mm256_mul_pd(row_cos, cos_lon);
    state.dz = _mm256_set1_pd(r.row_sin);
    const unsigned below[3] = {static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(state.dx, zero, _CMP_LT_OQ))),
                               static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(state.dy, zero, _CMP_LT_OQ))),
                               r.row_sin < 0 ? 15u : 0u};
    const unsigned above[3] = {static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(state.dx, zero, _CMP_GT_OQ))),
                               static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(state.dy, zero, _CMP_GT_OQ))),
                               r.row_sin > 0 ? 15u : 0u};
    g.set_sign_masks(below, above);
}

} // namespace

namespace {

// The pixels of the row (bit k of holes for column ib + k) that no
// triangle gives a hit below NO_HIT take the fallback's, from the direction
// start_group made (the same products). Apart from the row's cast, which
// seldom needs it.
__attribute__((noinline)) void fill_row_holes(const RowCast &r, unsigned holes, double best[TILE],
                                              std::int64_t win[TILE])
{
    for (; holes != 0; holes &= holes - 1) {
        const int k = __builtin_ctz(holes);
        const int i = r.ib + k;
        int w = static_cast<int>(win[k]);
        WalkTolerant(r.first, r.last, *r.tests, Vector3{r.row_cos * r.sin_lon[i], r.row_cos * r.cos_lon[i], r.row_sin},
                     k, best[k], w);
        win[k] = w;
    }
}

} // namespace

__attribute__((target("avx2"), flatten)) void CastRowAvx2(const RowCast &r)
{
    const __m256d zero = _mm256_setzero_pd();
    const int count = r.ie - r.ib;
    // Every group's walk first, then every pixel: the square roots and
    // stores then wait on no walk, nor a walk on them.
    alignas(32) double best[TILE];
    alignas(32) std::int64_t win[TILE];
    // Two groups of four pixels walk the row's list together. holes: bit k
    // for a pixel with no hit below NO_HIT that some entry let through the
    // tolerant test's screen (see fill_holes; lanes past the row are never
    // near).
    unsigned holes = 0;
    const __m256d no_hit = _mm256_set1_pd(NO_HIT);
    for (int k = 0; k < count; k += 8) {
        RayGroup ga, gb;
        Avx2Lanes a, b;
        start_group(r, k, std::min(4, count - k), ga, a);
        start_group(r, k + 4, std::max(0, std::min(4, count - k - 4)), gb, b);
        walk_entries_pair(r.first, r.last, *r.tests, ga, a, gb, b);
        _mm256_store_pd(best + k, a.best);
        _mm256_store_si256(reinterpret_cast<__m256i *>(win + k), a.win);
        holes |= (a.near & static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(a.best, no_hit, _CMP_NLT_UQ)))) << k;
        if (k + 4 < count) {
            _mm256_store_pd(best + k + 4, b.best);
            _mm256_store_si256(reinterpret_cast<__m256i *>(win + k + 4), b.win);
            holes |= (b.near & static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(b.best, no_hit, _CMP_NLT_UQ))))
                     << (k + 4);
        }
    }
    if (holes != 0)
        fill_row_holes(r, holes, best, win);

    if (r.winners != nullptr)
        for (int k = 0; k < count; k++)
            r.winners[r.ib + k] = best[k] < 1e31 ? static_cast<int>(win[k]) : -1;

    // The pixels: colour and depth of the lanes that hit below 1e31.
    for (int k = 0; k < count; k += 4) {
        const int i = r.ib + k;
        const int n = std::min(4, count - k);
        const __m256d lane_best = _mm256_load_pd(best + k);
        const __m256d hit = _mm256_and_pd(_mm256_cmp_pd(lane_best, _mm256_set1_pd(1e31), _CMP_LT_OQ),
                                          Avx2Lanes::lane_mask((1u << n) - 1));
        // A lane that hit nothing reads the table's last entry, 0.
        alignas(32) std::int64_t index[4];
        _mm256_store_si256(
            reinterpret_cast<__m256i *>(index),
            _mm256_castpd_si256(_mm256_blendv_pd(
                _mm256_castsi256_pd(_mm256_set1_epi64x(r.rgb_none)),
                _mm256_castsi256_pd(_mm256_load_si256(reinterpret_cast<const __m256i *>(win + k))), hit)));
        const std::uint32_t rgb_of[4] = {r.rgb[index[0]].value, r.rgb[index[1]].value, r.rgb[index[2]].value,
                                         r.rgb[index[3]].value};
        const __m128i rgb = _mm_setr_epi32(static_cast<int>(rgb_of[0]), static_cast<int>(rgb_of[1]),
                                           static_cast<int>(rgb_of[2]), static_cast<int>(rgb_of[3]));
        const __m256d depth_sum = _mm256_add_pd(_mm256_set1_pd(-1e-10), _mm256_sqrt_pd(lane_best));
        const __m256d near = _mm256_and_pd(hit, _mm256_cmp_pd(depth_sum, zero, _CMP_GE_OQ));
        const __m128 depth = _mm256_cvtpd_ps(depth_sum);
        if (n == 4) {
            __m128i *const at = reinterpret_cast<__m128i *>(r.pixel + i);
            const __m128i alpha = _mm_and_si128(_mm_loadu_si128(at), _mm_set1_epi32(static_cast<int>(0xff000000u)));
            _mm_storeu_si128(at, _mm_or_si128(rgb, alpha));
            // The low halves of the 64-bit lane masks choose between the
            // new depths and those already there (a blend: a masked store
            // is slow on some processors).
            const __m128 mask = _mm_castsi128_ps(_mm256_castsi256_si128(
                _mm256_permutevar8x32_epi32(_mm256_castpd_si256(near), _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0))));
            _mm_storeu_ps(r.dst + i, _mm_blendv_ps(_mm_loadu_ps(r.dst + i), depth, mask));
        } else {
            float depths[4];
            _mm_storeu_ps(depths, depth);
            const unsigned write = static_cast<unsigned>(_mm256_movemask_pd(near));
            for (int t = 0; t < n; t++) {
                BitmapPixel &p = r.pixel[i + t];
                p.red = static_cast<unsigned char>(rgb_of[t]);
                p.green = static_cast<unsigned char>(rgb_of[t] >> 8);
                p.blue = static_cast<unsigned char>(rgb_of[t] >> 16);
                if ((write >> t) & 1u)
                    r.dst[i + t] = depths[t];
            }
        }
    }
}
#endif

// The tile: its list from the plan, sorted and shared out among its rows,
// then its rows.

namespace {

// Bits first .. last of a tile row or column (none when last < first);
// first >= 0 and last < 16 where there are any.
inline unsigned bit_range(int first, int last)
{
    if (last < first)
        return 0;
    return ((2u << last) - 1) & ~((1u << first) - 1);
}

// The tile's columns ib .. ie - 1 and rows jb .. je - 1.
struct TileBox {
    int ib, ie, jb, je;
};

// The triangles of the tile's list, in ascending order of distance bound,
// each in the lists of the tile's rows it is seen from (a small triangle is
// seen from few of them); returns where the walks find their tests.
RayTests gather_lists(const TilePlan &p, std::size_t tile, const TileBox &box, TileScratch &scratch)
{
    // Sorted as 64-bit keys (bound, index): the bit patterns of floats not
    // below 0 order like their values.
    std::vector<std::uint64_t> &keys = scratch.keys;
    keys.clear();
    const std::uint32_t run_begin = p.start[tile].load(std::memory_order_relaxed);
    const std::uint32_t run_end = p.start[tile + 1].load(std::memory_order_relaxed);
    for (std::uint32_t q = run_begin; q < run_end; q++) {
        const int m = p.entry(q);
        std::uint32_t bits;
        std::memcpy(&bits, &p.foot[static_cast<std::size_t>(m)].dlb, sizeof bits);
        keys.push_back(std::uint64_t{bits} << 32 | static_cast<std::uint32_t>(m));
    }
    SortByBound(keys, scratch.spare);
    for (std::vector<TileEntry> &row : scratch.rows)
        row.clear();
    const int ib = box.ib, ie = box.ie, jb = box.jb, je = box.je, W = p.width;
    int entries = 0;
    for (const std::uint64_t key : keys) {
        const int m = static_cast<int>(key & 0xffffffffu);
        const Footprint &f = p.foot[static_cast<std::size_t>(m)];
        // Columns i of the tile with i0 <= i <= i1, or i + W <= i1 beyond
        // the seam; rows j in [j0, j1].
        const unsigned cols = bit_range(std::max(f.i0, ib) - ib, std::min(f.i1, ie - 1) - ib) |
                              bit_range(0, std::min(f.i1 - W, ie - 1) - ib);
        const unsigned rows = bit_range(std::max(f.j0, jb) - jb, std::min(f.j1, je - 1) - jb);
        if (cols == 0 || rows == 0)
            continue;
        const TileEntry e{f.dlb,
                          m,
                          p.table ? m : entries++,
                          static_cast<std::uint16_t>(cols),
                          static_cast<std::uint16_t>(rows),
                          static_cast<unsigned char>(f.mask)};
        for (unsigned left = e.rows; left != 0; left &= left - 1)
            scratch.rows[__builtin_ctz(left)].push_back(e);
        // The table is in the scene's order, and a tile's triangles lie
        // scattered over it: asked for now, their tests are at hand when
        // the walks reach them.
        if (p.table) {
            const RayTriangle *tri = &p.prepared[static_cast<std::size_t>(m)].value;
            __builtin_prefetch(tri);
            __builtin_prefetch(reinterpret_cast<const char *>(tri + 1) - 1);
        }
    }
    if (p.table)
        return RayTests{p.prepared.data(), nullptr, p.tris, false};
    scratch.ready.assign(static_cast<std::size_t>(entries), 0);
    return RayTests{scratch.slots.data(), scratch.ready.data(), p.tris, true};
}

} // namespace

TileScratch::TileScratch(const TilePlan &plan)
{
    keys.reserve(plan.longest);
    spare.reserve(plan.longest);
    if (!plan.table) {
        slots.resize(plan.longest);
        ready.reserve(plan.longest);
    }
}

void CastTile(const TilePlan &plan, const RenderTarget &out, int tx, int ty, TileScratch &scratch)
{
    const std::size_t tile = static_cast<std::size_t>(ty) * plan.tiles_x + static_cast<std::size_t>(tx);
    const int W = plan.width;
    const TileBox box{tx * TILE, std::min(W, tx * TILE + TILE), ty * TILE, std::min(plan.height, ty * TILE + TILE)};
    // The rows write whole cache lines of the image, but the four-lane row
    // reads them first (alpha, the depths of misses): asked for now, they
    // arrive while the tile gathers its lists.
    for (int j = box.jb; j < box.je; j++) {
        const std::size_t row = static_cast<std::size_t>(j) * W;
        for (const void *line : {static_cast<const void *>(out.colour + row + box.ib),
                                 static_cast<const void *>(out.colour + row + box.ie - 1),
                                 static_cast<const void *>(out.depth + row + box.ib),
                                 static_cast<const void *>(out.depth + row + box.ie - 1)})
            __builtin_prefetch(line, 1);
    }
    const RayTests tests = gather_lists(plan, tile, box, scratch);
    Walk walk = WalkScalar;
#ifdef EQDEPTH_HAVE_AVX2_KERNEL
    if (plan.kernel == RayKernel::Avx2)
        walk = WalkAvx2;
#endif
    for (int j = box.jb; j < box.je; j++) {
        const std::vector<TileEntry> &entries = scratch.rows[j - box.jb];
        const RowSpan r{j, box.ib, box.ie, entries.data(), entries.data() + entries.size()};
#ifdef EQDEPTH_HAVE_AVX2_KERNEL
        if (plan.a == 1 && plan.kernel == RayKernel::Avx2) {
            const std::size_t row = static_cast<std::size_t>(j) * W;
            CastRowAvx2(RowCast{r.first, r.last, &tests, plan.winner_rgb.data(), plan.n, r.ib, r.ie,
                                plan.dirs.cos_lat[static_cast<std::size_t>(j)],
                                plan.dirs.sin_lat[static_cast<std::size_t>(j)], plan.dirs.sin_lon.data(),
                                plan.dirs.cos_lon.data(), out.colour + row, out.depth + row,
                                out.winners != nullptr ? out.winners + row : nullptr});
            continue;
        }
#endif
        cast_row(plan, out, tests, r, walk);
    }
}

// A walk's result does not depend on the order
// among equal bounds: it may pass over an entry only when the entry's
// bound lies above the best squared distance found so far, and then the
// entry cannot win, before or after another of the same bound. So a long
// list is sorted by the bound alone, one byte at a time from the least
// significant (a stable counting sort per byte, which a byte the same in
// every key skips): a comparison sort's unpredictable branches cost more.
void SortByBound(std::vector<std::uint64_t> &keys, std::vector<std::uint64_t> &spare)
{
    const std::size_t count = keys.size();
    if (count < 64) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    spare.resize(count);
    std::uint64_t *from = keys.data();
    std::uint64_t *to = spare.data();
    for (int shift = 32; shift < 64; shift += 8) {
        std::size_t place[256] = {};
        for (std::size_t k = 0; k < count; k++)
            place[(from[k] >> shift) & 255u]++;
        if (place[(from[0] >> shift) & 255u] == count)
            continue;
        std::size_t sum = 0;
        for (std::size_t &p : place) {
            const std::size_t here = p;
            p = sum;
            sum += here;
        }
        for (std::size_t k = 0; k < count; k++)
            to[place[(from[k] >> shift) & 255u]++] = from[k];
        std::swap(from, to);
    }
    if (from != keys.data())
        keys.swap(spare);
}

} // namespace tiles
} // namespace eqdepth
