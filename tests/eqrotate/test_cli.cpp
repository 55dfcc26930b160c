// The command line as a user meets it: usage, every message and exit status,
// and the output's name and format.
#include "eqrotate/eqrotate.h"
#include "tests/eqrotate/eqrotate_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>

using namespace eqrotate;

using namespace testsupport;
using namespace eqtest;

namespace {

constexpr int FAILED = 255; // exit status -1 as the parent sees it

bool is_jpeg_data(const std::string &bytes)
{
    return bytes.size() > 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xD8;
}

// Run-length true-colour TGA, 24 bits a pixel.
bool is_rle_tga_data(const std::string &bytes)
{
    return bytes.size() > 18 && bytes[1] == 0 && bytes[2] == 10 && bytes[16] == 24;
}

} // namespace

TEST(CommandLine, Usage)
{
    const RunResult r = run({EQROTATE_EXE});
    EXPECT_EQ(r.status, FAILED);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("Usage: ") + EQROTATE_EXE +
                         " [options] sphericalimage\n"
                         "Options\n"
                         "   -w n         output image width, default = input image width\n"
                         "   -h n         output image height, default = half image width\n"
                         "   -x n         tilt angle (degrees), default: 0\n"
                         "   -y n         roll angle (degrees), default: 0\n"
                         "   -z n         pan angle (degrees), default: 0\n"
                         "   -a n         antialiasing level, default = 2\n"
                         "   -cp x y      center on specified pixel, default: disabled\n"
                         "   -l2 p1 p2    straighten to specified line, default: disabled\n"
                         "   -ham         create Hammer projection, default = off\n"
                         "   -mol         create Mollweide projection, default = off\n"
                         "   -f s         output file name, default: derived from input file name\n"
                         "   -j n         threads, default = all hardware threads\n"
                         "   -pose        level by the camera pose in the file's GPano tags, default: off\n"
                         "   -north       as -pose, and turn north to the centre, default: off\n"
                         "   -q n         JPEG quality 1 to 100, default = 100\n"
                         "   -i k         interpolation kernel (nearest, bilinear, bicubic, lanczos3, bspline3, "
                         "bspline5, best), default = nearest\n"
                         "   -p name      output projection (equirect, hammer, mollweide, rect, cube, fisheye, stereo,\n"
                         "                cylinder, mercator), default = equirect\n"
                         "   -fov n       horizontal field of view of rect, fisheye, stereo (degrees), default: 90, 180, "
                         "180\n"
                         "   -vfov n      vertical field of view of cylinder, mercator (degrees), default: 120, 170\n"
                         "   -layout s    cube layout (3x2, 6x1, 1x6, cross, faces), default = 3x2\n"
                         "   -in name     input projection (equirect, cube, fisheye, rect), default = equirect\n"
                         "   -inlayout s  cube layout of the input, default = 3x2\n"
                         "   -infov n     field of view of a fisheye or rect input (degrees), default: 180, 90\n"
                         "   -crop        a partial panorama's output cut to what it covers, default: off\n");
}

