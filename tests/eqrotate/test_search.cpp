// The line-straightening search: the four passes against the model written
// from the formulas, and the program's result line on known rotations.
#include "eqrotate/eqrotate.h"
#include "tests/eqrotate/eqrotate_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace eqrotate;

using namespace testsupport;
using namespace eqtest;

namespace {

// Longitude (degrees) difference of the two points of a line after the
// output-to-input list has been undone on them, so as seen in the output.
double output_longitude_gap(const std::vector<model::Turn> &list, const double *line)
{
    double lon1 = line[0] * DEG_TO_RAD, lat1 = line[1] * DEG_TO_RAD;
    double lon2 = line[2] * DEG_TO_RAD, lat2 = line[3] * DEG_TO_RAD;
    model::unturn(list, lon1, lat1);
    model::unturn(list, lon2, lat2);
    return std::fabs(lon2 - lon1) / DEG_TO_RAD;
}

// The three numbers of the result line "YROLL-XTILT-ZPAN|a|b|c\n", which
// must be the whole of out.
bool parse_result_line(const std::string &out, std::string values[3])
{
    const std::string prefix = "YROLL-XTILT-ZPAN|";
    if (out.rfind(prefix, 0) != 0 || out.find('\n') != out.size() - 1 || std::count(out.begin(), out.end(), '|') != 3)
        return false;
    std::size_t start = prefix.size();
    for (int i = 0; i < 3; i++) {
        const std::size_t end = out.find(i < 2 ? '|' : '\n', start);
        if (end == std::string::npos || end == start)
            return false;
        values[i] = out.substr(start, end - start);
        start = end + 1;
    }
    return start == out.size();
}

// The "Rotations:" block of a debug run's standard error.
std::string rotation_listing(const std::string &err)
{
    const std::size_t start = err.find("Rotations:");
    const std::size_t end = err.find("Processing column");
    if (start == std::string::npos || end == std::string::npos)
        return "";
    return err.substr(start, end - start);
}

} // namespace

// Every pass of FindBestAngles, with a fresh state, gives exactly the angles
// and the error of the plain evaluation of every candidate, with one thread
// and with seven (which split the 181 rolls unevenly); two runs in one
// process do not share a state.
TEST(LineSearch, PassesMatchModel)
{
    const double points[8] = {12.5, 30, 20, -35, -100, 45, -80, -20};
    const std::vector<model::SearchPass> expected = model::search(points);
    // The second run stops after its first pass: enough to show that a fresh
    // state starts the schedule again.
    for (int run = 0; run < 3; run++) {
        const int threads = run == 1 ? 7 : 1;
        SCOPED_TRACE(::testing::Message() << "run " << run << ", threads " << threads);
        SearchState state;
        state.threads = threads;
        double pan = 0, roll = 0, tilt = 0;
        for (int pass = 0; pass < (run < 2 ? 4 : 1); pass++) {
            SCOPED_TRACE(pass);
            FindBestAngles(state, &pan, &roll, &tilt, points[0], points[1], points[2], points[3], points[4], points[5],
                           points[6], points[7]);
            EXPECT_EQ(pan, expected[pass].pan);
            EXPECT_EQ(roll, expected[pass].roll);
            EXPECT_EQ(tilt, expected[pass].tilt);
            EXPECT_EQ(state.min_error, expected[pass].error);
        }
    }
    // The search has found something: both lines nearly vertical.
    EXPECT_LT(expected[3].error, 1e-3);
}

// Lines whose two points coincide give every candidate the error 0: the
// first candidate of the loop (the lowest roll, tilt and pan) wins the tie,
// whichever thread met the others.
TEST(LineSearch, TieGoesToTheFirstCandidateAtEveryThreadCount)
{
    const double points[8] = {40, 10, 40, 10, -70, -5, -70, -5};
    for (int threads : {1, 2, 7}) {
        SCOPED_TRACE(threads);
        SearchState state;
        state.threads = threads;
        double pan = 0, roll = 0, tilt = 0;
        FindBestAngles(state, &pan, &roll, &tilt, points[0], points[1], points[2], points[3], points[4], points[5],
                       points[6], points[7]);
        EXPECT_EQ(state.min_error, 0.0);
        EXPECT_EQ(roll, -90 * (90 * DEG_TO_RAD) / 90);
        EXPECT_EQ(tilt, -90 * (90 * DEG_TO_RAD) / 90);
        EXPECT_EQ(pan, -90 * (180 * DEG_TO_RAD) / 90);
    }
}

