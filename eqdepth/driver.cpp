// The command line and the order of one run: the options, the model file
// read once, then for each view (the command line's one, or those of
// -views) the probe, or the render and the view's files, which a pipeline
// writes while the next view renders.
#include "eqdepth/eqdepth.h"
#include "eqdepth/raycore.h"
#include "common/metadata.h"
#include "common/option_check.h"
#include "common/parallel.h"
#include "common/owned.h"
#include "common/program_main.h"
#include "common/same_file.h"

#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <sys/time.h>
#include <unistd.h>

namespace eqdepth {

namespace {

// The units of -m's PNG, with the PNG samples a scene unit (a metre) makes.
const char *const METRIC_UNITS[] = {"m", "cm", "mm", nullptr};
const double METRIC_SCALES[] = {1, 100, 1000};

// Messages of the colour image's file.
const common::OutputMessages COLOUR_IMAGE_MESSAGES = {"Failed to create output depth map file", false,
                                                       "Failed to write"};

// Every option with the kinds of its values, in the order ParseOptions tests
// them: the words it passes over, and values that are not numbers, are
// warned about.

const common::options::Option KNOWN_OPTIONS[] = {
    {"-d", ""},   {"-r", "rr"},  {"-w", "i"}, {"-a", "i"}, {"-z", "r"}, {"-g", "r"},
    {"-p", "rr"}, {"-o", "rrr"}, {"-f", "s"}, {"-j", "i"}, {"-q", "i"}, {"-m", "", METRIC_UNITS},
    {"-tilt", "r"}, {"-roll", "r"}, {"-normals", ""}, {"-ids", ""}, {"-smooth", ""}, {"-views", "s"},
};

// True when word is one of the options.
bool is_option(const char *word)
{
    for (const common::options::Option &o : KNOWN_OPTIONS)
        if (std::strcmp(word, o.name) == 0)
            return true;
    return false;
}

} // namespace

void InitParams(State &state)
{
    state.params = DepthParams();
    state.outname.clear();
    state.views.clear();
    state.placement_options = false;
}

void GiveUsage(const State &state, const char *progname, FILE *out)
{
    const DepthParams &params = state.params;
    std::fprintf(out, "Usage: %s [options] modelfile\n", progname);
    std::fprintf(out, "Options\n");
    std::fprintf(out, "   -w n      Width of equirectangular depth map. Default: %d\n", params.width);
    std::fprintf(out, "   -a n      Antialias level. Default: %d\n", params.antialias);
    std::fprintf(out, "   -r r1 r2  Preset the depth range. Default is to find depth range\n");
    std::fprintf(out, "   -o x y z  Offset the camera position. Default: 0 0 0 (origin)\n");
    std::fprintf(out, "   -g n      Non linear greyscale mapping. Default: 1 (disabled)\n");
    std::fprintf(out, "   -z n      Pan (rotate) about up axis. Default: 0 (disabled)\n");
    std::fprintf(out, "   -p n n    Probe at supplied longitude and latitude. Default: off\n");
    std::fprintf(out, "   -f    output file name\n");
    std::fprintf(out, "   -d        Enable debug mode. Default: off\n");
    std::fprintf(out, "   -j n      Threads to render with. Default: all the machine has\n");
    std::fprintf(out, "   -q n      JPEG quality of the colour image, 1 to 100. Default: 100\n");
    std::fprintf(out, "   -m [unit] Also write the depth as float EXR; with unit m, cm or mm also as 16-bit PNG\n");
    std::fprintf(out, "   -tilt n   Tilt the camera up by n degrees. Default: 0\n");
    std::fprintf(out, "   -roll n   Roll the camera about its forward axis by n degrees. Default: 0\n");
    std::fprintf(out, "   -normals  Also write the surface normals as float EXR (name_normal.exr)\n");
    std::fprintf(out, "   -ids      Also write each pixel's model line id (name_id.png, name_id.txt)\n");
    std::fprintf(out, "   -smooth   Normals interpolated from the mesh files' vertex normals\n");
    std::fprintf(out, "   -views f  Render every view of file f (NAME X Y Z [PAN [TILT [ROLL]]] per line)\n");
}

std::string DefaultOutputName(const std::string &modelname)
{
    // The model's own name loses its last extension; a dot that begins the
    // name or lies in a folder's name does not count.
    const std::size_t slash = modelname.rfind('/');
    const std::size_t own = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = modelname.rfind('.');
    if (dot == std::string::npos || dot <= own)
        return modelname;
    return modelname.substr(0, dot);
}

double GetRunTime()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1000000.0;
}

