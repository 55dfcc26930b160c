/*
 * Equirectangular ray casting. Column i starts at longitude i * 2pi / W - pi,
 * row j at latitude j * pi / H - pi/2 (row 0 at the bottom); each pixel is
 * covered by a x a rays from the camera at the origin, starting at the
 * pixel's corner of lowest longitude and latitude. Each ray takes the colour
 * and distance of the nearest triangle it hits; a pixel stores their sums
 * divided by the number of rays.
 *
 * Speed without changing a single bit of the result: the scene is sorted by
 * latmin, so each row tests only the run of triangles whose band holds the
 * row's lower latitude, in scene order; within a row, a triangle that lies
 * wholly on the far side of an axis plane from the ray is never tested. The
 * lists of such candidates are built once per row and sub-sample latitude,
 * and the parts of the ray test that do not depend on the ray once per
 * triangle. Ties between equal distances still go to the triangle that comes
 * first in the scene.
 */
#include "eqdepth/eqdepth.h"

#include <cmath>
#include <cstdint>
#include <new>

rastrum::OwnedBitmap image8;
std::vector<float> depthmap;

int SetupRender()
{
    const int w = params.width;
    const int h = params.height;
    const std::int64_t pixels = static_cast<std::int64_t>(w) * h;
    image8.reset();
    depthmap.clear();
    if (w > 0 && h > 0 && pixels < (std::int64_t{1} << 31))
        image8.reset(Create_Bitmap(w, h));
    if (!image8) {
        std::fprintf(stderr, "Not enough memory for an image of %d x %d pixels\n", w, h);
        return DEPTH_FAILED;
    }
    try {
        depthmap.assign(static_cast<std::size_t>(pixels), kNoHitDepth);
    } catch (const std::bad_alloc &) {
        image8.reset();
        std::fprintf(stderr, "Not enough memory for a depth map of %d x %d pixels\n", w, h);
        return DEPTH_FAILED;
    }
    Erase_Bitmap(image8.get(), w, h, BitmapPixel{0, 0, 0, 255});
    return DEPTH_OK;
}

namespace {

// The data of one triangle the ray test reads, with the parts of the
// Moller-Trumbore test that do not depend on the ray computed once:
// tvec = -p0, qvec = tvec x edge1 and the numerator of t, edge2 . qvec.
struct RayTriangle {
    Vector3 edge1;
    Vector3 edge2;
    Vector3 tvec;
    Vector3 qvec;
    double tnum;
    Vector3 colour;
};

// Low 8 bits of a value truncated toward zero; a value beyond any integer
// (or not a number) gives 0.
unsigned char low_byte(double v)
{
    if (!(v > -9.2e18 && v < 9.2e18))
        return 0;
    return static_cast<unsigned char>(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) & 255u);
}

// The same test as Intersection, on precomputed parts; the checks may run
// in any order since together they decide one yes or no. Returns the
// squared distance of the hit, or a value of at least 1e32 for a miss.
inline double hit_distance2(const RayTriangle &t, Vector3 d)
{
    const Vector3 pvec = CrossProduct(d, t.edge2);
    const double det = DotProduct(t.edge1, pvec);
    if (det > -1e-10 && det < 1e-10)
        return kNoHit;
    const double u = DotProduct(t.tvec, pvec) / det;
    if (u < 0 || u > 1)
        return kNoHit;
    const double v = DotProduct(d, t.qvec) / det;
    if (v < 0 || u + v > 1)
        return kNoHit;
    const double dist = t.tnum / det;
    if (!(dist > 0))
        return kNoHit;
    const Vector3 hit{dist * d.x, dist * d.y, dist * d.z};
    return hit.x * hit.x + hit.y * hit.y + hit.z * hit.z;
}

// Sign class of a ray component: 0 negative, 1 positive, 2 exactly zero.
inline int sign_class(double c)
{
    return c < 0 ? 0 : (c > 0 ? 1 : 2);
}

// Whether a triangle with this side flag survives a ray component of this
// sign class: culled when the ray goes below 0 and the triangle lies wholly
// above, or the other way round.
inline bool side_passes(int side, int cls)
{
    return !((cls == 0 && side == 1) || (cls == 1 && side == -1));
}

void render_rows();

} // namespace

int RenderScene()
{
    try {
        render_rows();
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "Not enough memory to render %d x %d pixels at antialias level %d\n", params.width,
                     params.height, params.antialias);
        return DEPTH_FAILED;
    }
    return DEPTH_OK;
}

