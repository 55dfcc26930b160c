// Each program as a process, where writing fails or a number cannot be
// used: a full file system and a read-only folder for every kind of output
// file (the file already there keeps its bytes, and no temporary file is
// left behind), NaN and infinite option values (refused before anything is
// written), input files that are none of the formats read (said so), and
// the progress line (shown on a terminal, never on a pipe).
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

constexpr int failed = 255; // exit status -1 as the shell sees it

RunResult run_program(const char *exe, std::vector<std::string> args, const std::string &cwd)
{
    args.insert(args.begin(), exe);
    return run(args, cwd);
}

std::set<std::string> names_in(const std::string &folder)
{
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A small tmpfs mounted on a folder of its own for the life of the object,
// optionally remounted read-only once its files are in place. Mounting needs
// privileges a test run may not have: ok() then says why not.
class SmallFs {
public:
    SmallFs(const std::string &folder, const char *size) : folder_(folder)
    {
        fs::create_directory(folder_);
        const std::string options = std::string("size=") + size;
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0)
            mounted_ = true;
        else
            why_ = std::string("mounting a tmpfs is not allowed here: ") + std::strerror(errno);
    }
    ~SmallFs()
    {
        if (mounted_)
            ::umount2(folder_.c_str(), MNT_DETACH);
    }
    bool ok() const { return mounted_; }
    const std::string &why() const { return why_; }
    bool read_only()
    {
        return ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    // Fills the file system but for `keep` bytes.
    void fill(std::size_t keep)
    {
        const std::string filler = folder_ + "/filler";
        FILE *f = std::fopen(filler.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::setvbuf(f, nullptr, _IONBF, 0);
        const std::string block(4096, 'f');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
        }
        std::fclose(f);
        // Free `keep` bytes again.
        const auto size = fs::file_size(filler);
        fs::resize_file(filler, size > keep ? size - keep : 0);
    }

private:
    std::string folder_;
    bool mounted_ = false;
    std::string why_;
};

// The old files of one case: every name gets distinct bytes, checked after
// the run, and nothing else may appear in the folder.
struct OldFiles {
    std::string folder;
    std::vector<std::string> names;
    void place() const
    {
        for (const std::string &n : names)
            write_file(folder + "/" + n, "old bytes of " + n);
    }
    void expect_kept(const std::set<std::string> &allowed_new = {}) const
    {
        for (const std::string &n : names)
            EXPECT_EQ(read_file(folder + "/" + n), "old bytes of " + n) << n;
        for (const std::string &n : names_in(folder)) {
            const bool known = n == "filler" || allowed_new.count(n) > 0 ||
                               std::find(names.begin(), names.end(), n) != names.end();
            EXPECT_TRUE(known) << "stray file " << n;
        }
    }
};

std::string write_pano(const TempDir &dir, int width, int height)
{
    const std::string path = dir.file("pano.jpg");
    const Bitmap pano = make_pattern(width, height, 5);
    File f = open_file(path, "wb");
    JPEG_Write(f.get(), pano.get(), width, height, 100);
    return path;
}

// How a folder refuses writes.
enum class Refusal { FULL, READ_ONLY };

// Mounts the small file system for one case and makes it refuse; false
// (after GTEST_SKIP's message is arranged by the caller) when it cannot.
bool prepare(SmallFs &small, const OldFiles &old, Refusal refusal)
{
    old.place();
    if (refusal == Refusal::FULL) {
        small.fill(0);
        return true;
    }
    return small.read_only();
}

const char *what(Refusal r)
{
    return r == Refusal::FULL ? "full file system" : "read-only folder";
}

} // namespace