namespace {

using Cursor = common::program::ArgumentCursor;

// The one value of the option name, in degrees, as radians in *radians;
// false after a message when it is missing or not a finite number (*radians
// then as it was).
bool angle_value(Cursor &arg, const char *name, double *radians)
{
    if (!arg.needs(name, 1))
        return false;
    double degrees = 0;
    if (!common::options::finite_value(name, arg.next(), degrees))
        return false;
    *radians = degrees * DEG_TO_RAD;
    return true;
}

// -m and its unit. The unit is optional: the next word is taken only when
// it names one and is not the model file, the last argument (that is, when
// two words follow). Another word there that is no option is a unit
// misspelt: refused (false) with the list of units.
bool metric_option(Cursor &arg, DepthParams &params)
{
    params.metric = 1;
    bool unit = false;
    for (int u = 0; METRIC_UNITS[u] != nullptr && arg.has_values(2); u++)
        if (std::strcmp(arg.peek(), METRIC_UNITS[u]) == 0) {
            params.metricscale = METRIC_SCALES[u];
            arg.next();
            unit = true;
            break;
        }
    if (!unit && arg.has_values(2) && !is_option(arg.peek())) {
        std::fprintf(stderr, "Option -m: unknown unit \"%s\", the units are m, cm and mm\n", arg.peek());
        return false;
    }
    return true;
}

} // namespace

int ParseOptions(State &state, int argc, char **argv, ProbeRequest *probe)
{
    using common::options::finite_value;
    DepthParams &params = state.params;
    // Each word is compared with the option names in this order; an option
    // that takes values moves on to its last value, which the comparisons
    // after it then see (so "-r 5 -w 100" also sets the width).
    for (Cursor arg(argc, argv, Cursor::Examine::ALL, Cursor::OneValue::COUNTED); arg.more(); arg.advance()) {
        if (arg.is("-d"))
            params.debug = 1;
        if (arg.is("-r")) {
            if (!arg.needs("-r", 2))
                return DEPTH_FAILED;
            if (!finite_value("-r", arg.next(), params.depthmin) || !finite_value("-r", arg.next(), params.depthmax))
                return DEPTH_FAILED;
            params.presetrange = 1;
        }
        if (arg.is("-w")) {
            if (!arg.needs("-w", 1))
                return DEPTH_FAILED;
            const int n = std::atoi(arg.next());
            params.width = (n / 4) * 4;
            params.height = (n / 4) * 2;
        }
        if (arg.is("-a")) {
            if (!arg.needs("-a", 1))
                return DEPTH_FAILED;
            const int n = std::atoi(arg.next());
            // n * n must fit the signed 32-bit divisor.
            if (n > 46340) {
                std::fprintf(stderr, "Antialias level %d is too large\n", n);
                return DEPTH_FAILED;
            }
            params.antialias = n > 0 ? n : 1;
        }
        if (arg.is("-z")) {
            if (!angle_value(arg, "-z", &params.pan))
                return DEPTH_FAILED;
            state.placement_options = true;
        }
        if (arg.is("-g")) {
            if (!arg.needs("-g", 1))
                return DEPTH_FAILED;
            if (!finite_value("-g", arg.next(), params.greypower))
                return DEPTH_FAILED;
        }
        if (arg.is("-p")) {
            if (!arg.needs("-p", 2))
                return DEPTH_FAILED;
            probe->active = 1;
            double lon = 0, lat = 0;
            if (!finite_value("-p", arg.next(), lon) || !finite_value("-p", arg.next(), lat))
                return DEPTH_FAILED;
            probe->longitude = lon * DEG_TO_RAD;
            probe->latitude = lat * DEG_TO_RAD;
        }
        if (arg.is("-o")) {
            if (!arg.needs("-o", 3))
                return DEPTH_FAILED;
            double x = 0, y = 0, z = 0;
            if (!finite_value("-o", arg.next(), x) || !finite_value("-o", arg.next(), y) ||
                !finite_value("-o", arg.next(), z))
                return DEPTH_FAILED;
            params.camera = Vector3{x, y, z};
            state.placement_options = true;
        }
        if (arg.is("-f")) {
            if (!arg.needs("-f", 1))
                return DEPTH_FAILED;
            state.outname = arg.next();
            state.placement_options = true;
        }
        if (arg.is("-j")) {
            if (!arg.needs("-j", 1))
                return DEPTH_FAILED;
            if (!common::options::thread_count_option(arg.next(), true, params.threads))
                return DEPTH_FAILED;
        }
        if (arg.is("-q")) {
            if (!arg.needs("-q", 1))
                return DEPTH_FAILED;
            params.quality = std::atoi(arg.next());
            if (params.quality < 1 || params.quality > 100) {
                std::fprintf(stderr, "Bad JPEG quality, must be 1 to 100\n");
                return DEPTH_FAILED;
            }
        }
        if (arg.is("-m") && !metric_option(arg, params))
            return DEPTH_FAILED;
        if (arg.is("-tilt")) {
            if (!angle_value(arg, "-tilt", &params.tilt))
                return DEPTH_FAILED;
            state.placement_options = true;
        }
        if (arg.is("-roll")) {
            if (!angle_value(arg, "-roll", &params.roll))
                return DEPTH_FAILED;
            state.placement_options = true;
        }
        if (arg.is("-normals"))
            params.normals = 1;
        if (arg.is("-ids"))
            params.ids = 1;
        if (arg.is("-smooth"))
            params.smooth = 1;
        if (arg.is("-views")) {
            if (!arg.needs("-views", 1))
                return DEPTH_FAILED;
            state.views = arg.next();
        }
    }
    common::options::check_command_line(KNOWN_OPTIONS, argc, argv, common::options::Walk::Chained);
    return DEPTH_OK;
}

