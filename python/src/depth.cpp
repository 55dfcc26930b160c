// rastrum.render_depth: eqdepth's core, the colour image and the depth
// buffer returned as arrays instead of written as files.
#include "binding.h"
#include "images.h"

#include "common/maths.h"
#include "common/owned.h"
#include "eqdepth/eqdepth.h"

#include <cstdio>
#include <string>
#include <vector>

namespace rastrum::python {

namespace {

// The options as eqdepth's option scan sets them, with its messages.
void set_options(eqdepth::State &state, int width, int antialias, const std::vector<double> &origin, double pan,
                 int threads, const py::object &depth_range, double grey_power)
{
    eqdepth::DepthParams &params = state.params;
    params.width = (width / 4) * 4;
    params.height = (width / 4) * 2;
    if (params.width < 4)
        throw py::value_error("The image width must be at least 4 pixels");
    if (antialias > 46340)
        throw py::value_error("Antialias level " + std::to_string(antialias) + " is too large");
    params.antialias = antialias > 0 ? antialias : 1;
    params.antialias2 = antialias >= 2 ? antialias * antialias : 1;
    if (origin.size() != 3)
        throw py::value_error("origin is the camera position (x, y, z)");
    params.camera = Vector3{origin[0], origin[1], origin[2]};
    params.pan = pan * DEG_TO_RAD;
    params.threads = thread_count_argument(threads);
    params.greypower = grey_power;
    if (!depth_range.is_none()) {
        const std::pair<double, double> range = depth_range.cast<std::pair<double, double>>();
        params.depthmin = range.first;
        params.depthmax = range.second;
        params.presetrange = 1;
    }
}

// Reads the model, from a file or from text, into the scene and sorts it.
// 0, or 1 when the file cannot be opened, 2 when the model is refused (the
// reader has printed why).
int load_scene(eqdepth::State &state, const std::string &path, const std::string &text, bool is_text)
{
    rastrum::OwnedFile model(is_text ? fmemopen(const_cast<char *>(text.data()), text.size(), "r")
                                     : std::fopen(path.c_str(), "r"));
    if (!model)
        return 1;
    // A model given as text takes relative mesh names in the current folder.
    if (eqdepth::ReadModel(state, model.get(), is_text ? std::string() : eqdepth::FolderOf(path)) !=
        eqdepth::DEPTH_OK)
        return 2;
    if (state.ngeometry == 0)
        std::fprintf(stderr, "Warning: no primitives in \"%s\"\n", is_text ? "<model text>" : path.c_str());
    eqdepth::SortScene(state);
    return 0;
}

py::tuple render_depth(const py::object &scene, int width, int antialias, const std::vector<double> &origin,
                       double pan, int threads, bool metric, const py::object &depth_range, double grey_power)
{
    // A str holding a line feed is the model itself; any other str or
    // os.PathLike names the model file.
    const bool is_text = py::isinstance<py::str>(scene) && scene.cast<std::string>().find('\n') != std::string::npos;
    const std::string text = is_text ? scene.cast<std::string>() : std::string();
    const std::string path = is_text ? std::string() : path_argument(scene);
    eqdepth::State state;
    eqdepth::InitParams(state);
    set_options(state, width, antialias, origin, pan, threads, depth_range, grey_power);
    const eqdepth::DepthParams &params = state.params;

    std::string messages;
    const int loaded = captured(messages, [&]() { return load_scene(state, path, text, is_text); });
    if (loaded == 1)
        raise_failure(Failure::Os, "", "Failed to open geometry file \"" + path + "\"");
    if (loaded != 0)
        raise_failure(Failure::Value, messages, "Failed to read the model");
    warn_captured(messages);

    const int w = params.width;
    const int h = params.height;
    int status;
    {
        // The render runs without the capture, so that renders on several
        // threads run at the same time; it prints only when memory runs out.
        py::gil_scoped_release release;
        status = eqdepth::SetupRender(state);
        if (status == eqdepth::DEPTH_OK)
            status = eqdepth::RenderScene(state);
    }
    if (status != eqdepth::DEPTH_OK)
        raise_failure(Failure::Memory, "",
                      "Not enough memory to render " + std::to_string(w) + " x " + std::to_string(h) + " pixels");

    py::array_t<std::uint8_t> rgb = array_from_bitmap(state.image8.get(), w, h, 3);
    const std::size_t stride = static_cast<std::size_t>(w);
    if (metric) {
        // The values of the metric EXR: +infinity where nothing was hit.
        py::array_t<float> depth({static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w)});
        float *out = depth.mutable_data();
        {
            py::gil_scoped_release release;
            for (int r = 0; r < h; r++) {
                const float *from = state.depthmap.data() + static_cast<std::size_t>(h - 1 - r) * stride;
                for (int x = 0; x < w; x++)
                    *out++ = eqdepth::MetricDepthValue(from[x]);
            }
        }
        return py::make_tuple(rgb, depth);
    }
    // The samples of the 16-bit depth map (its three channels are equal).
    std::vector<BitmapPixel16> grey;
    const int mapped = captured(messages, [&]() { return eqdepth::DepthGreyImage(state, grey); });
    if (mapped != eqdepth::DEPTH_OK)
        raise_failure(Failure::Memory, messages, "Not enough memory for the depth map");
    py::array_t<std::uint16_t> depth({static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w)});
    std::uint16_t *out = depth.mutable_data();
    {
        py::gil_scoped_release release;
        for (int r = 0; r < h; r++) {
            const BitmapPixel16 *from = grey.data() + static_cast<std::size_t>(h - 1 - r) * stride;
            for (int x = 0; x < w; x++)
                *out++ = from[x].red;
        }
    }
    return py::make_tuple(rgb, depth);
}

} // namespace

void init_depth(py::module_ &m)
{
    m.def("render_depth", &render_depth, py::arg("scene"), py::kw_only(), py::arg("width") = 2048,
          py::arg("antialias") = 1, py::arg("origin") = std::vector<double>{0, 0, 0}, py::arg("pan") = 0.0,
          py::arg("threads") = 0, py::arg("metric") = true, py::arg("depth_range") = py::none(),
          py::arg("grey_power") = 1.0, R"doc(
Renders an eqdepth model into arrays: (rgb, depth), the pictures eqdepth
writes as files, row 0 the top.

scene: the model file's name (str or os.PathLike; mesh names relative to its
  folder), or the model's text itself (a str holding a line feed; mesh names
  relative to the current folder).
width: the image width (-w), rounded down to a multiple of 4; the height is
  half of it.
antialias: a x a rays a pixel (-a).
origin: the camera position (-o x y z), subtracted from every vertex.
pan: a turn of the scene about the up axis, degrees (-z).
threads: render threads (-j), 0 for every hardware thread; the result is
  the same for any count.
metric: True: depth is float32 H x W, the radial distance in model units
  (metres) averaged over the pixel's rays, +inf where nothing was hit: the
  values of eqdepth -m's NAME_depth.exr. False: depth is uint16 H x W, the
  grey samples of the depth map NAME.tif (nearer is lighter, 0 where
  nothing was hit), mapped over depth_range (-r near far; default: the
  range of the hits) with the exponent grey_power (-g).

rgb is uint8 H x W x 3, the colour image before its JPEG coding. A primitive
without -c gets a random colour, as in the program. Raises OSError when the
model file cannot be opened and ValueError with the program's message when
the model is refused. The GIL is released while it renders, and renders on
several threads run at the same time.
)doc");
}

} // namespace rastrum::python
