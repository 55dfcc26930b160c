// The program as a process: usage, options, messages, exit statuses, output
// files read by real peers, the exiftool child, and hostile model files.
#include "tests/eqdepth/eqdepth_test_util.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <sys/stat.h>

using namespace eqdepth_test;
using namespace testsupport;

namespace fs = std::filesystem;

namespace {

// A cube room of half-size 5 around the camera, one colour.
const char *const ROOM = "cuboid -sx 10 -sy 10 -sz 10 -c 0.5 0.5 0.5\n";

std::string model(const TempDir &dir, const std::string &text, const std::string &name = "scene.model")
{
    const std::string path = dir.file(name);
    write_file(path, text);
    return path;
}

std::string g(double v)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", v);
    return buffer;
}

// Width and height of a JPEG as djpeg decodes it.
std::pair<int, int> jpeg_size(const std::string &path)
{
    const RunResult r = run({"djpeg", "-pnm", "-outfile", path + ".ppm", path});
    EXPECT_EQ(r.status, 0) << r.err;
    PeerImage im;
    EXPECT_TRUE(parse_pnm(read_file(path + ".ppm"), im));
    return {im.width, im.height};
}

// A stand-in for exiftool on a PATH of its own: writes its arguments, one a
// line, to args.txt and exits with the given status.
std::string fake_exiftool(const TempDir &dir, int status)
{
    const std::string bin = dir.file("fakebin");
    fs::create_directory(bin);
    const std::string script = bin + "/exiftool";
    write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + dir.file("args.txt") +
                           "\"\nexit " + std::to_string(status) + "\n");
    chmod(script.c_str(), 0755);
    return bin;
}

// Runs eqdepth with PATH set to path.
RunResult run_with_path(const std::string &path, const std::vector<std::string> &args, const std::string &cwd,
                        const std::string &exe = EQDEPTH_EXE)
{
    std::vector<std::string> argv{"env", "PATH=" + path, exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, cwd);
}

bool sanitizer_build()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

} // namespace

TEST(Program, UsageWithoutArguments)
{
    const RunResult r = run_eqdepth({});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("Usage: ") + EQDEPTH_EXE +
                         " [options] modelfile\n"
                         "Options\n"
                         "   -w n      Width of equirectangular depth map. Default: 2048\n"
                         "   -a n      Antialias level. Default: 1\n"
                         "   -r r1 r2  Preset the depth range. Default is to find depth range\n"
                         "   -o x y z  Offset the camera position. Default: 0 0 0 (origin)\n"
                         "   -g n      Non linear greyscale mapping. Default: 1 (disabled)\n"
                         "   -z n      Pan (rotate) about up axis. Default: 0 (disabled)\n"
                         "   -p n n    Probe at supplied longitude and latitude. Default: off\n"
                         "   -f    output file name\n"
                         "   -d        Enable debug mode. Default: off\n"
                         "   -j n      Threads to render with. Default: all the machine has\n"
                         "   -q n      JPEG quality of the colour image, 1 to 100. Default: 100\n"
                         "   -m [unit] Also write the depth as float EXR; with unit m, cm or mm also as 16-bit PNG\n"
                         "   -tilt n   Tilt the camera up by n degrees. Default: 0\n"
                         "   -roll n   Roll the camera about its forward axis by n degrees. Default: 0\n"
                         "   -normals  Also write the surface normals as float EXR (name_normal.exr)\n"
                         "   -ids      Also write each pixel's model line id (name_id.png, name_id.txt)\n"
                         "   -smooth   Normals interpolated from the mesh files' vertex normals\n"
                         "   -views f  Render every view of file f (NAME X Y Z [PAN [TILT [ROLL]]] per line)\n");
}