void ProbeScene(const State &state, double longitude, double latitude)
{
    const Vector3 d{std::cos(latitude) * std::sin(longitude), std::cos(latitude) * std::cos(longitude),
                    std::sin(latitude)};
    double best = NO_HIT;
    Vector3 nearest{0, 0, 0};
    bool found = false;
    // The render's rule: the nearest hit of the ray test, or where it hits
    // nothing, of its tolerant form (a ray between two triangles along
    // their shared edge).
    for (int pass = 0; pass < 2 && !found; pass++)
        for (int m = 0; m < state.triangle_count(); m++) {
            Vector3 hit;
            if (pass == 0 ? Intersection(state, m, &hit, d) != 0
                          : RayHitTolerant(PrepareTriangle(state.geometry[static_cast<std::size_t>(m)]), d, &hit)) {
                const double d2 = HitDistance2(hit);
                if (d2 < best) {
                    best = d2;
                    nearest = hit;
                    found = true;
                }
            }
        }
    std::fprintf(stderr, "Probe\n");
    std::fprintf(stderr, "   Longitude: %g\n", longitude * RAD_TO_DEG);
    std::fprintf(stderr, "   Latitude: %g\n", latitude * RAD_TO_DEG);
    std::fprintf(stderr, "   Vector: (%g,%g,%g)\n", d.x, d.y, d.z);
    if (!found) {
        std::fprintf(stderr, "   No intersection found\n");
        return;
    }
    std::fprintf(stderr, "   Intersection depth: %g\n", std::sqrt(best));
    std::fprintf(stderr, "   Intersection point: (%g,%g,%g)\n", nearest.x, nearest.y, nearest.z);
}

