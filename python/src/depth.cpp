// rastrum.render_depth and rastrum.render_views: eqdepth's core, the colour
// image, the depth buffer and the shading pass's normal and id maps
// returned as arrays instead of written as files. The scene is read once,
// in the scene frame, and placed for each view, as the program reads it
// and runs each of its views.
#include "binding.h"
#include "images.h"

#include "rastrum/maths.h"
#include "common/owned.h"
#include "eqdepth/eqdepth.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace rastrum::python {

namespace {

// The options as eqdepth's option scan sets them, with its messages. The
// placement (-o, -z, -tilt, -roll) is set per view.
void set_options(eqdepth::State &state, int width, int antialias, int threads, const py::object &depth_range,
                 double grey_power, bool normals, bool ids, bool smooth)
{
    eqdepth::DepthParams &params = state.params;
    params.width = (width / 4) * 4;
    params.height = (width / 4) * 2;
    if (params.width < 4)
        throw py::value_error("The image width must be at least 4 pixels");
    if (antialias > 46340)
        throw py::value_error("Antialias level " + std::to_string(antialias) + " is too large");
    params.antialias = antialias > 0 ? antialias : 1;
    params.threads = thread_count_argument(threads);
    if (!std::isfinite(grey_power))
        throw py::value_error("grey_power must be a finite number");
    params.greypower = grey_power;
    if (!depth_range.is_none()) {
        const std::vector<double> range = numbers_argument(depth_range, "depth_range", 2);
        if (!std::isfinite(range[0]) || !std::isfinite(range[1]))
            throw py::value_error("depth_range must hold two finite numbers");
        params.depthmin = range[0];
        params.depthmax = range[1];
        params.presetrange = 1;
    }
    params.normals = normals ? 1 : 0;
    params.ids = ids ? 1 : 0;
    params.smooth = smooth ? 1 : 0;
}

// One camera placement, as -o, -z, -tilt and -roll give it (degrees).
eqdepth::Placement placement_argument(const py::handle &origin, const py::handle &pan, const py::handle &tilt,
                                      const py::handle &roll)
{
    const std::vector<double> o = numbers_argument(origin, "origin (the camera position x, y, z)", 3);
    eqdepth::Placement placement{Vector3{o[0], o[1], o[2]}, number_argument(pan, "pan") * DEG_TO_RAD,
                                 number_argument(tilt, "tilt") * DEG_TO_RAD, number_argument(roll, "roll") * DEG_TO_RAD};
    for (const double v : {o[0], o[1], o[2], placement.pan, placement.tilt, placement.roll})
        if (!std::isfinite(v))
            throw py::value_error("a view's origin, pan, tilt and roll must be finite numbers");
    return placement;
}

// Reads the model, from a file or from text, in the scene frame, and keeps
// it for the placements. 0, or 1 when the file cannot be opened, 2 when the
// model is refused, 3 when memory runs out (each after a message).
int load_scene(eqdepth::State &state, const std::string &path, const std::string &text, bool is_text)
{
    common::OwnedFile model;
    if (is_text) {
        model.reset(fmemopen(const_cast<char *>(text.data()), text.size(), "r"));
    } else {
        // The program's checks of its model file, with its messages.
        const eqdepth::ModelOpening opened = eqdepth::OpenModel(path.c_str(), &model);
        if (opened != eqdepth::MODEL_OPENED)
            return opened == eqdepth::MODEL_NOT_OPENED ? 1 : 2;
    }
    if (!model)
        return 3;
    state.defer_placement = true;
    // A model given as text takes relative mesh names in the current folder.
    if (eqdepth::ReadModel(state, model.get(), is_text ? std::string() : eqdepth::FolderOf(path)) !=
        eqdepth::DEPTH_OK)
        return 2;
    if (state.triangle_count() == 0)
        std::fprintf(stderr, "Warning: no primitives in \"%s\"\n", is_text ? "<model text>" : path.c_str());
    if (!eqdepth::KeepWorld(state)) {
        std::fprintf(stderr, "Out of memory: the scene of %d triangles cannot be kept\n", state.triangle_count());
        return 3;
    }
    return 0;
}

// An upright array of height x width x count values from a buffer whose
// row 0 is the bottom (count 1: H x W).
template <typename Out, typename In>
py::array_t<Out> upright_array(const std::vector<In> &buffer, int w, int h, int count)
{
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w)};
    if (count > 1)
        shape.push_back(count);
    py::array_t<Out> array(shape);
    Out *out = array.mutable_data();
    py::gil_scoped_release release;
    const std::size_t row = static_cast<std::size_t>(w) * static_cast<std::size_t>(count);
    for (int r = 0; r < h; r++) {
        const In *from = buffer.data() + static_cast<std::size_t>(h - 1 - r) * row;
        for (std::size_t k = 0; k < row; k++)
            *out++ = static_cast<Out>(from[k]);
    }
    return array;
}