TEST(Program, OptionScan)
{
    struct Case {
        std::vector<const char *> args; // the model file name is added last
        int width, height, antialias, antialias2;
        double depthmin, depthmax, pan, greypower;
        Vector3 camera;
    } cases[] = {
        {{}, 2048, 1024, 1, 1, 1e32, -1e32, 0, 1, {0, 0, 0}},
        {{"-w", "1000"}, 1000, 500, 1, 1, 1e32, -1e32, 0, 1, {0, 0, 0}},
        {{"-w", "1002"}, 1000, 500, 1, 1, 1e32, -1e32, 0, 1, {0, 0, 0}},
        {{"-w", "1003"}, 1000, 500, 1, 1, 1e32, -1e32, 0, 1, {0, 0, 0}},
        {{"-w", "2050"}, 2048, 1024, 1, 1, 1e32, -1e32, 0, 1, {0, 0, 0}},
        {{"-a", "0"}, 2048, 1024, 1, 1, 1e32, -1e32, 0, 1, {0, 0, 0}},
        {{"-a", "-3"}, 2048, 1024, 1, 1, 1e32, -1e32, 0, 1, {0, 0, 0}},
        {{"-a", "3"}, 2048, 1024, 3, 9, 1e32, -1e32, 0, 1, {0, 0, 0}},
        {{"-r", "20", "10", "-g", "2.5"}, 2048, 1024, 1, 1, 20, 10, 0, 2.5, {0, 0, 0}},
        {{"-o", "1", "-2", "3.5", "-z", "90"}, 2048, 1024, 1, 1, 1e32, -1e32, 90 * DEG_TO_RAD, 1, {1, -2, 3.5}},
        // The last value of -r is also compared with the later option names.
        {{"-r", "5", "-w", "100"}, 100, 50, 1, 1, 5, 0, 0, 1, {0, 0, 0}},
        // Unknown words are passed over; the last of a repeated option counts.
        {{"-x", "-w", "64", "junk", "-w", "32"}, 32, 16, 1, 1, 1e32, -1e32, 0, 1, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        std::string trace;
        ProbeRequest probe;
        ASSERT_EQ(parse_arguments(c.args, &probe, &trace), DEPTH_OK) << trace;
        SCOPED_TRACE(trace);
        EXPECT_EQ(params.width, c.width);
        EXPECT_EQ(params.height, c.height);
        EXPECT_EQ(params.antialias, c.antialias);
        EXPECT_EQ(params.antialias * params.antialias, c.antialias2);
        EXPECT_EQ(params.depthmin, c.depthmin);
        EXPECT_EQ(params.depthmax, c.depthmax);
        EXPECT_EQ(params.presetrange, c.depthmin != 1e32 ? 1 : 0);
        EXPECT_EQ(params.pan, c.pan);
        EXPECT_EQ(params.greypower, c.greypower);
        EXPECT_EQ(params.camera.x, c.camera.x);
        EXPECT_EQ(params.camera.y, c.camera.y);
        EXPECT_EQ(params.camera.z, c.camera.z);
        EXPECT_EQ(probe.active, 0);
    }
}

TEST(Program, RefusedCommandLines)
{
    TempDir dir;
    const std::string scene = model(dir, ROOM);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-w"}, "Option -w needs 1 value\n"},
        {{scene, "-r", "5"}, "Option -r needs 2 values\n"},
        {{"-o", "1", "2"}, "Option -o needs 3 values\n"},
        {{"-p", "0"}, "Option -p needs 2 values\n"},
        {{"-f"}, "Option -f needs 1 value\n"},
        {{"-w", "3", scene}, "The image width must be at least 4 pixels\n"},
        {{"-w", "-8", scene}, "The image width must be at least 4 pixels\n"},
        {{"-a", "50000", scene}, "Antialias level 50000 is too large\n"},
        {{"-f", std::string(251, 'n'), scene},
         "Output name \"" + std::string(251, 'n') + "\" is too long: at most 250 bytes\n"},
        {{"-m", "-f", std::string(246, 'n'), scene},
         "Output name \"" + std::string(246, 'n') + "\" is too long: at most 245 bytes\n"},
        {{dir.file("missing.model")},
         "Failed to open geometry file \"" + dir.file("missing.model") + "\": No such file or directory\n"},
        {{"-q", "0", scene}, "Bad JPEG quality, must be 1 to 100\n"},
        {{"-q", "101", scene}, "Bad JPEG quality, must be 1 to 100\n"},
        {{"-w", "16", "-f", "no/such/dir/out", scene},
         "Failed to create output depth map file \"no/such/dir/out.jpg\": No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult r = run_eqdepth(c.args, dir.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, c.message);
    }
    EXPECT_FALSE(file_exists(dir.file(".jpg")));
    EXPECT_FALSE(file_exists(dir.file(".tif")));
}

TEST(Program, ProbeReportsTheNearestSurface)
{
    TempDir dir;
    const std::string scene = model(dir, ROOM);
    const double c90 = std::cos(90 * DEG_TO_RAD);
    struct Case {
        const char *lon, *lat;
        std::string vector, depth, point;
    } cases[] = {
        {"0", "0", "(0,1,0)", "5", "(0,5,0)"},
        {"90", "0", "(1," + g(c90) + ",0)", "5", "(5," + g(5 * c90) + ",0)"},
        {"0", "90", "(0," + g(c90) + ",1)", "5", "(0," + g(5 * c90) + ",5)"},
        {"-90", "0", "(-1," + g(c90) + ",0)", "5", "(-5," + g(5 * c90) + ",0)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.lon) + " " + c.lat);
        const RunResult r = run_eqdepth({"-p", c.lon, c.lat, scene}, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, std::string("Probe\n   Longitude: ") + c.lon + "\n   Latitude: " + c.lat +
                             "\n   Vector: " + c.vector + "\n   Intersection depth: " + c.depth +
                             "\n   Intersection point: " + c.point + "\n");
    }
    // Nothing there: four lines and the miss, status 0, and no image made.
    const RunResult miss = run_eqdepth({"-p", "0", "0", model(dir, "cuboid -ty -5\n", "behind.model")}, dir.path());
    EXPECT_EQ(miss.status, 0);
    EXPECT_EQ(miss.err, "Probe\n   Longitude: 0\n   Latitude: 0\n   Vector: (0,1,0)\n   No intersection found\n");
    EXPECT_FALSE(file_exists(dir.file(".jpg")));

    // A camera offset moves the origin of the probe.
    const RunResult offset = run_eqdepth({"-o", "0", "2", "0", "-p", "0", "0", scene}, dir.path());
    EXPECT_NE(offset.err.find("   Intersection depth: 3\n"), std::string::npos) << offset.err;
}

TEST(Program, DebugWithProbeDumpsTheSceneAndMakesNoImage)
{
    TempDir dir;
    const RunResult r = run_eqdepth({"-d", "-f", "dbg", "-p", "0", "0", model(dir, ROOM)}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind("12 geometric objects\nProbe\n", 0), 0u) << r.err;
    EXPECT_TRUE(file_exists(dir.file("dbg.stl")));
    EXPECT_TRUE(file_exists(dir.file("dbg.info")));
    EXPECT_FALSE(file_exists(dir.file("dbg.jpg")));
    EXPECT_FALSE(file_exists(dir.file("dbg.tif")));
}

TEST(Program, WholeRunWithRealPeers)
{
    TempDir dir;
    // A red sphere ahead inside a grey room of half-size 5.
    const std::string scene = model(dir, std::string(ROOM) + "sphere -ty 3 -c 1 0 0\n");
    const RunResult r = run_eqdepth({"-w", "66", "-a", "2", "-d", "-f", "room", scene}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("492 geometric objects\nRun time: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" sec\nDepth range: "), std::string::npos) << r.err;

    // Colour JPEG, 64 x 32, upright: red ahead at the centre, grey above.
    EXPECT_EQ(jpeg_size(dir.file("room.jpg")), std::make_pair(64, 32));
    PeerImage colour;
    ASSERT_TRUE(parse_pnm(read_file(dir.file("room.jpg.ppm")), colour));
    EXPECT_GT(colour.at(32, 16, 0), 200);
    EXPECT_LT(colour.at(32, 16, 1), 60);
    EXPECT_NEAR(colour.at(32, 1, 0), 127, 8);
    EXPECT_NEAR(colour.at(32, 1, 2), 127, 8);

    // Depth TIFF: every ray hits in a closed room, so the nearest pixel (on
    // the sphere, ahead) is pure white and the furthest pure black; tagged
    // with the range of the run.
    Grey16 depth;
    ASSERT_TRUE(decode_grey16(dir.file("room.tif"), depth));
    ASSERT_EQ(depth.width, 64);
    ASSERT_EQ(depth.height, 32);
    EXPECT_GT(depth.at(32, 15), 60000);
    EXPECT_EQ(*std::max_element(depth.value.begin(), depth.value.end()), 65535);
    EXPECT_EQ(*std::min_element(depth.value.begin(), depth.value.end()), 0);
    const std::string nearest = exif_tag(dir.file("room.tif"), "DepthMapFurthest");
    const std::string furthest = exif_tag(dir.file("room.tif"), "DepthMapNearest");
    EXPECT_NE(r.err.find("Depth range: " + nearest + " -> " + furthest + "\n"), std::string::npos) << r.err;
    EXPECT_NEAR(std::stod(nearest), 2, 0.05);
    EXPECT_GT(std::stod(furthest), 5);
    EXPECT_LE(std::stod(furthest), 5 * std::sqrt(3.0));

    // Without -f the outputs take the model's name, in the model's folder
    // (not hidden files ".jpg" and ".tif" in the current one).
    fs::create_directory(dir.file("elsewhere"));
    ASSERT_EQ(run_eqdepth({"-w", "16", scene}, dir.file("elsewhere")).status, 0);
    EXPECT_EQ(jpeg_size(dir.file("scene.jpg")), std::make_pair(16, 8));
    EXPECT_TRUE(file_exists(dir.file("scene.tif")));
    EXPECT_FALSE(file_exists(dir.file(".jpg")));
    EXPECT_TRUE(fs::is_empty(dir.file("elsewhere")));
}

TEST(Program, ThreadCountIsReadAndChangesNoOutputByte)
{
    for (const auto &c : std::vector<std::pair<std::vector<const char *>, int>>{
             {{}, 0}, {{"-j", "1"}, 1}, {{"-j", "3"}, 3}, {{"-j", "0"}, 0}, {{"-j", "256"}, 256}}) {
        std::vector<char *> argv{const_cast<char *>("eqdepth")};
        for (const char *a : c.first)
            argv.push_back(const_cast<char *>(a));
        argv.push_back(const_cast<char *>("scene.model"));
        InitParams(state);
        ProbeRequest probe;
        ASSERT_EQ(ParseOptions(state, static_cast<int>(argv.size()), argv.data(), &probe), DEPTH_OK);
        EXPECT_EQ(params.threads, c.second);
    }
    // Outside 0 (all the machine has) and 1 to 256 the run is refused, with
    // the line every program gives.
    for (const char *count : {"-2", "257"}) {
        std::vector<char *> argv{const_cast<char *>("eqdepth"), const_cast<char *>("-j"), const_cast<char *>(count),
                                 const_cast<char *>("scene.model")};
        InitParams(state);
        ProbeRequest probe;
        testing::internal::CaptureStderr();
        EXPECT_EQ(ParseOptions(state, static_cast<int>(argv.size()), argv.data(), &probe), DEPTH_FAILED) << count;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Bad thread count, must be 1 to 256\n");
    }

    // The same run on one thread and on several: the same files, byte for
    // byte, and the same messages but for the time.
    TempDir dir;
    const std::string scene =
        model(dir, std::string(ROOM) + "sphere -ty 3 -c 1 0 0\ncone -tx 2 -tz -1 -c 0.2 0.9 0.4\n");
    std::string files[2][6], messages[2];
    const char *threads[2] = {"1", "3"};
    const char *extensions[6] = {".jpg", ".tif", ".stl", ".info", "_depth.exr", "_depth.png"};
    for (int k = 0; k < 2; k++) {
        const std::string base = std::string("j") + threads[k];
        const RunResult r = run_eqdepth({"-w", "130", "-a", "2", "-o", "0.1", "0.2", "0.3", "-z", "20", "-d", "-j",
                                         threads[k], "-m", "mm", "-f", base, scene},
                                        dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err; // -j and its value are known
        for (int e = 0; e < 6; e++)
            files[k][e] = read_file(dir.file(base + extensions[e]));
        const std::size_t time = r.err.find("Run time: ");
        ASSERT_NE(time, std::string::npos) << r.err;
        messages[k] = r.err.substr(0, time) + r.err.substr(r.err.find('\n', time));
    }
    for (int e = 0; e < 6; e++) {
        EXPECT_GT(files[0][e].size(), 1000u) << extensions[e];
        EXPECT_TRUE(files[0][e] == files[1][e]) << extensions[e];
    }
    EXPECT_EQ(messages[0], messages[1]);
}

TEST(Program, ExifToolArgumentsAndItsFailures)
{
    TempDir dir;
    const std::string scene = model(dir, ROOM);

    // The argument vector: the absolute configuration beside the program,
    // the options in their order, and "--" before a name that starts with -.
    const std::string bin = fake_exiftool(dir, 0);
    RunResult r = run_with_path(bin, {"-w", "16", "-r", "2", "9", "-f", "-odd", scene}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::istringstream lines(read_file(dir.file("args.txt")));
    std::vector<std::string> args;
    for (std::string line; std::getline(lines, line);)
        args.push_back(line);
    ASSERT_EQ(args.size(), 9u);
    EXPECT_EQ(args[0], "-config");
    EXPECT_TRUE(fs::path(args[1]).is_absolute()) << args[1];
    EXPECT_TRUE(fs::equivalent(args[1], fs::path(EQDEPTH_EXE).parent_path() / "../share/rastrum/ExifTool_config"));
    const std::vector<std::string> rest{"-overwrite_original", "-q", "-q", "-DepthMapFurthest=2", "-DepthMapNearest=9",
                                        "--"};
    EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end() - 1), rest);
    // exiftool tags the depth map while it is still a temporary file beside
    // its name, which it takes only once tagged.
    EXPECT_EQ(args[8].rfind("-odd.tif.tmp-", 0), 0u) << args[8];
    EXPECT_FALSE(file_exists(dir.file(args[8])));
    EXPECT_TRUE(file_exists(dir.file("-odd.tif")));

    // exiftool missing, or exiting with an error: the depth map stays, the
    // status is 0, and one warning line says the range was not tagged.
    const std::string warning = "Warning: exiftool did not run on \"out.tif\": the depth range was not tagged\n";
    TempDir failing;
    for (const std::string &path : {dir.file("nothing-here"), fake_exiftool(failing, 1)}) {
        SCOPED_TRACE(path);
        fs::remove(dir.file("out.tif"));
        r = run_with_path(path, {"-w", "16", "-f", "out", scene}, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, warning);
        EXPECT_TRUE(file_exists(dir.file("out.tif")));
    }
}

// With -views one exiftool tags every depth map: started once with the
// program's configuration and "-stay_open True -@ -", one command a view
// (the temporary file by its absolute name, no "--", which would make
// "-executeN" a file name), answered by the status and "{readyN}". A status
// other than 0 is the separate run's warning; an exiftool that ends before
// it answers fails that view alone (its depth map not written, no
// temporary file left), and the views after it are tagged by an exiftool
// of their own.
TEST(Program, ViewsShareOneExifTool)
{
    TempDir dir;
    const std::string scene = model(dir, ROOM);
    write_file(dir.file("views.txt"), "a 0 0 0\nb 0.5 0 0\nc 0 0.5 0 30\n");
    // A stand-in that speaks the protocol: it refuses its command number
    // refuse and ends at its command number end (0: never).
    auto stand_in = [&dir](int refuse, int end) {
        const std::string bin = dir.file("stay");
        fs::create_directories(bin);
        const std::string log = dir.file("log.txt");
        write_file(bin + "/exiftool", "#!/bin/sh\necho \"start $*\" >> \"" + log +
                                          "\"\ncase \"$*\" in *-stay_open*) ;; *) exit 0 ;; esac\n"
                                          "n=0\nwhile IFS= read -r line; do\n  echo \"$line\" >> \"" + log +
                                          "\"\n  case \"$line\" in\n    -execute*) n=$((n + 1))\n"
                                          "      [ \"$n\" = " + std::to_string(end) + " ] && exit 3\n"
                                          "      s=0; [ \"$n\" = " + std::to_string(refuse) + " ] && s=1\n"
                                          "      printf '%s\\n{ready%s}\\n' \"$s\" \"${line#-execute}\";;\n"
                                          "  esac\ndone\n");
        chmod((bin + "/exiftool").c_str(), 0755);
        fs::remove(log);
        return bin;
    };
    auto lines_of = [](const std::string &text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    };
    auto clean = [&dir] {
        for (const char *v : {"a", "b", "c"})
            for (const char *ext : {".jpg", ".tif"})
                fs::remove(dir.file(std::string(v) + ext));
    };

    // Every view answered: one process, three commands.
    RunResult r = run_with_path(stand_in(0, 0), {"-w", "16", "-r", "2", "9", "-views", "views.txt", scene},
                                dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> log = lines_of(read_file(dir.file("log.txt")));
    ASSERT_EQ(std::count_if(log.begin(), log.end(), [](const std::string &l) { return l.rfind("start ", 0) == 0; }),
              1);
    const fs::path config = fs::path(EQDEPTH_EXE).parent_path() / "../share/rastrum/ExifTool_config";
    ASSERT_EQ(log[0].rfind("start -config /", 0), 0u) << log[0];
    EXPECT_EQ(log[0].substr(log[0].size() - 21), " -stay_open True -@ -");
    EXPECT_TRUE(fs::equivalent(log[0].substr(14, log[0].size() - 14 - 21), config)) << log[0];
    ASSERT_GE(log.size(), 10u);
    const std::vector<std::string> command{"-overwrite_original", "-q", "-q", "-DepthMapFurthest=2",
                                           "-DepthMapNearest=9", "-echo3", "${status}"};
    EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.begin() + 8), command);
    EXPECT_EQ(log[8].rfind(dir.file("a.tif.tmp-"), 0), 0u) << log[8];
    EXPECT_EQ(log[9], "-execute1");
    EXPECT_EQ(std::count(log.begin(), log.end(), "--"), 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), "-execute3"), 1);
    for (const char *v : {"a", "b", "c"})
        EXPECT_TRUE(file_exists(dir.file(std::string(v) + ".tif"))) << v;

    // The second command refused: the warning of a separate run, the map kept.
    clean();
    r = run_with_path(stand_in(2, 0), {"-w", "16", "-views", "views.txt", scene}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Warning: exiftool did not run on \"b.tif\": the depth range was not tagged\n");
    EXPECT_TRUE(file_exists(dir.file("b.tif")));

    // Ended at the second command: that view fails, the others are written.
    clean();
    r = run_with_path(stand_in(0, 2), {"-w", "16", "-views", "views.txt", scene}, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Failed to tag depth map \"b.tif\": exiftool ended before it answered (exit status 3)\n"
                     "View \"b\" (line 2 of \"views.txt\") failed\n"
                     "1 of 3 views failed\n");
    EXPECT_FALSE(file_exists(dir.file("b.tif")));
    EXPECT_TRUE(file_exists(dir.file("a.tif")));
    EXPECT_TRUE(file_exists(dir.file("c.tif")));
    for (const auto &entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    log = lines_of(read_file(dir.file("log.txt")));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().rfind("start -config ", 0), 0u) << log.back();
    EXPECT_NE(log.back().find(" -- c.tif.tmp-"), std::string::npos) << log.back();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string &l) { return l.rfind("start ", 0) == 0; }),
              2);
}