namespace {

// The colour image as JPEG, top row first: quality 100 with the codec's
// default sampling unless -q chose one; a chosen quality of 90 or more
// keeps the full chroma resolution.
void encode_colour_image(const State &state, FILE *file)
{
    const DepthParams &params = state.params;
    if (params.quality == 0)
        JPEG_Write(file, state.image8.get(), params.width, params.height, 100);
    else
        JPEG_Write_Sampled(file, state.image8.get(), params.width, params.height, params.quality,
                           params.quality >= 90);
}

// The colour image's JPEG made in memory, where writing cannot fail (the
// codec would end the run on a failed write, with other threads at work).
void encode_colour_image(const State &state, EncodedFile *encoded)
{
    char *buffer = nullptr;
    std::size_t size = 0;
    FILE *memory = ::open_memstream(&buffer, &size);
    if (memory == nullptr)
        return;
    encode_colour_image(state, memory);
    const bool ok = std::fclose(memory) == 0;
    try {
        if (ok)
            encoded->bytes.assign(buffer, size);
        encoded->made = ok;
    } catch (const std::bad_alloc &) {
        // Encoded by the writer instead.
    }
    std::free(buffer);
}

// Writes the colour image as "<outname>.jpg" (the bytes of encoded when
// made) with the GPano tags that mark it as a whole equirectangular
// panorama.
int save_colour_image(const State &state, const EncodedFile *encoded = nullptr)
{
    const DepthParams &params = state.params;
    const std::string name = OutputName(state.outname, OUTPUT_COLOUR);
    common::OutputFile file(name, COLOUR_IMAGE_MESSAGES);
    if (!file.is_open())
        return DEPTH_FAILED;
    bool written = true;
    if (encoded != nullptr && encoded->made)
        written = std::fwrite(encoded->bytes.data(), 1, encoded->bytes.size(), file.get()) == encoded->bytes.size();
    else
        encode_colour_image(state, file.get());
    if (!file.close_stream(written))
        return DEPTH_FAILED;
    // Tagged before it takes the final name, so that the name never holds
    // an untagged or half-tagged image.
    common::metadata::Metadata tags = common::metadata::Empty();
    common::metadata::MarkEquirectangular(*tags, params.width, params.height);
    std::string error;
    if (!common::metadata::Write(*tags, file, error)) {
        if (!error.empty()) // (a failed read or write is reported by file)
            std::fprintf(stderr, "Failed to write the metadata of \"%s\": %s\n", name.c_str(), error.c_str());
        return DEPTH_FAILED;
    }
    return file.commit() ? DEPTH_OK : DEPTH_FAILED;
}

// True (after a message) when a file of outputs (the run's list) named
// after base would replace the named input file (the model, a mesh or a
// texture): that view is then refused before anything is written. A probe
// writes no images, and its check leaves them out.
bool overwrites_model(const std::vector<OutputKind> &outputs, const std::string &base, const char *modelname,
                      int probing)
{
    for (OutputKind kind : outputs) {
        if (probing && IsImageOutput(kind))
            continue;
        const std::string name = OutputName(base, kind);
        if (common::same_file(name, modelname)) {
            std::fprintf(stderr, "Output file \"%s\" would overwrite the geometry file \"%s\"\n", name.c_str(),
                         modelname);
            return true;
        }
    }
    return false;
}

// The share of the run's progress line that view v of n takes, the reading
// of the model taking as much as a tenth of one view.
struct ViewShare {
    double from, to;
    double at(double fraction) const { return from + (to - from) * fraction; }
};

ViewShare share_of_view(std::size_t v, std::size_t n)
{
    const double reading = 0.1 / (0.1 + static_cast<double>(n));
    const double each = (1 - reading) / static_cast<double>(n);
    return ViewShare{reading + each * static_cast<double>(v), reading + each * static_cast<double>(v + 1)};
}

// A view's files made in memory on threads of their own, which print
// nothing, while other work goes on (the view before written, the next
// view rendered): the EXR files, the depth map's TIFF but in debug mode
// (whose range message comes in its turn), and with colour_image the
// colour image's JPEG. What memory does not allow is left to the writers,
// as is what a thread that cannot start would make. Waited for when it
// goes.
class ViewEncoder {
public:
    ViewEncoder(State &out, bool colour_image)
    {
        try {
            exr_thread_ = std::thread([this, &out, colour_image] {
                try {
                    if (colour_image)
                        encode_colour_image(out, &colour);
                    EncodeExrFiles(out, &exr);
                } catch (const std::bad_alloc &) {
                }
            });
            if (!out.params.debug)
                tif_thread_ = std::thread([this, &out] {
                    try {
                        EncodeDepthImage(out, &tif);
                    } catch (const std::bad_alloc &) {
                    }
                });
        } catch (const std::system_error &) {
        }
    }
    ~ViewEncoder() { wait(); }
    ViewEncoder(const ViewEncoder &) = delete;
    ViewEncoder &operator=(const ViewEncoder &) = delete;
    void wait()
    {
        if (exr_thread_.joinable())
            exr_thread_.join();
        if (tif_thread_.joinable())
            tif_thread_.join();
    }

