// The shading pass: after the render, what each sub-sample's winner (the
// index of the triangle it hit, which the render records) shows there.
//
// Colours. A triangle whose group takes its colour from the surface gets,
// per hit, the group's factor times its vertex colours and its texture
// sample at the hit's barycentric coordinates, which come from the ray
// test's own quotients (RayHitUV) on the same direction the render cast.
// A pixel's colour is then formed exactly as the render forms it: the
// sub-samples' colours summed in the render's order (k outer, l inner),
// scaled by 255, divided by a x a when that is above 1, low byte of the
// truncation. Other triangles add their flat colour, so a pixel that sees
// only those gets the bytes the render wrote.
//
// Normals and ids come from each pixel's centre sample, sub-sample
// (a / 2, a / 2): at even a the pixel's centre, at a = 1 its corner (the
// render's only ray). A normal is the unit normal of the triangle in the
// scene frame (computed from the vertices as read, before the camera's
// placement, so a pan or tilt leaves the axis normals of a box exact),
// turned to face the camera; with -smooth the file's vertex normals
// interpolated and normalised, turned to the same side. The id is the
// model line's id (1 up), 0 where the centre sample hits nothing.
//
// Every pixel depends on its own sub-samples alone: the rows are shared
// out over the threads with the same result for every count.
#include "eqdepth/eqdepth.h"
#include "eqdepth/raycore.h"
#include "eqdepth/render.h"
#include "common/parallel.h"

#include <cmath>
#include <cstdint>
#include <new>