TEST(Program, OnlyTheProgramsOwnConfigurationIsLoaded)
{
    // A configuration file in the current directory is Perl code exiftool
    // would run; eqdepth must never name it.
    TempDir dir;
    write_file(dir.file("ExifTool_config"), "open(my $f, '>', 'config-was-run'); close($f); 1;\n");
    const RunResult r = run_eqdepth({"-w", "16", "-f", "out", model(dir, ROOM)}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(file_exists(dir.file("config-was-run")));
    // Tagged all the same, through the program's own configuration.
    EXPECT_NE(exif_tag(dir.file("out.tif"), "DepthMapFurthest"), "");
    EXPECT_NE(exif_tag(dir.file("out.tif"), "DepthMapNearest"), "");
}

TEST(Program, InstalledLayoutFindsItsConfiguration)
{
    // <prefix>/bin/eqdepth beside <prefix>/share/rastrum/ExifTool_config.
    TempDir prefix;
    fs::create_directories(prefix.file("bin"));
    fs::create_directories(prefix.file("share/rastrum"));
    const std::string exe = prefix.file("bin/eqdepth");
    fs::copy_file(EQDEPTH_EXE, exe);
    const fs::path config = fs::path(EQDEPTH_EXE).parent_path() / "../share/rastrum/ExifTool_config";
    fs::copy_file(config, prefix.file("share/rastrum/ExifTool_config"));
    TempDir work;
    const std::string scene = model(work, ROOM);
    const char *path = std::getenv("PATH");
    RunResult r = run_with_path(path ? path : "/usr/bin:/bin", {"-w", "16", "-r", "1", "6", "-f", "out", scene},
                                work.path(), exe);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(exif_depth_range(work.file("out.tif")), "1 6");

    // Without its configuration the map is written untagged, with a warning.
    fs::remove(prefix.file("share/rastrum/ExifTool_config"));
    fs::remove(work.file("out.tif"));
    r = run_with_path(path ? path : "/usr/bin:/bin", {"-w", "16", "-f", "out", scene}, work.path(), exe);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("the depth range was not tagged"), std::string::npos) << r.err;
    EXPECT_TRUE(file_exists(work.file("out.tif")));
    EXPECT_EQ(exif_tag(work.file("out.tif"), "DepthMapFurthest"), "");
}

