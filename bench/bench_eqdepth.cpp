// eqdepth's render on generated rooms of about 500 to 1 000 000 triangles
// (a box room and N tessellated spheres of 480 triangles each), at
// 2048 x 1024 (or the width given) and antialias 1, on one thread (with the
// kernel the processor allows, and with the one-ray-at-a-time kernel) and
// on all threads, side by side with:
//   - the band scan the render replaced (per row, candidate lists of the
//     row's latitude band; kept here only to measure against), and
//   - Embree on one thread (when found at build time), casting the same
//     rays, from the same tables of sines and cosines, at the same
//     triangles rounded to single precision; the better of single rays and
//     8-ray packets, its scene build included.
// Every figure includes the set-up, and is the fastest of as many runs for
// Embree as for the render. Before any timing counts, the render's
// colour and depth buffers must equal the band scan's bit for bit (where it
// runs), and the all-thread and scalar-kernel renders the one-thread
// render's; Embree must agree on the depth of nearly every ray.
//
//   bench_eqdepth [width [largest-triangle-count-for-the-band-scan [spheres]]]
#include "rastrum/maths.h"
#include "eqdepth/eqdepth.h"
#include "eqdepth/latband.h"
#include "eqdepth/raycore.h"
#include "eqdepth/render.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#ifdef HAVE_EMBREE
#include <embree3/rtcore.h>
#endif

using namespace eqdepth;