// eqrotate, each output format: the run fails with the file's name and the
// reason, the old file keeps its bytes, no temporary file is left.
TEST(OutputsWhole, EqrotateEveryFormat)
{
    TempDir dir;
    const std::string pano = write_pano(dir, 256, 128);
    for (const Refusal refusal : {Refusal::FULL, Refusal::READ_ONLY})
        for (const char *ext : {"jpg", "png", "tif", "tga"}) {
            SCOPED_TRACE(std::string(what(refusal)) + ", ." + ext);
            const std::string folder = dir.file(std::string("fs_") + ext + (refusal == Refusal::FULL ? "f" : "r"));
            SmallFs small(folder, "64k");
            if (!small.ok())
                GTEST_SKIP() << small.why();
            const OldFiles old{folder, {std::string("out.") + ext}};
            ASSERT_TRUE(prepare(small, old, refusal));
            const std::string out = folder + "/out." + ext;
            const RunResult r = run_program(EQROTATE_EXE, {"-z", "10", "-f", out, pano}, dir.path());
            // A JPEG that cannot be written in full ends the run in the
            // codec, with its message and status 1.
            if (r.status != 1 || std::string(ext) != "jpg" || refusal != Refusal::FULL) {
                EXPECT_EQ(r.status, failed) << r.err;
                const std::string reason =
                    refusal == Refusal::FULL ? "No space left on device" : "Read-only file system";
                EXPECT_NE(r.err.find("\"" + out + "\": " + reason + "\n"), std::string::npos) << r.err;
            }
            old.expect_kept();
        }
}

// eqrotate's six files of a cube's faces layout on a file system with room
// for the first of them only: the run fails and all six old files keep
// their bytes.
TEST(OutputsWhole, EqrotateCubeFacesAllOrNone)
{
    TempDir dir;
    const std::string pano = write_pano(dir, 256, 128);
    const std::string folder = dir.file("fs_faces");
    SmallFs small(folder, "256k");
    if (!small.ok())
        GTEST_SKIP() << small.why();
    OldFiles old{folder, {}};
    for (const char *face : {"right", "left", "up", "down", "front", "back"})
        old.names.push_back(std::string("cube_") + face + ".png");
    old.place();
    small.fill(24 * 1024); // a face is about 16 kB
    const RunResult r =
        run_program(EQROTATE_EXE, {"-p", "cube", "-layout", "faces", "-w", "64", "-f", folder + "/cube.png", pano},
                    dir.path());
    EXPECT_EQ(r.status, failed) << r.err;
    EXPECT_NE(r.err.find("No space left on device\n"), std::string::npos) << r.err;
    old.expect_kept();
}

// eqdepth, each of its files in turn: the ones written before it are
// symbolic links out of the small file system, so that they succeed (and
// replace what the links point to), and the run fails on that one.
TEST(OutputsWhole, EqdepthEveryFile)
{
    TempDir dir;
    write_file(dir.file("room.model"), "cuboid -sx 10 -sy 10 -sz 10\nsphere -ty 2\n");
    fs::create_directory(dir.file("outside"));
    const std::vector<std::string> order = {".stl",       ".info",       ".jpg",    ".tif",   "_depth.exr",
                                            "_depth.png", "_normal.exr", "_id.png", "_id.txt"};
    for (const Refusal refusal : {Refusal::FULL, Refusal::READ_ONLY})
        for (std::size_t k = 0; k < order.size(); k++) {
            SCOPED_TRACE(std::string(what(refusal)) + ", " + order[k]);
            const std::string folder = dir.file("fs" + std::to_string(k) + (refusal == Refusal::FULL ? "f" : "r"));
            SmallFs small(folder, "32k");
            if (!small.ok())
                GTEST_SKIP() << small.why();
            OldFiles old{folder, {"b" + order[k]}};
            std::set<std::string> links;
            for (std::size_t e = 0; e < k; e++) {
                ASSERT_EQ(::symlink(dir.file("outside/b" + order[e]).c_str(), (folder + "/b" + order[e]).c_str()), 0);
                links.insert("b" + order[e]);
            }
            ASSERT_TRUE(prepare(small, old, refusal));
            const RunResult r = run_program(EQDEPTH_EXE, {"-w", "256", "-d", "-m", "mm", "-normals", "-ids", "-f",
                                                          folder + "/b", dir.file("room.model")},
                                            dir.path());
            if (r.status != 1 || order[k] != ".jpg") { // the JPEG codec's own end: status 1
                EXPECT_EQ(r.status, failed) << r.err;
                EXPECT_NE(r.err.find("\"" + folder + "/b" + order[k] + "\""), std::string::npos) << r.err;
            }
            old.expect_kept(links);
            for (std::size_t e = 0; e < k; e++)
                EXPECT_TRUE(fs::is_regular_file(dir.file("outside/b" + order[e]))) << order[e];
            EXPECT_EQ(names_in(dir.file("outside")).size(), k); // no temporary file there either
            fs::remove_all(dir.file("outside"));
            fs::create_directory(dir.file("outside"));
        }
}