TEST(Program, OutputsThatCannotBeWrittenFailTheRun)
{
    TempDir dir;
    const std::string scene = model(dir, ROOM);
    // A directory stands where the file should be.
    for (const char *ext : {"tif", "stl", "info"}) {
        SCOPED_TRACE(ext);
        const std::string blocked = std::string("blocked.") + ext;
        for (const char *old : {"blocked.jpg", "blocked.tif", "blocked.stl", "blocked.info"})
            fs::remove_all(dir.file(old));
        fs::create_directory(dir.file(blocked));
        const RunResult r = run_eqdepth({"-w", "16", "-d", "-f", "blocked", scene}, dir.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find("\"" + blocked + "\""), std::string::npos) << r.err;
    }
}

TEST(Program, HostileModelFiles)
{
    TempDir dir;
    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        {"NUL bytes past the first 4 KB",
         std::string(4096, '\n') + bytes("cuboid\0\0 -tx\0 5\n\0\0\0\nsphere -sz \0 2\n")},
        {"a 10 MB line", "sphere -tx 2 " + std::string(10 * 1024 * 1024, '7') + "\ncuboid\n"},
        {"overflow to infinity and NaN",
         "sphere -sx 1e300 -sx 1e300 -c 1e300 1e300 -1e300\ncuboid -tz 1e308 -tz 1e308\n"
         "triangle 1e300 0 1 1 0 1 0 1 1 -sx 1e300 -rz 10\ncuboid -sx 10 -sy 10 -sz 10\n"},
        {"missing numbers", "triangle 1 2\nquad\nquad 1 2 3 4 5 6 7 8 9 10 11 x\ncuboid -c\ncone -rx"},
        {"long keywords", std::string(5000, 's') + "phere -tx 1\n" + std::string(300, '#') + "cuboid\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = run_eqdepth({"-w", "32", "-a", "2", "-d", "-f", "h", model(dir, c.text)}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
        EXPECT_TRUE(file_exists(dir.file("h.tif")));
    }
}