namespace {

// The scene the benchmark renders, read as the program reads it.
State run;

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Processor time of the whole process: on a machine shared with other work
// it measures a one-thread run far more steadily than the wall clock.
double cpu_now()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Seconds of the fastest of `repeats` runs of f: processor time for the
// one-thread runs, wall-clock time for a run on all threads.
template <class F>
double fastest(int repeats, bool wall, F f)
{
    double best = 1e30;
    for (int r = 0; r < repeats; r++) {
        const double t0 = wall ? now() : cpu_now();
        f();
        best = std::min(best, (wall ? now() : cpu_now()) - t0);
    }
    return best;
}

// Runs f once, lowering wall_best and cpu_best to its wall-clock and
// processor times where they are smaller.
template <class F>
void timed(double &wall_best, double &cpu_best, F f)
{
    const double w0 = now(), c0 = cpu_now();
    f();
    cpu_best = std::min(cpu_best, cpu_now() - c0);
    wall_best = std::min(wall_best, now() - w0);
}

// A room of 10 x 8 x 3 m around the camera and `spheres` spheres of radius
// 0.05 to 0.4 m placed by a fixed generator, none holding the camera.
std::string room_model(int spheres)
{
    std::string text = "cuboid -sx 10 -sy 8 -sz 3 -tx 0.7 -ty -0.4 -tz 0.3 -c 0.8 0.75 0.7\n";
    std::uint64_t state = 2024;
    auto next = [&state] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    char line[256];
    for (int k = 0; k < spheres; k++) {
        double x, y, z, r;
        do {
            r = 0.05 + 0.35 * next();
            x = -4.2 + 9.8 * next();
            y = -4.3 + 7.8 * next();
            z = -1.1 + 2.7 * next();
        } while (std::sqrt(x * x + y * y + z * z) < r + 0.3);
        std::snprintf(line, sizeof line,
                      "sphere -sx %.4f -sy %.4f -sz %.4f -rz %.1f -tx %.4f -ty %.4f -tz %.4f -c %.3f %.3f %.3f\n", r, r,
                      r, 360 * next(), x, y, z, 0.1 + 0.8 * next(), 0.1 + 0.8 * next(), 0.1 + 0.8 * next());
        text += line;
    }
    return text;
}

bool load(const std::string &text)
{
    ClearScene(run);
    FILE *f = std::tmpfile();
    if (f == nullptr)
        return false;
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    const int result = ReadModel(run, f);
    std::fclose(f);
    SortScene(run);
    return result == DEPTH_OK;
}

inline int sign_class(double c)
{
    return c < 0 ? 0 : (c > 0 ? 1 : 2);
}

inline bool side_passes(int side, int cls)
{
    return !((cls == 0 && side == 1) || (cls == 1 && side == -1));
}

// The band scan: per row, the run of triangles whose admission band holds
// the row's latitude, filtered per sub-sample latitude and sign class of the
// ray into candidate lists, each ray testing its list in scene order; a ray
// that hits none of them, every triangle with the tolerant test.
void band_scan(const SceneTriangle *geo, int n, int W, int H, BitmapPixel *image, float *depthmap)
{
    const int a = 1;
    const double divisor = 1;
    std::vector<RayTriangle> tris(static_cast<std::size_t>(n));
    for (int m = 0; m < n; m++)
        tris[static_cast<std::size_t>(m)] = PrepareTriangle(geo[m]);
    const std::size_t columns = static_cast<std::size_t>(W) * a;
    std::vector<double> sin_lon(columns), cos_lon(columns);
    for (int i = 0; i < W; i++) {
        const double lon0 = i * TWO_PI / W - PI;
        for (int k = 0; k < a; k++) {
            const double lon = k * TWO_PI / (static_cast<double>(W) * a) + lon0;
            sin_lon[static_cast<std::size_t>(i) * a + k] = std::sin(lon);
            cos_lon[static_cast<std::size_t>(i) * a + k] = std::cos(lon);
        }
    }
    const std::size_t lists = static_cast<std::size_t>(a) * 9;
    std::vector<int> candidates(lists * static_cast<std::size_t>(n));
    std::vector<int> count(lists);
    std::vector<double> sin_lat(a), cos_lat(a);
    std::vector<int> row(static_cast<std::size_t>(n));
    // The admission bands, and from each index on the least band start:
    // the scene is sorted by the sampled latmin, so a band starting above
    // the row does not end the scan, the least start of all later ones does.
    std::vector<LatitudeRange> band(static_cast<std::size_t>(n));
    std::vector<double> least_start(static_cast<std::size_t>(n) + 1, 1e300);
    for (int m = n - 1; m >= 0; m--) {
        band[static_cast<std::size_t>(m)] = AdmissionLatitudes(geo[m].p0, geo[m].edge1, geo[m].edge2);
        least_start[static_cast<std::size_t>(m)] =
            std::min(least_start[static_cast<std::size_t>(m) + 1], band[static_cast<std::size_t>(m)].lo);
    }
    int s = 0;
    for (int j = 0; j < H; j++) {
        const double lat0 = j * PI / H - HALF_PI; // a = 1: the row's only latitude
        while (s < n && lat0 > band[static_cast<std::size_t>(s)].hi)
            s++;
        int nrow = 0;
        for (int m = s; m < n; m++) {
            if (least_start[static_cast<std::size_t>(m)] > lat0)
                break;
            if (band[static_cast<std::size_t>(m)].lo > lat0 || lat0 > band[static_cast<std::size_t>(m)].hi)
                continue;
            row[static_cast<std::size_t>(nrow++)] = m;
        }
        for (int l = 0; l < a; l++) {
            const double lat = l * PI / (static_cast<double>(a) * H) + lat0;
            sin_lat[l] = std::sin(lat);
            cos_lat[l] = std::cos(lat);
            const int zcls = sign_class(sin_lat[l]);
            for (int xy = 0; xy < 9; xy++) {
                const std::size_t list = static_cast<std::size_t>(l) * 9 + xy;
                int *out = candidates.data() + list * static_cast<std::size_t>(n);
                int c = 0;
                for (int r = 0; r < nrow; r++) {
                    const SceneTriangle &g = geo[row[static_cast<std::size_t>(r)]];
                    if (side_passes(g.zside, zcls) && side_passes(g.yside, xy % 3) && side_passes(g.xside, xy / 3))
                        out[c++] = row[static_cast<std::size_t>(r)];
                }
                count[list] = c;
            }
        }
        for (int i = 0; i < W; i++) {
            double red = 0, green = 0, blue = 0, depth_sum = -1e-10;
            for (int k = 0; k < a; k++) {
                const double sl = sin_lon[static_cast<std::size_t>(i) * a + k];
                const double cl = cos_lon[static_cast<std::size_t>(i) * a + k];
                for (int l = 0; l < a; l++) {
                    const Vector3 d{cos_lat[l] * sl, cos_lat[l] * cl, sin_lat[l]};
                    const std::size_t list = static_cast<std::size_t>(l) * 9 +
                                             static_cast<std::size_t>(sign_class(d.x) * 3 + sign_class(d.y));
                    const int *m = candidates.data() + list * static_cast<std::size_t>(n);
                    const int *end = m + count[list];
                    double best = NO_HIT;
                    const Vector3 *colour = nullptr;
                    for (; m != end; ++m) {
                        Vector3 hit;
                        if (!RayHit(tris[static_cast<std::size_t>(*m)], d, &hit))
                            continue;
                        const double d2 = HitDistance2(hit);
                        if (d2 < best) {
                            best = d2;
                            colour = &geo[*m].colour;
                        }
                    }
                    // A ray RayHit gives no hit (in a closed room, one
                    // along an edge two triangles share) takes the nearest
                    // tolerant hit over the whole scene, as the render does.
                    const bool hole = !(best < NO_HIT);
                    for (int t = 0; hole && t < n; t++) {
                        Vector3 hit;
                        if (!RayHitTolerant(tris[static_cast<std::size_t>(t)], d, &hit))
                            continue;
                        const double d2 = HitDistance2(hit);
                        if (d2 < best) {
                            best = d2;
                            colour = &geo[t].colour;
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
            const std::size_t q = static_cast<std::size_t>(j) * W + i;
            image[q].red = LowByte(red * 255 / divisor);
            image[q].green = LowByte(green * 255 / divisor);
            image[q].blue = LowByte(blue * 255 / divisor);
            if (depth_sum >= 0)
                depthmap[q] = static_cast<float>(depth_sum / divisor);
        }
    }
}

struct Buffers {
    std::vector<BitmapPixel> colour;
    std::vector<float> depth;
    Buffers(int W, int H)
        : colour(static_cast<std::size_t>(W) * H, BitmapPixel{0, 0, 0, 255}),
          depth(static_cast<std::size_t>(W) * H, NO_HIT_DEPTH)
    {}
    bool operator==(const Buffers &o) const
    {
        return std::memcmp(colour.data(), o.colour.data(), colour.size() * sizeof(BitmapPixel)) == 0 &&
               std::memcmp(depth.data(), o.depth.data(), depth.size() * sizeof(float)) == 0;
    }
};

#ifdef HAVE_EMBREE
// Casts every ray of the image (a = 1) with Embree on one thread, its scene
// build included; writes the hit distance (or -1) per ray. Returns the
// seconds of the fastest of `repeats` runs each of single rays and of 8-ray
// packets, as many runs as the render gets.
double embree_render(const SceneTriangle *geo, int n, int W, int H, int repeats, std::vector<float> &t_out)
{
    std::vector<double> sin_lon(W), cos_lon(W), sin_lat(H), cos_lat(H);
    for (int i = 0; i < W; i++) {
        const double lon = i * TWO_PI / W - PI; // sub-sample 0 of column i
        sin_lon[i] = std::sin(lon);
        cos_lon[i] = std::cos(lon);
    }
    for (int j = 0; j < H; j++) {
        const double lat = j * PI / H - HALF_PI;
        sin_lat[j] = std::sin(lat);
        cos_lat[j] = std::cos(lat);
    }
    t_out.assign(static_cast<std::size_t>(W) * H, -1.0f);
    double best_seconds = 1e30;
    for (int attempt = 0; attempt < 2 * repeats; attempt++) {
        const bool packets = attempt % 2 != 0;
        const double t0 = cpu_now();
        RTCDevice device = rtcNewDevice("threads=1");
        RTCScene scene = rtcNewScene(device);
        RTCGeometry mesh = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
        float *v = static_cast<float *>(rtcSetNewGeometryBuffer(mesh, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                                3 * sizeof(float), static_cast<std::size_t>(n) * 3));
        unsigned *ix = static_cast<unsigned *>(rtcSetNewGeometryBuffer(
            mesh, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned), static_cast<std::size_t>(n)));
        for (int m = 0; m < n; m++) {
            const Vector3 p[3] = {geo[m].p0, geo[m].p1, geo[m].p2};
            for (int k = 0; k < 3; k++) {
                v[9 * m + 3 * k] = static_cast<float>(p[k].x);
                v[9 * m + 3 * k + 1] = static_cast<float>(p[k].y);
                v[9 * m + 3 * k + 2] = static_cast<float>(p[k].z);
                ix[3 * m + k] = static_cast<unsigned>(3 * m + k);
            }
        }
        rtcCommitGeometry(mesh);
        rtcAttachGeometry(scene, mesh);
        rtcReleaseGeometry(mesh);
        rtcCommitScene(scene);
        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        for (int j = 0; j < H; j++) {
            if (!packets) {
                for (int i = 0; i < W; i++) {
                    RTCRayHit rh;
                    rh.ray.org_x = rh.ray.org_y = rh.ray.org_z = 0;
                    rh.ray.dir_x = static_cast<float>(cos_lat[j] * sin_lon[i]);
                    rh.ray.dir_y = static_cast<float>(cos_lat[j] * cos_lon[i]);
                    rh.ray.dir_z = static_cast<float>(sin_lat[j]);
                    rh.ray.tnear = 0;
                    rh.ray.tfar = 1e30f;
                    rh.ray.mask = ~0u;
                    rh.ray.flags = 0;
                    rh.ray.time = 0;
                    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
                    rtcIntersect1(scene, &context, &rh);
                    t_out[static_cast<std::size_t>(j) * W + i] =
                        rh.hit.geomID == RTC_INVALID_GEOMETRY_ID ? -1 : rh.ray.tfar;
                }
            } else {
                for (int i = 0; i < W; i += 8) {
                    alignas(32) RTCRayHit8 rh;
                    alignas(32) int valid[8];
                    for (int k = 0; k < 8; k++) {
                        const int c = std::min(i + k, W - 1);
                        valid[k] = i + k < W ? -1 : 0;
                        rh.ray.org_x[k] = rh.ray.org_y[k] = rh.ray.org_z[k] = 0;
                        rh.ray.dir_x[k] = static_cast<float>(cos_lat[j] * sin_lon[c]);
                        rh.ray.dir_y[k] = static_cast<float>(cos_lat[j] * cos_lon[c]);
                        rh.ray.dir_z[k] = static_cast<float>(sin_lat[j]);
                        rh.ray.tnear[k] = 0;
                        rh.ray.tfar[k] = 1e30f;
                        rh.ray.mask[k] = ~0u;
                        rh.ray.flags[k] = 0;
                        rh.ray.time[k] = 0;
                        rh.hit.geomID[k] = RTC_INVALID_GEOMETRY_ID;
                    }
                    rtcIntersect8(valid, scene, &context, &rh);
                    for (int k = 0; k < 8 && i + k < W; k++)
                        t_out[static_cast<std::size_t>(j) * W + i + k] =
                            rh.hit.geomID[k] == RTC_INVALID_GEOMETRY_ID ? -1 : rh.ray.tfar[k];
                }
            }
        }
        rtcReleaseScene(scene);
        rtcReleaseDevice(device);
        best_seconds = std::min(best_seconds, cpu_now() - t0);
    }
    return best_seconds;
}
#endif

} // namespace

int main(int argc, char **argv)
{
    const int W = argc > 1 ? std::atoi(argv[1]) / 4 * 4 : 2048;
    const int H = W / 2;
    const long band_limit = argc > 2 ? std::atol(argv[2]) : 200000;
    const int only = argc > 3 ? std::atoi(argv[3]) : -1;
    if (W < 4) {
        std::fprintf(stderr, "bench_eqdepth: width must be at least 4\n");
        return 1;
    }
    const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const double rays = static_cast<double>(W) * H;
    InitParams(run);
    run.params.width = W;
    run.params.height = H;
    std::printf("eqdepth render, %d x %d, antialias 1, Mrays/s including set-up; the fastest of 9 runs below\n"
                "200000 triangles, of 3 above, for each. One thread: processor time; all threads (%d): wall-clock "
                "time, and all/1t\n"
                "the ratio of the wall-clock times (on a machine shared with other work, processor time\n"
                "measures a one-thread run the more steadily); cpu-a/1: processor time on all threads\n"
                "over one thread's; scalar: one thread with the one-ray-at-a-time kernel (processor time);\n"
                "bytes/tri: memory of the per-triangle tables and the tiles' lists per triangle; image-KB:\n"
                "the tables sized by the image (tile offsets, sines and cosines)\n",
                W, H, hardware);
    std::printf("%9s %10s %9s %9s %9s %9s %9s %8s %8s %8s %10s %9s %9s\n", "triangles", "band-scan", "scalar",
                "1-thread", "all", "embree-1", "1t/emb", "all/1t", "cpu-a/1", "setup-s", "bytes/tri", "image-KB",
                "agree%");
    for (int spheres : {1, 8, 17, 67, 267, 2083}) {
        if (only >= 0 && spheres != only)
            continue;
        if (!load(room_model(spheres))) {
            std::fprintf(stderr, "bench_eqdepth: the generated room could not be read\n");
            return 1;
        }
        const int n = run.triangle_count();
        Buffers one(W, H), all(W, H), band(W, H);
        const int repeats = n < 200000 ? 9 : 3;
        RenderStats stats{};
        bool ok = true;
        // One thread and all threads in turn, each run timed by the wall
        // clock and by processor time, so that a busy moment of the machine
        // falls on both; and into the same image, whose memory (on a
        // virtual machine, how the host maps it) weighs on both alike. The
        // processor time of the runs on all threads against one thread's is
        // near 1 when sharing the work out costs no extra work, whatever else
        // the machine is busy with. Rendering the same scene again into an
        // image writes the same values. The images compared below are
        // rendered apart.
        Buffers timed_image(W, H);
        double one_wall = 1e30, one_s = 1e30, all_s = 1e30, all_cpu = 1e30;
        for (int r = 0; r < repeats; r++) {
            timed(one_wall, one_s, [&] {
                ok = ok && RenderTriangles(run.geometry.data(), n, W, H, 1, 1, timed_image.colour.data(),
                                           timed_image.depth.data(), &stats) == DEPTH_OK;
            });
            timed(all_s, all_cpu, [&] {
                ok = ok && RenderTriangles(run.geometry.data(), n, W, H, 1, 0, timed_image.colour.data(),
                                           timed_image.depth.data()) == DEPTH_OK;
            });
        }
        ok = ok &&
             RenderTriangles(run.geometry.data(), n, W, H, 1, 1, one.colour.data(), one.depth.data()) == DEPTH_OK &&
             RenderTriangles(run.geometry.data(), n, W, H, 1, 0, all.colour.data(), all.depth.data()) == DEPTH_OK;
        // The one-ray-at-a-time kernel, for the gain of the four-lane one.
        Buffers scalar(W, H);
        const double scalar_s = fastest(1, false, [&] {
            ok = ok && RenderTrianglesWith(RayKernel::Scalar, run.geometry.data(), n, W, H, 1, 1, scalar.colour.data(),
                                           scalar.depth.data(), nullptr) == DEPTH_OK;
        });
        if (!ok) {
            std::fprintf(stderr, "bench_eqdepth: %d triangles: the render ran out of memory\n", n);
            return 1;
        }
        if (!(all == one)) {
            std::fprintf(stderr, "bench_eqdepth: %d triangles: all threads differ from one thread\n", n);
            return 1;
        }
        if (!(scalar == one)) {
            std::fprintf(stderr, "bench_eqdepth: %d triangles: the scalar kernel differs\n", n);
            return 1;
        }
        char band_text[32] = "-";
        if (n <= band_limit) {
            const double band_s = fastest(
                1, false, [&] { band_scan(run.geometry.data(), n, W, H, band.colour.data(), band.depth.data()); });
            if (!(band == one)) {
                std::fprintf(stderr, "bench_eqdepth: %d triangles: the render differs from the band scan\n", n);
                return 1;
            }
            std::snprintf(band_text, sizeof band_text, "%.2f", rays / band_s / 1e6);
        }
        char embree_text[32] = "-", ratio_text[32] = "-", agree_text[32] = "-";
#ifdef HAVE_EMBREE
        std::vector<float> t;
        const double embree_s = embree_render(run.geometry.data(), n, W, H, repeats, t);
        std::size_t agree = 0;
        for (std::size_t q = 0; q < t.size(); q++) {
            const float ours = one.depth[q];
            if ((t[q] < 0 && ours == NO_HIT_DEPTH) || (t[q] >= 0 && std::fabs(t[q] - ours) <= 1e-3f * ours))
                agree++;
        }
        const double agreement = 100.0 * static_cast<double>(agree) / static_cast<double>(t.size());
        if (agreement < 99) {
            std::fprintf(stderr, "bench_eqdepth: %d triangles: Embree agrees on only %.2f%% of the rays\n", n,
                         agreement);
            return 1;
        }
        std::snprintf(embree_text, sizeof embree_text, "%.2f", rays / embree_s / 1e6);
        std::snprintf(ratio_text, sizeof ratio_text, "%.2f", embree_s / one_s);
        std::snprintf(agree_text, sizeof agree_text, "%.3f", agreement);
#endif
        std::printf("%9d %10s %9.2f %9.2f %9.2f %9s %9s %8.2f %8.2f %8.3f %10.1f %9.1f %9s\n", n, band_text,
                    rays / scalar_s / 1e6, rays / one_s / 1e6, rays / all_s / 1e6, embree_text, ratio_text,
                    one_wall / all_s, all_cpu / one_s, stats.setup_seconds, static_cast<double>(stats.setup_bytes) / n,
                    static_cast<double>(stats.image_bytes) / 1024, agree_text);
        std::fflush(stdout);
    }
    return 0;
}