// eqtexture goes on after a file that fails: every file of the run fails,
// each is reported, and each old file keeps its bytes.
TEST(OutputsWhole, EqtextureEveryFile)
{
    TempDir dir;
    write_pano(dir, 512, 256);
    for (const Refusal refusal : {Refusal::FULL, Refusal::READ_ONLY})
        for (const char *format : {"png", "jpg"}) {
            SCOPED_TRACE(std::string(what(refusal)) + ", " + format);
            const std::string folder = dir.file(std::string("fs_") + format + (refusal == Refusal::FULL ? "f" : "r"));
            SmallFs small(folder, "64k");
            if (!small.ok())
                GTEST_SKIP() << small.why();
            const std::string data = "-s " + dir.file("pano.jpg") + " -w 256 -f " + format +
                                     "\nwall_quad 4 -1 5 -1 1 5 -1 1 5 1 -1 5 1 2 0 1 2 0 2 3\n";
            const OldFiles old{folder, {std::string("wall_quad.") + format, "wall_quad.txt", "debugimage.jpg",
                                        "debug.obj", "debug.mtl"}};
            ASSERT_TRUE(prepare(small, old, refusal));
            write_file(dir.file("data.txt"), data);
            const RunResult r = run_program(EQTEXTURE_EXE, {"-d", dir.file("data.txt")}, folder);
            // A JPEG that cannot be written in full ends the run in the
            // codec (its message, status 1); the files stay as they were.
            if (r.status != 1) {
                EXPECT_EQ(r.status, failed) << r.err;
                // (debug.mtl is not tried once debug.obj cannot be made.)
                for (const std::string &n : old.names) {
                    if (n != "debug.mtl") {
                        EXPECT_NE(r.err.find("\"" + n + "\": "), std::string::npos) << n << "\n" << r.err;
                    }
                }
            }
            old.expect_kept();
        }
}

namespace {

// tmpfs counts whole pages.
constexpr std::size_t PAGE = 4096;

std::size_t pages(std::size_t bytes)
{
    return (bytes + PAGE - 1) / PAGE;
}

// A JPEG file with one more segment right after its start marker.
std::string with_segment(const std::string &jpeg, unsigned char marker, const std::string &payload)
{
    const std::size_t length = payload.size() + 2;
    const char head[4] = {'\xff', static_cast<char>(marker), static_cast<char>(length >> 8),
                          static_cast<char>(length & 0xff)};
    return jpeg.substr(0, 2) + std::string(head, 4) + payload + jpeg.substr(2);
}

// An XMP packet holding one text tag of n characters.
std::string xmp_segment(std::size_t n)
{
    return std::string("http://ns.adobe.com/xap/1.0/", 29) +
           "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
           "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Label=\"" +
           std::string(n, 'x') + "\"/></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

// An ICC profile of n bytes in one APP2 segment: a header that gives its
// size and signature, then bytes that do not compress (a PNG file holds the
// profile compressed).
std::string icc_segment(std::size_t n)
{
    std::string profile(n, '\0');
    std::uint32_t state = 12345;
    for (char &c : profile) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    for (int k = 0; k < 4; k++)
        profile[static_cast<std::size_t>(k)] = static_cast<char>(n >> (24 - 8 * k));
    profile.replace(4, 32, std::string(32, '\0'));
    profile.replace(8, 4, std::string("\x02\x10\0\0", 4));
    profile.replace(12, 12, "mntrRGB XYZ ");
    profile.replace(36, 4, "acsp");
    return std::string("ICC_PROFILE\0\x01\x01", 14) + profile;
}

// The bytes of a JPEG file's APP1 to APP15 segments (EXIF, XMP, ICC, IPTC),
// markers included.
std::size_t jpeg_metadata_bytes(const std::string &jpeg)
{
    std::size_t total = 0;
    for (std::size_t at = 2; at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xff;) {
        const unsigned marker = static_cast<unsigned char>(jpeg[at + 1]);
        if (marker == 0xda) // start of scan: no more segments before the data
            break;
        const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(jpeg[at + 2])) * 256 +
                                   static_cast<unsigned char>(jpeg[at + 3]);
        if (marker >= 0xe1 && marker <= 0xef)
            total += 2 + length;
        at += 2 + length;
    }
    return total;
}

} // namespace