// The depth array: the metric EXR's floats, or the 16-bit map's samples.
py::array depth_array(eqdepth::State &state, bool metric)
{
    const int w = state.params.width, h = state.params.height;
    if (metric) {
        // The values of the metric EXR: +infinity where nothing was hit.
        std::vector<float> values(state.depthmap.size());
        {
            py::gil_scoped_release release;
            for (std::size_t k = 0; k < values.size(); k++)
                values[k] = eqdepth::MetricDepthValue(state.depthmap[k]);
        }
        return upright_array<float>(values, w, h, 1);
    }
    // The samples of the 16-bit depth map (its three channels are equal).
    std::vector<BitmapPixel16> grey;
    std::string messages;
    const int mapped = captured(messages, [&]() { return eqdepth::DepthGreyImage(state, grey); });
    if (mapped != eqdepth::DEPTH_OK)
        raise_failure(Failure::Memory, messages, "Not enough memory for the depth map");
    std::vector<std::uint16_t> samples(grey.size());
    for (std::size_t k = 0; k < grey.size(); k++)
        samples[k] = grey[k].red;
    return upright_array<std::uint16_t>(samples, w, h, 1);
}

// Renders one view of the scene kept in state, from the parameters given
// (a view leaves its depth range in them), and returns (rgb, depth), or a
// dict with the normals and ids when they were asked for.
py::object render_view(eqdepth::State &state, const eqdepth::DepthParams &given, const eqdepth::Placement &placement,
                       bool metric)
{
    state.params = given;
    eqdepth::SetPlacement(state.params, placement);
    const eqdepth::DepthParams &params = state.params;
    const int w = params.width;
    const int h = params.height;
    int status;
    {
        // The render runs without the capture, so that renders on several
        // threads run at the same time; it prints only when memory runs out.
        py::gil_scoped_release release;
        eqdepth::PlaceScene(state, placement);
        status = eqdepth::SetupRender(state);
        // The winner of every sub-sample only where the shading pass needs
        // it: the surfaces' own colours, the normals, the ids.
        const bool shade = params.normals || params.ids || eqdepth::HasSurfaceColours(state);
        std::vector<int> winners;
        if (status == eqdepth::DEPTH_OK)
            status = eqdepth::RenderScene(state, shade ? &winners : nullptr);
        if (status == eqdepth::DEPTH_OK && shade)
            status = eqdepth::ShadeScene(state, winners);
    }
    if (status != eqdepth::DEPTH_OK)
        raise_failure(Failure::Memory, "",
                      "Not enough memory to render " + std::to_string(w) + " x " + std::to_string(h) + " pixels");

    py::array_t<std::uint8_t> rgb = array_from_bitmap(state.image8.get(), w, h, 3, 0, params.threads);
    py::array depth = depth_array(state, metric);
    if (!params.normals && !params.ids)
        return py::make_tuple(rgb, depth);
    py::dict result;
    result["rgb"] = rgb;
    result["depth"] = depth;
    if (params.normals)
        result["normals"] = upright_array<float>(state.normalmap, w, h, 3);
    if (params.ids) {
        // 16 bits as the id PNG holds them, 32 as the id EXR when the model
        // has more ids than 16 bits hold.
        const std::vector<std::string> &lines = state.surfaces.lines;
        if (lines.size() > 65535)
            result["ids"] = upright_array<std::uint32_t>(state.idmap, w, h, 1);
        else
            result["ids"] = upright_array<std::uint16_t>(state.idmap, w, h, 1);
        py::dict table;
        for (std::size_t id = 1; id <= lines.size(); id++)
            table[py::int_(id)] = py::str(lines[id - 1]);
        result["id_lines"] = table;
    }
    return std::move(result);
}

