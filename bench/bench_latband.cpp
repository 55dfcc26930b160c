// The latitude band of every triangle of a scanned-room-sized mesh: the
// choice of samples by key (what eqdepth runs) against the arc tangent of
// all 303 samples (what it ran before), on one thread, in processor time,
// which a machine shared with other work disturbs far less than the wall
// clock. Two sets: the mesh bench/eqdepth_mesh.sh loads, a sphere of
// segments x segments / 2 (default 1000) stretched into an 8 x 10 x 3 m
// room around the camera, and as many triangles of random size and place.
// Both ways must give the same bits for every triangle before the second,
// timed run of each. Last, the proved admission band the render admits
// triangles by (which must hold every sample).
//
//   bench_latband [segments]
#include "rastrum/maths.h"
#include "eqdepth/latband.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <time.h>

using eqdepth::AdmissionLatitudes;
using eqdepth::LatitudeRange;
using eqdepth::SampledLatitudes;
using eqdepth::SampledLatitudesEverySample;

namespace {

struct Triangle {
    Vector3 p[3];
};

double cpu_now()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::vector<Triangle> room(int segments)
{
    const int nu = segments / 4 * 4, nv = nu / 2;
    auto vertex = [&](int j, int i) {
        const double lon = (i % nu) * TWO_PI / nu, lat = HALF_PI - j * PI / nv;
        return Vector3{4 * std::cos(lat) * std::cos(lon), 5 * std::cos(lat) * std::sin(lon), 1.5 * std::sin(lat)};
    };
    std::vector<Triangle> tris;
    for (int j = 0; j < nv; j++)
        for (int i = 0; i < nu; i++) {
            if (j > 0)
                tris.push_back({{vertex(j, i), vertex(j, i + 1), vertex(j + 1, i + 1)}});
            if (j + 1 < nv)
                tris.push_back({{vertex(j, i), vertex(j + 1, i + 1), vertex(j + 1, i)}});
        }
    return tris;
}

// n triangles of 1 mm to 100 m anywhere in a 10 x 10 x 4 m box.
std::vector<Triangle> scattered(std::size_t n)
{
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> unit(-1, 1);
    std::vector<Triangle> tris(n);
    for (Triangle &t : tris) {
        const double size = std::pow(10.0, 2.5 * unit(rng) - 0.5);
        const Vector3 c{5 * unit(rng), 5 * unit(rng), 2 * unit(rng)};
        for (Vector3 &p : t.p)
            p = Vector3{c.x + size * unit(rng), c.y + size * unit(rng), c.z + size * unit(rng)};
    }
    return tris;
}

template <class Band>
double run(const std::vector<Triangle> &tris, std::vector<LatitudeRange> &out, Band band)
{
    const double t0 = cpu_now();
    for (std::size_t i = 0; i < tris.size(); i++)
        out[i] = band(tris[i].p[0], tris[i].p[1], tris[i].p[2]);
    return cpu_now() - t0;
}

} // namespace

int main(int argc, char **argv)
{
    const int segments = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (segments < 8 || segments > 20000) {
        std::fprintf(stderr, "bench_latband: segments must be 8 .. 20000\n");
        return 1;
    }
    const std::vector<Triangle> walls = room(segments);
    const std::vector<Triangle> sets[2] = {walls, scattered(walls.size())};
    const char *names[2] = {"room", "scattered"};
    std::printf("one thread, processor time     every sample  chosen by key  ratio    admission\n");
    for (int k = 0; k < 2; k++) {
        const std::vector<Triangle> &tris = sets[k];
        std::vector<LatitudeRange> by_key(tris.size()), every(tris.size());
        run(tris, by_key, SampledLatitudes);
        run(tris, every, SampledLatitudesEverySample);
        for (std::size_t i = 0; i < tris.size(); i++)
            if (std::memcmp(&by_key[i], &every[i], sizeof(LatitudeRange)) != 0) {
                std::fprintf(stderr, "bench_latband: %s triangle %zu: the bands differ\n", names[k], i);
                return 1;
            }
        // The admission band holds every sample of the sampled band.
        auto admission = [](Vector3 p0, Vector3 p1, Vector3 p2) {
            return AdmissionLatitudes(p0, Vector3{p1.x - p0.x, p1.y - p0.y, p1.z - p0.z},
                                      Vector3{p2.x - p0.x, p2.y - p0.y, p2.z - p0.z});
        };
        std::vector<LatitudeRange> admitted(tris.size());
        run(tris, admitted, admission);
        for (std::size_t i = 0; i < tris.size(); i++)
            if (!(admitted[i].lo <= every[i].lo && admitted[i].hi >= every[i].hi)) {
                std::fprintf(stderr, "bench_latband: %s triangle %zu: the admission band misses a sample\n", names[k],
                             i);
                return 1;
            }
        const double keyed = run(tris, by_key, SampledLatitudes);
        const double all = run(tris, every, SampledLatitudesEverySample);
        const double proved = run(tris, admitted, admission);
        std::printf("%-10s %9zu triangles %10.3f s %12.3f s %6.1f %12.3f s\n", names[k], tris.size(), all, keyed,
                    all / keyed, proved);
    }
    return 0;
}
