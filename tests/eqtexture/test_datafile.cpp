// The command line, the data file, the polygon frames and the run's own
// messages and exit statuses.
#include "tests/eqtexture/eqtexture_fixtures.h"

#include <dirent.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace eqtexture_test;
using namespace std::string_literals;

namespace {

// ReadData on a data file holding text; its messages land in err.
int read_text(const TempDir &dir, const std::string &text, std::string &err)
{
    // The file name is fixed, so a second call in the same directory replaces the first call's
    // text. The test of OutputNames relies on the name too: it hands data.txt to the program after
    // this helper has written it.
    const std::string path = dir.file("data.txt");
    write_file(path, text);
    // GoogleTest allows one capture of standard error at a time and aborts on a second. A caller
    // therefore must not hold a capture of its own here, and must end one before the call.
    testing::internal::CaptureStderr();
    const int result = ReadData(state, path.c_str());
    err = testing::internal::GetCapturedStderr();
    return result;
}

// The plain names of a directory's entries as a set, so that two listings compare equal whatever
// order the system returns them in. A directory that cannot be opened gives an empty set, the same
// as an empty one.
std::set<std::string> files_in(const std::string &path)
{
    std::set<std::string> names;
    if (DIR *dir = opendir(path.c_str())) {
        // The entries "." and ".." are left out, while other hidden files stay in: ".hidden"
        // passes because its second character is neither the end of the string nor a dot. A name
        // that starts with two dots is dropped as well. The second character is looked at after
        // the first has proved to be a dot, so the read stays inside the string.
        while (const dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.' || (entry->d_name[1] != '\0' && entry->d_name[1] != '.'))
                names.insert(entry->d_name);
        closedir(dir);
    }
    return names;
}

// Compares component by component with an absolute tolerance. Zeros of either sign count as equal,
// so a test that cares about -0 must look at the sign bit or at printed text. A NaN component
// makes the result false, since a comparison with NaN fails.
bool same(Vector3 a, Vector3 b, double eps = 1e-12)
{
    return std::fabs(a.x - b.x) <= eps && std::fabs(a.y - b.y) <= eps && std::fabs(a.z - b.z) <= eps;
}

// For failure messages. std::to_string prints six decimals, so a component of 1e-7 shows as
// 0.000000, and two vectors that same() tells apart may look alike here.
std::string show(Vector3 v)
{
    return "(" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + ")";
}

} // namespace

// Each row goes through ParseOptions and then CheckParams, and the expected settings are those
// after both. The limits show in the rows: -w 10 ends at 64 and -w 10000 at 8192, while 1000 lies
// between them and is kept. A width of 99999999999, too big for 32 bits, also ends at 8192 and
// draws no warning. An antialiasing level of 0 or -3 becomes 1.
TEST(Options, CommandLineAndLimits)
{
    struct Case {
        std::vector<std::string> args; // between the program name and the data file
        // Values after the limits have been applied, which hides what the parser first stored. For
        // "-a two" the row expects 1, the lowest level, and for "-w 1e3" it expects 64, the lowest
        // width, and not 1000. The magnification has no such lower limit here: "-m big" leaves 0.
        int verbose, antialias, maxdimension;
        double magnification;
        // An empty name has a second meaning in this table: CheckParams must then write a message
        // about it, as the last check of the loop demands.
        const char *name;
        OutputFormat format;
        // The exact text ParseOptions writes, with the warnings in the order of the arguments.
        // What CheckParams writes is captured apart and is not part of it.
        std::string warnings;
    } cases[] = {
        {{}, 0, 2, 2048, -1, "", OUTPUT_PNG, ""},
        {{"-w", "10"}, 0, 2, 64, -1, "", OUTPUT_PNG, ""},
        {{"-w", "10000"}, 0, 2, 8192, -1, "", OUTPUT_PNG, ""},
        {{"-w", "1000"}, 0, 2, 1000, -1, "", OUTPUT_PNG, ""},
        {{"-w", "99999999999"}, 0, 2, 8192, -1, "", OUTPUT_PNG, ""},
        {{"-a", "0"}, 0, 1, 2048, -1, "", OUTPUT_PNG, ""},
        {{"-a", "-3"}, 0, 1, 2048, -1, "", OUTPUT_PNG, ""},
        {{"-a", "5"}, 0, 5, 2048, -1, "", OUTPUT_PNG, ""},
        {{"-m", "2.5"}, 0, 2, 2048, 2.5, "", OUTPUT_PNG, ""},
        {{"-f", "Jpg"}, 0, 2, 2048, -1, "", OUTPUT_PNG, ""},
        {{"-f", "jpeg"}, 0, 2, 2048, -1, "", OUTPUT_JPEG, ""},
        {{"-f", "JPG", "-f", "png"}, 0, 2, 2048, -1, "", OUTPUT_PNG, ""},
        {{"-f", "png", "-f", "JPEG"}, 0, 2, 2048, -1, "", OUTPUT_JPEG, ""},
        // A value spelled like an option is that option too.
        {{"-s", "-d"}, 1, 2, 2048, -1, "-d", OUTPUT_PNG, ""},
        // A value may come from the last argument, still the data file.
        {{"-s"}, 0, 2, 2048, -1, "data.txt", OUTPUT_PNG, ""},
        // Words that are neither options nor values, and values that are
        // not numbers, are warned about.
        {{"-x", "-d", "pano.jpg"},
         1,
         2,
         2048,
         -1,
         "",
         OUTPUT_PNG,
         "Warning: \"-x\" is not an option: ignored\nWarning: \"pano.jpg\" is not an option: ignored\n"},
        {{"-a", "two", "-m", "big"},
         0,
         1,
         2048,
         0,
         "",
         OUTPUT_PNG,
         "Warning: value \"two\" of option -a is not a whole number\n"
         "Warning: value \"big\" of option -m is not a number\n"},
        {{"-w", "1e3", "-s", "-x"},
         0,
         2,
         64,
         -1,
         "-x",
         OUTPUT_PNG,
         "Warning: value \"1e3\" of option -w is not a whole number\n"},
    };
    for (const Case &c : cases) {
        std::string trace;
        for (const std::string &a : c.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        // The state is a single object shared by the whole test program, so without this the
        // settings of the previous row would still be in force.
        reset_state();
        std::vector<std::string> args = {"eqtexture"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("data.txt");
        // Filled after args is complete: the pointers lead into the strings of args, and a later
        // push_back could move those strings and leave the pointers dangling. The parser takes
        // modifiable characters, which &a[0] gives and c_str() would not.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        testing::internal::CaptureStderr();
        ASSERT_EQ(ParseOptions(state, static_cast<int>(argv.size()), argv.data()), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings);
        // A second capture keeps the message about a missing image name out of the comparison with
        // the parser's warnings above.
        testing::internal::CaptureStderr();
        CheckParams(state);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(params.verbose, c.verbose);
        EXPECT_EQ(params.antialias, c.antialias);
        EXPECT_EQ(params.maxdimension, c.maxdimension);
        EXPECT_EQ(params.magnification, c.magnification);
        EXPECT_EQ(params.sphericalname, c.name);
        EXPECT_EQ(params.format, c.format);
        // Holds in both directions: with an image name CheckParams is silent, and without one it
        // must say something. The name "data.txt" taken by a trailing -s counts as a name, so that
        // row is silent too.
        EXPECT_EQ(err.empty(), *c.name != '\0') << err;
    }
}

// Options in the data file act in file order and override the command
// line; the limits apply after reading. A value that does not convert
// leaves its setting alone and is read again as the next token; one that is
// not wholly a number is warned about.
TEST(Options, DataFileOverridesTheCommandLine)
{
    struct Case {
        const char *text;
        // Runs after the limits have been applied, so "-w 20" is checked as 64. The lambdas
        // capture nothing, because the settings and polygons they look at have namespace scope.
        std::function<void()> check;
        std::string warnings;
    } cases[] = {
        {"-w 512\n", [] { EXPECT_EQ(params.maxdimension, 512); }, ""},
        {"-w 20\n", [] { EXPECT_EQ(params.maxdimension, 64); }, ""},
        {"-a 0\n", [] { EXPECT_EQ(params.antialias, 1); }, ""},
        {"-a 7 -m 3e1\n",
         [] {
             // Both options sit on one line, so the reader goes on to the next option after a
             // value. The exponent form is accepted for -m: 3e1 is 30.
             EXPECT_EQ(params.antialias, 7);
             EXPECT_EQ(params.magnification, 30);
         },
         ""},
        {"-s other.jpg -f jpeg\n",
         [] {
             EXPECT_EQ(params.sphericalname, "other.jpg");
             EXPECT_EQ(params.format, OUTPUT_JPEG);
         },
         ""},
        {"-f Jpg\n", [] { EXPECT_EQ(params.format, OUTPUT_PNG); }, ""},
        // Values that are not numbers are warned about, and read as before.
        {"-a word -w 512\n",
         [] {
             // The failed value leaves the starting level of 3. "word" is then read as a token of
             // its own, is not recognised, and takes the rest of its line with it, so -w 512 is
             // not acted on and 4096 stays.
             EXPECT_EQ(params.antialias, 3);
             EXPECT_EQ(params.maxdimension, 4096);
         },
         "Warning: value \"word\" of option -a is not a whole number\n"
         "Warning: data file line skipped at \"word\": not an option, a comment or a polygon name (with quad, poly "
         "or triangle)\n"},
        {"-a triangle_x 3 0 0 0 1 0 0 0 0 1 0\n",
         [] {
             // The word that failed as a number is read again, and this time it is a polygon name.
             // The record after it is therefore read whole, and no line is skipped.
             EXPECT_EQ(params.antialias, 3);
             ASSERT_EQ(npolys(), 1);
             EXPECT_EQ(polys[0].name, "triangle_x");
         },
         "Warning: value \"triangle_x\" of option -a is not a whole number\n"},
        {"-a 2.5 -w 512\n",
         [] {
             // The leading 2 is taken as the level. The rest of the line has no effect, -w 512
             // included, so the width stays at 4096. Unlike the case of "word", the leftover ".5"
             // brings no second warning.
             EXPECT_EQ(params.antialias, 2);
             EXPECT_EQ(params.maxdimension, 4096);
         },
         "Warning: value \"2.5\" of option -a is not a whole number\n"},
        {"-m 1x\n", [] { EXPECT_EQ(params.magnification, 1); },
         "Warning: value \"1x\" of option -m is not a number\n"
         "Warning: data file line skipped at \"x\": not an option, a comment or a polygon name (with quad, poly or "
         "triangle)\n"},
        {"-d\n-w",
         [] {
             // The -d on the line before has already taken effect when the missing value is found.
             // The width keeps its starting value, and the reading still counts as a success.
             EXPECT_EQ(params.verbose, 1);
             EXPECT_EQ(params.maxdimension, 4096);
         },
         "Warning: option -w at the end of the data file has no value\n"},
        {"-j 3\n", [] { EXPECT_EQ(params.threads, 3); }, ""},
        {"-j two\n", [] { EXPECT_EQ(params.threads, 5); },
         "Warning: value \"two\" of option -j is not a whole number\n"
         "Warning: data file line skipped at \"two\": not an option, a "
         "comment or a polygon name (with quad, poly or triangle)\n"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        reset_state();
        // The starting values lie inside the limits and differ from the defaults of 2048 and 2. A
        // case that expects 4096 or 3 thus shows that the setting was left alone, and not that it
        // was put back to its default.
        params.maxdimension = 4096;
        params.antialias = 3;
        params.threads = 5;
        // Stands for a name given on the command line, which the case with "-s other.jpg" must
        // replace.
        params.sphericalname = "pano.jpg";
        std::string err;
        ASSERT_EQ(read_text(dir, c.text, err), 1) << err;
        EXPECT_EQ(err, c.warnings);
        // Whatever CheckParams prints is thrown away. This capture can start because read_text has
        // already ended its own.
        testing::internal::CaptureStderr();
        CheckParams(state);
        testing::internal::GetCapturedStderr();
        c.check();
    }
}

// -j in the data file and on the command line follows the rule of every
// program: 1 to 256, anything else refused with the same line.
TEST(DataFile, ThreadCountsOutsideTheRangeAreRefused)
{
    TempDir dir;
    // 0 and 257 are the nearest counts outside the range on each side. The other two show that a
    // negative and a far larger count are refused in the same way, not moved to the nearest limit
    // as -w and -a are.
    for (const char *count : {"0", "-2", "257", "100000"}) {
        SCOPED_TRACE(count);
        reset_state();
        std::string err;
        EXPECT_EQ(read_text(dir, std::string("-j ") + count + "\n", err), 0);
        EXPECT_EQ(err, "Bad thread count, must be 1 to 256\n");

        // The refused data file has already worked on the shared state, so the command line starts
        // from a fresh one and is judged by itself.
        reset_state();
        // The casts only satisfy the parameter type. The strings are literals, so this call
        // depends on ParseOptions not writing to its arguments.
        std::vector<char *> argv{const_cast<char *>("eqtexture"), const_cast<char *>("-j"), const_cast<char *>(count),
                                 const_cast<char *>("data.txt")};
        testing::internal::CaptureStderr();
        EXPECT_EQ(ParseOptions(state, static_cast<int>(argv.size()), argv.data()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Bad thread count, must be 1 to 256\n");
    }
}

// A token names a polygon when it contains quad, poly or triangle in lower case, wherever the word
// stands in it: "myquad1" and "polygon" are accepted, "Quad" and "QUAD" are not. Any other word
// costs the rest of its line and one warning, while a comment costs its line silently.
TEST(DataFile, KeywordsCommentsAndLines)
{
    // The rest of a record without its name: a count of 3, three vertices, then one triangle. It
    // starts with a space so that the text put before it becomes the name. It spans three lines,
    // so a record with a refused name leaves two lines of bare numbers behind.
    const std::string tri = " 3\n0 0 0  1 0 0  0 0 1\n1 0 1 2\n";
    struct Case {
        std::string text;
        std::vector<std::string> names;
        std::vector<std::string> skipped; // tokens whose line is skipped with a warning
    } cases[] = {
        {"", {}, {}},
        {"# only a comment\nsomething else 3 4\n\n", {}, {"something"}},
        // The rest of a record whose name is refused: its numbers are not
        // warned about again.
        {"Quad" + tri + "QUAD" + tri + "myquad1" + tri + "polygon" + tri + "triangle_7" + tri,
         {"myquad1", "polygon", "triangle_7"},
         {"Quad", "QUAD"}},
        {"front_wall 4\n-1 5 -1  1 5 -1  1 5 1  -1 5 1\n2  0 1 2  0 2 3\n", {}, {"front_wall"}},
        {"quad1" + tri + "# between two records quad2 3\n" + "quad2" + tri, {"quad1", "quad2"}, {}},
        {"#quad" + tri + "-quad" + tri, {"-quad"}, {}},
        // A carriage return ends a comment as a line feed does.
        {"# first\rquad9" + tri, {"quad9"}, {}},
        // A comment's text is never used, so a long one is fine.
        {std::string(300, '#') + " quad0 3\n" + "poly.a.b" + tri, {"poly.a.b"}, {}},
        // Anything else discards its line, keywords included.
        {"note quad1 3\nquad2" + tri, {"quad2"}, {"note"}},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        reset_state();
        std::string err;
        ASSERT_EQ(read_text(dir, c.text, err), 1) << err;
        // The whole of the messages is compared, not searched. An extra warning, such as one for
        // the numbers left over from "Quad", fails the case just as a missing one does, and the
        // order of the skipped tokens counts.
        std::string expected;
        for (const std::string &token : c.skipped)
            expected += "Warning: data file line skipped at \"" + token +
                        "\": not an option, a comment or a polygon name (with quad, poly or triangle)\n";
        EXPECT_EQ(err, expected);
        // Stops the test on a wrong count, because the loop below uses the same index for both
        // lists.
        ASSERT_EQ(npolys(), static_cast<int>(c.names.size()));
        for (int k = 0; k < npolys(); k++)
            EXPECT_EQ(polys[k].name, c.names[k]);
    }
}

// Line ends carry no meaning inside a record, so where a count, a vertex or an index falls on a
// line makes no difference. They matter outside records, where they end comments and skipped
// lines.
TEST(DataFile, ARecordBrokenOverLinesReadsTheSame)
{
    TempDir dir;
    // The same square three times: on one line, with one token to a line, and with a tab, a
    // carriage return, a blank line and breaks in the middle of lists.
    const char *layouts[] = {
        "quad 4 -1 5 -1 1 5 -1 1 5 1 -1 5 1 2 0 1 2 0 2 3",
        "quad\n4\n-1\n5\n-1\n1\n5\n-1\n1\n5\n1\n-1\n5\n1\n2\n0\n1\n2\n0\n2\n3\n",
        "quad 4\t-1 5\r\n-1 1 5 -1\n\n 1 5 1 -1 5 1 2 0 1\n2 0 2 3",
    };
    // Holds copies of the polygons, because the state is reset before the next layout is read.
    std::vector<Polygon> read;
    for (const char *text : layouts) {
        SCOPED_TRACE(text);
        reset_state();
        std::string err;
        ASSERT_EQ(read_text(dir, text, err), 1) << err;
        ASSERT_EQ(npolys(), 1);
        read.push_back(polys[0]);
    }
    for (const Polygon &p : read) {
        // The two sizes are asserted first, since the checks after them index into both lists.
        ASSERT_EQ(p.vertices.size(), 4u);
        ASSERT_EQ(p.triangles.size(), 2u);
        EXPECT_TRUE(same(p.vertices[2], Vector3{1, 5, 1}));
        EXPECT_EQ(p.triangles[1], (Triangle{0, 2, 3}));
        // The corners have x and z of -1 and 1 and a y of 5. Their mean and the middle of their
        // box are both (0, 5, 0), so this value does not tell the two ways of finding a centre
        // apart. The box is flat, with 5 as both its lowest and its highest y.
        EXPECT_TRUE(same(p.centre, Vector3{0, 5, 0}));
        EXPECT_TRUE(same(p.min, Vector3{-1, 5, -1}));
        EXPECT_TRUE(same(p.max, Vector3{1, 5, 1}));
    }
}

// Bad records stop the reading with the message naming the polygon counted
// from 1. Counts and indices are checked before anything is allocated from
// them, so huge counts cost nothing.
TEST(DataFile, BadRecordsAreRefused)
{
    // A sound first record, so that the broken one after it is polygon 2 in the messages. It also
    // gives the test something that must survive the refusal.
    const std::string good = "quad1 3\n0 5 0  1 5 0  0 5 1\n1  0 1 2\n";
    const std::string vertices2 = "   ReadData() - Error reading vertices for polygon 2\n";
    const std::string triangles2 = "   ReadData() - Error reading triangle for polygon 2\n";
    // The message tells how far the reader got. A broken count or list of vertices gives the
    // vertex message, and anything after that the triangle message. With three vertices the
    // indices 0 to 2 are valid, so 3 is the first one refused. The index 4294967296 is 2 to the
    // power 32: cut to 32 bits it would turn into a valid 0, so it must be judged at full width. A
    // count of zero vertices is itself accepted, and the record then fails because no index can be
    // in range.
    struct Case {
        const char *what;
        std::string text;
        std::string message;
    } cases[] = {
        {"vertex list ends early", good + "quad2 4\n0 5 0  1 5 0  0 5 1\n", vertices2},
        {"vertex number is a word", good + "quad2 3\n0 5 0  1 five 0  0 5 1\n1 0 1 2\n", vertices2},
        {"keyword at the end", good + "quad2", vertices2},
        {"vertex count is a word", good + "quad2 three\n", vertices2},
        {"negative vertex count", good + "quad2 -3\n0 5 0  1 5 0  0 5 1\n1 0 1 2\n", vertices2},
        {"vertex count past the file", good + "quad2 2147483647\n0 5 0\n", vertices2},
        {"vertex count past 64 bits", good + "quad2 99999999999999999999999\n0 5 0\n", vertices2},
        {"triangle index is a word", good + "quad2 3\n0 5 0  1 5 0  0 5 1\n1 0 one 2\n", triangles2},
        {"triangle index is a fraction", good + "quad2 3\n0 5 0  1 5 0  0 5 1\n1 0 1.5 2\n", triangles2},
        {"index one past the last vertex", good + "quad2 3\n0 5 0  1 5 0  0 5 1\n1 0 1 3\n", triangles2},
        {"negative index", good + "quad2 3\n0 5 0  1 5 0  0 5 1\n1 0 -1 2\n", triangles2},
        {"index far out", good + "quad2 3\n0 5 0  1 5 0  0 5 1\n1 0 4294967296 2\n", triangles2},
        {"negative triangle count", good + "quad2 3\n0 5 0  1 5 0  0 5 1\n-1 0 1 2\n", triangles2},
        {"triangle count past the file", good + "quad2 3\n0 5 0  1 5 0  0 5 1\n1000000000 0 1 2\n", triangles2},
        {"triangle list ends early", good + "quad2 3\n0 5 0  1 5 0  0 5 1\n2 0 1 2 0\n", triangles2},
        {"missing triangle count", good + "quad2 3\n0 5 0  1 5 0  0 5 1\n", triangles2},
        {"indices on a zero-vertex polygon", good + "quad2 0 1 0 0 0\n", triangles2},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset_state();
        // Makes the reader report each polygon it finishes. These reports count from 0 while the
        // error messages count from 1, so "Polygon 1" here and "polygon 2" in an error mean the
        // same record.
        params.verbose = 1;
        std::string err;
        EXPECT_EQ(read_text(dir, c.text, err), 0);
        // The first polygon is reported as polygon 0; the bad one is not.
        EXPECT_EQ(err.find("Polygon 0\n"), 0u) << err;
        EXPECT_EQ(err.find("Polygon 1\n"), std::string::npos) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(npolys(), 1);
        // Only whole records are kept: the broken one left nothing behind.
        EXPECT_EQ(polys.size(), 1u);
    }
}

// Texts that do not fit the program's buffers are refused whole, never cut.
TEST(DataFile, OverlongTextsAreRefused)
{
    // As in the earlier test, the part of a record that follows its name. The lengths in the table
    // are therefore those of the token in front of it: "quad" and 123 letters make 127 characters,
    // the longest name taken, and 124 letters make 128.
    const std::string tri = " 3\n0 5 0  1 5 0  0 5 1\n1 0 1 2\n";
    struct Case {
        const char *what;
        std::string text;
        int result;
        // Empty for an accepted text. Searching for an empty string succeeds at position 0, so for
        // those rows the check that counts is the one for empty output further down.
        const char *message;
    } cases[] = {
        {"name of 127", "quad" + std::string(123, 'x') + tri, 1, ""},
        {"name of 128", "quad" + std::string(124, 'x') + tri, 0, "longer than 127 characters"},
        {"unknown token of 128", std::string(128, 'x') + " 1\n", 0, "longer than 127 characters"},
        {"format of 128", "-f " + std::string(128, 'j') + "\n", 0, "longer than 127 characters"},
        {"image name of 255", "-s " + std::string(251, 'p') + ".jpg\n", 1, ""},
        {"image name of 256", "-s " + std::string(252, 'p') + ".jpg\n", 0, "longer than 255 characters"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset_state();
        std::string err;
        EXPECT_EQ(read_text(dir, c.text, err), c.result);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        if (c.result == 1) {
            EXPECT_EQ(err, "");
        }
    }
    reset_state();
    std::string err;
    // Reads the longest accepted image name once more, 251 letters and ".jpg", to show that all
    // 255 characters reach the setting.
    EXPECT_EQ(read_text(dir, "-s " + std::string(251, 'p') + ".jpg\n", err), 1);
    EXPECT_EQ(params.sphericalname.size(), 255u);
}

// Every prefix of a data file, and the file with any one byte changed, is
// read without a fault; whatever is accepted has its indices in range.
TEST(DataFile, CutAndAlteredFilesReadSafely)
{
    const std::string text = "-d -a 2 -s pano.jpg\n# walls\n" + wall_square("poly.a") +
                             "floor_quad 4 -1 -1 -2 1 -1 -2 1 1 -2 -1 1 -2\n2 0 1 2 0 2 3\n";
    TempDir dir;
    int files = 0;
    // Calls ReadData directly and not through read_text, whose capture would clash with the one
    // held around both loops. It returns nothing, as the ASSERT macros require. A failed assertion
    // leaves the lambda alone, so the remaining inputs are still tried.
    auto check = [&](const std::string &data) {
        reset_state();
        // A new file each time: replacing one is far slower on some disks.
        const std::string path = dir.file("data" + std::to_string(files++) + ".txt");
        write_file(path, data);
        const int result = ReadData(state, path.c_str());
        // Both answers are fine for a damaged file. What matters is that the reader returns, and
        // that the polygons it kept, even from a refused file, have indices that fit their own
        // vertices.
        ASSERT_TRUE(result == 0 || result == 1);
        for (int k = 0; k < npolys(); k++)
            for (const Triangle &t : polys[k].triangles)
                for (int index : t)
                    ASSERT_TRUE(index >= 0 && index < static_cast<int>(polys[k].vertices.size()));
    };
    testing::internal::CaptureStderr(); // the messages of the refused files
    // Runs from length 0, the empty file, up to and including the full length, the unharmed text.
    for (std::size_t length = 0; length <= text.size(); length++) {
        SCOPED_TRACE("prefix " + std::to_string(length));
        check(text.substr(0, length));
    }
    for (std::size_t at = 0; at < text.size(); at++)
        for (char c : {'-', '9', ' ', '\0', 'e', '#'}) {
            SCOPED_TRACE("byte " + std::to_string(at));
            std::string altered = text;
            altered[at] = c;
            check(altered);
        }
    // Ends the capture and drops its text. Left open, it would make the next test that starts a
    // capture abort.
    testing::internal::GetCapturedStderr();
}

// CalcNormal gives the cross product of the edges from the first point, not scaled to length 1.
// VectorParallel also accepts opposite directions, within a small tolerance.
TEST(Frames, NormalsAndParallels)
{
    EXPECT_TRUE(same(CalcNormal({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), Vector3{0, 0, 1}));
    // The edges are (2, 0, 0) and (0, 0, 3). Their cross product is (0, 0 * 0 - 2 * 3, 0), that is
    // (0, -6, 0), with a length of twice the triangle's area.
    EXPECT_TRUE(same(CalcNormal({1, 1, 1}, {3, 1, 1}, {1, 1, 4}), Vector3{0, -6, 0}));
    struct Case {
        Vector3 a, b;
        // The tolerance lies between the two slanted rows: a sideways part of 1e-7 against a
        // length of 1 still counts as parallel, and 1e-5 does not.
        int parallel;
    } cases[] = {
        {{0, 0, 3}, {0, 0, 1}, 1},    {{0, 0, -2}, {0, 0, 1}, 1}, {{1e-7, 0, 1}, {0, 0, 1}, 1},
        {{1e-5, 0, 1}, {0, 0, 1}, 0}, {{0, 0, 0}, {0, 0, 1}, 0}, // a zero vector is parallel to no direction
        {{1, 1, 0}, {2, 2, 0}, 1},    {{1, 0, 0}, {0, 1, 0}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(show(c.a) + " " + show(c.b));
        EXPECT_EQ(VectorParallel(c.a, c.b), c.parallel);
    }
}

// The frame built from each record, signs of zero included where the
// report prints them.
TEST(Frames, WallsFloorsAndDegeneratePolygons)
{
    struct Case {
        const char *what;
        std::string text;
        // In the rows with a triangle the three vectors are of unit length, and right x up gives
        // the normal. For the wall at x = 3 the edges (0, -2, 0) and (0, -2, 2) give (-4, 0, 0),
        // hence the normal (-1, 0, 0), and (0, -1, 0) x (0, 0, 1) gives the same. Without a
        // triangle there is no normal to work from, so all three stay zero, and the record is
        // still accepted.
        Vector3 normal, right, up;
        // Whether the reader must report a horizontal plane. There right follows the edge from
        // vertex 0 to vertex 1. For the ceiling that edge is (0, 1, 0), and up = normal x right =
        // (-1, 0, 0).
        bool horizontal;
    } cases[] = {
        {"wall at y = 5", wall_square("quad"), {0, -1, 0}, {1, 0, 0}, {0, 0, 1}, false},
        {"wall at x = 3, facing the camera",
         "quad 3  3 1 -1  3 -1 -1  3 -1 1  1 0 1 2",
         {-1, 0, 0},
         {0, -1, 0},
         {0, 0, 1},
         false},
        // Counter-clockwise seen from above: right runs from vertex 0 to 1.
        {"floor at z = -2, normal up",
         "quad 4 -1 -1 -2 1 -1 -2 1 1 -2 -1 1 -2 2 0 1 2 0 2 3",
         {0, 0, 1},
         {1, 0, 0},
         {0, 1, 0},
         true},
        {"ceiling, first edge along y",
         "quad 3  0 0 2  0 1 2  -1 0 2  1 0 1 2",
         {0, 0, 1},
         {0, 1, 0},
         {-1, 0, 0},
         true},
        {"no triangles", "quad 3  0 5 0  1 5 0  0 5 1  0", {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, false},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset_state();
        // The message about the horizontal plane is looked for in the verbose output, so this must
        // be set before the record is read.
        params.verbose = 1;
        std::string err;
        ASSERT_EQ(read_text(dir, c.text, err), 1) << err;
        ASSERT_EQ(npolys(), 1);
        const Polygon &p = polys[0];
        EXPECT_TRUE(same(p.normal, c.normal)) << show(p.normal);
        EXPECT_TRUE(same(p.right, c.right)) << show(p.right);
        EXPECT_TRUE(same(p.up, c.up)) << show(p.up);
        EXPECT_EQ(err.find("   Process() - Detected horizontal plane, fixing\n") != std::string::npos, c.horizontal);
    }
}

// Checks the rules of a frame in place of fixed numbers, on walls that stand at odd angles or
// lean. The vertex order varies as well: the cross product of the first triangle points away from
// the origin for the first and third wall and towards it for the second. The rules must hold
// either way.
TEST(Frames, AnyWallHasAUnitRightHandedFrameWithRightLevel)
{
    TempDir dir;
    const char *walls[] = {
        "poly 3  2 3 -1  -1 4 0  2 3 1  1 0 1 2",
        "poly 4  1 2 0  3 -1 0.5  3 -1 2  1 2 1.5  2 0 1 2 0 2 3",
        "poly 3  -4 -4 1  -4 4 1  -5 0 3  1 0 2 1",
    };
    for (const char *text : walls) {
        SCOPED_TRACE(text);
        reset_state();
        std::string err;
        ASSERT_EQ(read_text(dir, text, err), 1) << err;
        const Polygon &p = polys[0];
        EXPECT_NEAR(Modulus(p.normal), 1, 1e-12);
        EXPECT_NEAR(Modulus(p.right), 1, 1e-12);
        EXPECT_NEAR(Modulus(p.up), 1, 1e-12);
        // The order of the factors matters: up x right would give the opposite of the normal and
        // so a left-handed frame.
        EXPECT_TRUE(same(CrossProduct(p.right, p.up), p.normal, 1e-12));
        // Compared exactly, without a tolerance: right has to be level, and not just nearly so. A
        // negative zero passes.
        EXPECT_EQ(p.right.z, 0);
        EXPECT_GT(p.up.z, 0);
        // The product of a point with the normal is the same for all points of a plane, so the
        // first vertex supplies the value for the others. The four-cornered wall has a vertex
        // outside its first triangle, which makes this more than a check of the normal.
        for (const Vector3 &v : p.vertices) // every vertex lies in the plane
            EXPECT_NEAR(DotProduct(v, p.normal), DotProduct(p.vertices[0], p.normal), 1e-12);
    }
}

// The verbose report, with the signs of zero the frame's algorithm gives.
TEST(Frames, VerboseReport)
{
    TempDir dir;
    reset_state();
    params.verbose = 1;
    std::string err;
    // One wall and one floor, so that the report is seen with and without the line about the
    // horizontal plane. That line comes before the "Polygon 1" heading of its own polygon, because
    // the frame is worked out first and the report is printed from the result.
    ASSERT_EQ(read_text(dir, wall_square("wall_quad") + "floor_quad 3 0 0 -2 1 0 -2 0 1 -2 1 0 1 2\n", err), 1);
    EXPECT_EQ(err, "Polygon 0\n"
                   "   Triangles: 2\n"
                   "   Vertices: 4\n"
                   "   Normal: 0, -1, 0\n"
                   "   Right: 1, 0, -0\n"
                   "   Up: 0, 0, 1\n"
                   "   Process() - Detected horizontal plane, fixing\n"
                   "Polygon 1\n"
                   "   Triangles: 1\n"
                   "   Vertices: 3\n"
                   "   Normal: 0, 0, 1\n"
                   "   Right: 1, 0, 0\n"
                   "   Up: 0, 1, 0\n");
    // Looks at the stored value as well as the printed one, since == cannot tell -0 from 0.
    EXPECT_TRUE(std::signbit(polys[0].right.z));
}

// With no arguments the program prints its usage and fails. The text is compared in full, so an
// option or default changed in the program has to be changed here too.
TEST(Run, UsageWithoutArguments)
{
    TempDir dir;
    RunResult r = run_eqtexture(dir, {});
    // A process status keeps the low eight bits of the exit value, so the -1 of a failed run
    // arrives here as 255. The same holds for the other tests that expect 255.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, std::string("Usage: ") + EQTEXTURE_EXE +
                         " [options] datafile\n"
                         "Options\n"
                         "   -s s   Name of equirectangular image, default: none\n"
                         "   -w n   Maximum texture dimension, default: 2048\n"
                         "   -m n   Set magnificiation scale factor, default: -1\n"
                         "   -a n   Antialiasing level, default: 2\n"
                         "   -f s   Output image format, JPG or PNG, default: PNG\n"
                         "   -d     Verbose mode, default: off\n"
                         "Similar options in the data file willoverride those provided on the command line.\n"
                         "   -j n   Threads, default: all hardware threads\n"
                         "   -i k   Interpolation kernel (nearest, bilinear, bicubic, lanczos3, bspline3, bspline5, "
                         "best), default: nearest\n");
}

// Failures before any texture: the messages, status -1 and no output.
TEST(Run, InputFailures)
{
    // The data file is read before the image, and the expected texts show it: a bad data file is
    // reported without a word about the image, while a missing image in verbose mode comes after
    // the polygon report. An image name of 256 characters ends the run with its own message alone.
    TempDir dir;
    write_flat_jpeg(dir.file("pano.jpg"), 64, 32, BitmapPixel{90, 120, 150, 255});
    write_file(dir.file("empty.jpg"), ""); // no signature and no TGA header
    write_file(dir.file("wall.txt"), wall_square("quad"));
    const std::string bad_data = "Error reading triangle data file\n";
    const std::string missing = "Cannot open data file \"missing.txt\": No such file or directory\n";
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"no data file", {"-s", "pano.jpg", "missing.txt"}, missing + bad_data},
        {"no data file, verbose",
         {"-d", "-s", "pano.jpg", "missing.txt"},
         "   ReadData() - failed to open data file\n" + missing + bad_data},
        {"a folder as the data file",
         {"-s", "pano.jpg", "."},
         "Cannot open data file \".\": Is a directory\n" + bad_data},
        {"the image as the data file",
         {"-s", "pano.jpg", "pano.jpg"},
         "Data file \"pano.jpg\" is not a text file: it holds binary data\n" + bad_data},
        {"bad record",
         {"-s", "pano.jpg", "bad.txt"},
         "   ReadData() - Error reading vertices for polygon 1\n" + bad_data},
        {"no image name",
         {"wall.txt"},
         "The name of the equirectangular image must be specified\n"
         "either on the command line (-s option) or in the data file\n"
         "Error reading equirectangular image \"\"\n"},
        {"no image",
         {"-s", "none.jpg", "wall.txt"},
         "Cannot open equirectangular image \"none.jpg\": No such file or directory\n"
         "Error reading equirectangular image \"none.jpg\"\n"},
        {"no image, verbose",
         {"-d", "-s", "none.jpg", "wall.txt"},
         "Polygon 0\n   Triangles: 2\n   Vertices: 4\n   Normal: 0, -1, 0\n   Right: 1, 0, -0\n   Up: 0, 0, 1\n"
         "   ReadImage() - failed to open image\nCannot open equirectangular image \"none.jpg\": No such file or "
         "directory\nError reading equirectangular image \"none.jpg\"\n"},
        {"unreadable image",
         {"-s", "empty.jpg", "wall.txt"},
         "Equirectangular image \"empty.jpg\" is empty: not a JPEG, PNG, TIFF or TGA file\n"
         "Error reading equirectangular image \"empty.jpg\"\n"},
        {"image name too long",
         {"-s", std::string(256, 'n'), "wall.txt"},
         "The name of the equirectangular image is longer than 255 characters\n"},
    };
    write_file(dir.file("bad.txt"), "quad 3 0 0\n");
    // Taken once all input files are in place, bad.txt included, so that any difference after a
    // run is the program's doing.
    const std::set<std::string> before = files_in(dir.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = run_eqtexture(dir, c.args);
        EXPECT_EQ(r.status, 255);
        // The whole of standard error must match, so a second message about the same failure
        // counts as an error.
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(files_in(dir.path()), before);
    }
}

// Hostile data files end the run cleanly, also under the sanitizers, and
// leave nothing behind.
TEST(Run, HostileDataFiles)
{
    TempDir dir;
    write_flat_jpeg(dir.file("pano.jpg"), 64, 32, BitmapPixel{90, 120, 150, 255});
    // The image, a small texture size and one sound polygon come first, so the damaged record of
    // most cases is polygon 2 and the run would have had something to write.
    const std::string head = "-s pano.jpg -w 64\n" + wall_square("quad1");
    struct Case {
        const char *what;
        // A std::string, so that it can hold a zero byte. The last case needs its s suffix for
        // this: a plain literal would end at its first zero byte, and the rest of the text would
        // be lost.
        std::string text;
        const char *message;
    } cases[] = {
        {"index out of range", head + "quad2 3 0 5 0 1 5 0 0 5 1 1 0 1 3\n", "Error reading triangle for polygon 2"},
        {"negative index", head + "quad2 3 0 5 0 1 5 0 0 5 1 1 -7 1 2\n", "Error reading triangle for polygon 2"},
        {"negative vertex count", head + "quad2 -1\n", "Error reading vertices for polygon 2"},
        {"huge vertex count", head + "quad2 1500000000 1 2 3\n", "Error reading vertices for polygon 2"},
        {"huge triangle count", head + "quad2 3 0 5 0 1 5 0 0 5 1 2000000000 0 1 2\n",
         "Error reading triangle for polygon 2"},
        {"cut record", head + "quad2 3 0 5 0 1 5", "Error reading vertices for polygon 2"},
        {"long name", head + std::string(200, 'q') + "quad 3 0 5 0 1 5 0 0 5 1 1 0 1 2\n",
         "longer than 127 characters"},
        {"long image name", "-s " + std::string(400, 'p') + "\n" + head, "longer than 255 characters"},
        {"binary bytes", head + "quad2 3 \x01\xff\x80 0 0\0 1 2"s,
         "Data file \"data.txt\" is not a text file: it holds binary data\n"},
    };
    // Listed before data.txt exists, which is why that name is taken out again before each
    // comparison.
    const std::set<std::string> before = files_in(dir.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir.file("data.txt"), c.text);
        RunResult r = run_eqtexture(dir, {"data.txt"});
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Follows the specific message in each case, the sign that the run stopped at the data
        // file and did not go on to the image.
        EXPECT_NE(r.err.find("Error reading triangle data file\n"), std::string::npos) << r.err;
        std::set<std::string> after = files_in(dir.path());
        after.erase("data.txt");
        EXPECT_EQ(after, before);
    }
}

// A photograph above the pixel limit is refused by the reader, which names
// the limit; no allocation failed, so none is reported.
TEST(Run, PhotographAboveThePixelLimitIsRefusedInOneLine)
{
    TempDir dir;
    write_flat_jpeg(dir.file("pano.jpg"), 64, 32, BitmapPixel{90, 120, 150, 255});
    write_file(dir.file("room.txt"), "-s pano.jpg\n" + wall_square("wall_quad"));
    // The limit is set through env, so it holds for the child process and leaves the test
    // program's own environment alone. The image has 64 x 32 = 2048 pixels, one more than allowed.
    const RunResult r = run({"env", "RASTRUM_MAX_PIXELS=2047", EQTEXTURE_EXE, "room.txt"}, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("JPEG file declares 64 x 32 pixels, more than the limit of 2047 (RASTRUM_MAX_PIXELS)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Error allocating"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(dir.file("wall_quad.png")));
}

// An output that would replace the photograph or the data file, however it
// is named, refuses the run before anything is written. Only the outputs the
// run makes count: a PNG texture does not touch a photograph ending in .jpg.
TEST(Run, OutputThatIsAnInputIsRefused)
{
    TempDir dir;
    // Images under the names that outputs would have, so each can serve as the photograph in one
    // of the cases.
    for (const char *name : {"pano.jpg", "wall_quad.png", "wall_quad.jpg", "debugimage.jpg"})
        write_flat_jpeg(dir.file(name), 64, 32, BitmapPixel{90, 120, 150, 255});
    write_file(dir.file("room.txt"), wall_square("wall_quad"));
    // This data file bears the name of a polygon with .txt added, which is also the name of one of
    // that polygon's outputs.
    write_file(dir.file("self_quad.txt"), "-s pano.jpg\n" + wall_square("self_quad"));
    const std::string would = "Output file \"";
    struct Case {
        std::vector<std::string> args;
        std::string err; // empty: the run goes ahead
    } cases[] = {
        {{"-s", "wall_quad.png", "room.txt"},
         would + "wall_quad.png\" would overwrite the equirectangular image \"wall_quad.png\"\n"},
        {{"-s", "./wall_quad.jpg", "-f", "jpg", "room.txt"},
         would + "wall_quad.jpg\" would overwrite the equirectangular image \"./wall_quad.jpg\"\n"},
        {{"-s", "debugimage.jpg", "-d", "room.txt"},
         "Polygon 0\n   Triangles: 2\n   Vertices: 4\n   Normal: 0, -1, 0\n   Right: 1, 0, -0\n   Up: 0, 0, 1\n" +
             would + "debugimage.jpg\" would overwrite the equirectangular image \"debugimage.jpg\"\n"},
        {{"self_quad.txt"}, would + "self_quad.txt\" would overwrite the data file \"self_quad.txt\"\n"},
        {{"-s", "wall_quad.jpg", "-w", "64", "room.txt"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        // Listed anew for each case, because a run that goes ahead adds its own files to the
        // directory.
        const std::set<std::string> before = files_in(dir.path());
        // The listing holds names alone and would not notice a file overwritten in place, so the
        // contents of one photograph and one data file are kept and compared after each run,
        // successful or not.
        const std::string photograph = read_file(dir.file("wall_quad.jpg"));
        const std::string data = read_file(dir.file("self_quad.txt"));
        RunResult r = run_eqtexture(dir, c.args);
        if (c.err.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(file_exists(dir.file("wall_quad.png")));
        } else {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(files_in(dir.path()), before);
        }
        EXPECT_EQ(read_file(dir.file("wall_quad.jpg")), photograph);
        EXPECT_EQ(read_file(dir.file("self_quad.txt")), data);
    }
}

// Two polygons whose files would have the same name are warned about; both
// are still read, and the later one's files replace the earlier one's.
TEST(DataFile, PolygonsSharingTheirFilesAreWarnedAbout)
{
    TempDir dir;
    reset_state();
    std::string err;
    // The names "poly.a", "poly.b" and "poly" lead to the same files, those of "poly". Each later
    // one is set against the first that claimed them, so the third warning pairs "poly" with
    // "poly.a" and not with "poly.b". "quad2" clashes with none and draws no warning.
    ASSERT_EQ(read_text(dir,
                        wall_square("wall_quad") + wall_square("poly.a") + wall_square("wall_quad") +
                            wall_square("poly.b") + wall_square("poly") + wall_square("quad2"),
                        err),
              1);
    EXPECT_EQ(npolys(), 6);
    EXPECT_EQ(err, "Warning: polygon name \"wall_quad\" used twice: the later polygon's files replace the earlier "
                   "one's\n"
                   "Warning: polygons \"poly.a\" and \"poly.b\" both write the files of \"poly\": the later one's "
                   "replace the earlier one's\n"
                   "Warning: polygons \"poly.a\" and \"poly\" both write the files of \"poly\": the later one's "
                   "replace the earlier one's\n");
}

// OutputNames, the list the overwrite check reads, names exactly the files a
// run writes, in both formats, with and without the verbose outputs.
TEST(Run, OutputNamesAreTheFilesWritten)
{
    const std::string text = wall_square("wall.front_quad") + wall_square(".hidden_quad") +
                             "sign_triangle 3  -1 5 -1  1 5 -1  -1 5 1  1 0 1 2\n";
    for (const char *format : {"png", "jpg"})
        for (const bool verbose : {false, true}) {
            SCOPED_TRACE(std::string(format) + (verbose ? " verbose" : ""));
            // A fresh directory for each combination, since files left by an earlier one would
            // spoil the exact comparison at the end.
            TempDir dir;
            write_flat_jpeg(dir.file("pano.jpg"), 64, 32, BitmapPixel{90, 120, 150, 255});
            reset_state();
            // The format and verbose mode are set twice, here for the call of OutputNames and
            // again in the arguments of the process. The two must agree, or the list describes a
            // different run.
            params.format = std::string(format) == "jpg" ? OUTPUT_JPEG : OUTPUT_PNG;
            params.verbose = verbose ? 1 : 0;
            std::string err;
            ASSERT_EQ(read_text(dir, text, err), 1) << err;
            // Asked for after the data file has been read, since the names come from the polygons.
            const std::vector<std::string> names = OutputNames(state);
            // Two files for each of the three polygons, the image and a .txt file, make 6. Verbose
            // mode adds debugimage.jpg, debug.obj and debug.mtl, which makes 9. The list is
            // counted before it becomes a set, where a name listed twice would go unnoticed.
            EXPECT_EQ(names.size(), verbose ? 9u : 6u);
            std::set<std::string> expected(names.begin(), names.end());
            expected.insert({"pano.jpg", "data.txt"});

            std::vector<std::string> args = {"-s", "pano.jpg", "-w", "128", "-f", format};
            if (verbose)
                args.push_back("-d");
            args.push_back("data.txt");
            const RunResult r = run_eqtexture(dir, args);
            ASSERT_EQ(r.status, 0) << r.err;
            // Equality works both ways: a file written but not listed fails, and so does one
            // listed but not written.
            EXPECT_EQ(files_in(dir.path()), expected);
        }
}

// A data file with nothing in it is a success: the image is still read, and
// in verbose mode the debug image and an axes-only scene are written.
TEST(Run, EmptyDataFileStillReadsTheImage)
{
    TempDir dir;
    write_flat_jpeg(dir.file("pano.jpg"), 64, 32, BitmapPixel{90, 120, 150, 255});
    // A comment and a line that is skipped: neither yields a polygon, and neither makes the
    // reading fail.
    write_file(dir.file("data.txt"), "# nothing\nhello world\n");
    RunResult r = run_eqtexture(dir, {"-s", "pano.jpg", "data.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Warning: data file line skipped at \"hello\": not an option, a comment or a polygon name "
                     "(with quad, poly or triangle)\n");
    // Without polygons and without -d there is nothing to write, so only the two inputs are there.
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"pano.jpg", "data.txt"}));

    r = run_eqtexture(dir, {"-s", "pano.jpg", "-d", "data.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files_in(dir.path()),
              (std::set<std::string>{"pano.jpg", "data.txt", "debugimage.jpg", "debug.obj", "debug.mtl"}));

    // The contrast to the empty file: a data file that does not exist is a failure, even though
    // both leave the run without polygons.
    r = run_eqtexture(dir, {"-s", "pano.jpg", "-d", "none.txt"});
    EXPECT_EQ(r.status, 255);
}
