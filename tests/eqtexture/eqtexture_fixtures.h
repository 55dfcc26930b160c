// Helpers shared by the eqtexture tests: running the program in its own
// directory, spherical images, and the process-wide state.
#ifndef EQTEXTURE_TEST_FIXTURES_H
#define EQTEXTURE_TEST_FIXTURES_H

#include "rastrum/maths.h"
#include "eqtexture/eqtexture.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace eqtexture;

namespace eqtexture_test {

// The run state the tests work on, one per test program like the program's
// own, with its members under their documented names.
inline State state;
inline Params &params = state.params;
inline std::vector<Polygon> &polys = state.polys;
inline OwnedBitmap &spherical = state.spherical;
inline OwnedBitmap &debug_image = state.debug_image;
inline int &sph_w = state.sph_w;
inline int &sph_h = state.sph_h;
// The polygons read whole: the state counts them by its list alone.
inline int npolys()
{
    return static_cast<int>(polys.size());
}

using namespace testsupport;

// eqtexture run as a process with the given arguments, in dir (where its
// outputs land).
inline RunResult run_eqtexture(const TempDir &dir, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {EQTEXTURE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, dir.path());
}

// The state of a fresh run.
inline void reset_state()
{
    Init(state);
}

// Writes bm as a quality-100 JPEG, and returns what a reader sees in it.
inline Bitmap write_spherical_jpeg(const std::string &path, const BitmapPixel *bm, int w, int h)
{
    {
        File f = open_file(path, "wb");
        EXPECT_TRUE(f);
        JPEG_Write(f.get(), bm, w, h, 100);
    }
    File f = open_file(path, "rb");
    int rw = 0, rh = 0, depth = 0;
    JPEG_Info(f.get(), &rw, &rh, &depth);
    Bitmap seen = make_bitmap(rw, rh);
    EXPECT_EQ(JPEG_Read(f.get(), seen.get(), &rw, &rh), JPEG_READ_OK);
    return seen;
}

// A w x h spherical image of one colour, as a JPEG; returns the colour a
// reader sees.
inline BitmapPixel write_flat_jpeg(const std::string &path, int w, int h, BitmapPixel colour)
{
    Bitmap bm = make_bitmap(w, h);
    Erase_Bitmap(bm.get(), w, h, colour);
    Bitmap seen = write_spherical_jpeg(path, bm.get(), w, h);
    return seen.get()[0];
}

// Puts an image straight into the program's spherical image.
inline void set_spherical(const BitmapPixel *bm, int w, int h)
{
    sph_w = w;
    sph_h = h;
    spherical.reset(Create_Bitmap(w, h));
    std::copy(bm, bm + static_cast<std::size_t>(w) * h, spherical.get());
}

// The column and row of the spherical image that holds direction d, worked
// out from longitude and latitude directly; `exact` is cleared when the
// direction lies within a hair of a pixel border, where rounding may go
// either way.
inline void expected_pixel(Vector3 d, int w, int h, int &u, int &v, bool &exact)
{
    const double longitude = std::atan2(d.x, d.y);
    const double latitude = std::atan2(d.z, std::hypot(d.x, d.y));
    const double fu = (longitude / (2 * PI) + 0.5) * w;
    const double fv = (latitude / PI + 0.5) * h;
    u = static_cast<int>(std::floor(fu));
    v = static_cast<int>(std::floor(fv));
    exact = std::fabs(fu - std::round(fu)) > 1e-7 && std::fabs(fv - std::round(fv)) > 1e-7;
}

// A square wall of side 2 centred on (0, 5, 0), facing the camera: normal
// (0, -1, 0), right (1, 0, 0), up (0, 0, 1).
inline std::string wall_square(const std::string &name)
{
    return name + " 4\n-1 5 -1  1 5 -1  1 5 1  -1 5 1\n2  0 1 2  0 2 3\n";
}

// Changes the working directory for one test; the fixed output names of the
// verbose mode land there.
class ScopedChdir {
public:
    explicit ScopedChdir(const std::string &dir)
    {
        char buffer[4096];
        if (getcwd(buffer, sizeof buffer) != nullptr)
            old_ = buffer;
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~ScopedChdir()
    {
        if (!old_.empty() && chdir(old_.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << old_;
    }
    ScopedChdir(const ScopedChdir &) = delete;
    ScopedChdir &operator=(const ScopedChdir &) = delete;

private:
    std::string old_;
};

} // namespace eqtexture_test

#endif