TEST(Program, RunningOutOfMemoryWhileTheSceneGrowsIsReported)
{
    if (sanitizer_build())
        GTEST_SKIP() << "an address-space limit defeats the sanitizer's shadow memory";
    TempDir dir;
    std::string text;
    for (int i = 0; i < 400; i++)
        text += "sphere\n";
    const std::string scene = model(dir, text);
    // 192000 triangles need far more than the 48 MB of address space allowed.
    const RunResult r =
        run({"sh", "-c", "ulimit -v 49152 && exec \"$0\" \"$@\"", EQDEPTH_EXE, "-w", "16", scene}, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err.rfind("Out of memory: the scene cannot hold more than ", 0), 0u) << r.err;
}

// The colour JPEG is tagged as a whole equirectangular panorama of its size;
// -q sets its quality, with full chroma (4:4:4) from 90 up and the codec's
// 4:2:0 below and without -q.
TEST(Program, ColourJpegIsATaggedPanoramaOfTheChosenQuality)
{
    TempDir dir;
    const std::string scene = model(dir, std::string(ROOM) + "sphere -ty 3 -c 1 0 0\n");
    // The sampling factors of the first component, from the start of frame.
    auto luma_sampling = [](const std::string &jpeg) {
        const std::size_t sof = jpeg.find("\xFF\xC0");
        return sof == std::string::npos || sof + 12 >= jpeg.size() ? -1 : static_cast<unsigned char>(jpeg[sof + 11]);
    };
    const struct {
        std::vector<std::string> quality;
        int sampling;
    } cases[] = {{{}, 0x22}, {{"-q", "100"}, 0x11}, {{"-q", "90"}, 0x11}, {{"-q", "60"}, 0x22}};
    std::size_t previous = 0;
    for (const auto &c : cases) {
        std::vector<std::string> args = c.quality;
        for (const char *a : {"-w", "64", "-f", "room"})
            args.push_back(a);
        args.push_back(scene);
        SCOPED_TRACE(args[0]);
        const RunResult r = run_eqdepth(args, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string jpeg = dir.file("room.jpg");
        EXPECT_EQ(luma_sampling(read_file(jpeg)), c.sampling);
        const RunResult tags =
            run({"exiftool", "-config", "", "-s3", "-ProjectionType", "-UsePanoramaViewer", "-FullPanoWidthPixels",
                 "-FullPanoHeightPixels", "-CroppedAreaImageWidthPixels", "-CroppedAreaImageHeightPixels",
                 "-CroppedAreaLeftPixels", "-CroppedAreaTopPixels", jpeg});
        EXPECT_EQ(tags.out, "equirectangular\nTrue\n64\n32\n64\n32\n0\n0\n");
        // Lower quality, smaller file (4:4:4 at 100 is the largest).
        const std::size_t size = read_file(jpeg).size();
        if (c.quality.size() == 2 && previous != 0) {
            EXPECT_LT(size, previous);
        }
        if (c.quality.size() == 2)
            previous = size;
    }
}

// A model file from which no primitive was read (another format, a folder,
// only comments) is warned about; the run goes on and renders the empty
// scene, status 0.
TEST(Program, ModelWithoutPrimitivesIsWarnedAbout)
{
    TempDir dir;
    const std::string png = dir.file("picture.png");
    write_file(png, bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0"));
    fs::create_directory(dir.file("folder"));
    const std::string cases[] = {
        model(dir, "v 0 0 5\nv 1 0 5\nv 0 1 5\nf 1 2 3\n", "mesh.obj"),
        model(dir, "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 5\nendloop\nendfacet\nendsolid s\n",
              "mesh.stl"),
        model(dir, "# nothing but a comment\n\nx\n"),
        model(dir, "triangle 0 0 1 1 0 1\n", "short.model"),
    };
    // The probe shows the warning comes before the scene is used; the
    // triangle line that lacks numbers has its own message first.
    for (const std::string &name : cases) {
        SCOPED_TRACE(name);
        const RunResult r = run_eqdepth({"-p", "0", "0", name}, dir.path());
        EXPECT_EQ(r.status, 0);
        const std::string warning = "Warning: no primitives in \"" + name + "\"\nProbe\n";
        EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
    }
    const std::string comments = model(dir, "# nothing\n", "comments.model");
    RunResult r = run_eqdepth({"-w", "16", "-f", "empty", comments}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Warning: no primitives in \"" + comments + "\"\n");
    EXPECT_TRUE(file_exists(dir.file("empty.tif")));
    // A folder, and a picture given as the model: refused with what they
    // are, nothing written.
    const struct {
        std::string name;
        std::string message;
    } refused[] = {
        {dir.file("folder"), "Failed to open geometry file \"" + dir.file("folder") + "\": Is a directory\n"},
        {png, "Geometry file \"" + png + "\" is not a model file: it holds binary data\n"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        r = run_eqdepth({"-w", "16", "-d", "-f", "refused", c.name}, dir.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, c.message);
        EXPECT_FALSE(file_exists(dir.file("refused.stl")));
        EXPECT_FALSE(file_exists(dir.file("refused.jpg")));
    }
    r = run_eqdepth({"-p", "0", "0", model(dir, ROOM)}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
}

// Words the option scan passes over and values that are not numbers are
// warned about, one line each; the images are the same as without them.
TEST(Program, CarelessOptionsAreWarnedAbout)
{
    TempDir dir;
    const std::string scene = model(dir, "cuboid -sx 6 -sy 8 -sz 4 -tx 1 -c 0.5 0.2 0.8\n");
    const std::string not_an_option = "\" is not an option: ignored\n";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> same_as;
        std::string warnings;
    } cases[] = {
        {{"-X", "5"}, {}, "Warning: \"-X" + not_an_option + "Warning: \"5" + not_an_option},
        {{"-z", "five"}, {"-z", "0"}, "Warning: value \"five\" of option -z is not a number\n"},
        {{"-o", "1", "x", "0"}, {"-o", "1", "0", "0"}, "Warning: value \"x\" of option -o is not a number\n"},
        {{"-w", "16.5"}, {}, "Warning: value \"16.5\" of option -w is not a whole number\n"},
        // The last value of -r is compared with the later option names: -w
        // takes 16, and the value itself is not a number.
        {{"-r", "5", "-w", "16"}, {"-r", "5", "0"}, "Warning: value \"-w\" of option -r is not a number\n"},
        {{"-g", "2", "-a", "2", "-z", "-30"}, {"-g", "2", "-a", "2", "-z", "-30"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = {"-w", "16", "-f", "careless"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(scene);
        const RunResult r = run_eqdepth(args, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.warnings);
        std::vector<std::string> reference = {"-w", "16", "-f", "plain"};
        reference.insert(reference.end(), c.same_as.begin(), c.same_as.end());
        reference.push_back(scene);
        ASSERT_EQ(run_eqdepth(reference, dir.path()).status, 0);
        const std::string image = read_file(dir.file("careless.jpg"));
        EXPECT_FALSE(image.empty());
        EXPECT_EQ(image, read_file(dir.file("plain.jpg")));
    }
}

// An output that would replace the model file, however it is named, refuses
// the run before anything is written. Only the outputs the run makes count:
// a probe writes no image, and the scene dumps only come with -d.
TEST(Program, OutputThatIsTheModelFileIsRefused)
{
    TempDir dir;
    const std::string text = ROOM;
    model(dir, text, "room.model");
    fs::create_symlink("room.model", dir.file("linked.tif"));
    struct Case {
        std::vector<std::string> args;
        std::string refused; // the output named in the message, empty when the run goes ahead
    } cases[] = {
        {{"-w", "16", "-d", "-f", "room", "room.info"}, "room.info"},
        {{"-w", "16", "-f", "room", "room.jpg"}, "room.jpg"},
        {{"-w", "16", "-f", "./room", "room.jpg"}, "./room.jpg"},
        {{"-w", "16", "-f", "linked", "room.model"}, "linked.tif"},
        {{"-w", "16", "-f", "room", "room.info"}, ""},
        {{"-p", "0", "0", "-f", "room", "room.jpg"}, ""},
        {{"-p", "0", "0", "-d", "-f", "room", "room.info"}, "room.info"},
    };
    for (const Case &c : cases) {
        const std::string model_name = c.args.back();
        SCOPED_TRACE(c.args[c.args.size() - 2] + " " + model_name);
        model(dir, text, model_name);
        const RunResult r = run_eqdepth(c.args, dir.path());
        if (c.refused.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err,
                      "Output file \"" + c.refused + "\" would overwrite the geometry file \"" + model_name + "\"\n");
        }
        EXPECT_EQ(read_file(dir.file(model_name)), text);
    }
}