    EncodedFile colour;
    ViewExrFiles exr;
    EncodedDepthMap tif;

private:
    std::thread exr_thread_, tif_thread_;
};

// A view's output files in their order, from out's parameters and buffers:
// the colour image, the depth map, the metric depth, the normals and ids.
// Stops at the first file that fails (after its message). What encoded has
// made is written as made, once it is all made: no thread of it is at work
// while a file is written. The line is cleared before each file, so that a
// message starts on a line of its own.
int write_view(State &out, ViewEncoder &encoded, common::parallel::Progress &whole, const ViewShare &share,
               ExifToolSession *session)
{
    const char *base = out.outname.c_str();
    encoded.wait();
    whole.clear();
    if (save_colour_image(out, &encoded.colour) != DEPTH_OK)
        return DEPTH_FAILED;
    whole.reach(share.at(0.85));
    whole.clear();
    if (SaveDepthImage(out, base, session, &encoded.tif) != DEPTH_OK)
        return DEPTH_FAILED;
    whole.reach(share.at(0.9));
    whole.clear();
    if (SaveMetricDepth(out, base, &encoded.exr) != DEPTH_OK)
        return DEPTH_FAILED;
    whole.reach(share.at(0.95));
    whole.clear();
    const int extra = SaveNormalsAndIds(out, base, &encoded.exr);
    whole.reach(share.at(1));
    return extra;
}

// What the writing of a view needs, taken from the run's state so that the
// next view can render into fresh buffers meanwhile: the parameters (the
// depth map's range is found in them), the name, the buffers and the id
// table. Nothing of the scene.
std::unique_ptr<State> take_outputs(State &state)
{
    auto out = std::make_unique<State>();
    out->params = state.params;
    out->outname = state.outname;
    out->image8 = std::move(state.image8);
    out->depthmap = std::move(state.depthmap);
    out->normalmap = std::move(state.normalmap);
    out->idmap = std::move(state.idmap);
    if (state.params.ids)
        out->surfaces.lines = state.surfaces.lines;
    return out;
}

// Everything a run does once its scene is read, for one view up to its
// files: placement, debug dumps, then the probe or the render and the
// shading pass. A failure of the render or the shading pass keeps its
// message in *message rather than printing it: the files of the view
// before may still be being written, and say first what happened to them.
int render_view(State &state, const View &view, const ProbeRequest &probe, common::parallel::Progress &whole,
                const ViewShare &share, std::string *message)
{
    DepthParams &params = state.params;
    SetPlacement(params, view.placement);
    state.outname = view.name;
    const std::string &outname = state.outname;
    whole.reach(share.at(0));
    PlaceScene(state, view.placement);

    if (params.debug) {
        std::fprintf(stderr, "%d geometric objects\n", state.triangle_count());
        if (SaveSTL(state, outname.c_str()) != DEPTH_OK || SaveInfo(state, outname.c_str()) != DEPTH_OK)
            return DEPTH_FAILED;
    }
    if (probe.active) {
        ProbeScene(state, probe.longitude, probe.latitude);
        return DEPTH_OK;
    }

    if (SetupRender(state, message) != DEPTH_OK)
        return DEPTH_FAILED;
    whole.reach(share.at(0.05));
    // The winner of every sub-sample only where the shading pass needs it.
    const bool shade = params.normals || params.ids || HasSurfaceColours(state);
    std::vector<int> winners;
    const double t0 = GetRunTime();
    int rendered = DEPTH_OK;
    {
        common::parallel::Progress rows(params.height, true,
                                         common::parallel::Share{&whole, share.at(0.05), share.at(0.7)});
        rendered = RenderScene(state, shade ? &winners : nullptr, &rows, message);
    }
    whole.reach(share.at(0.7));
    if (rendered == DEPTH_OK && shade)
        rendered = ShadeScene(state, winners, message);
    if (rendered != DEPTH_OK)
        return DEPTH_FAILED;
    whole.reach(share.at(0.8));
    const double t1 = GetRunTime();
    if (params.debug)
        std::fprintf(stderr, "Run time: %.2lf sec\n", t1 - t0);
    return DEPTH_OK;
}

// One view handed on from its render: its outputs with the files being made
// of them, or the message of a render that failed.
struct ViewJob {
    const View *view = nullptr;
    ViewShare share{0, 0};
    int rendered = DEPTH_FAILED;
    std::string message;
    std::unique_ptr<State> out;
    std::unique_ptr<ViewEncoder> encoder;
};

// The views' files, written in the order of the views by one thread of
// their own while the next views render (threaded), or there and then;
// each view's outcome (the render's message, the files' messages, the
// line saying it failed) is printed by that thread in the same order, so
// that the messages are those of one loop. At most two views wait, so
// that the buffers of no more than four views are held at once.
class ViewPipeline {
public:
    ViewPipeline(bool threaded, bool many, const std::string &views_file, common::parallel::Progress &whole,
                 ExifToolSession *session)
        : many_(many), views_file_(views_file), whole_(whole), session_(session)
    {
        if (!threaded)
            return;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            // Written there and then.
        }
    }
    ~ViewPipeline() { finish(); }
    ViewPipeline(const ViewPipeline &) = delete;
    ViewPipeline &operator=(const ViewPipeline &) = delete;

