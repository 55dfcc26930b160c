// The walks of a tile's rows (see tilewalk.h).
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
#include "eqdepth/tilewalk.h"

#include <algorithm>
#include <cstdint>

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
// not culled by its side flags (side_mask, accel.cpp).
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
// its best at NO_HIT, so the walk visited on it every entry walk_tolerant
// visits (the same stop, columns and side flags), and the screen on the
// same doubles is the first step of RayHitTolerant, which misses every
// entry the screen turns away. Sky rays thus cost nothing more.
__attribute__((noinline)) void fill_holes(const TileEntry *first, const TileEntry *last, const RayTests &tests,
                                          const RayGroup &g, unsigned holes, double best[4], int win[4])
{
    for (; holes != 0; holes &= holes - 1) {
        const int t = __builtin_ctz(holes);
        walk_tolerant(first, last, tests, Vector3{g.dx[t], g.dy[t], g.dz[t]}, g.col[t], best[t], win[t]);
    }
}

} // namespace

// The same entries as the walk's lane would test (its columns, and side
// flags against the ray's own sign mask), in the same ascending order of
// the bound, with the same stop. What lets the walk pass over an entry holds
// for the tolerant test too: the bound, the columns and the side flags come
// from HitBounds, whose box holds every hit RayHitTolerant can report, and
// a row lists every triangle whose admission band (latband.cpp) and box
// allow a tolerant hit from it (accel.cpp).
// Kept out of line: the AVX2 walks (flattened) call this one body too.
__attribute__((noinline)) void walk_tolerant(const TileEntry *first, const TileEntry *last, const RayTests &tests,
                                             Vector3 d, int col, double &best, int &win)
{
    const unsigned signs = ray_mask(d);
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

void walk_scalar(const TileEntry *first, const TileEntry *last, const RayTests &tests, const RayGroup &g,
                 double best[4], int win[4])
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
// (raycore::tolerant_screen), as the scalar kernel's RayHitScreened takes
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
        // -(|det| 2 tau) and |det| (1 + 2 tau): raycore::tolerant_screen.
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

__attribute__((target("avx2"), flatten)) void walk_avx2(const TileEntry *first, const TileEntry *last,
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
        walk_tolerant(r.first, r.last, *r.tests, Vector3{r.row_cos * r.sin_lon[i], r.row_cos * r.cos_lon[i], r.row_sin},
                      k, best[k], w);
        win[k] = w;
    }
}

} // namespace

__attribute__((target("avx2"), flatten)) void cast_row_avx2(const RowCast &r)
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

} // namespace tiles

// A walk's result does not depend on the order
// among equal bounds: it may pass over an entry only when the entry's
// bound lies above the best squared distance found so far, and then the
// entry cannot win, before or after another of the same bound. So a long
// list is sorted by the bound alone, one byte at a time from the least
// significant (a stable counting sort per byte, which a byte the same in
// every key skips): a comparison sort's unpredictable branches cost more.
void sort_by_bound(std::vector<std::uint64_t> &keys, std::vector<std::uint64_t> &spare)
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

} // namespace eqdepth
