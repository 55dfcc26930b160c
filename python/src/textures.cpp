// rastrum.extract_textures: eqtexture's core, each polygon's texture and
// vertex positions returned instead of written as files.
#include "binding.h"
#include "images.h"

#include "eqtexture/eqtexture.h"

#include <algorithm>
#include <string>
#include <vector>

namespace rastrum::python {

namespace {

// Options given as arguments, set before the data file's own (which
// override them, as they override the command line).
void set_options(eqtexture::Params &params, const py::object &antialias, const py::object &max_dimension,
                 const py::object &magnification, const py::object &format, const py::object &kernel, int threads)
{
    // Each argument left at None skips its assignment, so the value that Init put in params stays
    // in force until the data text is read.
    if (!antialias.is_none())
        params.antialias = int_argument(antialias, "antialias");
    if (!max_dimension.is_none())
        params.maxdimension = int_argument(max_dimension, "max_dimension");
    if (!magnification.is_none())
        params.magnification = number_argument(magnification, "magnification");
    if (!kernel.is_none()) {
        // The names of -i, refused with the program's message.
        const std::string name = text_argument(kernel, "kernel");
        // A negative index marks a name the library does not know; any other result is the kernel
        // number stored in params.
        const int chosen = Sphere_Kernel_From_Name(name.c_str());
        if (chosen < 0)
            throw py::value_error("Unknown interpolation kernel \"" + name + "\", must be one of: " +
                                  Sphere_Kernel_List());
        params.kernel = chosen;
    }
    // The comparison is exact, so "jpg" is taken as "jpeg" but "PNG" in capitals is refused.
    if (!format.is_none()) {
        const std::string value = text_argument(format, "format");
        if (value == "png")
            params.format = eqtexture::OUTPUT_PNG;
        else if (value == "jpeg" || value == "jpg")
            params.format = eqtexture::OUTPUT_JPEG;
        else
            throw py::value_error("unknown texture format \"" + value + "\": choose \"png\" or \"jpeg\"");
    }
    // Zero keeps the thread count already in params; any other value, negative ones included, goes
    // through thread_count_argument first.
    if (threads != 0)
        params.threads = thread_count_argument(threads);
}

// One finished texture, held in C++ form until the results are turned into Python objects. It owns
// its pixels, so it is moved into the list.
struct Texture {
    std::string name;
    eqtexture::TextureLayout layout;
    common::OwnedBitmap bitmap;
};

} // namespace

// Works in three stages: arguments are converted and checked first, the textures are then made
// inside captured, which yields a status number, and only after that are failures raised or the
// Python result built. An argument refused in the first stage throws before any of the data text
// is read.
static py::dict extract_textures(const py::object &image, const std::string &datafile_text,
                                 const py::object &antialias, const py::object &max_dimension,
                                 const py::object &magnification, const py::object &format,
                                 const py::object &kernel, int threads)
{
    // Init has to come before set_options, which writes over only the defaults it was given
    // arguments for.
    eqtexture::State state;
    eqtexture::Init(state);
    // A reference into state, not a copy: what is set through it here is what the eqtexture calls
    // taking state work with.
    eqtexture::Params &params = state.params;
    set_options(params, antialias, max_dimension, magnification, format, kernel, threads);
    // An array is tested for first and anything else but None is treated as a path. With None both
    // array and path stay empty, and the name from the data text is used.
    const bool from_array = !image.is_none() && py::isinstance<py::array>(image);
    std::string path;
    py::array_t<std::uint8_t> array;
    if (from_array)
        array = picture_array(image, "the photograph");
    else if (!image.is_none())
        path = path_argument(image);

    std::string messages;
    // Declared outside the lambda so that the finished textures outlive it and can be converted
    // below.
    std::vector<Texture> textures;
    // 0 done, 1 data refused, 2 image not read, 3 a texture failed.
    const int status = captured(messages, [&]() -> int {
        // Read after the arguments were stored, so that an option in the text wins over the same
        // option given as an argument.
        if (eqtexture::ReadDataText(state, datafile_text) != eqtexture::RESULT_OK) {
            std::fprintf(stderr, "Error reading triangle data file\n");
            return 1;
        }
        // No debug outputs here: -d in the text does not apply.
        params.verbose = 0;
        // The photograph given as an argument replaces the text's -s.
        if (from_array)
            params.sphericalname = "<array>";
        else if (!path.empty())
            params.sphericalname = path;
        // Runs once the text's options and the photograph's name are both settled, so it sees the
        // final values.
        eqtexture::CheckParams(state);
        if (from_array) {
            // Arrays are indexed row first: one of shape 2000 x 4000 x 3 gives a height of 2000
            // and a width of 4000.
            state.sph_h = static_cast<int>(array.shape(0));
            state.sph_w = static_cast<int>(array.shape(1));
            state.spherical = bitmap_from_array(array, params.threads);
            if (!state.spherical) {
                std::fprintf(stderr, "Error allocating a %d x %d bitmap for the equirectangular image\n", state.sph_w,
                             state.sph_h);
                return 2;
            }
        } else if (params.sphericalname.empty()) {
            // Neither the argument nor the text named a photograph, which ends in the same kind of
            // failure as one that cannot be read.
            return 2;
        } else if (eqtexture::ReadImage(state, params.sphericalname.c_str()) != eqtexture::RESULT_OK) {
            std::fprintf(stderr, "Error reading equirectangular image \"%s\"\n", params.sphericalname.c_str());
            return 2;
        }
        // Found once, before the loop, and handed unchanged to every MakeTexture call.
        const double largest = eqtexture::FindMaxDimension(state);
        for (const eqtexture::Polygon &polygon : state.polys) {
            Texture texture;
            texture.name = eqtexture::OutputName(polygon.name);
            const int made = eqtexture::MakeTexture(state, largest, polygon, &texture.layout, &texture.bitmap);
            // One failure ends the whole call: status 3 raises below, so textures already made are
            // dropped and no partial result is returned.
            if (made == eqtexture::PROCESS_FAILED)
                return 3;
            // A result that is neither failed nor written just leaves the polygon out, and the
            // loop goes on to the next.
            if (made == eqtexture::PROCESS_WRITTEN)
                textures.push_back(std::move(texture));
        }
        return 0;
    });
    if (status == 1)
        raise_failure(Failure::Value, messages, "Error reading triangle data file");
    if (status == 2)
        raise_failure(Failure::Os, messages, "Error reading equirectangular image");
    if (status == 3)
        raise_failure(Failure::Memory, messages, "Error allocating a texture");
    // Reached only with status 0, so whatever was captured accompanies a successful run and
    // becomes warnings instead of an exception.
    warn_captured(messages);

    // PNG textures keep their coverage alpha; JPEG ones have none (their
    // colours are premultiplied by it, as the program writes them).
    const int channels = params.format == eqtexture::OUTPUT_PNG ? 4 : 3;
    py::dict result;
    for (const Texture &texture : textures) {
        const std::vector<std::array<int, 2>> pixels = eqtexture::VertexPixels(texture.layout);
        // One row for each vertex and two columns, so N vertices need exactly the 2N values
        // written below.
        py::array_t<std::int32_t> vertices({static_cast<py::ssize_t>(pixels.size()), py::ssize_t{2}});
        // The new array is contiguous and row by row, so a single moving pointer fills it:
        // vertices (3, 5) and (7, 9) are stored as 3, 5, 7, 9.
        std::int32_t *to = vertices.mutable_data();
        for (const std::array<int, 2> &p : pixels) {
            *to++ = p[0];
            *to++ = p[1];
        }
        // Later polygons of the same name replace earlier ones, as their
        // files would.
        result[py::str(texture.name)] = py::make_tuple(
            array_from_bitmap(texture.bitmap.get(), texture.layout.width, texture.layout.height, channels), vertices);
    }
    return result;
}

void init_textures(py::module_ &m)
{
    // The image has no default, so None must be passed explicitly to use the text's own
    // photograph. The options can only be given by name, and their defaults, None and 0, are the
    // values set_options takes as not given.
    m.def("extract_textures", &extract_textures, py::arg("image"), py::arg("datafile_text"), py::kw_only(),
          py::arg("antialias") = py::none(), py::arg("max_dimension") = py::none(),
          py::arg("magnification") = py::none(), py::arg("format") = py::none(), py::arg("kernel") = py::none(),
          py::arg("threads") = 0, R"doc(
Cuts the textures of planar polygons out of an equirectangular photograph,
as eqtexture does: {name: (texture, vertices)}.

image: the photograph, a file name (str or os.PathLike, any format
  rastrum.read reads) or a uint8 H x W x 3/4 array, row 0 the top; None
  takes the name of the text's -s.
datafile_text: the text of an eqtexture data file (polygon records and
  options). Its options override the arguments, as a data file overrides
  the command line; -d is ignored (no debug files).
antialias (-a), max_dimension (-w, the side of the largest texture, 64 ..
  8192), magnification (-m, pixels a scene unit), format (-f: "png" or
  "jpeg"), kernel (-i: "nearest", the default, "bilinear", "bicubic",
  "lanczos3", "bspline3", "bspline5" or "best"), threads (-j, 0 for every
  hardware thread).

name is the base name of the polygon's files (its name without its final
extension). texture is uint8, row 0 the top: H x W x 4 with the coverage
alpha for "png", H x W x 3 with premultiplied colours for "jpeg" (the
pictures before they are coded). vertices is int32 N x 2, the lines of the
polygon's .txt file: each vertex in texture pixels from the left and from
the bottom edge. A polygon without a texture (zero size, too large) is left
out with a RastrumWarning. Raises ValueError with the program's message for
a data file refused and OSError when the photograph cannot be read. Runs
one at a time in a process (its messages are captured); the GIL is
released while it works.
)doc");
}

} // namespace rastrum::python
