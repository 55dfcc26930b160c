// Line-straightening search: finds the pan, tilt and roll under which two
// lines of the input, each given by two points, become meridians (vertical
// lines) of the output. A coarse-to-fine grid search in four passes, each
// centred on the best angles of the pass before and a quarter as wide.
//
// Each pass tries 181 rolls x 181 tilts x 180 pans. Whatever does not change
// in a loop is computed outside it: the point vectors and every pan's sine,
// cosine and panned points once per pass, the roll's sine and cosine once per
// roll, the tilt's and the points' z times them once per tilt. The values are
// the same operations on the same operands as the plain formulas, so the
// result is the same to the last bit.
#include "eqrotate/eqrotate.h"
#include "common/parallel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

namespace eqrotate {

namespace {

constexpr int POINTS = 4;
constexpr int PAN_STEPS = 180; // k from -90 to 89: +180 degrees is -180 again

// A point turned by one pan candidate.
struct Panned {
    double x[POINTS];
    double y[POINTS];
};

// The best candidate of one run of rolls; its error stays the one carried
// in when no candidate beat it.
struct RunBest {
    double error;
    double pan, roll, tilt;
};

// Longitude of a point after the tilt (cosine ct, sine st; zc and zs are the
// point's z times them) and the roll (cosine cr, sine sr) that follow its pan.
inline double tilted_rolled_longitude(double xp, double yp, double ct, double st, double zc, double zs, double cr,
                                      double sr)
{
    const double xt = xp * ct + zs;
    const double zt = zc - xp * st;
    const double yr = yp * cr - zt * sr;
    return std::atan2(yr, xt);
}

} // namespace

void FindBestAngles(SearchState &state, double *pan, double *roll, double *tilt, double lon1, double lat1, double lon2,
                    double lat2, double lon3, double lat3, double lon4, double lat4)
{
    if (state.calls == 0) {
        state.pan_range *= DEG_TO_RAD;
        state.roll_range *= DEG_TO_RAD;
        state.tilt_range *= DEG_TO_RAD;
    } else {
        state.pan_range *= 0.25;
        state.roll_range *= 0.25;
        state.tilt_range *= 0.25;
    }
    state.calls += 1;

    const double lons[POINTS] = {lon1, lon2, lon3, lon4};
    const double lats[POINTS] = {lat1, lat2, lat3, lat4};
    double px[POINTS], py[POINTS], pz[POINTS];
    for (int n = 0; n < POINTS; n++) {
        const double lambda = lons[n] * DEG_TO_RAD;
        const double phi = lats[n] * DEG_TO_RAD;
        px[n] = std::cos(phi) * std::cos(lambda);
        py[n] = std::cos(phi) * std::sin(lambda);
        pz[n] = std::sin(phi);
    }

    const double pan0 = *pan, roll0 = *roll, tilt0 = *tilt;

    // The pan is applied first and its candidates do not depend on the roll
    // or the tilt: turn the points by every pan once.
    std::array<double, PAN_STEPS> pans;
    std::array<Panned, PAN_STEPS> panned;
    for (int k = -90; k < 90; k++) {
        const double s = pan0 + k * state.pan_range / 90;
        const double c = std::cos(s), si = std::sin(s);
        Panned &p = panned[k + 90];
        for (int n = 0; n < POINTS; n++) {
            p.x[n] = px[n] * c - py[n] * si;
            p.y[n] = px[n] * si + py[n] * c;
        }
        pans[k + 90] = s;
    }

    // The rolls are split into contiguous runs, one a thread. Each run finds
    // its own best as the loop alone would: the first candidate in loop order
    // whose error is smallest in the run and below the best error carried
    // from the passes before. Taking the runs in loop order and keeping a
    // run's best only when strictly smaller than the runs' before it gives
    // the first candidate in the whole loop with the smallest error: the
    // winner of the single loop, ties included. A run prunes against its own
    // best, which is never below the single loop's at the same candidate, so
    // it skips only candidates that cannot win (see below).
    const int threads = common::parallel::thread_count(state.threads);
    const int rolls = 181;
    std::vector<RunBest> runs(static_cast<std::size_t>(std::min(threads, rolls)));
    const double minerror = state.min_error;
    const double rollrange = state.roll_range, tiltrange = state.tilt_range;
    common::parallel::Progress *progress = state.progress;
    auto search_rolls = [&](int chunk, int first, int last) {
        RunBest best{minerror, 0, 0, 0};
        for (int i = first - 90; i < last - 90; i++) {
            const double m = roll0 + i * rollrange / 90;
            const double cr = std::cos(m), sr = std::sin(m);
            for (int j = -90; j <= 90; j++) {
                const double t = tilt0 + j * tiltrange / 90;
                const double ct = std::cos(t), st = std::sin(t);
                double zc[POINTS], zs[POINTS];
                for (int n = 0; n < POINTS; n++) {
                    zc[n] = pz[n] * ct;
                    zs[n] = pz[n] * st;
                }
                for (int k = 0; k < PAN_STEPS; k++) {
                    const Panned &p = panned[k];
                    const double l1 = tilted_rolled_longitude(p.x[0], p.y[0], ct, st, zc[0], zs[0], cr, sr);
                    const double l2 = tilted_rolled_longitude(p.x[1], p.y[1], ct, st, zc[1], zs[1], cr, sr);
                    const double first_line = std::fabs(l2 - l1);
                    // error = |l4 - l3| + first_line can never be below
                    // first_line (adding a non-negative number rounds to no
                    // less), so such a candidate cannot beat the best: skip
                    // its second line. The outcome is the same as evaluating
                    // it.
                    if (first_line >= best.error)
                        continue;
                    const double l3 = tilted_rolled_longitude(p.x[2], p.y[2], ct, st, zc[2], zs[2], cr, sr);
                    const double l4 = tilted_rolled_longitude(p.x[3], p.y[3], ct, st, zc[3], zs[3], cr, sr);
                    const double error = std::fabs(l4 - l3) + first_line;
                    if (error < best.error)
                        best = RunBest{error, pans[k], m, t};
                }
            }
            if (progress != nullptr)
                progress->advance(1);
        }
        runs[static_cast<std::size_t>(chunk)] = best;
    };
    common::parallel::for_chunks(rolls, threads, search_rolls);

    double bestpan = pan0, bestroll = roll0, besttilt = tilt0;
    double besterror = state.min_error;
    for (const RunBest &run : runs) {
        if (run.error < besterror) {
            besterror = run.error;
            state.min_error = run.error;
            bestpan = run.pan;
            bestroll = run.roll;
            besttilt = run.tilt;
        }
    }
    *pan = bestpan;
    *roll = bestroll;
    *tilt = besttilt;
}

LineAngles SearchLines(const Params &params, common::parallel::Share share)
{
    double pan = 0, roll = 0, tilt = 0;
    SearchState state; // fresh for each run: the four passes below are its whole schedule
    state.threads = params.threads;
    // The debug report between passes is not mixed with a progress line.
    common::parallel::Progress progress(4 * 181, !params.debug, share);
    state.progress = &progress;
    const double *lp = params.linepoints;
    for (int iteration = 0; iteration < 4; iteration++) {
        if (params.debug)
            std::fprintf(stderr, "Line alignment iteration: %d\n", iteration);
        FindBestAngles(state, &pan, &roll, &tilt, lp[0], lp[1], lp[2], lp[3], lp[4], lp[5], lp[6], lp[7]);
        if (params.debug) {
            std::fprintf(stderr, "  Best roll is %g, best tilt is %g, best pan is %g\n", roll * RAD_TO_DEG,
                         tilt * RAD_TO_DEG, pan * RAD_TO_DEG);
            std::fprintf(stderr, "  -y %g -x %g -z %g\n", roll * RAD_TO_DEG, tilt * RAD_TO_DEG, pan * RAD_TO_DEG);
        }
    }
    progress.finish();
    return LineAngles{roll, tilt, pan};
}

std::vector<Rotation> UndoLineAngles(const LineAngles &angles)
{
    return {Rotation{ROTATION_ROLL, -angles.roll, 0, 0}, Rotation{ROTATION_TILT, -angles.tilt, 0, 0},
            Rotation{ROTATION_PAN, -angles.pan, 0, 0}};
}

std::vector<Rotation> LineSearch(const Params &params, common::parallel::Share share)
{
    const LineAngles angles = SearchLines(params, share);
    std::printf("YROLL-XTILT-ZPAN|%g|%g|%g\n", -angles.roll * RAD_TO_DEG, -angles.tilt * RAD_TO_DEG,
                -angles.pan * RAD_TO_DEG);
    std::fflush(stdout);
    return UndoLineAngles(angles);
}

} // namespace eqrotate