// Lines made vertical by a known rotation: the search finds a rotation that
// makes them vertical again and that agrees with the known one up to a pan of
// the output (the only freedom two meridians leave); the printed line is the
// only output on standard output, and given back as -y, -x, -z it builds the
// same rotation list.
TEST(LineSearch, FindsKnownRotation)
{
    TempDir dir;
    const std::string input = dir.file("in.tga");
    write_tga(input, coordinate_panorama(72, 36));

    struct Case {
        double roll, tilt, pan; // the known output-to-input list, degrees
    } cases[] = {{12, -20, 35}, {-7.5, 4, -150}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pan);
        const std::vector<model::Turn> known{
            {1, c.roll * DEG_TO_RAD}, {0, c.tilt * DEG_TO_RAD}, {2, c.pan * DEG_TO_RAD}};
        // Two meridians of the output, at longitudes 40 and -70 degrees,
        // and where they lie in the input.
        const double output_points[8] = {40, -30, 40, 25, -70, -10, -70, 45};
        double input_points[8];
        std::vector<std::string> args{"-d", "-w", "16", "-f", dir.file("found.tga"), "-l2"};
        for (int n = 0; n < 4; n++) {
            double lon = output_points[2 * n] * DEG_TO_RAD, lat = output_points[2 * n + 1] * DEG_TO_RAD;
            model::turn(known, lon, lat);
            input_points[2 * n] = lon / DEG_TO_RAD;
            input_points[2 * n + 1] = lat / DEG_TO_RAD;
            args.push_back(exact_text(input_points[2 * n]));
            args.push_back(exact_text(input_points[2 * n + 1]));
        }
        args.push_back(input);
        const RunResult r = run_eqrotate(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string values[3];
        ASSERT_TRUE(parse_result_line(r.out, values)) << r.out;

        const std::vector<model::Turn> found{{1, std::atof(values[0].c_str()) * DEG_TO_RAD},
                                             {0, std::atof(values[1].c_str()) * DEG_TO_RAD},
                                             {2, std::atof(values[2].c_str()) * DEG_TO_RAD}};
        EXPECT_LT(output_longitude_gap(found, input_points), 0.01);
        EXPECT_LT(output_longitude_gap(found, input_points + 4), 0.01);
        // The pole of the output goes where the known list takes it (or to
        // the antipode: a half turn keeps meridians vertical too).
        double known_lon = 0, known_lat = PI / 2, found_lon = 0, found_lat = PI / 2;
        model::turn(known, known_lon, known_lat);
        model::turn(found, found_lon, found_lat);
        const double cos_angle = std::sin(known_lat) * std::sin(found_lat) +
                                 std::cos(known_lat) * std::cos(found_lat) * std::cos(found_lon - known_lon);
        EXPECT_GT(std::fabs(cos_angle), std::cos(0.05 * DEG_TO_RAD));

        // Debug mode: four passes, each followed by its two angle lines.
        for (int pass = 0; pass < 4; pass++)
            EXPECT_NE(r.err.find("Line alignment iteration: " + std::to_string(pass) + "\n  Best roll is "),
                      std::string::npos);

        const RunResult again = run_eqrotate(
            {"-d", "-w", "16", "-f", dir.file("again.tga"), "-y", values[0], "-x", values[1], "-z", values[2], input});
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out, "");
        const std::string listing = rotation_listing(r.err);
        EXPECT_EQ(listing.rfind("Rotations: 3\n   y rotate (roll): ", 0), 0u) << listing;
        EXPECT_EQ(rotation_listing(again.err), listing);
    }
}

// Edge cases of the search through the program: lines already vertical keep
// roll and tilt 0; a line whose two points coincide leaves the other line
// alone to straighten; the result line is printed with and without -d.
TEST(LineSearch, ResultLine)
{
    TempDir dir;
    const std::string input = dir.file("in.tga");
    write_tga(input, coordinate_panorama(72, 36));
    struct Case {
        const char *what;
        std::vector<std::string> points;
        bool debug;
    } cases[] = {
        {"already vertical", {"10", "20", "10", "-30", "-60", "40", "-60", "-10"}, false},
        {"one line a point", {"10", "20", "10", "20", "-60", "40", "-40", "-10"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"-w", "8", "-f", dir.file("out.tga")};
        if (c.debug)
            args.push_back("-d");
        args.push_back("-l2");
        args.insert(args.end(), c.points.begin(), c.points.end());
        args.push_back(input);
        const RunResult r = run_eqrotate(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string values[3];
        ASSERT_TRUE(parse_result_line(r.out, values)) << r.out;
        if (std::string(c.what) == "already vertical") {
            EXPECT_EQ(std::atof(values[0].c_str()), 0.0);
            EXPECT_EQ(std::atof(values[1].c_str()), 0.0);
            EXPECT_EQ(r.err, "");
        } else {
            double line[4];
            for (int n = 0; n < 4; n++)
                line[n] = std::atof(c.points[4 + n].c_str());
            const std::vector<model::Turn> found{{1, std::atof(values[0].c_str()) * DEG_TO_RAD},
                                                 {0, std::atof(values[1].c_str()) * DEG_TO_RAD},
                                                 {2, std::atof(values[2].c_str()) * DEG_TO_RAD}};
            EXPECT_LT(output_longitude_gap(found, line), 0.01);
            EXPECT_NE(r.err.find("Line alignment iteration: 3\n"), std::string::npos);
        }
    }
}

// Between -cp and -l2 the one given last is in force.
TEST(LineSearch, LastOfCentreAndSearchWins)
{
    TempDir dir;
    const std::string input = dir.file("in.tga");
    write_tga(input, coordinate_panorama(72, 36));
    const std::vector<std::string> search{"-l2", "10", "20", "12", "-30", "-60", "40", "-58", "-10"};
    const std::vector<std::string> centre{"-cp", "36", "18"};
    struct Case {
        std::vector<std::string> first, second;
        bool searched;
    } cases[] = {{centre, search, true}, {search, centre, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.searched);
        std::vector<std::string> args{"-w", "8", "-f", dir.file("out.tga")};
        args.insert(args.end(), c.first.begin(), c.first.end());
        args.insert(args.end(), c.second.begin(), c.second.end());
        args.push_back(input);
        const RunResult r = run_eqrotate(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("YROLL-XTILT-ZPAN|", 0) == 0, c.searched) << r.out;
        if (!c.searched) {
            EXPECT_EQ(r.out, "");
        }
    }
}
