// Shared helpers for the test suite: temporary directories, files, child
// processes (our programs and real peers such as ImageMagick or Pillow), and
// small patterned bitmaps.
#ifndef RASTRUM_TEST_SUPPORT_H
#define RASTRUM_TEST_SUPPORT_H

#include "rastrum/rastrum.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string &name) const;

private:
    std::string path_;
};

// Whole-file helpers; read_file returns an empty string for a missing file.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);

// A stdio stream that closes itself.
struct FileCloser {
    void operator()(FILE *f) const
    {
        if (f)
            std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;
File open_file(const std::string &path, const char *mode);

// A bitmap from Create_Bitmap that is destroyed with Destroy_Bitmap.
struct BitmapDeleter {
    void operator()(BitmapPixel *p) const { Destroy_Bitmap(p); }
};
using Bitmap = std::unique_ptr<BitmapPixel, BitmapDeleter>;
Bitmap make_bitmap(int width, int height);
// Pixels whose values encode their coordinates: red = x, green = y,
// blue = x * 7 + y * 13 + seed, alpha = 255 - ((x + y) & 15) (all mod 256).
Bitmap make_pattern(int width, int height, int seed = 0);

// Result of a child process.
struct RunResult {
    int status = -1; // exit status (0..255), or -1 when killed or not started
    std::string out; // standard output
    std::string err; // standard error
};

// Runs argv[0] (searched on PATH when it has no slash) with no shell, in
// directory cwd when given, with standard input from /dev/null.
RunResult run(const std::vector<std::string> &argv, const std::string &cwd = "");

// True when the program is found on PATH (or is an executable path).
bool have_program(const std::string &name);

// The Python interpreter that has Debian's Pillow (python3-pil).
inline const char *python_with_pillow()
{
    return "/usr/bin/python3";
}

// An 8-bit image as peers write it: rows from the top, channels interleaved.
struct PeerImage {
    int width = 0;
    int height = 0;
    int channels = 0; // 1 grey, 3 RGB, 4 RGBA
    std::vector<unsigned char> data;
    // Channel c of the pixel at column x, row y counted from the TOP.
    unsigned char at(int x, int y, int c) const
    {
        return data[(static_cast<std::size_t>(y) * width + x) * channels + c];
    }
};

// Parses binary PGM (P5), PPM (P6) or PAM (P7, depth 1..4) with maxval 255.
bool parse_pnm(const std::string &bytes, PeerImage &image);

// Decodes a file with a real peer into a PeerImage:
// ImageMagick's convert to PAM (RGBA), so alpha is kept.
bool decode_with_imagemagick(const std::string &path, PeerImage &image);
// Pillow, converted to RGBA.
bool decode_with_pillow(const std::string &path, PeerImage &image);

// Pixels of a peer's decode (rows from the top) that differ from the bitmap
// shown upright (top row = bitmap row h - 1) or, when flipped, upside down.
// With alpha, the bitmap's alpha must match the peer's (255 when the peer
// has no alpha channel); without, the peer must report opaque pixels.
// A peer of another size counts w * h + 1.
int peer_mismatches(const PeerImage &peer, const BitmapPixel *bm, int w, int h, bool flipped, bool alpha);

// Folder of files from elsewhere that the tests use (tests/data).
inline std::string data_dir()
{
    return RASTRUM_TEST_DATA;
}

} // namespace testsupport

#endif