// Each refusal: its one message on standard error, status -1, nothing on
// standard output and no output file.
TEST(CommandLine, Refusals)
{
    TempDir dir;
    const std::string in = dir.file("in.tga");
    write_tga(in, coordinate_panorama(40, 20));

    // Inputs that cannot be read.
    const std::string type9 = dir.file("type9.tga");
    std::string header(18, '\0');
    header[2] = 9; // run-length colour-mapped: not read
    header[12] = 4;
    header[14] = 4;
    header[16] = 8;
    write_file(type9, header + std::string(64, '\1'));
    const std::string cut_pixels = dir.file("cut_pixels.tga");
    write_file(cut_pixels, read_file(in).substr(0, 18 + 3 * 40 * 10));
    const std::string cut_header = dir.file("cut_header.tga");
    write_file(cut_header, read_file(in).substr(0, 10));
    const std::string empty = dir.file("empty.tga");
    write_file(empty, "");

    const std::string long_name(256, 'n');
    const std::string long_base = dir.file(std::string(250 - dir.path().size(), 'b'));
    const std::string no_dir = dir.file("missing/out.tga");
    const std::string failed_tga = "Failed to read TGA spherical image\n";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-w", "3", in}, "Bad output image width, must be > 4\n"},
        {{"-w", "wide", in}, "Bad output image width, must be > 4\n"},
        {{"-h", "3", in}, "Bad output image height, must be > 4\n"},
        {{"-a", "2897", in}, "Bad antialiasing level, must be at most 2896\n"},
        {{"-j", "0", in}, "Bad thread count, must be 1 to 256\n"},
        {{"-j", "257", in}, "Bad thread count, must be 1 to 256\n"},
        {{dir.file("none.tga")},
         "Failed to open spherical image \"" + dir.file("none.tga") + "\": No such file or directory\n"},
        {{"-q", "0", in}, "Bad JPEG quality, must be 1 to 100\n"},
        {{"-q", "101", in}, "Bad JPEG quality, must be 1 to 100\n"},
        {{"-q", in}, "Bad JPEG quality, must be 1 to 100\n"}, // the value is the input name
        {{type9}, failed_tga},
        {{cut_pixels}, failed_tga},
        {{cut_header}, failed_tga},
        {{empty}, "Spherical image \"" + empty + "\" is empty: not a JPEG, PNG, TIFF or TGA file\n"},
        // Values are never read past the last argument.
        {{"-l2", "1", "2", "3", "4", "5", "6", in}, "Option -l2 needs 8 values\n"},
        {{"-cp", in}, "Option -cp needs 2 values\n"},
        {{"-f", "-cp", in}, "Option -cp needs 2 values\n"}, // the value acts as -cp too
        // Names that do not fit 255 characters.
        {{long_name}, "Spherical image name \"" + long_name + "\" is longer than 255 characters\n"},
        {{"-f", long_name, in}, "Output file name \"" + long_name + "\" is longer than 255 characters\n"},
        {{long_base}, "Output file name \"" + long_base + "_out.tga\" is longer than 255 characters\n"},
        // Output that cannot be created or written, or that TGA cannot hold.
        {{"-f", no_dir, in}, "Failed to create output image \"" + no_dir + "\": No such file or directory\n"},
        {{"-f", "/dev/full", in}, "Failed to write output image \"/dev/full\": No space left on device\n"},
        {{"-w", "65536", "-h", "4", in}, "Output image of 65536 x 4 is too large for TGA, at most 65535 x 65535\n"},
        {{"-w", "8", "-h", "65536", in}, "Output image of 8 x 65536 is too large for TGA, at most 65535 x 65535\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult r = run_eqrotate(c.args, dir.path());
        EXPECT_EQ(r.status, FAILED);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(file_exists(dir.file("in_out.tga")));
    }
    // Nothing but the inputs was written.
    std::size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 5u);
}

// Names of exactly 255 characters are accepted.
TEST(CommandLine, LongestNames)
{
    TempDir dir;
    const std::string sub = dir.file(std::string(120, 's'));
    std::filesystem::create_directory(sub);
    const std::string in = sub + "/" + std::string(255 - sub.size() - 5, 'i') + ".tga";
    const std::string out = sub + "/" + std::string(255 - sub.size() - 5, 'o') + ".tga";
    ASSERT_EQ(in.size(), 255u);
    ASSERT_EQ(out.size(), 255u);
    write_tga(in, coordinate_panorama(16, 8));
    const RunResult r = run_eqrotate({"-f", out, in});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_tga(out).width, 16);
}

