/*
 * The render: tiles of the equirectangular image, each holding the list of
 * the triangles that can be hit by a ray through one of its pixels, shared
 * out over threads.
 *
 * What a ray finds is fixed by the plain loop over the sorted scene: among
 * the triangles the ray's row admits (index below the first one, from the
 * carried band start on, whose latmin is above the row's lower latitude,
 * and latmax not below that latitude) and whose side flags let the ray
 * through, the one whose hit has the smallest squared distance, of which
 * only those below 1e32 count; of equal distances the lowest index. That is
 * the smallest pair (squared distance, index) over a set, so it does not
 * depend on the order in which the set is visited, and a triangle may be
 * left out of a ray's visit whenever it provably cannot report a hit for
 * that ray, or only one at a squared distance above the best found so far.
 *
 * Where a triangle can report a hit. With P = p0, E1 = edge1, E2 = edge2
 * (the stored doubles) and D the ray direction, the exact values of the
 * four products the test computes, det = E1.(D x E2), a = -P.(D x E2),
 * b = D.(-P x E1) and c = E2.(-P x E1), satisfy the identity
 * c D = det P + a E1 + b E2. The computed ones differ from them by at most
 * 7 eps |D||E1||E2|, 7 eps |P||D||E2|, 7 eps |D||P||E1| and
 * 7 eps |E2||P||E1| (eps = 2^-53: a cross product component errs by at
 * most gamma2 (|x1 y2| + |x2 y1|) <= gamma2 |x||y|, a dot product by
 * gamma3 times the sum of its absolute terms), so with the computed values
 * c D = det P + a E1 + b E2 + R, |R| <= 28 eps |D||P||E1||E2|. A reported
 * hit has |det| >= 1e-10, u = a/det and v = b/det rounded in [0, 1] with
 * u + v <= 1 rounded, and c/det > 0. Dividing by det, the point
 * Y = (c/det) D, which lies exactly on the ray, is P + u'E1 + v'E2 + R/det
 * with u', v' >= -tiny and u' + v' <= 1 + 3 eps: a point of the triangle
 * (its vertex box widened by 16 eps of the largest coordinate) moved by
 * R/det. For |det| there is a second lower bound besides 1e-10:
 * |c||D| <= |det||X'| + |R| with X' = Y - R/det the point in the triangle,
 * so |det| >= (|c| - |R|) / max |vertex|, which keeps R/det of the order of
 * the rounding of the coordinates unless the triangle's plane passes
 * through (or very near) the camera. The reported hit point H is Y with
 * each component rounded twice, within 2.1 eps |Y| of it. So every hit the
 * test can report lies, with its ray, inside the vertex box widened by
 * W = R/det + 16 eps max|coordinate| + 4 eps (max|coordinate| + R/det),
 * which is computed per triangle (sums of absolute components standing
 * in for lengths) and doubled, the second half more than covering the
 * rounding of the box faces (HitBounds). A triangle whose numbers leave
 * the range where this analysis holds (not finite, or products near
 * overflow) gets no box: it stays in every tile and is never passed over.
 *
 * The tiles' lists hold the prepared ray test of each triangle: the same
 * PrepareTriangle and RayHit as the probe's, so the same doubles.
 *
 * From the widened box: the latitudes and longitudes of its directions, a
 * further 1e-9 radian wide, give the pixel rows and columns that can see
 * it. The margin dwarfs every rounding on the way: atan2, sqrt and the
 * rays' own sines and cosines err by around 1e-16 radians, and turning an
 * angle into a pixel position by around 1e-16 of the image width, while
 * 1e-9 radians are W 1.6e-10 pixels. The sub-samples of pixel (i, j) lie
 * in [lon0(i), lon0(i + 1)) x [lat0(j), lat0(j + 1)), so the pixel holding
 * each end of the range is the last one that can see the box. And the
 * squared distance of its nearest point,
 * gx*gx + gy*gy + gz*gz in the order the ray test squares a hit point,
 * is a lower bound of any reported hit's squared distance, because
 * |H_i| >= g_i componentwise and rounding is monotonic. It is stored as a
 * float rounded down. A ray walks its tile's list in ascending order of
 * that bound and stops at the first one above its best squared distance:
 * every later triangle would report a larger one, never an equal one.
 *
 * The band is checked per row with the same comparisons as the plain loop:
 * the rows a triangle's latmax admits are a prefix (the row latitudes never
 * decrease), and the end of the row's run of admitted indices is found as
 * the plain loop finds it (by binary search when the latmin values are in
 * ascending order, by the same linear walk otherwise). Tiles are
 * independent and each pixel's sums are formed in the plain loop's order,
 * so the thread count changes nothing.
 */