// Each output that carries metadata, on a file system with room for the
// image alone but not for the image with its metadata: the image is written
// in full, the metadata step finds the disk full, and the run fails with the
// file's name and the reason, the old file keeping its bytes. (Exiv2's own
// rewrite did not report the write that failed: a cut short file took the
// name, and the run ended with status 0.) The image alone is known to fit
// from a run without the input's metadata (eqrotate, eqtexture), or from
// the metadata segments of the JPEG (eqdepth, whose tags are its own).
TEST(OutputsWhole, MetadataThatDoesNotFit)
{
    TempDir dir;
    write_pano(dir, 512, 256);
    const std::string pano = read_file(dir.file("pano.jpg"));
    write_file(dir.file("plain.jpg"), pano);
    write_file(dir.file("tagged.jpg"), with_segment(pano, 0xe1, xmp_segment(30000)));
    write_file(dir.file("profiled.jpg"), with_segment(pano, 0xe2, icc_segment(30000)));
    write_file(dir.file("room.model"), "cuboid -sx 10 -sy 10 -sz 10 -c 0.2 0.5 0.8\nsphere -ty 2 -c 0.9 0.1 0.3\n");
    for (const char *photo : {"plain", "profiled"})
        for (const char *format : {"png", "jpg"})
            write_file(dir.file(std::string(photo) + "_" + format + ".txt"),
                       "-s " + dir.file(std::string(photo) + ".jpg") + " -w 256 -f " + format +
                           "\nwall_quad 4 -1 5 -1 1 5 -1 1 5 1 -1 5 1 2 0 1 2 0 2 3\n");

    // Runs one case writing into folder: with the input's metadata (rich) or
    // without it.
    using Runner = std::function<RunResult(const std::string &folder, bool rich)>;
    auto eqrotate_run = [&](const std::string &ext) -> Runner {
        return [&, ext](const std::string &folder, bool rich) {
            return run_program(EQROTATE_EXE,
                               {"-z", "10", "-f", folder + "/out." + ext, dir.file(rich ? "tagged.jpg" : "plain.jpg")},
                               dir.path());
        };
    };
    auto eqtexture_run = [&](const std::string &format) -> Runner {
        return [&, format](const std::string &folder, bool rich) {
            return run_program(EQTEXTURE_EXE, {dir.file((rich ? "profiled_" : "plain_") + format + ".txt")}, folder);
        };
    };
    // eqdepth's colour image always has the same tags: a width whose JPEG
    // needs a page more with them than without.
    int depth_width = 0;
    for (int w = 128; w < 1024 && depth_width == 0; w += 8) {
        const std::string folder = dir.file("depth" + std::to_string(w));
        fs::create_directory(folder);
        ASSERT_EQ(
            run_program(EQDEPTH_EXE, {"-w", std::to_string(w), "-f", folder + "/b", dir.file("room.model")}, dir.path())
                .status,
            0);
        const std::string jpeg = read_file(folder + "/b.jpg");
        if (pages(jpeg.size() - jpeg_metadata_bytes(jpeg)) < pages(jpeg.size()))
            depth_width = w;
        fs::remove_all(folder);
    }
    ASSERT_NE(depth_width, 0);
    const Runner eqdepth_run = [&](const std::string &folder, bool) {
        return run_program(
            EQDEPTH_EXE, {"-w", std::to_string(depth_width), "-f", folder + "/b", dir.file("room.model")}, dir.path());
    };

    const struct {
        std::string label;
        Runner runner;
        std::string output;         // in the folder
        bool from_segments;         // the image's size from the JPEG's segments
        std::string message;        // the report's words before the file's name
        bool in_folder;             // the name reported is in the folder given (eqtexture: the working one)
        std::set<std::string> also; // files the run may write besides
    } cases[] = {
        {"eqrotate jpg", eqrotate_run("jpg"), "out.jpg", false, "Failed to write output image", true, {}},
        {"eqrotate png", eqrotate_run("png"), "out.png", false, "Failed to write output image", true, {}},
        {"eqrotate tif", eqrotate_run("tif"), "out.tif", false, "Failed to write output image", true, {}},
        {"eqdepth jpg", eqdepth_run, "b.jpg", true, "Failed to write", true, {}},
        {"eqtexture png", eqtexture_run("png"), "wall_quad.png", false, "Error writing file", false, {"wall_quad.txt"}},
        {"eqtexture jpg", eqtexture_run("jpg"), "wall_quad.jpg", false, "Error writing file", false, {"wall_quad.txt"}},
    };
    int k = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The sizes, from runs into an ordinary folder.
        const std::string sizes = dir.file("sizes" + std::to_string(k));
        fs::create_directory(sizes);
        ASSERT_EQ(c.runner(sizes, true).status, 0);
        const std::size_t whole = read_file(sizes + "/" + c.output).size();
        std::size_t image = 0; // or more: the image, and at most its own tags
        if (c.from_segments) {
            image = whole - jpeg_metadata_bytes(read_file(sizes + "/" + c.output));
        } else {
            ASSERT_EQ(c.runner(sizes, false).status, 0);
            image = read_file(sizes + "/" + c.output).size();
        }
        ASSERT_LT(pages(image), pages(whole));

        const std::string folder = dir.file("meta" + std::to_string(k++));
        SmallFs small(folder, "512k");
        if (!small.ok())
            GTEST_SKIP() << small.why();
        const OldFiles old{folder, {c.output}};
        old.place();
        small.fill((pages(whole) - 1) * PAGE);
        const RunResult r = c.runner(folder, true);
        EXPECT_EQ(r.status, failed) << r.err;
        const std::string shown = c.in_folder ? folder + "/" + c.output : c.output;
        EXPECT_NE(r.err.find(c.message + " \"" + shown + "\": No space left on device\n"), std::string::npos) << r.err;
        old.expect_kept(c.also);
    }
}