// The output's name (from -f when it is longer than 3 characters, else from
// the input name: in the input's folder, the file's own name cut at its first
// dot) and its format (JPEG when the name says so, else run-length TGA).
TEST(CommandLine, OutputNaming)
{
    TempDir dir;
    const Image picture = coordinate_panorama(32, 16);
    std::filesystem::create_directory(dir.file("photos.old"));
    {
        File f = open_file(dir.file("pic.jpg"), "wb");
        JPEG_Write(f.get(), picture.pixels.data(), picture.width, picture.height, 100);
    }
    std::filesystem::copy_file(dir.file("pic.jpg"), dir.file("photos.old/pic.jpg"));
    write_tga(dir.file("pano.tga"), picture);
    write_tga(dir.file("pano"), picture);
    write_tga(dir.file("pic.v1.tga"), picture);
    write_tga(dir.file(".hidden.tga"), picture);
    std::filesystem::create_directory(dir.file("sub"));

    struct Case {
        std::vector<std::string> args;
        std::string output;
        bool jpeg;
        std::string warning = "";
    } cases[] = {
        {{"pic.jpg"}, "pic_out.jpg", true},
        {{"./pic.jpg"}, "pic_out.jpg", true},
        {{"sub/../pic.jpg"}, "pic_out.jpg", true},
        {{"photos.old/pic.jpg"}, "photos.old/pic_out.jpg", true},
        {{"pano.tga"}, "pano_out.tga", false},
        {{"pano"}, "pano_out.tga", false},
        {{"pic.v1.tga"}, "pic_out.tga", false},
        {{".hidden.tga"}, ".hidden_out.tga", false},     // a leading dot does not cut
        {{"-f", "abc", "pic.jpg"}, "pic_out.jpg", true, // 3 characters: ignored, with a word
         "Warning: output file name \"abc\" has 3 characters or fewer: ignored, the output is \"pic_out.jpg\"\n"},
        {{"-f", "ab.jpg", "pano.tga"}, "ab.jpg", true},
        {{"-f", "out.jpg.tga", "pic.jpg"}, "out.jpg.tga", false}, // the final extension counts
        {{"-f", "out.jpg.bak", "pic.jpg"}, "out.jpg.bak", true},  // no known final extension
        {{"-f", "-mol", "pano.tga"}, "-mol", false, // the value also acts as -mol
         "Warning: output file name \"-mol\" has no extension: written as TGA\n"},
        {{"-f", "result", "pic.jpg"}, "result", false, "Warning: output file name \"result\" has no extension: written as TGA\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        const RunResult r = run_eqrotate(c.args, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.warning);
        EXPECT_EQ(r.out, "");
        const std::string path = dir.file(c.output);
        const std::string bytes = read_file(path);
        EXPECT_EQ(is_jpeg_data(bytes), c.jpeg);
        EXPECT_EQ(is_rle_tga_data(bytes), !c.jpeg);
        PeerImage peer;
        ASSERT_TRUE(decode_with_pillow(path, peer));
        EXPECT_EQ(peer.width, 32);
        EXPECT_EQ(peer.height, 16);
        if (c.output == "-mol") {
            EXPECT_EQ(peer.at(0, 0, 0) + peer.at(0, 0, 1) + peer.at(0, 0, 2), 0);
        }
        std::filesystem::remove(path);
    }
}

// Fatal errors inside the JPEG codec keep the codec's behaviour: its message
// and status 1, for a file that is not a JPEG and for a JPEG output that
// cannot be written in full.
TEST(CommandLine, JpegCodecFatalError)
{
    TempDir dir;
    const std::string fake = dir.file("fake.jpg");
    // The JPEG signature, then no JPEG marker.
    write_file(fake, "\xFF\xD8\xFF This is not a JPEG file at all.");
    const std::string full = dir.file("full.jpg");
    std::filesystem::create_symlink("/dev/full", full);
    const std::string in = dir.file("in.tga");
    write_tga(in, coordinate_panorama(16, 8));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{fake}, "Unsupported marker type"},
        {{"-f", full, in}, "Output file write error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult r = run_eqrotate(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// A resampling of a few seconds draws its progress line on a terminal (a
// pseudo-terminal here, through Python's pty module) and erases it at the
// end; with standard error on a pipe the same run prints nothing at all.
// The line waits a second before it is first drawn, so the run is made
// longer (more sub-samples) until it lasts that long on this machine.
TEST(CommandLine, ProgressOnlyOnATerminal)
{
    TempDir dir;
    const std::string input = dir.file("in.tga");
    write_tga(input, coordinate_panorama(400, 200));
    std::vector<std::string> args;
    RunResult terminal;
    for (const char *antialias : {"10", "20", "40"}) {
        args = {"-j", "1", "-a", antialias, "-w", "1000", "-f", dir.file("out.tga"), input};
        std::vector<std::string> on_terminal = {"/usr/bin/python3", "-c",
                                                "import pty, sys; sys.exit(pty.spawn(sys.argv[1:]) >> 8)",
                                                EQROTATE_EXE};
        on_terminal.insert(on_terminal.end(), args.begin(), args.end());
        terminal = run(on_terminal);
        ASSERT_EQ(terminal.status, 0) << terminal.err;
        if (terminal.out.find("% done, ") != std::string::npos)
            break;
    }
    EXPECT_NE(terminal.out.find("% done, "), std::string::npos) << terminal.out;
    EXPECT_NE(terminal.out.find(" s left"), std::string::npos) << terminal.out;
    // Erased: the last thing drawn is a carriage return, blanks and another.
    const std::size_t last = terminal.out.find_last_of('\r');
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(last, terminal.out.size() - 1);
    const std::size_t before = terminal.out.find_last_of('\r', last - 1);
    ASSERT_NE(before, std::string::npos);
    EXPECT_EQ(terminal.out.find_first_not_of(' ', before + 1), last);

    const RunResult piped = run_eqrotate(args);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out, "");
}

// One progress line for the whole run, also where an interpolation kernel
// resamples and where the projections render: its percentage never goes
// back from the first line drawn to the last (two lines drawn in turn
// would). The line is first drawn after a second, then four times a
// second: a run too short for three lines is made longer (more
// sub-samples, the time growing with their number) to last two seconds.
TEST(CommandLine, OneProgressLineForTheWholeRun)
{
    TempDir dir;
    const std::string input = dir.file("in.tga");
    write_tga(input, coordinate_panorama(400, 200));
    const std::vector<std::string> runs[] = {
        {"-i", "bicubic", "-w", "1000"},
        {"-p", "rect", "-w", "1000", "-h", "500"},
    };
    for (const std::vector<std::string> &options : runs) {
        SCOPED_TRACE(options[1]);
        std::vector<int> shown;
        double antialias = 4;
        for (int attempt = 0; attempt < 2 && shown.size() < 3; attempt++) {
            std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                             "import pty, sys; sys.exit(pty.spawn(sys.argv[1:]) >> 8)", EQROTATE_EXE,
                                             "-j", "1", "-a", std::to_string(static_cast<int>(antialias)), "-f",
                                             dir.file("out.png")};
            argv.insert(argv.end(), options.begin(), options.end());
            argv.push_back(input);
            const auto start = std::chrono::steady_clock::now();
            const RunResult terminal = run(argv);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            ASSERT_EQ(terminal.status, 0) << terminal.err;
            shown.clear();
            for (std::size_t at = terminal.out.find("% done"); at != std::string::npos;
                 at = terminal.out.find("% done", at + 1)) {
                const std::size_t line = terminal.out.rfind('\r', at);
                ASSERT_NE(line, std::string::npos);
                shown.push_back(std::atoi(terminal.out.c_str() + line + 1));
            }
            antialias = std::min(40.0, std::ceil(antialias * std::sqrt(2.0 / std::max(seconds, 0.01))));
        }
        ASSERT_GE(shown.size(), 3u) << "the run did not draw its line three times";
        for (std::size_t k = 1; k < shown.size(); k++)
            EXPECT_GE(shown[k], shown[k - 1]) << "line " << k;
    }
}

