// What a user meets first: --help and --version, the manual pages, and the
// installed tree that other programs build against.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

using namespace testsupport;

namespace fs = std::filesystem;

namespace {

struct Program {
    const char *name;
    const char *exe;
};

const Program PROGRAMS[] = {
    {"eqrotate", EQROTATE_EXE},
    {"eqdepth", EQDEPTH_EXE},
    {"eqtexture", EQTEXTURE_EXE},
};

std::string man_page(const char *name)
{
    return std::string(RASTRUM_SOURCE_DIR) + "/docs/man/" + name + ".1";
}

// Words separated by white space (pkg-config's answers).
std::vector<std::string> split_words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

} // namespace

TEST(Programs, HelpAndVersionAloneAnswerOnStandardOutput)
{
    for (const Program &p : PROGRAMS) {
        SCOPED_TRACE(p.name);
        // --help prints exactly the usage text that a bare command prints on
        // standard error, but on standard output and with status 0.
        const RunResult bare = run({p.exe});
        EXPECT_EQ(bare.status, 255);
        EXPECT_EQ(bare.out, "");
        const RunResult help = run({p.exe, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out, bare.err);
        EXPECT_EQ(help.err, "");

        const RunResult version = run({p.exe, "--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, std::string(p.name) + " (rastrum) " RASTRUM_VERSION "\n");
        EXPECT_EQ(version.err, "");

        // A full disk is a failure, not a success with nothing printed.
        if (file_exists("/dev/full")) {
            const RunResult full = run({"sh", "-c", "exec \"$0\" --version > /dev/full", p.exe});
            EXPECT_EQ(full.status, 255);
            EXPECT_NE(full.err, "");
        }
    }
}

TEST(Programs, HelpAndVersionAmongOtherArgumentsAreOrdinaryWords)
{
    // With another argument they are unknown options (warned about) or the
    // input file name, as any other word would be: the runs fail on the
    // missing input.
    TempDir dir;
    const struct {
        std::vector<std::string> args;
        const char *missing; // the input name the failure reports
    } cases[] = {
        {{"--help", "nothing.in"}, "nothing.in"},
        {{"--version", "nothing.in"}, "nothing.in"},
        {{"-k", "--help"}, "--help"},
        {{"--version", "--version"}, "--version"},
    };
    for (const Program &p : PROGRAMS) {
        for (const auto &c : cases) {
            std::vector<std::string> argv = {p.exe};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            SCOPED_TRACE(std::string(p.name) + " " + c.args[0] + " " + c.args[1]);
            const RunResult r = run(argv, dir.path());
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, "");
            const std::string warning = "Warning: \"" + c.args[0] + "\" is not an option: ignored\n";
            EXPECT_EQ(r.err.substr(0, warning.size()), warning);
            // eqtexture names the data file it cannot read, then says it failed.
            if (std::string(p.name) == "eqtexture")
                EXPECT_EQ(r.err, warning + "Cannot open data file \"" + c.missing +
                                     "\": No such file or directory\nError reading triangle data file\n");
            else
                EXPECT_NE(r.err.find(std::string("\"") + c.missing + "\""), std::string::npos) << r.err;
        }
    }
}

TEST(ManPages, RenderWithoutWarningsAndListEveryOptionOfTheUsage)
{
    for (const Program &p : PROGRAMS) {
        SCOPED_TRACE(p.name);
        const std::string page = man_page(p.name);
        ASSERT_TRUE(file_exists(page));

        // groff: -ww enables every warning, -z discards the output.
        const RunResult lint = run({"groff", "-man", "-ww", "-z", page});
        EXPECT_EQ(lint.status, 0);
        EXPECT_EQ(lint.err, "");
        const RunResult text = run({"groff", "-man", "-ww", "-Tascii", "-P-cbou", page});
        ASSERT_EQ(text.status, 0) << text.err;
        EXPECT_EQ(text.err, "");
        // man-db as a reader would use it.
        if (have_program("man")) {
            const RunResult man = run({"sh", "-c", "MANWIDTH=80 man --warnings -l \"$0\" > /dev/null", page});
            EXPECT_EQ(man.status, 0);
            EXPECT_EQ(man.err, "");
        }

        // Every option of the usage text ("   -w n ...") has its entry.
        const RunResult usage = run({p.exe, "--help"});
        std::istringstream lines(usage.out);
        std::string line;
        int options = 0;
        while (std::getline(lines, line)) {
            const std::size_t start = line.find_first_not_of(' ');
            if (start != 3 || line[start] != '-')
                continue;
            const std::string option = line.substr(start, line.find(' ', start) - start);
            EXPECT_NE(text.out.find("\n       " + option), std::string::npos) << option;
            options++;
        }
        EXPECT_GE(options, 6);
        EXPECT_NE(text.out.find("--version"), std::string::npos);

        // The page names the version the programs print.
        EXPECT_NE(read_file(page).find("\"rastrum " RASTRUM_VERSION "\""), std::string::npos);
    }
}

// Installs the build into a temporary prefix, moves the tree elsewhere (both
// package files must work from any prefix) and builds a small program against
// it through find_package and through pkg-config.
TEST(Install, ATreeThatProgramsBuildAgainstFromAnyPrefix)
{
    TempDir dir;
    const std::string staged = dir.file("staged");
    const RunResult install = run({CMAKE_COMMAND, "--install", RASTRUM_BINARY_DIR, "--prefix", staged});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    const std::string prefix = dir.file("moved");
    fs::rename(staged, prefix);

    for (const char *file :
         {"bin/eqrotate", "bin/eqdepth", "bin/eqtexture", "lib/librastrum.a", "include/rastrum/rastrum.h",
          "lib/cmake/rastrum/rastrumConfig.cmake", "lib/cmake/rastrum/rastrumConfigVersion.cmake",
          "lib/cmake/rastrum/rastrumTargets.cmake", "lib/pkgconfig/rastrum.pc", "share/rastrum/ExifTool_config",
          "share/man/man1/eqrotate.1", "share/man/man1/eqdepth.1", "share/man/man1/eqtexture.1"}) {
        EXPECT_TRUE(file_exists(prefix + "/" + file)) << file;
    }
    if (have_program("man")) {
        const RunResult where = run({"man", "-M", prefix + "/share/man", "-w", "eqdepth"});
        EXPECT_EQ(where.out, prefix + "/share/man/man1/eqdepth.1\n");
    }

    // The installed eqdepth finds its exiftool configuration in the moved
    // tree: the depth range of a sphere of radius 2 round the camera is
    // tagged and reads back by name.
    const std::string work = dir.file("work");
    fs::create_directory(work);
    write_file(work + "/ball.model", "sphere -sx 2 -sy 2 -sz 2 -rz 11 -c 1 1 1\n");
    const RunResult render = run({prefix + "/bin/eqdepth", "-w", "32", "-f", "ball", "ball.model"}, work);
    ASSERT_EQ(render.status, 0) << render.err;
    EXPECT_EQ(render.err, "");
    const RunResult tags = run({"exiftool", "-s3", "-DepthMapFurthest", "-DepthMapNearest", work + "/ball.tif"});
    ASSERT_EQ(tags.status, 0) << tags.err;
    const std::vector<std::string> range = split_words(tags.out);
    ASSERT_EQ(range.size(), 2u) << tags.out;
    EXPECT_GT(std::stod(range[0]), 1.8);
    EXPECT_LE(std::stod(range[1]), 2.0);

    // A program that draws with the library and writes a PNG, then checks
    // what it wrote by reading it back.
    const std::string consumer = dir.file("consumer");
    fs::create_directory(consumer);
    write_file(consumer + "/main.cpp", "#include <rastrum/rastrum.h>\n"
                                       "#include <cstdio>\n"
                                       "int main(int, char **argv)\n"
                                       "{\n"
                                       "    BitmapPixel *bm = Create_Bitmap(8, 4);\n"
                                       "    Erase_Bitmap(bm, 8, 4, BitmapPixel{10, 20, 30, 255});\n"
                                       "    Draw_Pixel(bm, 8, 4, 7, 3, BitmapPixel{200, 100, 50, 255});\n"
                                       "    FILE *f = std::fopen(argv[1], \"wb\");\n"
                                       "    int failed = PNG_Write(f, bm, 8, 4, 0);\n"
                                       "    std::fclose(f);\n"
                                       "    int w = 0, h = 0, depth = 0;\n"
                                       "    f = std::fopen(argv[1], \"rb\");\n"
                                       "    failed |= PNG_Info(f, &w, &h, &depth);\n"
                                       "    std::fclose(f);\n"
                                       "    std::printf(\"%s %dx%d\\n\", failed ? \"failed\" : \"ok\", w, h);\n"
                                       "    Destroy_Bitmap(bm);\n"
                                       "    return failed;\n"
                                       "}\n");
    write_file(consumer + "/CMakeLists.txt", "cmake_minimum_required(VERSION 3.16)\n"
                                             "project(consumer LANGUAGES CXX)\n"
                                             "find_package(rastrum 1.0 REQUIRED)\n"
                                             "add_executable(consumer main.cpp)\n"
                                             "target_link_libraries(consumer PRIVATE rastrum::rastrum)\n");

    const RunResult configure = run({CMAKE_COMMAND, "-S", consumer, "-B", consumer + "/build",
                                     "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_CXX_COMPILER=" CMAKE_CXX_COMPILER});
    ASSERT_EQ(configure.status, 0) << configure.out << configure.err;
    const RunResult build = run({CMAKE_COMMAND, "--build", consumer + "/build"});
    ASSERT_EQ(build.status, 0) << build.out << build.err;

    const RunResult flags =
        run({"env", "PKG_CONFIG_PATH=" + prefix + "/lib/pkgconfig", "pkg-config", "--cflags", "--libs", "rastrum"});
    ASSERT_EQ(flags.status, 0) << flags.err;
    const RunResult includedir =
        run({"env", "PKG_CONFIG_PATH=" + prefix + "/lib/pkgconfig", "pkg-config", "--variable=includedir", "rastrum"});
    ASSERT_EQ(split_words(includedir.out).size(), 1u) << includedir.out;
    EXPECT_TRUE(fs::equivalent(split_words(includedir.out)[0], prefix + "/include")) << includedir.out;
    std::vector<std::string> compile = {CMAKE_CXX_COMPILER, "-std=c++17", consumer + "/main.cpp", "-o",
                                        consumer + "/by-pkg-config"};
    for (const std::string &word : split_words(flags.out))
        compile.push_back(word);
    const RunResult cc = run(compile);
    ASSERT_EQ(cc.status, 0) << cc.out << cc.err;

    for (const char *exe : {"/build/consumer", "/by-pkg-config"}) {
        SCOPED_TRACE(exe);
        const std::string png = work + "/out.png";
        fs::remove(png);
        const RunResult r = run({consumer + exe, png});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "ok 8x4\n");
        PeerImage image;
        ASSERT_TRUE(decode_with_pillow(png, image));
        EXPECT_EQ(image.at(7, 0, 0), 200); // row 3, the top row of the bitmap, is the file's first
        EXPECT_EQ(image.at(0, 3, 2), 30);
    }

    // The installed programs answer with the version of the package.
    for (const char *name : {"eqrotate", "eqdepth", "eqtexture"}) {
        const RunResult v = run({prefix + "/bin/" + name, "--version"});
        EXPECT_EQ(v.out, std::string(name) + " (rastrum) " RASTRUM_VERSION "\n");
    }
}