// NaN, infinity and numbers beyond a double are refused with the option
// named, status -1, before any file is written; text that is no number
// still reads as 0 with its warning.
TEST(OutputsWhole, NonFiniteOptionsAreRefused)
{
    TempDir dir;
    const std::string pano = write_pano(dir, 64, 32);
    write_file(dir.file("room.model"), "cuboid -sx 10 -sy 10 -sz 10\n");
    write_file(dir.file("data.txt"), "-s pano.jpg\nwall_quad 4 -1 5 -1 1 5 -1 1 5 1 -1 5 1 2 0 1 2 0 2 3\n");
    struct Case {
        const char *exe;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {EQROTATE_EXE, {"-x", "nan", pano}, "Option -x: \"nan\" is not a finite number\n"},
        {EQROTATE_EXE, {"-y", "-inf", pano}, "Option -y: \"-inf\" is not a finite number\n"},
        {EQROTATE_EXE, {"-z", "1e400", pano}, "Option -z: \"1e400\" is not a finite number\n"},
        {EQROTATE_EXE, {"-cp", "10", "NaN", pano}, "Option -cp: \"NaN\" is not a finite number\n"},
        {EQROTATE_EXE,
         {"-l2", "1", "2", "3", "4", "5", "6", "7", "infinity", pano},
         "Option -l2: \"infinity\" is not a finite number\n"},
        {EQDEPTH_EXE, {"-o", "nan", "0", "0", "room.model"}, "Option -o: \"nan\" is not a finite number\n"},
        {EQDEPTH_EXE, {"-z", "nan", "room.model"}, "Option -z: \"nan\" is not a finite number\n"},
        {EQDEPTH_EXE, {"-r", "5", "nan", "room.model"}, "Option -r: \"nan\" is not a finite number\n"},
        {EQDEPTH_EXE, {"-g", "inf", "room.model"}, "Option -g: \"inf\" is not a finite number\n"},
        {EQDEPTH_EXE, {"-p", "1e999", "0", "room.model"}, "Option -p: \"1e999\" is not a finite number\n"},
        {EQTEXTURE_EXE, {"-m", "nan", "data.txt"}, "Option -m: \"nan\" is not a finite number\n"},
    };
    const std::set<std::string> before = names_in(dir.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult r = run_program(c.exe, c.args, dir.path());
        EXPECT_EQ(r.status, failed);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(names_in(dir.path()), before);
    }
    // The data file's own numbers.
    for (const std::string &text : {std::string("-s pano.jpg -m inf\n"),
                                    std::string("-s pano.jpg\nwall_quad 3 0 5 0 1 5 0 0 5 -nan 1 0 1 2\n")}) {
        SCOPED_TRACE(text);
        write_file(dir.file("bad.txt"), text);
        const RunResult r = run_program(EQTEXTURE_EXE, {"bad.txt"}, dir.path());
        EXPECT_EQ(r.status, failed);
        EXPECT_NE(r.err.find("not a finite number\n"), std::string::npos) << r.err;
        std::set<std::string> after = names_in(dir.path());
        after.erase("bad.txt");
        EXPECT_EQ(after, before);
    }
    // Text that is no number reads as 0, as it always has, with a warning.
    const RunResult r = run_program(EQROTATE_EXE, {"-x", "tilt", "-f", "z.jpg", pano}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Warning: value \"tilt\" of option -x is not a number\n");
}