// An output that is the input file, however it is named, is refused before
// anything is read or written: the input keeps its bytes.
TEST(CommandLine, OutputThatIsTheInputIsRefused)
{
    TempDir dir;
    write_tga(dir.file("in.tga"), coordinate_panorama(16, 8));
    const std::string original = read_file(dir.file("in.tga"));
    std::filesystem::create_symlink("in.tga", dir.file("link.tga"));
    std::filesystem::create_hard_link(dir.file("in.tga"), dir.file("hard.tga"));
    // The derived name of in.tga, made a link to the input.
    std::filesystem::create_symlink("in.tga", dir.file("in_out.tga"));
    struct Case {
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {{"-f", "in.tga", "in.tga"}, "in.tga"},
        {{"-f", "./in.tga", "in.tga"}, "./in.tga"},
        {{"-f", dir.file("in.tga"), "in.tga"}, dir.file("in.tga")},
        {{"-f", "link.tga", "in.tga"}, "link.tga"},
        {{"-f", "hard.tga", "in.tga"}, "hard.tga"},
        {{"-z", "90", "in.tga"}, "in_out.tga"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        const RunResult r = run_eqrotate(c.args, dir.path());
        EXPECT_EQ(r.status, FAILED);
        EXPECT_EQ(r.err, "Output image \"" + c.output + "\" would overwrite the spherical image \"in.tga\"\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(dir.file("in.tga")), original);
    }
}

// Careless command lines and inputs are warned about, one line each, and
// the run does exactly what it did before: the same output, status 0.
TEST(CommandLine, WarningsLeaveTheResultAlone)
{
    TempDir dir;
    write_tga(dir.file("in.tga"), coordinate_panorama(40, 20));
    write_tga(dir.file("wide.tga"), coordinate_panorama(60, 20));
    const std::string not_an_option = "\" is not an option: ignored\n";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> same_as; // a command line without the fault
        std::string warnings;
    } cases[] = {
        {{"-X", "5", "in.tga"}, {"in.tga"}, "Warning: \"-X" + not_an_option + "Warning: \"5" + not_an_option},
        {{"--tilt", "5", "in.tga"}, {"in.tga"}, "Warning: \"--tilt" + not_an_option + "Warning: \"5" + not_an_option},
        {{"-x", "five", "in.tga"}, {"-x", "0", "in.tga"}, "Warning: value \"five\" of option -x is not a number\n"},
        {{"-a", "2.5", "in.tga"}, {"-a", "2", "in.tga"}, "Warning: value \"2.5\" of option -a is not a whole number\n"},
        {{"-x", "in.tga"}, {"in.tga"}, "Warning: value \"in.tga\" of option -x is not a number\n"},
        // A value spelled like an option further down the list acts as that
        // option too: -y takes 5.
        {{"-x", "-y", "5", "in.tga"},
         {"-x", "0", "-y", "5", "in.tga"},
         "Warning: value \"-y\" of option -x is not a number\n"},
        // One further up does not, and leaves its value a stray word.
        {{"-z", "-w", "24", "in.tga"},
         {"-z", "0", "in.tga"},
         "Warning: value \"-w\" of option -z is not a number\nWarning: \"24" + not_an_option},
        {{"-w", "24", "-cp", "10", "5.5", "-ham", "-d", "in.tga"},
         {"-w", "24", "-cp", "10", "5.5", "-ham", "-d", "in.tga"},
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = {"-f", "out.tga"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = run_eqrotate(args, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> reference = {"-f", "reference.tga"};
        reference.insert(reference.end(), c.same_as.begin(), c.same_as.end());
        const RunResult plain = run_eqrotate(reference, dir.path());
        ASSERT_EQ(plain.status, 0) << plain.err;
        // The warnings come first, then whatever the run says anyway.
        EXPECT_EQ(r.err, c.warnings + plain.err);
        const std::string output = read_file(dir.file("out.tga"));
        EXPECT_FALSE(output.empty());
        EXPECT_EQ(output, read_file(dir.file("reference.tga")));
    }

    // A 3:1 partial panorama is still read as the whole sphere.
    const RunResult r = run_eqrotate({"wide.tga"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Warning: spherical image \"wide.tga\" is 60 x 20, not twice as wide as high: it is stretched "
                     "over the whole sphere\n");
    EXPECT_EQ(read_tga(dir.file("wide_out.tga")).width, 60);
}

// The limits from the environment: an input above the pixel limit is
// refused with the reader's one line (nothing failed to be allocated); a
// value that is no whole number above 0 is warned about once, however many
// files the run reads, and the default is used.
TEST(CommandLine, LimitsFromTheEnvironment)
{
    TempDir dir;
    write_tga(dir.file("in.tga"), coordinate_panorama(32, 16));
    for (const char *face : {"right", "left", "up", "down", "front", "back"})
        write_tga(dir.file(std::string("sky_") + face + ".tga"), coordinate_panorama(8, 8));
    FILE *f = std::fopen(dir.file("in.jpg").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const Image picture = coordinate_panorama(32, 16);
    JPEG_Write(f, picture.pixels.data(), 32, 16, 90);
    std::fclose(f);
    auto with_env = [&](const std::string &setting, std::vector<std::string> args) {
        args.insert(args.begin(), {"env", setting, EQROTATE_EXE, "-f", "out.png"});
        return run(args, dir.path());
    };

    RunResult r = with_env("RASTRUM_MAX_PIXELS=511", {"in.tga"});
    EXPECT_EQ(r.status, FAILED);
    EXPECT_EQ(r.err, "TGA file declares 32 x 16 pixels, more than the limit of 511 (RASTRUM_MAX_PIXELS)\n");
    EXPECT_FALSE(file_exists(dir.file("out.png")));
    ASSERT_EQ(with_env("RASTRUM_MAX_PIXELS=512", {"in.tga"}).status, 0);
    const std::string reference = read_file(dir.file("out.png"));

    const struct {
        std::string setting;
        std::vector<std::string> args;
        std::string warning;
    } cases[] = {
        {"RASTRUM_MAX_PIXELS=abc", {"in.tga"}, "RASTRUM_MAX_PIXELS=\"abc\" is not a whole number above 0: the default 1073741824"},
        {"RASTRUM_MAX_PIXELS=0", {"in.tga"}, "RASTRUM_MAX_PIXELS=\"0\" is not a whole number above 0: the default 1073741824"},
        {"RASTRUM_MAX_PIXELS=-5", {"in.tga"}, "RASTRUM_MAX_PIXELS=\"-5\" is not a whole number above 0: the default 1073741824"},
        {"RASTRUM_MAX_PIXELS=12x", {"in.tga"}, "RASTRUM_MAX_PIXELS=\"12x\" is not a whole number above 0: the default 1073741824"},
        {"RASTRUM_MAX_PIXELS=99999999999999999999", {"in.tga"},
         "RASTRUM_MAX_PIXELS=\"99999999999999999999\" is not a whole number above 0: the default 1073741824"},
        {"RASTRUM_MAX_PIXELS=", {"in.tga"}, ""},
        {"RASTRUM_MAX_JPEG_SCANS=many", {"in.jpg"}, "RASTRUM_MAX_JPEG_SCANS=\"many\" is not a whole number above 0: the default 500"},
        // Six files read: one warning.
        {"RASTRUM_MAX_PIXELS=x", {"-in", "cube", "-inlayout", "faces", "-w", "32", "sky_front.tga"},
         "RASTRUM_MAX_PIXELS=\"x\" is not a whole number above 0: the default 1073741824"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        r = with_env(c.setting, c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.warning.empty() ? "" : "Warning: " + c.warning + " is used\n");
        if (c.args[0] == "in.tga") {
            EXPECT_EQ(read_file(dir.file("out.png")), reference);
        }
    }
}