namespace eqdepth {

namespace {

// Wraps a texture coordinate into [0, 1] (clamp), [0, 1) (repeat) or
// [0, 2) (mirror: the second half read backwards).
double wrap_coordinate(double t, int wrap)
{
    if (!std::isfinite(t))
        return 0;
    if (wrap == WRAP_CLAMP)
        return t < 0 ? 0 : (t > 1 ? 1 : t);
    const double period = wrap == WRAP_MIRROR ? 2.0 : 1.0;
    const double r = t - period * std::floor(t / period);
    return r >= period ? 0 : r;
}

// Texel index i of a row or column of n texels under the wrap mode.
int wrap_index(long long i, int n, int wrap)
{
    if (wrap == WRAP_CLAMP)
        return static_cast<int>(i < 0 ? 0 : (i >= n ? n - 1 : i));
    if (wrap == WRAP_MIRROR) {
        long long m = i % (2LL * n);
        if (m < 0)
            m += 2LL * n;
        return static_cast<int>(m < n ? m : 2LL * n - 1 - m);
    }
    long long m = i % n;
    return static_cast<int>(m < 0 ? m + n : m);
}

// Bilinear sample at (u, v): texel centres at ((i + 0.5) / width, (j + 0.5) /
// height), v = 0 the bottom row. Channels 0..1.
Vector3 sample_texture(const SurfaceTexture &t, double u, double v, int wrap_u, int wrap_v)
{
    const double x = wrap_coordinate(u, wrap_u) * t.width - 0.5;
    const double y = wrap_coordinate(v, wrap_v) * t.height - 0.5;
    const double fx0 = std::floor(x), fy0 = std::floor(y);
    const double fx = x - fx0, fy = y - fy0;
    const long long x0 = static_cast<long long>(fx0), y0 = static_cast<long long>(fy0);
    const int c0 = wrap_index(x0, t.width, wrap_u), c1 = wrap_index(x0 + 1, t.width, wrap_u);
    const int r0 = wrap_index(y0, t.height, wrap_v), r1 = wrap_index(y0 + 1, t.height, wrap_v);
    auto at = [&t](int r, int c) { return t.pixels[static_cast<std::size_t>(r) * t.width + c]; };
    const BitmapPixel p00 = at(r0, c0), p01 = at(r0, c1), p10 = at(r1, c0), p11 = at(r1, c1);
    auto mix = [fx, fy](double a, double b, double c, double d) {
        return ((a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy) / 255.0;
    };
    return Vector3{mix(p00.red, p01.red, p10.red, p11.red), mix(p00.green, p01.green, p10.green, p11.green),
                   mix(p00.blue, p01.blue, p10.blue, p11.blue)};
}

struct Shader {
    const State &state;
    const SubSampleDirections &dirs;

    const TriangleSurface *surface_of(int w) const
    {
        const int source = state.geometry[static_cast<std::size_t>(w)].source;
        const Surfaces &s = state.surfaces;
        if (source < 0 || static_cast<std::size_t>(source) >= s.triangles.size())
            return nullptr;
        return &s.triangles[static_cast<std::size_t>(source)];
    }

    // Barycentric coordinates of the winner's hit along d (1/3 each in the
    // case, which the render rules out, that the test says it misses).
    void barycentric(int w, Vector3 d, double *u, double *v) const
    {
        if (!RayHitUV(PrepareTriangle(state.geometry[static_cast<std::size_t>(w)]), d, u, v))
            *u = *v = 1.0 / 3;
    }

    Vector3 colour(int w, Vector3 d) const
    {
        const SceneTriangle &t = state.geometry[static_cast<std::size_t>(w)];
        const TriangleSurface *ts = surface_of(w);
        if (ts == nullptr || ts->attributes < 0)
            return t.colour;
        const SurfaceGroup &g = state.surfaces.groups[static_cast<std::size_t>(ts->group)];
        if (!g.surface_colour)
            return t.colour;
        const TriangleAttributes &at = state.surfaces.attributes[static_cast<std::size_t>(ts->attributes)];
        double u, v;
        barycentric(w, d, &u, &v);
        const double b0 = 1 - u - v;
        Vector3 c = g.factor;
        if (g.vertex_colours) {
            c.x *= b0 * at.colour[0][0] + u * at.colour[1][0] + v * at.colour[2][0];
            c.y *= b0 * at.colour[0][1] + u * at.colour[1][1] + v * at.colour[2][1];
            c.z *= b0 * at.colour[0][2] + u * at.colour[1][2] + v * at.colour[2][2];
        }
        if (g.texture >= 0) {
            const double tu = b0 * at.uv[0][0] + u * at.uv[1][0] + v * at.uv[2][0];
            const double tv = b0 * at.uv[0][1] + u * at.uv[1][1] + v * at.uv[2][1];
            const Vector3 s =
                sample_texture(state.surfaces.textures[static_cast<std::size_t>(g.texture)], tu, tv, g.wrap_u, g.wrap_v);
            c = Vector3{c.x * s.x, c.y * s.y, c.z * s.z};
        }
        return c;
    }

    // The scene-frame normal of the winner's surface facing the camera.
    Vector3 normal(int w, Vector3 d) const
    {
        const SceneTriangle &t = state.geometry[static_cast<std::size_t>(w)];
        // Which side faces the camera, in the placed frame.
        const bool away = t.plane[0] * d.x + t.plane[1] * d.y + t.plane[2] * d.z > 0;
        Vector3 n{t.plane[0], t.plane[1], t.plane[2]};
        const std::size_t source = static_cast<std::size_t>(t.source);
        if (source < state.world.size()) {
            const WorldTriangle &wt = state.world[source];
            n = CrossProduct(Vector3{wt.p1.x - wt.p0.x, wt.p1.y - wt.p0.y, wt.p1.z - wt.p0.z},
                             Vector3{wt.p2.x - wt.p0.x, wt.p2.y - wt.p0.y, wt.p2.z - wt.p0.z});
            Normalise(&n);
        }
        if (away)
            n = Vector3{-n.x, -n.y, -n.z};
        const TriangleSurface *ts = surface_of(w);
        if (!state.params.smooth || ts == nullptr || ts->attributes < 0 ||
            !state.surfaces.groups[static_cast<std::size_t>(ts->group)].normals)
            return n;
        const TriangleAttributes &at = state.surfaces.attributes[static_cast<std::size_t>(ts->attributes)];
        double u, v;
        barycentric(w, d, &u, &v);
        const double b0 = 1 - u - v;
        Vector3 s{b0 * at.normal[0][0] + u * at.normal[1][0] + v * at.normal[2][0],
                  b0 * at.normal[0][1] + u * at.normal[1][1] + v * at.normal[2][1],
                  b0 * at.normal[0][2] + u * at.normal[1][2] + v * at.normal[2][2]};
        const double length = std::sqrt(s.x * s.x + s.y * s.y + s.z * s.z);
        if (!(length > 0) || !std::isfinite(length))
            return n;
        s = Vector3{s.x / length, s.y / length, s.z / length};
        if (s.x * n.x + s.y * n.y + s.z * n.z < 0)
            s = Vector3{-s.x, -s.y, -s.z};
        return s;
    }

    std::uint32_t id(int w) const
    {
        const TriangleSurface *ts = surface_of(w);
        if (ts == nullptr)
            return 0;
        return static_cast<std::uint32_t>(state.surfaces.groups[static_cast<std::size_t>(ts->group)].id);
    }
};

} // namespace

bool HasSurfaceColours(const State &state)
{
    for (const SurfaceGroup &g : state.surfaces.groups)
        if (g.surface_colour)
            return true;
    return false;
}

int ShadeScene(State &state, const std::vector<int> &winners, std::string *message)
{
    const DepthParams &params = state.params;
    const int W = params.width, H = params.height;
    const int a = params.antialias > 0 ? params.antialias : 1;
    const std::size_t per_pixel = static_cast<std::size_t>(a) * a;
    const std::size_t pixels = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
    const bool colours = HasSurfaceColours(state);
    if (winners.size() != pixels * per_pixel)
        return DEPTH_FAILED;
    try {
        SubSampleDirections dirs;
        dirs.make(W, H, a);
        state.normalmap.assign(params.normals ? 3 * pixels : 0, 0.0f);
        state.idmap.assign(params.ids ? pixels : 0, 0);
        const Shader shader{state, dirs};
        const double divisor = static_cast<double>(a) * a;
        const int centre = a / 2;
        BitmapPixel *image = state.image8.get();
        common::parallel::for_chunks(H, common::parallel::thread_count(params.threads), [&](int, int begin,
                                                                                                int end) {
            for (int j = begin; j < end; j++)
                for (int i = 0; i < W; i++) {
                    const std::size_t q = static_cast<std::size_t>(j) * W + static_cast<std::size_t>(i);
                    const int *win = winners.data() + q * per_pixel;
                    if (colours) {
                        double red = 0, green = 0, blue = 0;
                        for (int k = 0; k < a; k++)
                            for (int l = 0; l < a; l++) {
                                const int w = win[k * a + l];
                                if (w < 0)
                                    continue;
                                const Vector3 c = shader.colour(w, dirs.of(i, j, k, l));
                                red += c.x;
                                green += c.y;
                                blue += c.z;
                            }
                        StorePixelColour(image[q], red, green, blue, static_cast<std::int64_t>(per_pixel), divisor);
                    }
                    const int w = win[centre * a + centre];
                    if (w < 0)
                        continue;
                    if (params.normals) {
                        const Vector3 n = shader.normal(w, dirs.of(i, j, centre, centre));
                        state.normalmap[3 * q] = static_cast<float>(n.x);
                        state.normalmap[3 * q + 1] = static_cast<float>(n.y);
                        state.normalmap[3 * q + 2] = static_cast<float>(n.z);
                    }
                    if (params.ids)
                        state.idmap[q] = shader.id(w);
                }
        });
    } catch (const std::bad_alloc &) {
        ReportFailure(message, "Not enough memory to shade %d x %d pixels\n", W, H);
        return DEPTH_FAILED;
    }
    return DEPTH_OK;
}

} // namespace eqdepth