// The scene argument read into state: a str holding a line feed is the
// model itself; any other str or os.PathLike names the model file.
void read_scene(eqdepth::State &state, const py::object &scene)
{
    const bool is_text = py::isinstance<py::str>(scene) && scene.cast<std::string>().find('\n') != std::string::npos;
    const std::string text = is_text ? scene.cast<std::string>() : std::string();
    const std::string path = is_text ? std::string() : path_argument(scene);
    std::string messages;
    const int loaded = captured(messages, [&]() { return load_scene(state, path, text, is_text); });
    if (loaded == 1)
        raise_failure(Failure::Os, messages, "Failed to open geometry file \"" + path + "\"");
    if (loaded == 3)
        raise_failure(Failure::Memory, messages, "Out of memory reading the model");
    if (loaded != 0)
        raise_failure(Failure::Value, messages, "Failed to read the model");
    warn_captured(messages);
}

py::object render_depth(const py::object &scene, int width, int antialias, const py::object &origin,
                        const py::object &pan, const py::object &tilt, const py::object &roll, int threads,
                        bool metric, const py::object &depth_range, double grey_power, bool normals, bool ids,
                        bool smooth)
{
    eqdepth::State state;
    eqdepth::InitParams(state);
    set_options(state, width, antialias, threads, depth_range, grey_power, normals, ids, smooth);
    const eqdepth::Placement placement = placement_argument(origin, pan, tilt, roll);
    read_scene(state, scene);
    const eqdepth::DepthParams given = state.params;
    return render_view(state, given, placement, metric);
}

// One view of render_views: a dict with "origin" and optionally "pan",
// "tilt", "roll", or a sequence (x, y, z[, pan[, tilt[, roll]]]) as a line
// of eqdepth's views file.
eqdepth::Placement view_argument(const py::handle &view)
{
    const py::int_ zero(0);
    if (py::isinstance<py::dict>(view)) {
        const py::dict d = py::reinterpret_borrow<py::dict>(view);
        for (const auto &item : d) {
            const std::string key = py::str(item.first).cast<std::string>();
            if (key != "origin" && key != "pan" && key != "tilt" && key != "roll")
                throw py::value_error("a view holds \"origin\", \"pan\", \"tilt\" and \"roll\", not \"" + key + "\"");
        }
        if (!d.contains("origin"))
            throw py::value_error("a view needs its \"origin\" (x, y, z)");
        return placement_argument(d["origin"], d.contains("pan") ? d["pan"] : zero,
                                  d.contains("tilt") ? d["tilt"] : zero, d.contains("roll") ? d["roll"] : zero);
    }
    const std::vector<double> v = numbers_argument(view, "a view (x, y, z[, pan[, tilt[, roll]]])", 0);
    if (v.size() < 3 || v.size() > 6)
        throw py::value_error("a view is (x, y, z[, pan[, tilt[, roll]]]): 3 to 6 numbers, not " +
                              std::to_string(v.size()));
    const py::tuple origin = py::make_tuple(v[0], v[1], v[2]);
    return placement_argument(origin, py::float_(v.size() > 3 ? v[3] : 0.0), py::float_(v.size() > 4 ? v[4] : 0.0),
                              py::float_(v.size() > 5 ? v[5] : 0.0));
}

py::list render_views(const py::object &scene, const py::iterable &views, int width, int antialias, int threads,
                      bool metric, const py::object &depth_range, double grey_power, bool normals, bool ids,
                      bool smooth)
{
    eqdepth::State state;
    eqdepth::InitParams(state);
    set_options(state, width, antialias, threads, depth_range, grey_power, normals, ids, smooth);
    // Every view is checked before the scene is read.
    std::vector<eqdepth::Placement> placements;
    for (const py::handle view : views)
        placements.push_back(view_argument(view));
    read_scene(state, scene);
    const eqdepth::DepthParams given = state.params;
    py::list results;
    for (const eqdepth::Placement &placement : placements)
        results.append(render_view(state, given, placement, metric));
    return results;
}

} // namespace

