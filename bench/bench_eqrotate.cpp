// Speed of eqrotate on a 4096 x 2048 panorama: the resampling at one and at
// two sub-samples a side, equirectangular, Hammer and Mollweide, on every
// thread and on one, the line search, and a whole run (read TGA, resample,
// write TGA).
//
// Before anything is timed, every resampled image is checked pixel for pixel
// against the plain evaluation (CalcUV for every sub-sample, as the mapping is
// written), so that faster code is known to give the same output, and the
// search is checked to straighten its lines.
#include "rastrum/maths.h"
#include "eqrotate/eqrotate.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

using namespace eqrotate;

namespace {

constexpr int WIDTH = 4096;
constexpr int HEIGHT = 2048;

// A busy panorama: every pixel differs from its neighbours.
const std::vector<BitmapPixel> &panorama()
{
    static const std::vector<BitmapPixel> pixels = [] {
        std::vector<BitmapPixel> p(static_cast<std::size_t>(WIDTH) * HEIGHT);
        for (int y = 0; y < HEIGHT; y++)
            for (int x = 0; x < WIDTH; x++)
                p[static_cast<std::size_t>(y) * WIDTH + x] =
                    BitmapPixel{static_cast<unsigned char>(x * 3 + y), static_cast<unsigned char>(y * 5 ^ x),
                                static_cast<unsigned char>(x + y * 7), 255};
        return p;
    }();
    return pixels;
}

// The output projections by number, as the benchmarks' first argument.
const char *const PROJECTION_NAMES[] = {"equirectangular", "Hammer", "Mollweide"};

Params make_params(int projection, int antialias)
{
    Params params;
    Init(params);
    params.view = static_cast<ViewKind>(projection); // 0, 1, 2: VIEW_EQUIRECT, VIEW_HAMMER, VIEW_MOLLWEIDE
    params.antialias = antialias;
    params.rotations = {{ROTATION_ROLL, 0.2, 0, 0}, {ROTATION_TILT, -0.35, 0, 0}, {ROTATION_PAN, 1.1, 0, 0}};
    SineCosine(params.rotations, 0);
    return params;
}

// The mapping evaluated plainly, one CalcUV a sub-sample.
void plain_resample(const Params &params, std::vector<BitmapPixel> &out)
{
    const std::vector<BitmapPixel> &in = panorama();
    const int n = params.antialias;
    for (int j = 0; j < HEIGHT; j++)
        for (int i = 0; i < WIDTH; i++) {
            long sum[3] = {0, 0, 0};
            for (int p = 0; p < n; p++)
                for (int q = 0; q < n; q++) {
                    double lon, lat;
                    if (!CalcUV(params, &lon, &lat, 2 * (i + static_cast<double>(p) / n) / WIDTH - 1,
                                2 * (j + static_cast<double>(q) / n) / HEIGHT - 1))
                        continue;
                    int c = static_cast<int>((lon + PI) * (WIDTH * 0.5) / PI);
                    int r = static_cast<int>((lat + PI / 2) * HEIGHT / PI);
                    c = c < 0 ? WIDTH - 1 : c >= WIDTH ? 0 : c;
                    r = r < 0 ? 0 : r >= HEIGHT ? HEIGHT - 1 : r;
                    const BitmapPixel &px = in[static_cast<std::size_t>(r) * WIDTH + c];
                    sum[0] += px.red;
                    sum[1] += px.green;
                    sum[2] += px.blue;
                }
            BitmapPixel &o = out[static_cast<std::size_t>(j) * WIDTH + i];
            o.red = static_cast<unsigned char>(sum[0] / (n * n));
            o.green = static_cast<unsigned char>(sum[1] / (n * n));
            o.blue = static_cast<unsigned char>(sum[2] / (n * n));
        }
}

void verify_resample(int projection, int antialias)
{
    const Params params = make_params(projection, antialias);
    std::vector<BitmapPixel> fast(panorama().size(), params.background), plain(fast);
    Resample(params, panorama().data(), WIDTH, HEIGHT, fast.data(), WIDTH, HEIGHT);
    plain_resample(params, plain);
    for (std::size_t k = 0; k < fast.size(); k++)
        if (!Same_BitmapPixel(fast[k], plain[k])) {
            std::fprintf(stderr, "Resample (%s, -a %d) differs from the plain mapping at pixel %zu\n",
                         PROJECTION_NAMES[projection], antialias, k);
            std::exit(1);
        }
}

// Two lines of the input; after the search both must be vertical.
const double LINES[8] = {12.5, 30, 20, -35, -100, 45, -80, -20};

void verify_search()
{
    Params params;
    Init(params);
    for (int k = 0; k < 8; k++)
        params.linepoints[k] = LINES[k];
    params.rotations = LineSearch(params); // prints its result line, as the program does
    SineCosine(params.rotations, 0);
    // The inverse of the list maps the input points to the output.
    for (int line = 0; line < 2; line++) {
        double lon[2];
        for (int k = 0; k < 2; k++) {
            const double l = LINES[4 * line + 2 * k] * DEG_TO_RAD, b = LINES[4 * line + 2 * k + 1] * DEG_TO_RAD;
            double x = std::cos(b) * std::cos(l), y = std::cos(b) * std::sin(l), z = std::sin(b);
            for (auto r = params.rotations.rbegin(); r != params.rotations.rend(); ++r) {
                const double c = r->cosine, s = -r->sine;
                const double nx = x, ny = y, nz = z;
                if (r->kind == ROTATION_TILT) {
                    x = nx * c + nz * s;
                    z = nz * c - nx * s;
                } else if (r->kind == ROTATION_ROLL) {
                    y = ny * c - nz * s;
                    z = ny * s + nz * c;
                } else {
                    x = nx * c - ny * s;
                    y = nx * s + ny * c;
                }
            }
            lon[k] = std::atan2(y, x);
        }
        if (std::fabs(lon[1] - lon[0]) > 1e-3) {
            std::fprintf(stderr, "The search left line %d at %g degrees from vertical\n", line + 1,
                         std::fabs(lon[1] - lon[0]) * RAD_TO_DEG);
            std::exit(1);
        }
    }
}

void BM_Resample(benchmark::State &state)
{
    const int projection = static_cast<int>(state.range(0));
    Params params = make_params(projection, static_cast<int>(state.range(1)));
    params.threads = static_cast<int>(state.range(2));
    std::vector<BitmapPixel> out(panorama().size(), params.background);
    for (auto _ : state) {
        Resample(params, panorama().data(), WIDTH, HEIGHT, out.data(), WIDTH, HEIGHT);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(std::string(PROJECTION_NAMES[projection]) + " -a " + std::to_string(state.range(1)) + " -j " +
                   (params.threads == 0 ? std::string("all") : std::to_string(params.threads)));
}
// Every thread (0), then one thread: the cost of a pixel without the
// sharing of the machine.
BENCHMARK(BM_Resample)->ArgsProduct({{0, 1, 2}, {1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_LineSearch(benchmark::State &state)
{
    for (auto _ : state) {
        Params params;
        Init(params);
        for (int k = 0; k < 8; k++)
            params.linepoints[k] = LINES[k];
        const std::vector<Rotation> rotations = LineSearch(params);
        benchmark::DoNotOptimize(rotations.data());
    }
}
BENCHMARK(BM_LineSearch)->Unit(benchmark::kMillisecond);

// The whole run after the options, on a TGA file: read, resample (-a 2),
// write run-length TGA.
void BM_WholeRun(benchmark::State &state)
{
    char dir[] = "/tmp/bench-eqrotate-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string input = std::string(dir) + "/pano.tga";
    std::FILE *f = std::fopen(input.c_str(), "wb");
    Write_Bitmap(f, panorama().data(), WIDTH, HEIGHT, WRITE_BITMAP_TGA24_RLE);
    std::fclose(f);
    const bool hammer = state.range(0) != 0;
    for (auto _ : state) {
        Params params;
        Init(params);
        params.inputname = input;
        params.view = hammer ? VIEW_HAMMER : VIEW_EQUIRECT;
        params.rotations = {{ROTATION_TILT, 0.3, 0, 0}};
        if (Eqrotate(params) != EQROTATE_OK)
            state.SkipWithError("eqrotate failed");
    }
    std::remove(input.c_str());
    std::remove((std::string(dir) + "/pano_out.tga").c_str());
    rmdir(dir);
    state.SetLabel(hammer ? "Hammer -a 2" : "equirectangular -a 2");
}
BENCHMARK(BM_WholeRun)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    std::fprintf(stderr, "Checking the resampling against the plain mapping and the line search...\n");
    for (int projection : {0, 1, 2})
        for (int antialias : {1, 2})
            verify_resample(projection, antialias);
    verify_search();
    std::fprintf(stderr, "Checked.\n");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