    void push(ViewJob job)
    {
        if (!thread_.joinable()) {
            settle(job);
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return queue_.size() < 2; });
        queue_.push_back(std::move(job));
        ready_.notify_one();
    }
    // Waits for every view handed on; the number of them that failed.
    int finish()
    {
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                closed_ = true;
            }
            ready_.notify_one();
            thread_.join();
        }
        return failed_;
    }
    int failed() const { return failed_; }

private:
    void run()
    {
        for (;;) {
            ViewJob job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
                if (queue_.empty())
                    return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            room_.notify_one();
            settle(job);
        }
    }
    void settle(ViewJob &job)
    {
        int status = job.rendered;
        if (status != DEPTH_OK) {
            whole_.clear();
            std::fputs(job.message.c_str(), stderr);
        } else {
            try {
                status = write_view(*job.out, *job.encoder, whole_, job.share, session_);
            } catch (const std::bad_alloc &) {
                std::fprintf(stderr, "eqdepth: out of memory\n");
                status = DEPTH_FAILED;
            }
        }
        job.encoder.reset();
        job.out.reset();
        if (status == DEPTH_OK)
            return;
        failed_++;
        if (many_) {
            whole_.clear();
            std::fprintf(stderr, "View \"%s\" (line %d of \"%s\") failed\n", job.view->name.c_str(), job.view->line,
                         views_file_.c_str());
        }
    }

    bool many_;
    const std::string &views_file_;
    common::parallel::Progress &whole_;
    ExifToolSession *session_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<ViewJob> queue_;
    bool closed_ = false;
    int failed_ = 0; // written by the writing thread alone, read after finish()
};

// The views of a run: those of the views file, or the one of the command
// line. DEPTH_FAILED after a message when the views file cannot be read or
// the command line's name is longer than longest.
int list_views(const State &state, std::size_t longest, std::vector<View> *views, int *bad)
{
    if (!state.views.empty()) {
        if (state.placement_options)
            std::fprintf(stderr, "Warning: with -views each view gives its camera and name; -o, -z, -tilt, -roll "
                                 "and -f are not used\n");
        return ReadViews(state.views.c_str(), longest, views, bad);
    }
    if (state.outname.size() > longest) {
        std::fprintf(stderr, "Output name \"%s\" is too long: at most %zu bytes\n", state.outname.c_str(), longest);
        return DEPTH_FAILED;
    }
    views->push_back(View{state.outname, PlacementOf(state.params), 0});
    return DEPTH_OK;
}

// Reads the scene once, in the scene frame, for each view to place, closes
// the model and keeps the scene; the views whose outputs would replace a
// mesh or texture file read are then refused too. DEPTH_FAILED after a
// message when the model cannot be read, the one view of the command line
// is refused, or the scene cannot be kept.
int read_scene(State &state, common::OwnedFile &model, const char *modelname, const std::vector<OutputKind> &outputs,
               const std::vector<View> &views, int probing, common::parallel::Progress &whole,
               std::vector<bool> &refused)
{
    std::vector<std::string> meshes;
    state.defer_placement = true;
    const int read = ReadModel(state, model.get(), FolderOf(modelname), &meshes);
    model.reset();
    whole.reach(share_of_view(0, views.size()).from);
    whole.clear();
    if (read != DEPTH_OK)
        return DEPTH_FAILED;
    // Texture files (real paths; an embedded texture's key is not one).
    for (const std::string &texture : state.surfaces.files)
        if (!texture.empty() && texture[0] == '/')
            meshes.push_back(texture);
    for (std::size_t v = 0; v < views.size(); v++)
        for (const std::string &mesh : meshes)
            if (!refused[v] && overwrites_model(outputs, views[v].name, mesh.c_str(), probing))
                refused[v] = true;
    if (state.views.empty() && refused[0])
        return DEPTH_FAILED;
    // Not a failure (an empty scene renders black), but most likely not the
    // model file that was meant: another format, or a folder.
    if (state.triangle_count() == 0)
        std::fprintf(stderr, "Warning: no primitives in \"%s\"\n", modelname);
    if (!KeepWorld(state)) {
        std::fprintf(stderr, "Out of memory: the scene of %d triangles cannot be kept\n", state.triangle_count());
        return DEPTH_FAILED;
    }
    return DEPTH_OK;
}