void init_depth(py::module_ &m)
{
    m.def("render_depth", &render_depth, py::arg("scene"), py::kw_only(), py::arg("width") = 2048,
          py::arg("antialias") = 1, py::arg("origin") = py::make_tuple(0, 0, 0), py::arg("pan") = 0.0,
          py::arg("tilt") = 0.0, py::arg("roll") = 0.0, py::arg("threads") = 0, py::arg("metric") = true,
          py::arg("depth_range") = py::none(), py::arg("grey_power") = 1.0, py::arg("normals") = false,
          py::arg("ids") = false, py::arg("smooth") = false, R"doc(
Renders an eqdepth model into arrays: (rgb, depth), the pictures eqdepth
writes as files, row 0 the top; with normals or ids a dict that adds them.

scene: the model file's name (str or os.PathLike; mesh names relative to its
  folder), or the model's text itself (a str holding a line feed; mesh names
  relative to the current folder).
width: the image width (-w), rounded down to a multiple of 4; the height is
  half of it.
antialias: a x a rays a pixel (-a).
origin: the camera position (-o x y z), subtracted from every vertex.
pan: a turn of the scene about the up axis, degrees (-z).
tilt, roll: the camera turned up about its right axis and about its forward
  axis, degrees (-tilt, -roll).
threads: render threads (-j), 0 for every hardware thread; the result is
  the same for any count.
metric: True: depth is float32 H x W, the radial distance in model units
  (metres) averaged over the pixel's rays, +inf where nothing was hit: the
  values of eqdepth -m's NAME_depth.exr. False: depth is uint16 H x W, the
  grey samples of the depth map NAME.tif (nearer is lighter, 0 where
  nothing was hit), mapped over depth_range (-r near far; default: the
  range of the hits) with the exponent grey_power (-g).
normals: also the surface normals (-normals): float32 H x W x 3, the unit
  normal (x, y, z) in the scene frame of the surface each pixel's centre
  ray hits, facing the camera, 0 where nothing is hit (NAME_normal.exr's
  R, G, B).
ids: also the model line ids (-ids): H x W, uint16 (uint32 when the model
  has more than 65535 ids, as NAME_id.exr), the id of the line each pixel's
  centre ray hits, 0 where nothing is hit (NAME_id.png); and id_lines, a
  dict {id: "LINE KEYWORD [MESH FILE]"}, the lines of NAME_id.txt.
smooth: normals interpolated from the mesh files' vertex normals (-smooth).

Returns (rgb, depth) when neither normals nor ids is asked for; otherwise a
dict with "rgb", "depth" and "normals" and/or "ids" with "id_lines". rgb is
uint8 H x W x 3, the colour image before its JPEG coding: the lines' -c
colours, the meshes' vertex colours and textures, and a random colour for a
primitive without either, as in the program. Raises OSError when the model
file cannot be opened and ValueError with the program's message when the
model is refused. The GIL is released while it renders, and renders on
several threads run at the same time.
)doc");

    m.def("render_views", &render_views, py::arg("scene"), py::arg("views"), py::kw_only(), py::arg("width") = 2048,
          py::arg("antialias") = 1, py::arg("threads") = 0, py::arg("metric") = true,
          py::arg("depth_range") = py::none(), py::arg("grey_power") = 1.0, py::arg("normals") = false,
          py::arg("ids") = false, py::arg("smooth") = false, R"doc(
Renders many views of one model, read once: eqdepth -views. Returns a list
with one result a view, each what render_depth returns for that camera.

views: an iterable of views, each a dict {"origin": (x, y, z), "pan": p,
  "tilt": t, "roll": r} (pan, tilt and roll optional, degrees) or a
  sequence (x, y, z[, pan[, tilt[, roll]]]) as a line of a views file.
The other arguments are render_depth's, the same for every view. Each
view's depth range is found anew (unless depth_range is given), as the
program finds it for each line of its views file.
)doc");
}

} // namespace rastrum::python
