// rastrum.rotate, rastrum.find_line_angles and rastrum.level: eqrotate's
// core on arrays in memory and, for levelling, on files.
#include "binding.h"
#include "images.h"

#include "common/maths.h"
#include "eqrotate/eqrotate.h"

#include <cstdio>
#include <string>
#include <vector>

namespace rastrum::python {

namespace {

// The kernel of the resampling, by the names eqrotate's -i takes; an
// unknown name lists them.
void set_kernel(eqrotate::Params &params, const std::string &kernel)
{
    const int chosen = Sphere_Kernel_From_Name(kernel.c_str());
    if (chosen < 0)
        throw py::value_error("unknown kernel \"" + kernel + "\": choose one of " + Sphere_Kernel_List());
    params.kernel = chosen;
}

void set_projection(eqrotate::Params &params, const std::string &projection)
{
    if (projection == "hammer")
        params.hammer = 1;
    else if (projection == "mollweide")
        params.mollweide = 1;
    else if (projection != "equirect")
        throw py::value_error("unknown projection \"" + projection +
                              "\": choose \"equirect\", \"hammer\" or \"mollweide\"");
}

// The rotation list of (axis, degrees) pairs, as -x, -y and -z give it.
std::vector<eqrotate::Rotation> rotation_list(const py::iterable &rotations)
{
    std::vector<eqrotate::Rotation> list;
    for (const py::handle item : rotations) {
        const py::tuple pair = py::reinterpret_borrow<py::object>(item).cast<py::tuple>();
        if (pair.size() != 2)
            throw py::value_error("a rotation is a pair (axis, degrees), axis \"x\" (tilt), \"y\" (roll) or \"z\" "
                                  "(pan)");
        const std::string axis = pair[0].cast<std::string>();
        const double degrees = pair[1].cast<double>();
        int kind;
        if (axis == "x")
            kind = eqrotate::ROTATION_TILT;
        else if (axis == "y")
            kind = eqrotate::ROTATION_ROLL;
        else if (axis == "z")
            kind = eqrotate::ROTATION_PAN;
        else
            throw py::value_error("unknown rotation axis \"" + axis + "\": choose \"x\" (tilt), \"y\" (roll) or "
                                  "\"z\" (pan)");
        list.push_back(eqrotate::Rotation{kind, degrees * DEG_TO_RAD, 0, 0});
    }
    return list;
}

// The eight numbers of -l2: longitude, latitude of four points, degrees.
void set_line_points(eqrotate::Params &params, const py::object &points)
{
    const std::vector<double> values = points.cast<std::vector<double>>();
    if (values.size() != 8)
        throw py::value_error("line_points holds eight numbers: longitude and latitude (degrees) of the points 1, 2 "
                              "of one line and 3, 4 of the other");
    for (int k = 0; k < 8; k++)
        params.linepoints[k] = values[static_cast<std::size_t>(k)];
    params.linesearch = 1;
}

// The output size as -w and -h set it, with their messages.
void set_size(eqrotate::Params &params, const py::object &width, const py::object &height)
{
    if (!width.is_none()) {
        params.outwidth = width.cast<int>();
        if (params.outwidth < 4)
            throw py::value_error("Bad output image width, must be > 4");
        params.outwidth = params.outwidth / 4 * 4;
    }
    if (!height.is_none()) {
        params.outheight = height.cast<int>();
        if (params.outheight < 4)
            throw py::value_error("Bad output image height, must be > 4");
    }
}

// None keeps the program's default for the kernel (2 for nearest, 1 for
// the others), as a run without -a does.
void set_antialias(eqrotate::Params &params, const py::object &value)
{
    if (value.is_none())
        return;
    const int antialias = value.cast<int>();
    params.antialias_given = 1;
    params.antialias = antialias <= 0 ? 1 : antialias;
    if (params.antialias > eqrotate::MAX_ANTIALIAS)
        throw py::value_error("Bad antialiasing level, must be at most " + std::to_string(eqrotate::MAX_ANTIALIAS));
}

py::array rotate(const py::handle &object, const py::iterable &rotations, const py::object &width,
                 const py::object &height, const std::string &projection, const py::object &antialias,
                 const std::string &kernel,
                 int threads, const py::object &centre, const py::object &line_points)
{
    const py::array_t<std::uint8_t> array = picture_array(object, "the panorama");
    eqrotate::Params params;
    eqrotate::Init(params);
    params.rotations = rotation_list(rotations);
    set_size(params, width, height);
    set_projection(params, projection);
    set_kernel(params, kernel);
    set_antialias(params, antialias);
    params.threads = thread_count_argument(threads);
    if (!centre.is_none() && !line_points.is_none())
        throw py::value_error("give centre or line_points, not both: each replaces the rotation list");
    if (!centre.is_none()) {
        const std::pair<double, double> c = centre.cast<std::pair<double, double>>();
        params.centrex = c.first;
        params.centrey = c.second;
    }
    if (!line_points.is_none())
        set_line_points(params, line_points);

    const int inheight = static_cast<int>(array.shape(0));
    const int inwidth = static_cast<int>(array.shape(1));
    const int outwidth = params.outwidth < 0 ? inwidth / 4 * 4 : params.outwidth;
    const int outheight = params.outheight < 0 ? outwidth / 2 : params.outheight;
    if (outwidth < 1 || outheight < 1)
        throw py::value_error("the panorama is narrower than 4 pixels: give the output width");
    // Any size is read as the whole sphere, as the program reads it.
    if (static_cast<long long>(inwidth) != 2LL * inheight)
        warn_captured("Warning: the panorama is " + std::to_string(inwidth) + " x " + std::to_string(inheight) +
                      ", not twice as wide as high: it is stretched over the whole sphere");
    const bool alpha = params.hammer || params.mollweide;
    // The output array is made first, with the GIL held; the resampling and
    // the conversions on both sides run without it.
    py::array_t<std::uint8_t> result;
    rastrum::OwnedBitmap outimage;
    bool allocated = false;
    {
        py::gil_scoped_release release;
        const rastrum::OwnedBitmap inimage = bitmap_from_array(array);
        outimage.reset(Create_Bitmap(outwidth, outheight));
        allocated = inimage && outimage;
        if (allocated) {
            // The rotation list is made final as a run makes it: -cp and -l2
            // replace the list.
            std::vector<eqrotate::Rotation> list = params.rotations;
            if (params.centrex >= 0 && params.centrey >= 0)
                list = eqrotate::CentreOnPixel(params, inwidth, inheight);
            if (params.linesearch)
                list = eqrotate::UndoLineAngles(eqrotate::SearchLines(params));
            eqrotate::RotateImage(params, std::move(list), inimage.get(), inwidth, inheight, outimage.get(),
                                  outwidth, outheight);
            // The alpha and rim colours of the formats that keep alpha.
            if (alpha)
                eqrotate::SetCoverageAlpha(params, outimage.get(), outwidth, outheight);
        }
    }
    if (!allocated)
        raise_failure(Failure::Memory, "", "Failed to malloc output image");
    return array_from_bitmap(outimage.get(), outwidth, outheight, alpha ? 4 : 3);
}

py::tuple find_line_angles(const py::object &line_points, int threads)
{
    eqrotate::Params params;
    eqrotate::Init(params);
    set_line_points(params, line_points);
    params.threads = thread_count_argument(threads);
    eqrotate::LineAngles angles;
    {
        py::gil_scoped_release release;
        angles = eqrotate::SearchLines(params);
    }
    // The numbers of eqrotate's result line, which -y, -x, -z repeat.
    return py::make_tuple(-angles.roll * RAD_TO_DEG, -angles.tilt * RAD_TO_DEG, -angles.pan * RAD_TO_DEG);
}

void level(const py::handle &path_in, const py::handle &path_out, bool north, const py::object &quality,
           int threads)
{
    eqrotate::Params params;
    eqrotate::Init(params);
    params.inputname = path_argument(path_in);
    params.outfilename = path_argument(path_out);
    params.pose = north ? eqrotate::POSE_NORTH : eqrotate::POSE_LEVEL;
    params.threads = thread_count_argument(threads);
    if (!quality.is_none()) {
        params.quality = quality.cast<int>();
        if (params.quality < 1 || params.quality > 100)
            throw py::value_error("Bad JPEG quality, must be 1 to 100");
    }
    if (params.outfilename.size() <= 3)
        throw py::value_error("Output file name \"" + params.outfilename + "\" names no format");
    std::string text;
    const int status = captured(text, [&]() { return eqrotate::Eqrotate(params); });
    if (status != eqrotate::EQROTATE_OK)
        raise_failure(Failure::Os, text, "Failed to level \"" + params.inputname + "\"");
    warn_captured(text);
}

} // namespace

void init_rotate(py::module_ &m)
{
    m.def("rotate", &rotate, py::arg("array"), py::arg("rotations") = py::tuple(), py::kw_only(),
          py::arg("width") = py::none(), py::arg("height") = py::none(), py::arg("projection") = "equirect",
          py::arg("antialias") = py::none(), py::arg("kernel") = "nearest", py::arg("threads") = 0,
          py::arg("centre") = py::none(), py::arg("line_points") = py::none(), R"doc(
Re-orients an equirectangular panorama held in memory, as eqrotate does
between reading and writing: the same pixels as eqrotate's PNG output.

array: uint8 H x W x 3 or H x W x 4, row 0 the top (alpha is not used).
rotations: (axis, degrees) pairs applied in order, as -x, -y, -z give them:
  "x" tilt, "y" roll, "z" pan; a pan of t brings longitude t to the centre.
width, height: the output size (-w, -h); width is rounded down to a
  multiple of 4 (at least 4), height defaults to half the width; the
  default width is the input's, rounded down to a multiple of 4.
projection: "equirect", "hammer" or "mollweide" (-ham, -mol).
antialias: n x n sub-samples a pixel (-a), 1 .. 2896; None: the program's
  default for the kernel (2 for "nearest", 1 for the others).
kernel: the interpolation kernel (-i): "nearest" (the default), "bilinear",
  "bicubic", "lanczos3", "bspline3", "bspline5" or "best".
threads: 0 for every hardware thread (-j); the result is the same for any.
centre: (x, y), an input pixel (column from the left, row from the top) to
  bring to the centre (-cp); it replaces the rotation list.
line_points: eight numbers, longitude and latitude in degrees of points 1, 2
  on one line and 3, 4 on another: the search that makes both lines
  vertical (-l2) replaces the rotation list (see find_line_angles).

Returns uint8 H x W x 3 for "equirect"; for "hammer" and "mollweide"
H x W x 4 with alpha 0 outside the ellipse and the share of covered
sub-samples on its rim (colours not premultiplied), as in eqrotate's PNG
and TIFF output. The GIL is released while it works.
)doc");

    m.def("find_line_angles", &find_line_angles, py::arg("line_points"), py::kw_only(), py::arg("threads") = 0,
          R"doc(
The line search of eqrotate -l2: the roll, tilt and pan (degrees) of the
picture's rotation that make the line through points 1, 2 and the line
through points 3, 4 vertical. line_points: eight numbers, longitude and
latitude in degrees. Returns (roll, tilt, pan), the numbers of eqrotate's
line "YROLL-XTILT-ZPAN|roll|tilt|pan"; rotate(array, [("y", roll),
("x", tilt), ("z", pan)]) applies them. The GIL is released while it works.
)doc");

    m.def("level", &level, py::arg("path_in"), py::arg("path_out"), py::kw_only(), py::arg("north") = false,
          py::arg("quality") = py::none(), py::arg("threads") = 0, R"doc(
Levels a panorama file by the camera pose in its GPano tags: eqrotate -pose
(or -north with north=True, which also turns north to the centre) -f
path_out path_in, with -q quality and -j threads when given.

The output's format follows its final extension (.jpg, .png, .tif, .tga),
its metadata is the input's made true: GPano tags of its size, pitch and
roll 0 (heading 0 after north). A file without a pose is written unturned
with a RastrumWarning, as the program warns. Raises OSError with the
program's message when the run fails (input missing or unreadable, output
not writable, output the input itself) and ValueError for a bad argument.
Runs one at a time in a process (its messages are captured); the GIL is
released while it works.
)doc");
}

} // namespace rastrum::python