// Renders the views one after another, each from the parameters of the
// command line (SaveDepthImage leaves its range in them), and writes their
// files; the number of views that failed. With a views file the files of
// the views are written while the next ones render (not in debug mode,
// whose messages come in the order of the work), and every view's outcome
// is reported in the order of the file. Their colour images are then made
// in memory: a full disk fails the view with the file's name and reason,
// where the codec writing to the file would end the run. Should the
// exiftool session end, the views after it are tagged by an exiftool of
// their own. The one view of the command line stops at its first failure.
int render_views(State &state, const std::vector<View> &views, const std::vector<bool> &refused,
                 const ProbeRequest &probe, common::parallel::Progress &whole, ExifToolSession *session)
{
    const bool many = !state.views.empty();
    const bool threaded = many && !state.params.debug && !probe.active;
    const DepthParams given = state.params;
    int failed = 0;
    ViewPipeline pipeline(threaded, many, state.views, whole, session);
    for (std::size_t v = 0; v < views.size(); v++) {
        if (refused[v]) {
            failed++;
            continue;
        }
        state.params = given;
        ViewJob job;
        job.view = &views[v];
        job.share = share_of_view(v, views.size());
        job.rendered = render_view(state, views[v], probe, whole, job.share, &job.message);
        if (probe.active && job.rendered == DEPTH_OK)
            continue;
        // The view's files begin to be made in memory at once.
        if (job.rendered == DEPTH_OK) {
            job.out = take_outputs(state);
            job.encoder = std::make_unique<ViewEncoder>(*job.out, threaded);
        }
        pipeline.push(std::move(job));
        if (!many && pipeline.failed() > 0)
            break;
    }
    return failed + pipeline.finish();
}

} // namespace

int RunDepth(State &state, const ProbeRequest &probe, const char *modelname)
{
    const DepthParams &params = state.params;
    if (params.width < 4) {
        std::fprintf(stderr, "The image width must be at least 4 pixels\n");
        return DEPTH_FAILED;
    }
    // The EXR files' compression shares the threads of the render.
    if (params.metric || params.normals || params.ids)
        SetOutputThreads(params.threads);
    common::OwnedFile model;
    if (OpenModel(modelname, &model) != MODEL_OPENED)
        return DEPTH_FAILED;
    if (state.outname.empty())
        state.outname = DefaultOutputName(modelname);
    // The files of every view, for the checks before anything is read.
    const std::vector<OutputKind> outputs = RunOutputs(params);
    std::vector<View> views;
    int bad = 0;
    if (list_views(state, LongestBaseName(outputs), &views, &bad) != DEPTH_OK)
        return DEPTH_FAILED;

    // A view whose outputs would replace an input file is refused (a
    // single run before anything is read, as always).
    std::vector<bool> refused(views.size(), false);
    for (std::size_t v = 0; v < views.size(); v++)
        refused[v] = overwrites_model(outputs, views[v].name, modelname, probe.active);
    if (state.views.empty() && refused[0])
        return DEPTH_FAILED;
    // With a views file one exiftool tags every depth map: started now by
    // this thread, which lives for the run, so that perl loads while the
    // model is read.
    const bool many = !state.views.empty();
    ExifToolSession session;
    const std::string config = ExifToolConfigPath();
    const bool tagging = many && !probe.active && !config.empty() && access(config.c_str(), R_OK) == 0;
    if (tagging)
        session.start(config);
    // The run's progress line, from the reading of the model (which says
    // nothing of its own progress: the line moves on its own meanwhile) to
    // the last file.
    common::parallel::Progress whole(1, !params.debug && !probe.active);
    whole.tick();
    if (read_scene(state, model, modelname, outputs, views, probe.active, whole, refused) != DEPTH_OK)
        return DEPTH_FAILED;
    const int failed = bad + render_views(state, views, refused, probe, whole, tagging ? &session : nullptr);
    whole.finish();
    if (failed > 0 && many)
        std::fprintf(stderr, "%d of %zu views failed\n", failed, views.size() + static_cast<std::size_t>(bad));
    return failed > 0 ? DEPTH_FAILED : DEPTH_OK;
}

} // namespace eqdepth