namespace {

// Renders the sorted scene; only the set-up before the loops allocates.
void render_rows()
{
    const int W = params.width;
    const int H = params.height;
    const int a = params.antialias;
    const double divisor = params.antialias2;
    const double pi = 3.141592653589793;
    const double two_pi = 6.283185307179586;
    const int n = ngeometry;

    // Everything the loops use is allocated here, before them.
    std::vector<RayTriangle> tris(static_cast<std::size_t>(n));
    for (int m = 0; m < n; m++) {
        const SceneTriangle &g = geometry[static_cast<std::size_t>(m)];
        RayTriangle &t = tris[static_cast<std::size_t>(m)];
        t.edge1 = g.edge1;
        t.edge2 = g.edge2;
        t.tvec = Vector3{0 - g.p0.x, 0 - g.p0.y, 0 - g.p0.z};
        t.qvec = CrossProduct(t.tvec, g.edge1);
        t.tnum = DotProduct(g.edge2, t.qvec);
        t.colour = g.colour;
    }

    // Sine and cosine of every column sub-sample longitude, once.
    const std::size_t columns = static_cast<std::size_t>(W) * static_cast<std::size_t>(a);
    std::vector<double> sin_lon(columns), cos_lon(columns);
    for (int i = 0; i < W; i++) {
        const double lon0 = i * two_pi / W - pi;
        for (int k = 0; k < a; k++) {
            const double lon = k * two_pi / (static_cast<double>(W) * a) + lon0;
            const std::size_t c = static_cast<std::size_t>(i) * a + k;
            sin_lon[c] = std::sin(lon);
            cos_lon[c] = std::cos(lon);
        }
    }

    // Candidate lists of one row: for each sub-sample latitude l and each of
    // the 9 sign classes of the ray's (x, y) components, the triangles in
    // scene order that the band and the side flags let through.
    const std::size_t lists = static_cast<std::size_t>(a) * 9;
    std::vector<int> candidates(lists * static_cast<std::size_t>(n));
    std::vector<int> count(lists);
    std::vector<double> sin_lat(static_cast<std::size_t>(a)), cos_lat(static_cast<std::size_t>(a));
    std::vector<int> row(static_cast<std::size_t>(n));

    int s = 0;
    for (int j = 0; j < H; j++) {
        const double lat0 = j * pi / H - 1.5707963267948966;
        while (s < n && lat0 > geometry[static_cast<std::size_t>(s)].latmax)
            s++;

        // The row's band: from s up to the first triangle whose latmin is
        // above the row, less those whose band lies wholly below it.
        int nrow = 0;
        for (int m = s; m < n; m++) {
            const SceneTriangle &g = geometry[static_cast<std::size_t>(m)];
            if (g.latmin > lat0)
                break;
            if (lat0 > g.latmax)
                continue;
            row[static_cast<std::size_t>(nrow++)] = m;
        }

        for (int l = 0; l < a; l++) {
            const double lat = l * pi / (static_cast<double>(a) * H) + lat0;
            sin_lat[static_cast<std::size_t>(l)] = std::sin(lat);
            cos_lat[static_cast<std::size_t>(l)] = std::cos(lat);
            const int zcls = sign_class(sin_lat[static_cast<std::size_t>(l)]);
            for (int xy = 0; xy < 9; xy++) {
                const std::size_t list = static_cast<std::size_t>(l) * 9 + xy;
                int *out = candidates.data() + list * static_cast<std::size_t>(n);
                int c = 0;
                for (int r = 0; r < nrow; r++) {
                    const int m = row[static_cast<std::size_t>(r)];
                    const SceneTriangle &g = geometry[static_cast<std::size_t>(m)];
                    if (side_passes(g.zside, zcls) && side_passes(g.yside, xy % 3) &&
                        side_passes(g.xside, xy / 3))
                        out[c++] = m;
                }
                count[list] = c;
            }
        }

        BitmapPixel *pixel = image8.get() + static_cast<std::size_t>(j) * W;
        float *depth = depthmap.data() + static_cast<std::size_t>(j) * W;
        for (int i = 0; i < W; i++) {
            double red = 0, green = 0, blue = 0;
            double depth_sum = -1e-10;
            for (int k = 0; k < a; k++) {
                const std::size_t c = static_cast<std::size_t>(i) * a + k;
                const double sl = sin_lon[c];
                const double cl = cos_lon[c];
                for (int l = 0; l < a; l++) {
                    const double cos_l = cos_lat[static_cast<std::size_t>(l)];
                    const Vector3 d{cos_l * sl, cos_l * cl, sin_lat[static_cast<std::size_t>(l)]};
                    const std::size_t list = static_cast<std::size_t>(l) * 9 +
                                             static_cast<std::size_t>(sign_class(d.x) * 3 + sign_class(d.y));
                    const int *m = candidates.data() + list * static_cast<std::size_t>(n);
                    const int *end = m + count[list];
                    double best = kNoHit;
                    const Vector3 *colour = nullptr;
                    for (; m != end; ++m) {
                        const RayTriangle &t = tris[static_cast<std::size_t>(*m)];
                        const double d2 = hit_distance2(t, d);
                        if (d2 < best) {
                            best = d2;
                            colour = &t.colour;
                        }
                    }
                    if (best < 1e31) {
                        red += colour->x;
                        green += colour->y;
                        blue += colour->z;
                        depth_sum += std::sqrt(best);
                    }
                }
            }
            pixel[i].red = low_byte(red * 255 / divisor);
            pixel[i].green = low_byte(green * 255 / divisor);
            pixel[i].blue = low_byte(blue * 255 / divisor);
            if (depth_sum >= 0)
                depth[i] = static_cast<float>(depth_sum / divisor);
        }
    }
}

} // namespace
