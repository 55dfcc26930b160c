/*
 * Gives tests scratch directories, whole-file reading and writing, deterministic bitmaps, child
 * processes with captured output, and pixel comparison against other image decoders. The decoding
 * path runs an outside program that rewrites an image as 8-bit RGBA PAM in a temporary directory,
 * reads that file back whole and parses it into a PeerImage. The caller then counts the pixels
 * that differ from its own bitmap. Ordinary failures along this path come back as false or a
 * status, while a temporary directory that cannot be made or a failed write throws.
 */
#include "tests/support/test_support.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace testsupport {

TempDir::TempDir()
{
    std::string base = std::filesystem::temp_directory_path().string() + "/rastrum-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy; the
    // finished name is then read back from the same buffer.
    std::vector<char> buffer(base.begin(), base.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string &name) const
{
    return path_ + "/" + name;
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened yields an empty string, not an exception, so callers that must
    // tell it from an empty file need file_exists.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

File open_file(const std::string &path, const char *mode)
{
    return File(std::fopen(path.c_str(), mode));
}

Bitmap make_bitmap(int width, int height)
{
    return Bitmap(Create_Bitmap(width, height));
}

// Fills each pixel from its position and the seed, so a swapped axis or a shifted row shows up.
// The values wrap at 256; x=2, y=3, seed=5 gives 2, 3, 58 and 250. The last one stays within 240
// to 255. A failed allocation is passed on as an empty Bitmap.
Bitmap make_pattern(int width, int height, int seed)
{
    Bitmap bm = make_bitmap(width, height);
    if (!bm)
        return bm;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            bm.get()[static_cast<std::size_t>(y) * width + x] = BitmapPixel{
                static_cast<unsigned char>(x), static_cast<unsigned char>(y),
                static_cast<unsigned char>(x * 7 + y * 13 + seed), static_cast<unsigned char>(255 - ((x + y) & 15))};
    return bm;
}

// Runs argv[0], looked up through PATH, and waits for it to end. argv must hold at least the
// program name. Output goes to files rather than pipes, so a child that prints a lot cannot block
// while the parent waits.
RunResult run(const std::vector<std::string> &argv, const std::string &cwd)
{
    RunResult result;
    TempDir capture;
    const std::string out_path = capture.file("stdout");
    const std::string err_path = capture.file("stderr");

    // These pointers borrow the strings in argv, which outlive the exec; the closing null ends the
    // list for execvp.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    // posix_spawn has no portable "change directory" action before glibc
    // 2.29's addchdir_np; fork + exec keeps it simple and explicit.
    pid_t pid = fork();
    if (pid < 0)
        return result;
    if (pid == 0) {
        // The child leaves through _exit, so it neither flushes stdio buffers copied from the
        // parent nor runs its exit handlers. A setup failure and a failed exec both report 127.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(127);
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait, in which case it is simply repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit code and is reported as -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

// Accepts binary PGM (P5), PPM (P6) and PAM (P7) with a maxval of 255. The image is assigned only
// after the checks have passed, so a false return leaves it as it was.
bool parse_pnm(const std::string &bytes, PeerImage &image)
{
    std::size_t pos = 0;
    auto skip_space = [&]() {
        while (pos < bytes.size()) {
            if (bytes[pos] == '#') {
                while (pos < bytes.size() && bytes[pos] != '\n')
                    pos++;
            } else if (std::isspace(static_cast<unsigned char>(bytes[pos]))) {
                pos++;
            } else {
                break;
            }
        }
    };
    auto number = [&](long &value) {
        skip_space();
        if (pos >= bytes.size() || !std::isdigit(static_cast<unsigned char>(bytes[pos])))
            return false;
        value = 0;
        // The loop stops once the value reaches 1000000, so a result never exceeds 9999999 and
        // cannot overflow a long.
        while (pos < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[pos])) && value < 1000000)
            value = value * 10 + (bytes[pos++] - '0');
        return true;
    };
    if (bytes.size() < 2 || bytes[0] != 'P')
        return false;
    const char kind = bytes[1];
    pos = 2;
    long w = 0, h = 0, maxval = 0, depth = 0;
    if (kind == '5' || kind == '6') {
        if (!number(w) || !number(h) || !number(maxval))
            return false;
        depth = kind == '5' ? 1 : 3;
        pos++; // the single white-space byte before the samples
    } else if (kind == '7') {
        // PAM: "KEY value" lines up to ENDHDR.
        std::size_t end = bytes.find("ENDHDR\n");
        if (end == std::string::npos)
            return false;
        std::istringstream header(bytes.substr(2, end - 2));
        std::string key;
        while (header >> key) {
            if (key == "WIDTH")
                header >> w;
            else if (key == "HEIGHT")
                header >> h;
            else if (key == "DEPTH")
                header >> depth;
            else if (key == "MAXVAL")
                header >> maxval;
            else {
                // Keys not needed here, such as TUPLTYPE, are dropped with the rest of their line
                // so that their values are not taken for keys.
                std::string rest;
                std::getline(header, rest);
            }
        }
        // Seven is the length of "ENDHDR" plus its newline; the samples start right after it.
        pos = end + 7;
    } else {
        return false;
    }
    if (maxval != 255 || w <= 0 || h <= 0 || depth < 1 || depth > 4)
        return false;
    const std::size_t size = static_cast<std::size_t>(w) * h * depth;
    if (bytes.size() - pos < size)
        return false;
    image.width = static_cast<int>(w);
    image.height = static_cast<int>(h);
    image.channels = static_cast<int>(depth);
    image.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                      bytes.begin() + static_cast<std::ptrdiff_t>(pos + size));
    return true;
}

bool decode_with_imagemagick(const std::string &path, PeerImage &image)
{
    TempDir dir;
    const std::string out = dir.file("peer.pam");
    // Forcing 8-bit depth and an alpha channel makes the PAM meet the maxval check in parse_pnm
    // and carry four channels.
    RunResult r = run({"convert", path, "-depth", "8", "-alpha", "on", "-type", "TrueColorAlpha", out});
    if (r.status != 0)
        return false;
    return parse_pnm(read_file(out), image);
}

bool decode_with_pillow(const std::string &path, PeerImage &image)
{
    TempDir dir;
    const std::string out = dir.file("peer.pam");
    // With -c, sys.argv[0] is "-c" itself, so the input path is argv[1] and the output path
    // argv[2].
    const std::string script =
        "import sys\n"
        "from PIL import Image\n"
        "im = Image.open(sys.argv[1]).convert('RGBA')\n"
        "w, h = im.size\n"
        "with open(sys.argv[2], 'wb') as f:\n"
        "    f.write(b'P7\\nWIDTH %d\\nHEIGHT %d\\nDEPTH 4\\nMAXVAL 255\\nTUPLTYPE RGB_ALPHA\\nENDHDR\\n' % (w, h))\n"
        "    f.write(im.tobytes())\n";
    RunResult r = run({python_with_pillow(), "-c", script, path, out});
    if (r.status != 0)
        return false;
    return parse_pnm(read_file(out), image);
}

bool have_program(const std::string &name)
{
    // A name containing a slash is tested as a path, without a PATH search, as execvp does.
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0;
    const char *path = std::getenv("PATH");
    if (path == nullptr)
        return false;
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

int peer_mismatches(const PeerImage &peer, const BitmapPixel *bm, int w, int h, bool flipped, bool alpha)
{
    // One more than the number of pixels, so a size mismatch cannot be confused with an image
    // whose pixels all differ.
    if (peer.width != w || peer.height != h)
        return w * h + 1;
    int bad = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // The peer's row 0 is the top one. Unless flipped is set, the bitmap is read bottom
            // row first: with h=4, peer row 0 is compared with bitmap row 3.
            const BitmapPixel p = bm[(flipped ? y : h - 1 - y) * w + x];
            // A peer without a fourth channel counts as opaque. When alpha is false the bitmap's
            // own alpha is ignored and the peer must be opaque.
            const int a = peer.channels == 4 ? peer.at(x, y, 3) : 255;
            if (peer.at(x, y, 0) != p.red || peer.at(x, y, 1) != p.green || peer.at(x, y, 2) != p.blue ||
                a != (alpha ? p.alpha : 255))
                bad++;
        }
    return bad;
}

} // namespace testsupport
