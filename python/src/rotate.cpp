// rastrum.rotate, rastrum.find_line_angles and rastrum.level: eqrotate's
// core on arrays in memory and, for levelling, on files. rotate takes the
// program's two paths as a run takes them: the plain resampling
// (RotateImage) for an equirectangular, Hammer or Mollweide output of a
// whole 8-bit equirectangular input, and the projections (PrepareProjection,
// RenderProjection, KeptPart) for everything else. The plain resampling with
// nearest reads the caller's array and writes the result's in place (their
// PixelLayout); the other runs convert arrays to bitmaps and back.
#include "binding.h"
#include "images.h"

#include "rastrum/maths.h"
#include "eqrotate/eqrotate.h"
#include "eqrotate/projections.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace rastrum::python {

namespace {

// The name the core's messages give a picture passed as an array.
const char *const ARRAY_NAME = "<array>";

// The faces of a cube map by their names, in the order rastrum.rotate
// returns them and takes them as a sequence.
const eqrotate::CubeFace FACE_ORDER[] = {eqrotate::FACE_FRONT, eqrotate::FACE_RIGHT, eqrotate::FACE_BACK,
                                         eqrotate::FACE_LEFT,  eqrotate::FACE_UP,    eqrotate::FACE_DOWN};

std::string face_key(int face)
{
    return std::string(eqrotate::FaceSuffix(face) + 1);
}

// The kernel of the resampling, by the names eqrotate's -i takes; an
// unknown name lists them.
void set_kernel(eqrotate::Params &params, const std::string &kernel)
{
    const int chosen = Sphere_Kernel_From_Name(kernel.c_str());
    if (chosen < 0)
        throw py::value_error("unknown kernel \"" + kernel + "\": choose one of " + Sphere_Kernel_List());
    params.kernel = chosen;
}

// A name through one of eqrotate's tables (-p, -layout, -in), refused with
// the list of names.
int named(int (*from_name)(const std::string &), const std::string &name, const char *what, const char *names)
{
    const int value = from_name(name);
    if (value < 0)
        throw py::value_error(std::string("unknown ") + what + " \"" + name + "\": choose one of " + names);
    return value;
}

// The output projection as -p sets it.
void set_projection(eqrotate::Params &params, const std::string &projection)
{
    params.view = static_cast<eqrotate::ViewKind>(
        named(eqrotate::ViewFromName, projection, "projection",
              "equirect, hammer, mollweide, rect, cube, fisheye, stereo, cylinder, mercator"));
}

// A field of view in degrees (-fov, -vfov, -infov): None keeps the
// projection's default (-1), anything else as the program's check takes it.
double degrees_argument(const py::object &value, const char *what)
{
    if (value.is_none())
        return -1;
    const double degrees = number_argument(value, what);
    if (!(degrees > 0 && degrees < 1e6))
        throw py::value_error(std::string("Bad field of view ") + what + ", must be a positive number of degrees");
    return degrees;
}

// The rotation list of (axis, degrees) pairs, as -x, -y and -z give it.
std::vector<eqrotate::Rotation> rotation_list(const py::iterable &rotations)
{
    const char *const shape = "a rotation is a pair (axis, degrees), axis \"x\" (tilt), \"y\" (roll) or \"z\" (pan)";
    std::vector<eqrotate::Rotation> list;
    for (const py::handle item : rotations) {
        if (!py::isinstance<py::sequence>(item) || py::isinstance<py::str>(item))
            throw py::type_error(shape);
        const py::sequence pair = py::reinterpret_borrow<py::sequence>(item);
        if (pair.size() != 2)
            throw py::value_error(shape);
        const std::string axis = text_argument(pair[0], "a rotation's axis");
        const double degrees = number_argument(pair[1], "a rotation's degrees");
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
    if (!points.is_none() && py::isinstance<py::sequence>(points) && !py::isinstance<py::str>(points) &&
        py::len(points) != 8)
        throw py::value_error("line_points holds eight numbers: longitude and latitude (degrees) of the points 1, 2 "
                              "of one line and 3, 4 of the other");
    const std::vector<double> values = numbers_argument(points, "line_points", 8);
    for (int k = 0; k < 8; k++)
        params.linepoints[k] = values[static_cast<std::size_t>(k)];
    params.linesearch = 1;
}

// The output size as -w and -h set it, with their messages.
void set_size(eqrotate::Params &params, const py::object &width, const py::object &height)
{
    if (!width.is_none()) {
        params.outwidth = int_argument(width, "width");
        if (params.outwidth < 4)
            throw py::value_error("Bad output image width, must be > 4");
        params.outwidth = params.outwidth / 4 * 4;
    }
    if (!height.is_none()) {
        params.outheight = int_argument(height, "height");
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
    const int antialias = int_argument(value, "antialias");
    params.antialias_given = 1;
    params.antialias = antialias <= 0 ? 1 : antialias;
    if (params.antialias > eqrotate::MAX_ANTIALIAS)
        throw py::value_error("Bad antialiasing level, must be at most " + std::to_string(eqrotate::MAX_ANTIALIAS));
}

// The options of a rotate call besides the input and its partial
// panorama, with the messages of eqrotate's option checks.
struct RotateArguments {
    py::iterable rotations;
    py::object width, height;
    std::string projection;
    py::object antialias;
    std::string kernel;
    int threads;
    py::object centre, line_points, fov, vfov;
    std::string layout, input_projection, input_layout;
    py::object input_fov;
    bool crop;
};

eqrotate::Params rotate_params(const RotateArguments &a)
{
    eqrotate::Params params;
    eqrotate::Init(params);
    params.inputname = ARRAY_NAME;
    params.rotations = rotation_list(a.rotations);
    set_size(params, a.width, a.height);
    set_projection(params, a.projection);
    set_kernel(params, a.kernel);
    set_antialias(params, a.antialias);
    params.threads = thread_count_argument(a.threads);
    if (!a.centre.is_none() && !a.line_points.is_none())
        throw py::value_error("give centre or line_points, not both: each replaces the rotation list");
    if (!a.centre.is_none()) {
        const std::vector<double> c = numbers_argument(a.centre, "centre", 2);
        params.centrex = c[0];
        params.centrey = c[1];
    }
    if (!a.line_points.is_none())
        set_line_points(params, a.line_points);
    params.fov = degrees_argument(a.fov, "fov");
    params.vfov = degrees_argument(a.vfov, "vfov");
    params.infov = degrees_argument(a.input_fov, "input_fov");
    const char *const layouts = "3x2, 6x1, 1x6, cross, faces";
    params.layout = named(eqrotate::LayoutFromName, a.layout, "layout", layouts);
    params.source = named(eqrotate::SourceFromName, a.input_projection, "input projection",
                          "equirect, cube, fisheye, rect");
    params.inlayout = named(eqrotate::LayoutFromName, a.input_layout, "input layout", layouts);
    params.crop = a.crop ? 1 : 0;
    return params;
}

// The run's final rotation list as a run makes it: -cp and -l2 replace the
// options' list. Without the GIL: the line search takes a while.
std::vector<eqrotate::Rotation> final_list(const eqrotate::Params &params, int inwidth, int inheight)
{
    if (params.centrex >= 0 && params.centrey >= 0)
        return eqrotate::CentreOnPixel(params, inwidth, inheight);
    if (params.linesearch)
        return eqrotate::UndoLineAngles(eqrotate::SearchLines(params));
    return params.rotations;
}

// What rotate was given: one picture (8 or 16 bits), or the six faces of a
// cube map in the faces layout.
struct Given {
    py::array_t<std::uint8_t> picture;     // 8-bit picture, or the front face
    py::array_t<std::uint16_t> picture16;  // a 16-bit picture
    std::vector<py::array_t<std::uint8_t>> faces; // by CubeFace, the faces layout
    bool sixteen = false;
    int width = 0;
    int height = 0;
};

// The six faces, from a dict keyed by their names or a sequence in the
// order of FACE_ORDER: square, all of one size.
void take_faces(Given &given, const py::handle &object)
{
    const char *const wanted = "a cube map in the faces layout is a dict of six arrays keyed \"front\", \"right\", "
                               "\"back\", \"left\", \"up\", \"down\", or a sequence of six in that order";
    given.faces.resize(6);
    if (py::isinstance<py::dict>(object)) {
        const py::dict faces = py::reinterpret_borrow<py::dict>(object);
        if (faces.size() != 6)
            throw py::value_error(wanted);
        for (const eqrotate::CubeFace face : FACE_ORDER) {
            const std::string key = face_key(face);
            if (!faces.contains(key))
                throw py::value_error(wanted);
            given.faces[face] = picture_array(faces[key.c_str()], ("the face \"" + key + "\"").c_str());
        }
    } else if (py::isinstance<py::sequence>(object) && !py::isinstance<py::array>(object) &&
               !py::isinstance<py::str>(object)) {
        const py::sequence faces = py::reinterpret_borrow<py::sequence>(object);
        if (faces.size() != 6)
            throw py::value_error(wanted);
        for (std::size_t k = 0; k < 6; k++) {
            const std::string key = face_key(FACE_ORDER[k]);
            given.faces[FACE_ORDER[k]] = picture_array(faces[k], ("the face \"" + key + "\"").c_str());
        }
    } else {
        throw py::type_error(wanted);
    }
    const py::array_t<std::uint8_t> &front = given.faces[eqrotate::FACE_FRONT];
    for (const eqrotate::CubeFace face : FACE_ORDER) {
        const py::array_t<std::uint8_t> &one = given.faces[face];
        if (one.shape(0) != one.shape(1) || one.shape(0) != front.shape(0))
            throw py::value_error("the face \"" + face_key(face) + "\" is " + std::to_string(one.shape(1)) + " x " +
                                  std::to_string(one.shape(0)) + ": the six faces must be square, all " +
                                  std::to_string(front.shape(1)) + " x " + std::to_string(front.shape(0)) +
                                  " as \"front\"");
    }
    given.picture = front;
    given.width = static_cast<int>(front.shape(1));
    given.height = static_cast<int>(front.shape(0));
}

Given take_input(const eqrotate::Params &params, const py::handle &object)
{
    Given given;
    if (params.source == eqrotate::SOURCE_CUBE && params.inlayout == eqrotate::LAYOUT_FACES) {
        take_faces(given, object);
        return given;
    }
    if (is_uint16_array(object)) {
        given.picture16 = picture16_array(object, "the picture");
        given.sixteen = true;
        given.width = static_cast<int>(given.picture16.shape(1));
        given.height = static_cast<int>(given.picture16.shape(0));
        return given;
    }
    given.picture = picture_array(object, "the picture");
    given.width = static_cast<int>(given.picture.shape(1));
    given.height = static_cast<int>(given.picture.shape(0));
    return given;
}

// The GPano cropped area that places a partial panorama, from a Metadata
// record or from cropped_area = (full width, full height, left, top) in
// the picture's pixels; read as the program reads its input's tags (a
// warning when they do not fit together).
eqrotate::PartialPanorama partial_argument(const eqrotate::Params &params, const Given &given,
                                           const py::object &meta, const py::object &cropped_area)
{
    if (meta.is_none() && cropped_area.is_none())
        return eqrotate::PartialPanorama{};
    if (!meta.is_none() && !cropped_area.is_none())
        throw py::value_error("give meta or cropped_area, not both: each places a partial panorama");
    if (params.source != eqrotate::SOURCE_EQUIRECT)
        throw py::value_error("meta and cropped_area place a partial equirectangular panorama: the input projection "
                              "must be \"equirect\"");
    common::metadata::Metadata own;
    const common::metadata::Record *record = nullptr;
    if (!meta.is_none()) {
        if (!py::isinstance<Metadata>(meta))
            throw py::type_error("meta must be a rastrum.Metadata");
        record = meta.cast<const Metadata &>().record.get();
    } else {
        const std::vector<double> area = numbers_argument(cropped_area, "cropped_area", 4);
        for (const double v : area)
            if (!(v >= 0 && v <= 1e9) || v != std::floor(v))
                throw py::value_error("cropped_area holds the full panorama's width and height and the picture's "
                                      "left and top offsets in it: whole numbers of pixels, at least 0");
        own = common::metadata::Empty();
        common::metadata::MarkEquirectangularPart(*own, static_cast<int>(area[0]), static_cast<int>(area[1]),
                                                   given.width, given.height, static_cast<int>(area[2]),
                                                   static_cast<int>(area[3]));
        record = own.get();
    }
    std::string text;
    const eqrotate::PartialPanorama part = captured(text, [&]() {
        return eqrotate::ReadPartialPanorama(params, PANORAMA_PNG, record, given.width, given.height);
    });
    warn_captured(text);
    return part;
}

// A 16-bit picture as the projections take it: RGBA samples, row 0 at the
// bottom (alpha 65535 for three channels), and, where bitmap is given, the
// 8-bit picture beside it (v * 255 / 65535 rounded, as the readers scale
// 16-bit files).
void samples_from_array(const py::array_t<std::uint16_t> &array, std::vector<std::uint16_t> &samples,
                        BitmapPixel *bitmap)
{
    const int height = static_cast<int>(array.shape(0));
    const int width = static_cast<int>(array.shape(1));
    const bool alpha = array.shape(2) == 4;
    const auto in = array.unchecked<3>();
    samples.resize(static_cast<std::size_t>(width) * height * 4);
    const auto byte = [](std::uint32_t v) { return static_cast<unsigned char>((v * 255 + 32767) / 65535); };
    for (int r = 0; r < height; r++) {
        const std::size_t row = static_cast<std::size_t>(height - 1 - r) * width;
        for (int x = 0; x < width; x++) {
            std::uint16_t *to = &samples[4 * (row + x)];
            to[0] = in(r, x, 0);
            to[1] = in(r, x, 1);
            to[2] = in(r, x, 2);
            to[3] = alpha ? in(r, x, 3) : 65535;
            if (bitmap != nullptr)
                bitmap[row + x] = BitmapPixel{byte(to[0]), byte(to[1]), byte(to[2]), byte(to[3])};
        }
    }
}

// A part of a 16-bit output (RGBA samples, row 0 at the bottom) as an
// upright uint16 array of channels 3 or 4.
py::array_t<std::uint16_t> array_from_samples(const std::vector<std::uint16_t> &samples, int imagewidth,
                                               const eqrotate::ImagePart &part, int channels)
{
    const int width = part.x1 - part.x0, height = part.y1 - part.y0;
    py::array_t<std::uint16_t> array({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width),
                                      static_cast<py::ssize_t>(channels)});
    std::uint16_t *out = array.mutable_data();
    py::gil_scoped_release release;
    for (int r = 0; r < height; r++) {
        const std::uint16_t *from =
            samples.data() + (static_cast<std::size_t>(part.y1 - 1 - r) * imagewidth + part.x0) * 4;
        for (int x = 0; x < width; x++, from += 4)
            for (int c = 0; c < channels; c++)
                *out++ = from[c];
    }
    return array;
}

py::object array_of_part(const eqrotate::ProjectedImage &image, const eqrotate::ImagePart &part, int channels,
                         int threads)
{
    if (!image.samples.empty())
        return array_from_samples(image.samples, image.width, part, channels);
    return array_from_bitmap(image.pixels.get() + static_cast<std::size_t>(part.y0) * image.width + part.x0,
                             part.x1 - part.x0, part.y1 - part.y0, channels, image.width, threads);
}

// The run through the projections on what was given.
py::object rotate_projected(eqrotate::Params &params, const Given &given, const eqrotate::PartialPanorama &part)
{
    eqrotate::ProjectionJob job;
    job.in_width = given.width;
    job.in_height = given.height;
    job.part = part;
    // The pictures are converted first, without the GIL.
    common::OwnedBitmap input;
    std::vector<std::uint16_t> input16;
    bool allocated = true;
    {
        py::gil_scoped_release release;
        if (given.sixteen) {
            input.reset(Create_Bitmap(given.width, given.height));
            if (input)
                samples_from_array(given.picture16, input16, input.get());
        } else {
            input = bitmap_from_array(given.picture, params.threads);
        }
        allocated = static_cast<bool>(input);
        if (!given.faces.empty()) {
            job.faces.resize(6);
            for (int f = 0; f < 6 && allocated; f++)
                if (f != eqrotate::FACE_FRONT) {
                    job.faces[f] = bitmap_from_array(given.faces[f], params.threads);
                    allocated = static_cast<bool>(job.faces[f]);
                }
        }
    }
    if (!allocated)
        raise_failure(Failure::Memory, "", "Failed to malloc the input image");
    job.input = input.get();
    job.input16 = input16.empty() ? nullptr : input16.data();

    std::string text;
    const bool prepared = captured(text, [&]() { return eqrotate::PrepareProjection(params, job); });
    if (!prepared)
        raise_failure(Failure::Value, text, "Failed to prepare the projection");
    warn_captured(text);
    // 4 channels with the coverage alpha and straight colour, as eqrotate's
    // PNG output, unless nothing can lie outside: an equirectangular output
    // of a whole equirectangular panorama.
    const eqrotate::Geometry &g = job.output;
    const bool whole = g.kind == eqrotate::VIEW_EQUIRECT && params.source == eqrotate::SOURCE_EQUIRECT && !part.partial;
    const int channels = whole ? 3 : 4;
    job.keep_alpha = true;
    eqrotate::ProjectedImage image;
    bool rendered;
    {
        py::gil_scoped_release release;
        job.rotations = final_list(params, given.width, given.height);
        eqrotate::SineCosine(job.rotations, 0);
        // It prints only when memory runs out.
        rendered = eqrotate::RenderProjection(params, job, image);
    }
    if (!rendered)
        raise_failure(Failure::Memory, "", "Failed to malloc output image");

    if (g.kind == eqrotate::VIEW_CUBE && g.layout == eqrotate::LAYOUT_FACES) {
        py::dict faces;
        for (const eqrotate::CubeFace face : FACE_ORDER) {
            const eqrotate::ImagePart one{face * g.face, 0, (face + 1) * g.face, g.face};
            faces[py::str(face_key(face))] = array_of_part(image, one, channels, params.threads);
        }
        return std::move(faces);
    }
    const eqrotate::ImagePart kept = captured(text, [&]() { return eqrotate::KeptPart(params, job, image); });
    warn_captured(text);
    return array_of_part(image, kept, channels, params.threads);
}

// The size of a plain run's output, as the program chooses it, with its
// warning for a panorama that is not twice as wide as high (any size is
// read as the whole sphere).
void plain_output_size(const eqrotate::Params &params, const Given &given, int &outwidth, int &outheight)
{
    outwidth = params.outwidth < 0 ? given.width / 4 * 4 : params.outwidth;
    outheight = params.outheight < 0 ? outwidth / 2 : params.outheight;
    if (outwidth < 1 || outheight < 1)
        throw py::value_error("the panorama is narrower than 4 pixels: give the output width");
    const std::string stretched = eqrotate::StretchWarning(ARRAY_NAME, given.width, given.height);
    if (!stretched.empty())
        warn_captured(stretched);
}

// Where the pixels of an H x W x C uint8 array lie: rows from the top, its
// strides as the steps, alpha when it has four channels. False for a
// negative stride (a reversed view), which is read through a bitmap.
bool array_layout(const py::array_t<std::uint8_t> &array, eqrotate::PixelLayout &layout)
{
    for (int d = 0; d < 3; d++)
        if (array.strides(d) < 0)
            return false;
    layout.height = static_cast<int>(array.shape(0));
    layout.width = static_cast<int>(array.shape(1));
    layout.row_step = array.strides(0);
    layout.column_step = array.strides(1);
    layout.channel_step = array.strides(2);
    layout.top_down = true;
    layout.alpha = array.shape(2) == 4;
    return true;
}

// The plain resampling with nearest, reading the caller's array and writing
// the result's in place: the same bytes as through bitmaps, without the two
// conversions.
py::object rotate_nearest_in_place(const eqrotate::Params &params, const Given &given,
                                   const eqrotate::PixelLayout &in_layout, int outwidth, int outheight, bool alpha)
{
    const int channels = alpha ? 4 : 3;
    py::array_t<std::uint8_t> result;
    try {
        result = py::array_t<std::uint8_t>(
            {static_cast<py::ssize_t>(outheight), static_cast<py::ssize_t>(outwidth), static_cast<py::ssize_t>(channels)});
    } catch (const py::error_already_set &e) {
        if (!e.matches(PyExc_MemoryError))
            throw;
        raise_failure(Failure::Memory, "", "Failed to malloc output image");
    }
    eqrotate::PixelLayout out_layout;
    out_layout.width = outwidth;
    out_layout.height = outheight;
    out_layout.row_step = static_cast<std::ptrdiff_t>(outwidth) * channels;
    out_layout.column_step = channels;
    out_layout.top_down = true;
    out_layout.alpha = alpha;
    const std::uint8_t *in = given.picture.data();
    std::uint8_t *out = result.mutable_data();
    {
        py::gil_scoped_release release;
        eqrotate::RotateImage(params, final_list(params, given.width, given.height), in, in_layout, out, out_layout,
                              {}, eqrotate::RIMS_COVERAGE);
    }
    return std::move(result);
}

// The plain resampling, as a run without the projections does it.
py::object rotate_plain(const eqrotate::Params &params, const Given &given)
{
    const int inheight = given.height;
    const int inwidth = given.width;
    int outwidth = 0, outheight = 0;
    plain_output_size(params, given, outwidth, outheight);
    const bool alpha = eqrotate::ChooseProjection(params) != eqrotate::VIEW_EQUIRECT;
    eqrotate::PixelLayout in_layout;
    if (params.kernel == SPHERE_KERNEL_NEAREST && array_layout(given.picture, in_layout))
        return rotate_nearest_in_place(params, given, in_layout, outwidth, outheight, alpha);
    // The output array is made afterwards, with the GIL held; the
    // resampling and the conversions on both sides run without it.
    common::OwnedBitmap outimage;
    bool allocated = false;
    {
        py::gil_scoped_release release;
        const common::OwnedBitmap inimage = bitmap_from_array(given.picture, params.threads);
        outimage.reset(Create_Bitmap(outwidth, outheight));
        allocated = inimage && outimage;
        if (allocated) {
            // The alpha and rim colours of the formats that keep alpha (the
            // equirectangular output's alpha, 255, is left out).
            eqrotate::RotateImage(params, final_list(params, inwidth, inheight), inimage.get(), inwidth, inheight,
                                  outimage.get(), outwidth, outheight, {}, eqrotate::RIMS_COVERAGE);
        }
    }
    if (!allocated)
        raise_failure(Failure::Memory, "", "Failed to malloc output image");
    return array_from_bitmap(outimage.get(), outwidth, outheight, alpha ? 4 : 3, 0, params.threads);
}

// The plain run on a 16-bit panorama, as eqrotate resamples one that it
// writes as 16-bit PNG or TIFF: the same positions as the 8-bit run, in
// 16-bit samples.
py::object rotate_plain16(const eqrotate::Params &params, const Given &given)
{
    const int inheight = given.height;
    const int inwidth = given.width;
    int outwidth = 0, outheight = 0;
    plain_output_size(params, given, outwidth, outheight);
    std::vector<std::uint16_t> output16;
    bool allocated = false;
    {
        py::gil_scoped_release release;
        std::vector<std::uint16_t> input16;
        try {
            samples_from_array(given.picture16, input16, nullptr);
            output16.resize(static_cast<std::size_t>(outwidth) * static_cast<std::size_t>(outheight) * 4);
            allocated = true;
        } catch (const std::bad_alloc &) {
            allocated = false;
        }
        if (allocated)
            eqrotate::RotateImage16(params, final_list(params, inwidth, inheight), input16.data(), inwidth, inheight,
                                    output16.data(), outwidth, outheight);
    }
    if (!allocated)
        raise_failure(Failure::Memory, "", "Failed to malloc output image");
    const bool alpha = eqrotate::ChooseProjection(params) != eqrotate::VIEW_EQUIRECT;
    return array_from_samples(output16, outwidth, eqrotate::ImagePart{0, 0, outwidth, outheight}, alpha ? 4 : 3);
}

py::object rotate(const py::handle &object, const py::iterable &rotations, const py::object &width,
                  const py::object &height, const std::string &projection, const py::object &antialias,
                  const std::string &kernel, int threads, const py::object &centre, const py::object &line_points,
                  const py::object &fov, const py::object &vfov, const std::string &layout,
                  const std::string &input_projection, const std::string &input_layout, const py::object &input_fov,
                  bool crop, const py::object &meta, const py::object &cropped_area)
{
    eqrotate::Params params =
        rotate_params(RotateArguments{rotations, width, height, projection, antialias, kernel, threads, centre,
                                      line_points, fov, vfov, layout, input_projection, input_layout, input_fov, crop});
    const Given given = take_input(params, object);
    const eqrotate::PartialPanorama part = partial_argument(params, given, meta, cropped_area);
    if (eqrotate::UsesProjections(params, part))
        return rotate_projected(params, given, part);
    return given.sixteen ? rotate_plain16(params, given) : rotate_plain(params, given);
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
        params.quality = int_argument(quality, "quality");
        if (params.quality < 1 || params.quality > 100)
            throw py::value_error("Bad JPEG quality, must be 1 to 100");
    }
    // The program would take a name without one of its extensions as TGA
    // or refuse it only after reading the input: a bad argument here.
    if (params.outfilename.size() <= 3 || eqrotate::FormatOfExtension(params.outfilename) < 0)
        throw py::value_error("Output file name \"" + params.outfilename +
                              "\" names no format: end it in .jpg, .jpeg, .png, .tif, .tiff or .tga");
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
          py::arg("centre") = py::none(), py::arg("line_points") = py::none(), py::arg("fov") = py::none(),
          py::arg("vfov") = py::none(), py::arg("layout") = "3x2", py::arg("input_projection") = "equirect",
          py::arg("input_layout") = "3x2", py::arg("input_fov") = py::none(), py::arg("crop") = false,
          py::arg("meta") = py::none(), py::arg("cropped_area") = py::none(), R"doc(
Re-projects a picture held in memory, as eqrotate does between reading and
writing: the same pixels as eqrotate's PNG output (16-bit PNG for uint16).

array: uint8 or uint16, H x W x 3 or H x W x 4, row 0 the top (alpha is not
  used); for input_projection="cube" with input_layout="faces", the six
  faces: a dict keyed "front", "right", "back", "left", "up", "down", or a
  sequence of six in that order (uint8, square, all of one size).
rotations: (axis, degrees) pairs applied in order, as -x, -y, -z give them:
  "x" tilt, "y" roll, "z" pan; a pan of t brings longitude t to the centre
  (of a view projection: the direction it looks at).
width, height: the output size (-w, -h); width is rounded down to a
  multiple of 4 (at least 4). Defaults as eqrotate's: for equirect the
  input's width (rounded) and half of it; see eqrotate(1) for the others
  (rect 1920 x 1080; cube: width is the face's edge, default a quarter of
  the input's width).
projection: the output projection (-p): "equirect", "hammer", "mollweide",
  "rect" (perspective), "cube", "fisheye" (equidistant), "stereo"
  (stereographic), "cylinder" or "mercator".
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
fov: the horizontal field of view in degrees of rect (default 90, below
  180), fisheye (default 180, at most 360) and stereo (default 180, below
  360) (-fov).
vfov: the vertical field of view in degrees of cylinder (default 120) and
  mercator (default 170), below 180 (-vfov).
layout: the cube map's layout (-layout): "3x2", "6x1", "1x6", "cross" or
  "faces" (a dict of six arrays, see below).
input_projection: what the array shows (-in): "equirect", "cube",
  "fisheye" or "rect"; input_layout: a cube input's layout (-inlayout);
  input_fov: a fisheye's or rect's field of view in degrees (-infov,
  defaults 180 and 90).
meta: a rastrum.Metadata whose GPano cropped area makes the array a part of
  a whole equirectangular panorama, placed where it belongs (as eqrotate
  reads its input's tags); or cropped_area: (full width, full height, left,
  top), the same in pixels. crop: the output cut to the box of what the
  input covers (-crop).

Returns an array of the input's dtype, row 0 the top: H x W x 3 for an
equirectangular output of a whole equirectangular panorama; H x W x 4
otherwise, with alpha 0 outside the projection or the input's coverage, the
share of covered sub-samples on the rim, colours not premultiplied (as in
eqrotate's PNG and TIFF output). layout="faces" returns a dict of six
arrays keyed "front", "right", "back", "left", "up", "down" (the program's
files NAME_front ... NAME_down). Raises ValueError with the program's
message for options or an input that do not fit. The GIL is released while
it works.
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

The output's format follows its final extension (.jpg, .jpeg, .png, .tif,
.tiff, .tga; any other name is a ValueError),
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