// An output name whose extension eqrotate does not write is refused with
// the extensions it writes, before the input is read.
TEST(OutputsWhole, UnwritableExtensionsAreRefused)
{
    TempDir dir;
    const std::string pano = write_pano(dir, 64, 32);
    const std::set<std::string> before = names_in(dir.path());
    for (const char *name : {"out.webp", "out.bmp", "out.exr", "sub.dir/out.heic"}) {
        SCOPED_TRACE(name);
        const RunResult r = run_program(EQROTATE_EXE, {"-f", name, pano}, dir.path());
        EXPECT_EQ(r.status, failed);
        EXPECT_EQ(r.err, std::string("Output file name \"") + name +
                             "\" has an extension eqrotate does not write: the extensions written are .jpg, .jpeg, "
                             ".png, .tif, .tiff and .tga\n");
        EXPECT_EQ(names_in(dir.path()), before);
    }
}

// An input that is none of the formats read says what it is.
TEST(OutputsWhole, InputsThatAreNoImageSaySo)
{
    TempDir dir;
    fs::create_directory(dir.file("folder.jpg"));
    const struct {
        std::string name;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"pic.bmp", std::string("BM\x36\0\0\0", 6) + std::string(60, '\0'), "is a BMP file, which eqrotate does not read"},
        {"pic.ppm", "P6\n4 2\n255\n" + std::string(24, 'x'), "is a PPM file, which eqrotate does not read"},
        {"pic.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(16, '\0'),
         "is a WebP file, which eqrotate does not read"},
        {"pic.heic", std::string("\0\0\0\x18" "ftypheic", 12) + std::string(20, '\0'),
         "is a HEIC file, which eqrotate does not read"},
        {"notes.txt", "these are notes, not a picture\n", "is not a JPEG, PNG, TIFF or TGA file"},
        {"empty.jpg", "", "is empty: not a JPEG, PNG, TIFF or TGA file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file(c.name), c.bytes);
        const RunResult r = run_program(EQROTATE_EXE, {"-f", "out.jpg", dir.file(c.name)}, dir.path());
        EXPECT_EQ(r.status, failed);
        EXPECT_EQ(r.err, "Spherical image \"" + dir.file(c.name) + "\" " + c.message + "\n");
        // eqtexture says the same of its image, in its own words.
        write_file(dir.file("data.txt"), "-s " + c.name + "\n");
        const RunResult t = run_program(EQTEXTURE_EXE, {"data.txt"}, dir.path());
        EXPECT_EQ(t.status, failed);
        std::string message = c.message;
        const std::size_t program = message.find("eqrotate");
        if (program != std::string::npos)
            message.replace(program, 8, "eqtexture");
        EXPECT_EQ(t.err, "Equirectangular image \"" + c.name + "\" " + message +
                             "\nError reading equirectangular image \"" + c.name + "\"\n");
    }
    const RunResult r = run_program(EQROTATE_EXE, {"-f", "out.jpg", dir.file("folder.jpg")}, dir.path());
    EXPECT_EQ(r.status, failed);
    EXPECT_EQ(r.err, "Failed to open spherical image \"" + dir.file("folder.jpg") + "\": Is a directory\n");
    EXPECT_FALSE(file_exists(dir.file("out.jpg")));
}