#include "eqdepth/eqdepth.h"
#include "eqdepth/raycore.h"
#include "common/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <thread>

namespace eqdepth {

namespace {

constexpr double UNIT_ROUNDOFF = 1.1102230246251565e-16; // 2^-53, the unit roundoff
constexpr int TILE = 16;                      // tile side in pixels
constexpr double TILE_ANGLE_MARGIN = 1e-9;          // radians

// Latitude of the lower edge of row j, as the plain loop computes it.
inline double row_latitude(int j, int H)
{
    return j * PI / H - HALF_PI;
}

// Low 8 bits of a value truncated toward zero; a value beyond any integer
// (or not a number) gives 0.
unsigned char low_byte(double v)
{
    if (!(v > -9.2e18 && v < 9.2e18))
        return 0;
    return static_cast<unsigned char>(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) & 255u);
}

// Side flags as a mask against a ray's sign mask: bit 0/1 culls the
// triangle for a ray whose x component is below/above 0, bits 2/3 for y,
// bits 4/5 for z. A component of exactly 0 sets neither bit.
unsigned side_mask(const SceneTriangle &g)
{
    auto bits = [](int side) { return side == 1 ? 1u : (side == -1 ? 2u : 0u); };
    return bits(g.xside) | bits(g.yside) << 2 | bits(g.zside) << 4;
}

inline unsigned ray_mask(Vector3 d)
{
    return (d.x < 0 ? 1u : 0u) | (d.x > 0 ? 2u : 0u) | (d.y < 0 ? 4u : 0u) | (d.y > 0 ? 8u : 0u) |
           (d.z < 0 ? 16u : 0u) | (d.z > 0 ? 32u : 0u);
}

// An upper bound of the length of p: the sum of its absolute components,
// raised by a little more than its rounding.
double norm_bound(Vector3 p)
{
    return (std::fabs(p.x) + std::fabs(p.y) + std::fabs(p.z)) * (1 + 1e-15);
}

} // namespace

