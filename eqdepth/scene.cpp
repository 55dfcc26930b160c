// Scene triangles: the derived data of each triangle, the ray test and the
// sort order. Every formula keeps the order of operations written here,
// because depth maps are compared bit for bit.
#include "eqdepth/eqdepth.h"
#include "eqdepth/latband.h"
#include "eqdepth/raycore.h"
#include "common/vector_ops.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace eqdepth {

void ClearScene(State &state)
{
    state.geometry.clear();
    state.geometry.shrink_to_fit();
    state.world.clear();
    state.surfaces = Surfaces();
}

bool GrowScene(State &state, int count)
{
    const int size = state.triangle_count();
    if (count < 0 || size > INT_MAX - count)
        return false;
    // Running out of memory here is a result, not an end: the model reader
    // reports how many triangles the scene could hold.
    try {
        state.geometry.resize(static_cast<std::size_t>(size) + static_cast<std::size_t>(count));
    } catch (const std::bad_alloc &) {
        return false;
    } catch (const std::length_error &) {
        return false;
    }
    return true;
}

namespace {

int side_of(double a, double b, double c)
{
    if (a > 0 && b > 0 && c > 0)
        return 1;
    if (a < 0 && b < 0 && c < 0)
        return -1;
    return 0;
}

Vector3 midpoint(Vector3 a, Vector3 b)
{
    return Vector3{(a.x + b.x) * 0.5, (a.y + b.y) * 0.5, (a.z + b.z) * 0.5};
}

} // namespace

void CalculateParams(State &state, int index, int kind)
{
    SceneTriangle &t = state.geometry[static_cast<std::size_t>(index)];
    t.kind = kind;
    t.source = index;

    Vector3 n = CrossProduct(common::subtract(t.p1, t.p0), common::subtract(t.p2, t.p0));
    Normalise(&n); // a zero (or not-a-number) normal stays (0, 0, 0)
    t.plane[0] = n.x;
    t.plane[1] = n.y;
    t.plane[2] = n.z;
    t.plane[3] = -(n.x * t.p0.x + n.y * t.p0.y + n.z * t.p0.z);

    t.edge1 = common::subtract(t.p1, t.p0);
    t.edge2 = common::subtract(t.p2, t.p0);

    t.xside = side_of(t.p0.x, t.p1.x, t.p2.x);
    t.yside = side_of(t.p0.y, t.p1.y, t.p2.y);
    t.zside = side_of(t.p0.z, t.p1.z, t.p2.z);

    t.centroid =
        Vector3{(t.p0.x + t.p1.x + t.p2.x) / 3.0, (t.p0.y + t.p1.y + t.p2.y) / 3.0, (t.p0.z + t.p1.z + t.p2.z) / 3.0};
    t.mid01 = midpoint(t.p0, t.p1);
    t.mid12 = midpoint(t.p1, t.p2);
    t.mid20 = midpoint(t.p2, t.p0);

    // Latitude band: each vertex, then 100 samples along each straight edge
    // from its start vertex up to 99/100 of the way.
    const LatitudeRange band = SampledLatitudes(t.p0, t.p1, t.p2);
    double lo = band.lo;
    double hi = band.hi;
    // A triangle across the vertical axis covers the pole on that side.
    Vector3 hit;
    if (Intersection(state, index, &hit, Vector3{0, 0, -1}))
        lo = -HALF_PI;
    if (Intersection(state, index, &hit, Vector3{0, 0, 1}))
        hi = HALF_PI;
    // One degree of margin. The band is what the scene is sorted by and
    // what the dumps show; the render does not read it: it admits a
    // triangle to a pixel row by its proved admission band
    // (AdmissionLatitudes, latband.h) and the box of its possible hits,
    // which hold every ray that can hit it where this band may fall short.
    t.latmin = lo - DEG_TO_RAD;
    t.latmax = hi + DEG_TO_RAD;
}

// RayHit alone: the pole tests above, and the probe (ProbeScene), which
// takes the tolerant test (RayHitTolerant) only where this hits nothing on
// any triangle, as the render does.
int Intersection(const State &state, int index, Vector3 *hit, Vector3 direction)
{
    return RayHit(PrepareTriangle(state.geometry[static_cast<std::size_t>(index)]), direction, hit) ? 1 : 0;
}

int ComparePoint(const void *a, const void *b)
{
    const auto *ta = static_cast<const SceneTriangle *>(a);
    const auto *tb = static_cast<const SceneTriangle *>(b);
    if (ta->latmin < tb->latmin)
        return -1;
    if (ta->latmin > tb->latmin)
        return 1;
    return 0;
}

void SortScene(State &state)
{
    if (state.geometry.size() > 1)
        std::qsort(state.geometry.data(), state.geometry.size(), sizeof(SceneTriangle), ComparePoint);
}

} // namespace eqdepth