namespace {

// Runs argv with standard error on a pseudo-terminal and returns what the
// terminal received.
std::string run_on_terminal(const std::vector<std::string> &argv, const std::string &cwd)
{
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break; // EIO once the child has gone
        text.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    return text;
}

struct Shown {
    int percent;
    int left; // -1: no estimate yet
};

// The progress lines in what a terminal received, in order.
std::vector<Shown> progress_lines(const std::string &text)
{
    std::vector<Shown> shown;
    std::size_t at = 0;
    while ((at = text.find("% done", at)) != std::string::npos) {
        std::size_t start = at;
        while (start > 0 && (std::isdigit(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == ' '))
            start--;
        Shown s{std::atoi(text.c_str() + start), -1};
        const std::string rest = text.substr(at, 32);
        if (rest.rfind("% done, ", 0) == 0)
            s.left = std::atoi(rest.c_str() + 8);
        shown.push_back(s);
        at += 6;
    }
    return shown;
}

} // namespace

// Under a terminal a run of more than a second shows its progress line,
// from decoding to the end, its percentage never going back and its
// estimate never growing by more than the time between two lines (drawn
// at most four times a second: 1 s with the rounding); on a pipe nothing.
TEST(OutputsWhole, ProgressLineOnATerminalOnly)
{
    TempDir dir;
    const std::string pano = write_pano(dir, 1024, 512);
    write_file(dir.file("room.model"), "cuboid -sx 10 -sy 10 -sz 10\nsphere -ty 2\n");
    write_file(dir.file("data.txt"), "-s pano.jpg\nwall_quad 4 -1 5 -1 1 5 -1 1 5 1 -1 5 1 2 0 1 2 0 2 3\n");
    const std::vector<std::string> runs[] = {
        {EQROTATE_EXE, "-a", "8", "-j", "1", "-z", "5", "-f", "out.png", pano},
        {EQDEPTH_EXE, "-w", "4096", "-a", "3", "-j", "1", "-f", "out", dir.file("room.model")},
        {EQTEXTURE_EXE, "-w", "2048", "-a", "5", "-j", "1", dir.file("data.txt")},
    };
    std::size_t lines = 0;
    for (const auto &argv : runs) {
        SCOPED_TRACE(argv[0]);
        const std::string text = run_on_terminal(argv, dir.path());
        const std::vector<Shown> shown = progress_lines(text);
        lines += shown.size();
        for (std::size_t k = 1; k < shown.size(); k++) {
            EXPECT_GE(shown[k].percent, shown[k - 1].percent) << k;
            if (shown[k].left >= 0 && shown[k - 1].left >= 0) {
                EXPECT_LE(shown[k].left, shown[k - 1].left + 1) << k;
            }
        }
        // A line drawn is erased at the end: the last thing written is
        // blanks and a carriage return.
        if (!shown.empty()) {
            EXPECT_EQ(text.back(), '\r');
        }
    }
    EXPECT_TRUE(file_exists(dir.file("out.png")));
    EXPECT_TRUE(file_exists(dir.file("out.tif")));
    EXPECT_TRUE(file_exists(dir.file("wall_quad.png")));
    // Checked before the skip, so that a machine too fast for the line
    // still checks the pipe.
    const RunResult piped = run_program(EQROTATE_EXE, {"-a", "12", "-z", "5", "-f", "out2.png", pano}, dir.path());
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    if (lines == 0)
        GTEST_SKIP() << "every run took less than a second here: no line to check";
}

// eqdepth's line covers the whole run: it is drawn while the model is
// still being read (at 0 %: the reading says nothing of its own progress)
// and moves on with the render's rows. The model comes through a named
// pipe a line every tenth of a second, so that its reading lasts 1.8 s on
// any machine (the line waits 1 s); the render then takes a second or so.
TEST(OutputsWhole, EqdepthProgressLineFromTheModelsReading)
{
    TempDir dir;
    const std::string fifo = dir.file("room.model");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    std::thread feeder([&fifo] {
        // Opened once eqdepth opens it for reading (given up after 20 s).
        int fd = -1;
        for (int k = 0; k < 2000 && fd < 0; k++) {
            fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd < 0)
            return;
        ::fcntl(fd, F_SETFL, 0);
        // The first 4 KB are comments: eqdepth looks at the head of the file
        // for binary data before reading it.
        std::string head;
        while (head.size() < 4096)
            head += "# comment line of the model file, read and passed over\n";
        head.resize(4095);
        head += "\n";
        bool ok = ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
        const std::vector<std::string> lines = {"cuboid -sx 10 -sy 10 -sz 10\n", "sphere -ty 2\n",
                                                "sphere -tx 2 -sx 0.5 -sy 0.5 -sz 0.5\n"};
        for (int k = 0; ok && k < 18; k++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::string &line = lines[static_cast<std::size_t>(k) % lines.size()];
            ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        }
        ::close(fd);
    });
    const auto start = std::chrono::steady_clock::now();
    const std::string text =
        run_on_terminal({EQDEPTH_EXE, "-w", "4096", "-a", "3", "-j", "1", "-f", "out", fifo}, dir.path());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    feeder.join();
    EXPECT_TRUE(file_exists(dir.file("out.tif"))) << text;
    const std::vector<Shown> shown = progress_lines(text);
    // The reading alone lasts more than the second the line waits for.
    ASSERT_FALSE(shown.empty()) << text;
    EXPECT_EQ(shown.front().percent, 0) << text;
    std::set<int> rendering;
    for (std::size_t k = 0; k < shown.size(); k++) {
        if (k > 0) {
            EXPECT_GE(shown[k].percent, shown[k - 1].percent) << k;
            if (shown[k].left >= 0 && shown[k - 1].left >= 0) {
                EXPECT_LE(shown[k].left, shown[k - 1].left + 1) << k;
            }
        }
        if (shown[k].percent > 9 && shown[k].percent < 73)
            rendering.insert(shown[k].percent);
    }
    EXPECT_EQ(text.back(), '\r');
    // The render's rows move the line on: more than one figure while it
    // runs, when it runs long enough for two lines (after the 1.8 s of
    // reading, four lines a second).
    if (seconds > 3.8) {
        EXPECT_GE(rendering.size(), 2u) << text;
    }
}