// The box that holds every hit the ray test can report for this triangle
// (see the top of the file); false when there is no such bound.
bool HitBounds(const SceneTriangle &g, const RayTriangle &t, double lo[3], double hi[3])
{
    const Vector3 v[3] = {g.p0, Vector3{g.p0.x + t.edge1.x, g.p0.y + t.edge1.y, g.p0.z + t.edge1.z},
                          Vector3{g.p0.x + t.edge2.x, g.p0.y + t.edge2.y, g.p0.z + t.edge2.z}};
    double maxabs = 0, xmax = 0;
    for (const Vector3 &p : v) {
        maxabs = std::max({maxabs, std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
        xmax = std::max(xmax, norm_bound(p));
    }
    const double np = norm_bound(g.p0), ne1 = norm_bound(t.edge1), ne2 = norm_bound(t.edge2);
    const double product = np * ne1 * ne2;
    const double largest = 1 + std::max({np, ne1, ne2});
    // Also false for anything not finite: comparisons with NaN fail.
    if (!(product < 1e290 && maxabs < 1e290 && xmax < 1e290 && std::fabs(t.tnum) < 1e300))
        return false;
    // 28 eps, with room for the rounding of the norms and |D| <= 1 + 1e-15;
    // and products that fall into the subnormals err by up to 2^-1074 each,
    // not relatively, which reaches R multiplied by at most about 40 times
    // the square of the largest length (or 1).
    const double rmax = 32 * UNIT_ROUNDOFF * product + 1e-300 * largest * largest;
    double detmin = 1e-10;
    if (xmax > 0) {
        const double q = (std::fabs(t.tnum) * (1 - 1e-12) - rmax) / (xmax * (1 + 1e-12));
        if (q > detmin)
            detmin = q;
    }
    const double rdet = rmax / detmin * (1 + 1e-12);
    const double w = 2 * (rdet + 16 * UNIT_ROUNDOFF * maxabs + 4 * UNIT_ROUNDOFF * (maxabs + rdet) + 1e-280);
    if (!(w < 1e300))
        return false;
    // w holds at least 32 eps max|coordinate| beyond the bound, more than
    // the half unit in the last place by which one subtraction or addition
    // can round a box face inwards.
    for (int axis = 0; axis < 3; axis++) {
        auto coord = [axis](const Vector3 &p) { return axis == 0 ? p.x : (axis == 1 ? p.y : p.z); };
        const double a = coord(v[0]), b = coord(v[1]), c = coord(v[2]);
        lo[axis] = std::min({a, b, c}) - w;
        hi[axis] = std::max({a, b, c}) + w;
    }
    return true;
}

namespace {

// The part of the image and the distance bound of one triangle.
struct Footprint {
    int i0, i1; // columns: i0 in [0, W), i1 in [i0, i0 + W); beyond W - 1 wraps
    int j0, j1; // rows, j1 < j0 when no row can see it
    float dlb;  // lower bound of its squared hit distances
    unsigned mask;
    // What the ray test needs, kept here so that a tile gathering its
    // triangles reads one small record of each.
    Vector3 p0, edge1, edge2;
    // Left unset: every element of the table is written before it is read,
    // and zeroing it first would cost a pass over it.
    Footprint() {}
};

// A float not above x (x >= 0), the largest one below the float range.
float float_below(double x)
{
    if (!(x <= std::numeric_limits<float>::max()))
        return std::numeric_limits<float>::max();
    float f = static_cast<float>(x);
    if (static_cast<double>(f) > x)
        f = std::nextafter(f, 0.0f);
    return f;
}

// Clamped floor of a real index, in [lo, hi].
int clamped_index(double x, int lo, int hi)
{
    if (!(x > lo))
        return lo;
    if (!(x < hi))
        return hi;
    return static_cast<int>(std::floor(x));
}

Footprint footprint_of(const SceneTriangle &g, const RayTriangle &t, int W, int H)
{
    Footprint f;
    f.i0 = 0;
    f.i1 = W - 1;
    f.j0 = 0;
    f.j1 = H - 1;
    f.dlb = 0.0f;
    f.mask = side_mask(g);
    f.p0 = g.p0;
    f.edge1 = g.edge1;
    f.edge2 = g.edge2;
    double lo[3], hi[3];
    if (!HitBounds(g, t, lo, hi))
        return f;
    double gap[3];
    for (int axis = 0; axis < 3; axis++)
        gap[axis] = lo[axis] > 0 ? lo[axis] : (hi[axis] < 0 ? -hi[axis] : 0);
    if (gap[0] == 0 && gap[1] == 0 && gap[2] == 0)
        return f; // the box holds the camera: every direction
    f.dlb = float_below(gap[0] * gap[0] + gap[1] * gap[1] + gap[2] * gap[2]);

    const double rho_min = std::sqrt(gap[0] * gap[0] + gap[1] * gap[1]);
    const double fx = std::max(-lo[0], hi[0]), fy = std::max(-lo[1], hi[1]);
    const double rho_max = std::sqrt(fx * fx + fy * fy);
    // Latitude is atan2(z, rho): rising with z, and with falling rho above
    // the horizon, rising rho below it.
    double lat_hi = hi[2] > 0 ? (rho_min > 0 ? std::atan2(hi[2], rho_min) : HALF_PI) : std::atan2(hi[2], rho_max);
    double lat_lo = lo[2] < 0 ? (rho_min > 0 ? std::atan2(lo[2], rho_min) : -HALF_PI) : std::atan2(lo[2], rho_max);
    lat_hi += TILE_ANGLE_MARGIN;
    lat_lo -= TILE_ANGLE_MARGIN;
    // A sub-sample of row j lies in [lat0(j), lat0(j + 1)).
    f.j0 = clamped_index((lat_lo + HALF_PI) * H / PI, 0, H - 1);
    f.j1 = clamped_index((lat_hi + HALF_PI) * H / PI, 0, H - 1);

    if (gap[0] == 0 && gap[1] == 0)
        return f; // across the vertical axis: every longitude
    // Longitude atan2(x, y) of the four corners of the box seen from above;
    // a box across the seam at -y is measured from 0 to 2 pi instead.
    const bool seam = lo[0] <= 0 && hi[0] >= 0 && hi[1] < 0;
    double lon_lo = 1e9, lon_hi = -1e9;
    for (double x : {lo[0], hi[0]})
        for (double y : {lo[1], hi[1]}) {
            double lon = std::atan2(x, y);
            if (seam && lon < 0)
                lon += TWO_PI;
            lon_lo = std::min(lon_lo, lon);
            lon_hi = std::max(lon_hi, lon);
        }
    lon_lo -= TILE_ANGLE_MARGIN;
    lon_hi += TILE_ANGLE_MARGIN;
    // A sub-sample of column i lies in [lon0(i), lon0(i + 1)).
    const double x0 = std::floor((lon_lo + PI) * W / TWO_PI);
    const double x1 = std::floor((lon_hi + PI) * W / TWO_PI);
    if (!(x1 - x0 + 1 < W))
        return f;
    int i0 = static_cast<int>(x0), i1 = static_cast<int>(x1);
    if (i0 < 0) {
        i0 += W;
        i1 += W;
    } else if (i0 >= W) {
        i0 -= W;
        i1 -= W;
    }
    f.i0 = i0;
    f.i1 = i1;
    return f;
}

// Runs task(n) for n = 0 .. tasks - 1 on up to `threads` threads, the
// calling one included; each thread first makes its own scratch state with
// make_state. Returns false when some task could not run (memory).
template <class MakeState, class Task>
bool run_tasks(int threads, int tasks, MakeState make_state, Task task)
{
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    auto worker = [&]() noexcept {
        try {
            auto state = make_state();
            for (int n; (n = next.fetch_add(1)) < tasks;) {
                task(n, state);
                done.fetch_add(1);
            }
        } catch (const std::bad_alloc &) {
            // The other threads carry on with the remaining tasks.
        }
    };
    std::vector<std::thread> pool;
    try {
        const int extra = std::min(threads, tasks) - 1;
        pool.reserve(static_cast<std::size_t>(std::max(extra, 0)));
        for (int k = 0; k < extra; k++)
            pool.emplace_back(worker);
    } catch (const std::system_error &) {
        // Fewer threads: the ones running share all tasks.
    } catch (const std::bad_alloc &) {
    }
    worker();
    for (std::thread &th : pool)
        th.join();
    return done.load() == tasks;
}

struct NoState {};

// One tile's working lists, allocated once per thread.
struct TileEntry {
    float dlb;
    int m;
    int i0, i1, j0, j1;
    unsigned mask;
    RayTriangle tri;
};

struct TileScratch {
    std::vector<std::uint64_t> keys;
    std::vector<TileEntry> all;
    std::vector<const TileEntry *> row;
};

} // namespace

int RenderTriangles(const SceneTriangle *tris, int count, int width, int height, int antialias, int threads,
                    BitmapPixel *colour, float *depth, RenderStats *stats)
{
    const auto clock_start = std::chrono::steady_clock::now();
    const int W = width;
    const int H = height;
    const int a = antialias > 0 ? antialias : 1;
    const double divisor = static_cast<double>(a) * a;
    const int n = count > 0 ? count : 0;
    threads = std::min(rastrum::parallel::thread_count(threads), rastrum::parallel::MAX_THREADS);
    if (W < 1 || H < 1)
        return DEPTH_OK;

    try {
        // Per triangle its footprint, made in parallel over fixed chunks of
        // the scene. The prepared ray tests are made again where a tile
        // gathers its triangles: cheaper than writing and reading back a
        // table of them for a large scene.
        std::vector<Footprint> foot(static_cast<std::size_t>(n));

        // The rows each triangle's latmax admits form a prefix (the row
        // latitudes never decrease); last_row is its end, guessed from the
        // latitude and then settled on the rows' own latitudes.
        auto last_row = [H](double latmax) {
            if (std::isnan(latmax))
                return H - 1;
            const double guess = (latmax + HALF_PI) * H / PI;
            int j = !(guess > 0) ? 0 : (!(guess < H - 1) ? H - 1 : static_cast<int>(guess));
            while (j + 1 < H && !(row_latitude(j + 1, H) > latmax))
                j++;
            while (j >= 0 && row_latitude(j, H) > latmax)
                j--;
            return j;
        };

        // End of each row's run of admitted indices, as the plain loop finds
        // it: from the carried band start, up to the first latmin above the
        // row's latitude.
        std::vector<int> row_end(static_cast<std::size_t>(H));
        bool ascending = true;
        for (int m = 0; m + 1 < n && ascending; m++)
            ascending = tris[m].latmin <= tris[m + 1].latmin;
        if (n > 0 && std::isnan(tris[0].latmin))
            ascending = false;
        int s = 0;
        for (int j = 0; j < H; j++) {
            const double lat0 = row_latitude(j, H);
            while (s < n && lat0 > tris[s].latmax)
                s++;
            int e = s;
            if (ascending) {
                const SceneTriangle *first = std::upper_bound(
                    tris, tris + n, lat0, [](double lat, const SceneTriangle &t) { return lat < t.latmin; });
                e = std::max(s, static_cast<int>(first - tris));
            } else {
                while (e < n && !(tris[e].latmin > lat0))
                    e++;
            }
            row_end[static_cast<std::size_t>(j)] = e;
        }
        // With the ends in ascending order, the rows admitting index m by its
        // latmin start at the first row whose end lies beyond m.
        bool ends_ascending = true;
        for (int j = 0; j + 1 < H; j++)
            if (row_end[static_cast<std::size_t>(j)] > row_end[static_cast<std::size_t>(j) + 1])
                ends_ascending = false;

        const int chunks = std::max(1, std::min({threads, 8, n}));
        const int tiles_x = (W + TILE - 1) / TILE;
        const int tiles_y = (H + TILE - 1) / TILE;
        const std::size_t tiles = static_cast<std::size_t>(tiles_x) * static_cast<std::size_t>(tiles_y);
        auto chunk_begin = [n, chunks](int c) {
            return static_cast<int>(static_cast<std::int64_t>(n) * c / chunks);
        };
        // Calls visit(tile) for every tile the footprint touches.
        auto for_each_tile = [W, tiles_x](const Footprint &f, auto visit) {
            const int ty0 = f.j0 / TILE, ty1 = f.j1 / TILE;
            for (int ty = ty0; ty <= ty1; ty++) {
                const std::size_t base = static_cast<std::size_t>(ty) * tiles_x;
                const int end = std::min(f.i1, W - 1);
                for (int tx = f.i0 / TILE; tx <= end / TILE; tx++)
                    visit(base + static_cast<std::size_t>(tx));
                if (f.i1 >= W)
                    for (int tx = 0; tx <= (f.i1 - W) / TILE; tx++)
                        visit(base + static_cast<std::size_t>(tx));
            }
        };

        // Counts per chunk and tile, then offsets in chunk order, so that each
        // tile's list comes out in index order whatever thread filled it.
        std::vector<std::uint32_t> counts(static_cast<std::size_t>(chunks) * tiles, 0);
        bool ok = run_tasks(
            threads, chunks, [] { return NoState{}; },
            [&](int c, NoState &) {
                std::uint32_t *cnt = counts.data() + static_cast<std::size_t>(c) * tiles;
                for (int m = chunk_begin(c); m < chunk_begin(c + 1); m++) {
                    const SceneTriangle &g = tris[m];
                    Footprint f = footprint_of(g, PrepareTriangle(g), W, H);
                    f.j1 = std::min(f.j1, last_row(g.latmax));
                    if (ends_ascending) {
                        const int first = static_cast<int>(
                            std::upper_bound(row_end.begin(), row_end.end(), m) - row_end.begin());
                        f.j0 = std::max(f.j0, first);
                    }
                    foot[static_cast<std::size_t>(m)] = f;
                    if (f.j0 <= f.j1)
                        for_each_tile(f, [cnt](std::size_t tile) { cnt[tile]++; });
                }
            });
        if (!ok)
            return DEPTH_FAILED;
        std::vector<std::uint64_t> start(tiles + 1);
        std::uint64_t total = 0;
        std::uint32_t longest = 0;
        for (std::size_t tile = 0; tile < tiles; tile++) {
            start[tile] = total;
            std::uint64_t sum = 0;
            for (int c = 0; c < chunks; c++) {
                std::uint32_t &cnt = counts[static_cast<std::size_t>(c) * tiles + tile];
                const std::uint32_t here = cnt;
                cnt = static_cast<std::uint32_t>(total + sum - start[tile]); // offset within the tile
                sum += here;
            }
            total += sum;
            longest = static_cast<std::uint32_t>(std::max<std::uint64_t>(longest, sum));
        }
        start[tiles] = total;
        std::vector<int> bins(static_cast<std::size_t>(total));
        ok = run_tasks(
            threads, chunks, [] { return NoState{}; },
            [&](int c, NoState &) {
                std::uint32_t *offset = counts.data() + static_cast<std::size_t>(c) * tiles;
                for (int m = chunk_begin(c); m < chunk_begin(c + 1); m++) {
                    const Footprint &f = foot[static_cast<std::size_t>(m)];
                    if (f.j0 <= f.j1)
                        for_each_tile(f, [&](std::size_t tile) { bins[start[tile] + offset[tile]++] = m; });
                }
            });
        if (!ok)
            return DEPTH_FAILED;

        // Sines and cosines of every sub-sample longitude and latitude, in
        // the plain loop's expressions.
        const std::size_t columns = static_cast<std::size_t>(W) * static_cast<std::size_t>(a);
        const std::size_t subrows = static_cast<std::size_t>(H) * static_cast<std::size_t>(a);
        std::vector<double> sin_lon(columns), cos_lon(columns), sin_lat(subrows), cos_lat(subrows);
        for (int i = 0; i < W; i++) {
            const double lon0 = i * TWO_PI / W - PI;
            for (int k = 0; k < a; k++) {
                const double lon = k * TWO_PI / (static_cast<double>(W) * a) + lon0;
                const std::size_t c = static_cast<std::size_t>(i) * a + k;
                sin_lon[c] = std::sin(lon);
                cos_lon[c] = std::cos(lon);
            }
        }
        for (int j = 0; j < H; j++) {
            const double lat0 = row_latitude(j, H);
            for (int l = 0; l < a; l++) {
                const double lat = l * PI / (static_cast<double>(a) * H) + lat0;
                const std::size_t r = static_cast<std::size_t>(j) * a + l;
                sin_lat[r] = std::sin(lat);
                cos_lat[r] = std::cos(lat);
            }
        }

        if (stats != nullptr) {
            stats->setup_seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_start).count();
            stats->setup_bytes = foot.size() * sizeof(Footprint) +
                                 bins.size() * sizeof(int) + start.size() * sizeof(std::uint64_t) +
                                 counts.size() * sizeof(std::uint32_t) + row_end.size() * sizeof(int) +
                                 2 * (sin_lon.size() + sin_lat.size()) * sizeof(double);
        }

        auto render_tile = [&](int tile_index, TileScratch &scratch) {
            const std::size_t tile = static_cast<std::size_t>(tile_index);
            const int tx = static_cast<int>(tile % static_cast<std::size_t>(tiles_x));
            const int ty = static_cast<int>(tile / static_cast<std::size_t>(tiles_x));
            const int ib = tx * TILE, ie = std::min(W, ib + TILE);
            const int jb = ty * TILE, je = std::min(H, jb + TILE);
            // The tile's triangles in ascending order of (distance bound,
            // index), sorted as 64-bit keys: the bit patterns of floats not
            // below 0 order like their values.
            std::vector<std::uint64_t> &keys = scratch.keys;
            keys.clear();
            for (std::uint64_t q = start[tile]; q < start[tile + 1]; q++) {
                const int m = bins[q];
                std::uint32_t bits;
                std::memcpy(&bits, &foot[static_cast<std::size_t>(m)].dlb, sizeof bits);
                keys.push_back(std::uint64_t{bits} << 32 | static_cast<std::uint32_t>(m));
            }
            std::sort(keys.begin(), keys.end());
            std::vector<TileEntry> &all = scratch.all;
            all.clear();
            for (const std::uint64_t key : keys) {
                const int m = static_cast<int>(key & 0xffffffffu);
                const Footprint &f = foot[static_cast<std::size_t>(m)];
                all.push_back(
                    TileEntry{f.dlb, m, f.i0, f.i1, f.j0, f.j1, f.mask, PrepareTriangle(f.p0, f.edge1, f.edge2)});
            }
            for (int j = jb; j < je; j++) {
                // The entries of this row: footprint and band.
                std::vector<const TileEntry *> &row = scratch.row;
                row.clear();
                const int end = row_end[static_cast<std::size_t>(j)];
                for (const TileEntry &e : all)
                    if (e.j0 <= j && j <= e.j1 && e.m < end)
                        row.push_back(&e);
                const TileEntry *const *first = row.data();
                const TileEntry *const *last = first + row.size();
                BitmapPixel *pixel = colour + static_cast<std::size_t>(j) * W;
                float *dst = depth + static_cast<std::size_t>(j) * W;
                for (int i = ib; i < ie; i++) {
                    double red = 0, green = 0, blue = 0;
                    double depth_sum = -1e-10;
                    for (int k = 0; k < a; k++) {
                        const std::size_t c = static_cast<std::size_t>(i) * a + k;
                        const double sl = sin_lon[c];
                        const double cl = cos_lon[c];
                        for (int l = 0; l < a; l++) {
                            const std::size_t r = static_cast<std::size_t>(j) * a + l;
                            const double cos_l = cos_lat[r];
                            const Vector3 d{cos_l * sl, cos_l * cl, sin_lat[r]};
                            const unsigned rm = ray_mask(d);
                            double best = NO_HIT;
                            int win = -1;
                            for (const TileEntry *const *p = first; p != last; ++p) {
                                const TileEntry *e = *p;
                                if (static_cast<double>(e->dlb) > best)
                                    break;
                                if (!((i >= e->i0 && i <= e->i1) || i + W <= e->i1) || (e->mask & rm) != 0)
                                    continue;
                                Vector3 hit;
                                if (!RayHit(e->tri, d, &hit))
                                    continue;
                                const double d2 = HitDistance2(hit);
                                if (d2 < best || (d2 == best && e->m < win)) {
                                    best = d2;
                                    win = e->m;
                                }
                            }
                            if (best < 1e31) {
                                const Vector3 &col = tris[win].colour;
                                red += col.x;
                                green += col.y;
                                blue += col.z;
                                depth_sum += std::sqrt(best);
                            }
                        }
                    }
                    pixel[i].red = low_byte(red * 255 / divisor);
                    pixel[i].green = low_byte(green * 255 / divisor);
                    pixel[i].blue = low_byte(blue * 255 / divisor);
                    if (depth_sum >= 0)
                        dst[i] = static_cast<float>(depth_sum / divisor);
                }
            }
        };
        ok = run_tasks(
            threads, static_cast<int>(tiles),
            [longest] {
                TileScratch scratch;
                scratch.keys.reserve(longest);
                scratch.all.reserve(longest);
                scratch.row.reserve(longest);
                return scratch;
            },
            render_tile);
        if (!ok)
            return DEPTH_FAILED;
    } catch (const std::bad_alloc &) {
        return DEPTH_FAILED;
    } catch (const std::length_error &) {
        return DEPTH_FAILED;
    }
    return DEPTH_OK;
}

} // namespace eqdepth
