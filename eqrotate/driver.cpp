// The run of eqrotate: options, input, rotation list, output file.
//
// Every failure prints one line on standard error and gives EQROTATE_FAILED;
// the only thing written on standard output is the result line of the line
// search. Fatal errors inside the JPEG codec end the process with the
// codec's own message (its standard error manager).
#include "eqrotate/eqrotate.h"
#include "eqrotate/projections.h"
#include "common/input_check.h"
#include "common/metadata.h"
#include "common/option_check.h"
#include "common/owned.h"
#include "common/parallel.h"
#include "common/program_main.h"
#include "common/same_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <sys/stat.h>

namespace eqrotate {

namespace {

using Bitmap = common::OwnedBitmap;

using Cursor = common::program::ArgumentCursor;

// Messages of the output image's file.
const common::OutputMessages OUTPUT_IMAGE_MESSAGES = {"Failed to create output image", false,
                                                       "Failed to write output image"};

int name_too_long(const char *what, const std::string &name)
{
    std::fprintf(stderr, "%s \"%s\" is longer than %zu characters\n", what, name.c_str(), MAX_NAME_LENGTH);
    return EQROTATE_FAILED;
}

// The rotation options in the order they are tested.
struct RotationOption {
    const char *name;
    int kind;
};
const RotationOption ROTATION_OPTIONS[] = {{"-x", ROTATION_TILT}, {"-y", ROTATION_ROLL}, {"-z", ROTATION_PAN}};

// Every option with the kinds of its values, in the order ParseOptions tests
// them: the words it passes over, and values that are not numbers, are
// warned about.
const common::options::Option KNOWN_OPTIONS[] = {
    {"-w", "i"}, {"-h", "i"},   {"-f", "s"},    {"-ham", ""},  {"-mol", ""},        {"-x", "r"},
    {"-y", "r"}, {"-z", "r"},   {"-a", "i"},    {"-cp", "rr"}, {"-l2", "rrrrrrrr"}, {"-d", ""},
    {"-j", "i"}, {"-pose", ""}, {"-north", ""}, {"-q", "i"}, {"-i", "s"},
    {"-p", "s"}, {"-fov", "r"}, {"-vfov", "r"}, {"-layout", "s"}, {"-in", "s"}, {"-inlayout", "s"}, {"-infov", "r"},
    {"-crop", ""},
};

// A name option's value through its table: EQROTATE_FAILED after a message
// listing the names when it is none of them.
int parse_name(Cursor &arg, const char *option, int (*from_name)(const std::string &), const char *names, int &value)
{
    if (!arg.needs(option, 1))
        return EQROTATE_FAILED;
    const char *text = arg.next();
    value = from_name(text);
    if (value >= 0)
        return EQROTATE_OK;
    std::fprintf(stderr, "Unknown value \"%s\" of %s, must be one of: %s\n", text, option, names);
    return EQROTATE_FAILED;
}

// A whole number option (read as atoi reads it) from low to high:
// EQROTATE_FAILED after the message when it is outside. The value is stored
// either way.
int parse_whole(Cursor &arg, const char *option, int low, int high, const char *message, int &value)
{
    if (!arg.needs(option, 1))
        return EQROTATE_FAILED;
    value = std::atoi(arg.next());
    if (value >= low && value <= high)
        return EQROTATE_OK;
    std::fputs(message, stderr);
    return EQROTATE_FAILED;
}

int parse_degrees(Cursor &arg, const char *option, double &value)
{
    if (!arg.needs(option, 1))
        return EQROTATE_FAILED;
    value = std::atof(arg.next());
    if (value > 0 && value < 1e6)
        return EQROTATE_OK;
    std::fprintf(stderr, "Bad field of view %s, must be a positive number of degrees\n", option);
    return EQROTATE_FAILED;
}

// The options of the projections, tested after all the others.
int parse_projection_options(Params &params, Cursor &arg)
{
    if (arg.is("-p")) {
        int view = -1;
        if (parse_name(arg, "-p", ViewFromName,
                       "equirect, hammer, mollweide, rect, cube, fisheye, stereo, cylinder, mercator",
                       view) != EQROTATE_OK)
            return EQROTATE_FAILED;
        params.view = static_cast<ViewKind>(view);
    }
    if (arg.is("-fov") && parse_degrees(arg, "-fov", params.fov) != EQROTATE_OK)
        return EQROTATE_FAILED;
    if (arg.is("-vfov") && parse_degrees(arg, "-vfov", params.vfov) != EQROTATE_OK)
        return EQROTATE_FAILED;
    if (arg.is("-layout") &&
        parse_name(arg, "-layout", LayoutFromName, "3x2, 6x1, 1x6, cross, faces", params.layout) != EQROTATE_OK)
        return EQROTATE_FAILED;
    if (arg.is("-in") &&
        parse_name(arg, "-in", SourceFromName, "equirect, cube, fisheye, rect", params.source) != EQROTATE_OK)
        return EQROTATE_FAILED;
    if (arg.is("-inlayout") &&
        parse_name(arg, "-inlayout", LayoutFromName, "3x2, 6x1, 1x6, cross, faces", params.inlayout) != EQROTATE_OK)
        return EQROTATE_FAILED;
    if (arg.is("-infov") && parse_degrees(arg, "-infov", params.infov) != EQROTATE_OK)
        return EQROTATE_FAILED;
    if (arg.is("-crop"))
        params.crop = 1;
    return EQROTATE_OK;
}

// Says what happens to a -f name that does not name its format: one of 3
// characters or fewer is ignored (the derived name is used), one without an
// extension is written as TGA. False (after a message) for an extension
// that is none of the formats written, which would otherwise be TGA data
// under a name that says otherwise.
bool output_name_writable(const Params &params, const OutputChoice &out)
{
    const std::string &given = params.outfilename;
    if (given.empty())
        return true;
    if (given.size() <= 3) {
        std::fprintf(stderr, "Warning: output file name \"%s\" has 3 characters or fewer: ignored, the output is \"%s\"\n",
                     given.c_str(), out.name.c_str());
        return true;
    }
    if (FormatOfExtension(given) >= 0 || out.format == OUTPUT_JPEG)
        return true;
    const std::size_t slash = given.rfind('/');
    const std::size_t own = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = given.rfind('.');
    struct stat st {};
    const bool device = ::stat(given.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    if (dot == std::string::npos || dot <= own) {
        // A device (/dev/null) takes whatever is written to it.
        if (!device)
            std::fprintf(stderr, "Warning: output file name \"%s\" has no extension: written as TGA\n", given.c_str());
        return true;
    }
    std::fprintf(stderr,
                 "Output file name \"%s\" has an extension eqrotate does not write: the extensions written are "
                 ".jpg, .jpeg, .png, .tif, .tiff and .tga\n",
                 given.c_str());
    return false;
}

// Reads the input image, of any format the library knows, into a new bitmap.
// Null after printing a message.
Bitmap read_input(const std::string &name, int &format, int &width, int &height)
{
    // A folder opens for reading but reads as nothing: it is refused as a
    // name that cannot be opened, with the system's reason.
    std::string problem = common::input::open_problem(name);
    BitmapPixel *pixels = nullptr;
    const int result =
        problem.empty() ? Panorama_Read(name.c_str(), &pixels, &width, &height, &format) : PANORAMA_READ_CANNOT_OPEN;
    Bitmap image(pixels);
    static const char *const FORMAT_NAMES[] = {"TGA", "JPEG", "PNG", "TIFF"};
    switch (result) {
    case PANORAMA_READ_OK:
        return image;
    case PANORAMA_READ_CANNOT_OPEN:
        if (problem.empty())
            problem = std::strerror(errno);
        std::fprintf(stderr, "Failed to open spherical image \"%s\": %s\n", name.c_str(), problem.c_str());
        return nullptr;
    case PANORAMA_READ_NO_MEMORY: {
        // A size above the pixel limit was refused, and the limit named, by
        // the reader: nothing failed to be allocated.
        if (!Panorama_Over_Pixel_Limit(width, height))
            std::fputs("Failed to allocate memory for spherical image\n", stderr);
        return nullptr;
    }
    default: {
        // A file of a format not read is named as what it is; a damaged
        // file of a format read keeps its reader's message.
        const std::string why = common::input::unreadable_image(name, "eqrotate");
        if (!why.empty())
            std::fprintf(stderr, "Spherical image \"%s\" %s\n", name.c_str(), why.c_str());
        else
            std::fprintf(stderr, "Failed to read %s spherical image\n", FORMAT_NAMES[format]);
        return nullptr;
    }
    }
}

// The input's metadata, for an output that carries metadata or for -pose;
// null when neither needs it. A TGA file has none; metadata that cannot be
// read is reported and left behind, the picture itself is still turned.
common::metadata::Metadata input_metadata(const Params &params, int informat, int outformat)
{
    if (outformat == OUTPUT_TGA && params.pose == POSE_OFF)
        return nullptr;
    if (informat == PANORAMA_TGA)
        return common::metadata::Empty();
    std::string error;
    common::metadata::Metadata record = common::metadata::Read(params.inputname, error);
    if (record)
        return record;
    std::fprintf(stderr, "Warning: the metadata of \"%s\" cannot be read (%s) and is not copied\n",
                 params.inputname.c_str(), error.c_str());
    return common::metadata::Empty();
}

// -pose and -north: appends the levelling rotations of the input's GPano
// pose to the run's rotation list. False (after a warning) when the file
// holds no pose to level by.
bool level_by_pose(const Params &params, const common::metadata::Record &record, std::vector<Rotation> &rotations,
                   common::metadata::Pose &pose)
{
    pose = common::metadata::GetPose(record);
    if (!pose.has_pitch && !pose.has_roll && !(params.pose == POSE_NORTH && pose.has_heading)) {
        std::fprintf(stderr,
                     "Warning: \"%s\" holds no camera pose (GPano PosePitchDegrees, PoseRollDegrees): "
                     "not levelled\n",
                     params.inputname.c_str());
        return false;
    }
    if (params.pose == POSE_NORTH && !pose.has_heading)
        std::fprintf(stderr,
                     "Warning: \"%s\" holds no compass heading (GPano PoseHeadingDegrees): north is "
                     "not turned to the centre\n",
                     params.inputname.c_str());
    AppendLevelling(rotations,
                    CameraPose{pose.has_heading, pose.has_pitch, pose.has_roll, pose.heading, pose.pitch, pose.roll},
                    params.pose);
    return true;
}

// Makes the metadata true of the output: GPano tags of the output's size for
// an equirectangular picture, none for Hammer and Mollweide; the pose tags
// as DescribePose leaves them.
void describe_output(const Params &params, common::metadata::Record &record, const FinalRotations &final, int width,
                     int height)
{
    if (params.view != VIEW_EQUIRECT) {
        common::metadata::RemovePanorama(record);
        return;
    }
    common::metadata::MarkEquirectangular(record, width, height);
    DescribePose(params, record, final);
}

// Writes a picture in its format into the output's temporary file and
// closes it: 8-bit pixels, or 16-bit samples as PNG or TIFF. False when the
// file could not be created or written; the message is printed here.
bool write_picture(const Params &params, common::OutputFile &file, const OutputPicture &picture, bool alpha)
{
    if (!file.is_open())
        return false;
    const int format = picture.out.format;
    const int width = picture.width, height = picture.height;
    if (format == OUTPUT_TIFF) {
        // libtiff opens the file by name: it writes the temporary file.
        if (!file.close_stream())
            return false;
        errno = 0;
        const char *path = file.work_path().c_str();
        if ((picture.samples == nullptr ? TIFF_Write_RGB(path, picture.image, width, height, alpha)
                                        : TIFF_Write_RGBA16(path, picture.samples, width, height)) == 1)
            return true;
        file.fail(errno);
        return false;
    }
    FILE *f = file.get();
    const BitmapPixel *image = picture.image;
    bool written = true;
    if (picture.samples != nullptr)
        written = PNG_Write_RGBA16(f, picture.samples, width, height) == PNG_RESULT_OK;
    else if (format == OUTPUT_JPEG && params.quality == 0)
        JPEG_Write(f, image, width, height, 100);
    else if (format == OUTPUT_JPEG)
        // A chosen quality of 90 or more keeps the full chroma resolution.
        JPEG_Write_Sampled(f, image, width, height, params.quality, params.quality >= 90);
    else if (format == OUTPUT_PNG)
        written = PNG_Write(f, image, width, height, 0) == PNG_RESULT_OK;
    else
        Write_Bitmap(f, image, width, height, WRITE_BITMAP_TGA24_RLE);
    return file.close_stream(written);
}


} // namespace

int WriteOutputFiles(const Params &params, const std::vector<OutputPicture> &pictures, bool alpha,
                     const common::metadata::Record *record, common::parallel::Share progress)
{
    // Image and metadata go into a temporary file, and only then is it put
    // in place under the output name: a failure at any step leaves a file
    // already there as it was. Several pictures are all written (and on the
    // disk) before the first is renamed, so that a failure while writing or
    // syncing any of them leaves every one as it was (a rename that fails
    // after others succeeded leaves those renamed).
    std::vector<std::unique_ptr<common::OutputFile>> files;
    for (const OutputPicture &picture : pictures) {
        const OutputChoice &out = picture.out;
        files.push_back(std::make_unique<common::OutputFile>(out.name, OUTPUT_IMAGE_MESSAGES));
        common::OutputFile &file = *files.back();
        if (!write_picture(params, file, picture, alpha))
            return EQROTATE_FAILED;
        if (record != nullptr && out.format != OUTPUT_TGA) {
            std::string error;
            if (!common::metadata::Write(*record, file, error)) {
                if (!error.empty()) // (a failed read or write is reported by file)
                    std::fprintf(stderr, "Failed to write the metadata of \"%s\": %s\n", out.name.c_str(),
                                 error.c_str());
                return EQROTATE_FAILED;
            }
        }
        if (progress.whole != nullptr)
            progress.whole->reach(progress.from + (progress.to - progress.from) * static_cast<double>(files.size()) /
                                                      static_cast<double>(pictures.size()));
    }
    if (files.size() > 1)
        for (const std::unique_ptr<common::OutputFile> &file : files)
            if (!file->sync())
                return EQROTATE_FAILED;
    for (const std::unique_ptr<common::OutputFile> &file : files)
        if (!file->commit())
            return EQROTATE_FAILED;
    return EQROTATE_OK;
}

int WriteOutputFile(const Params &params, const OutputChoice &out, const BitmapPixel *image,
                    const std::vector<std::uint16_t> &samples, int width, int height, bool alpha,
                    const common::metadata::Record *record)
{
    return WriteOutputFiles(params, {OutputPicture{out, image, samples.empty() ? nullptr : samples.data(), width, height}},
                            alpha, record);
}

common::OwnedBitmap ReadImageFile(const std::string &name, int &format, int &width, int &height)
{
    return read_input(name, format, width, height);
}

FinalRotations ChooseRotations(const Params &params, common::metadata::Record *metadata, int inwidth, int inheight,
                               common::parallel::Share search_progress)
{
    // Levelling comes after the rotations of -x, -y and -z, which thus turn
    // the levelled picture; -cp and -l2 replace the whole list, levelling
    // included.
    FinalRotations final;
    final.rotations = params.rotations;
    const bool levelled = params.pose != POSE_OFF && level_by_pose(params, *metadata, final.rotations, final.pose);
    const bool centred = params.centrex >= 0 && params.centrey >= 0;
    if (centred)
        final.rotations = CentreOnPixel(params, inwidth, inheight);
    if (params.linesearch)
        final.rotations = LineSearch(params, search_progress);
    final.turned = !final.rotations.empty();
    final.levelled_only = levelled && params.rotations.empty() && !centred && !params.linesearch;
    SineCosine(final.rotations, params.debug);
    return final;
}

void DescribePose(const Params &params, common::metadata::Record &record, const FinalRotations &final)
{
    if (!final.turned)
        return;
    common::metadata::Pose pose = final.pose;
    if (final.levelled_only) {
        pose.has_pitch = pose.has_roll = true;
        pose.pitch = pose.roll = 0;
        if (params.pose == POSE_NORTH && pose.has_heading)
            pose.heading = 0;
        common::metadata::SetPose(record, pose);
    } else {
        common::metadata::SetPose(record, common::metadata::Pose{});
    }
}

void Init(Params &params)
{
    params.outwidth = -1;
    params.outheight = -1;
    params.antialias = 2;
    params.outfilename.clear();
    // Only its alpha reaches the output: the resampling sets every colour, so
    // the documented grey is never seen; it stays the documented default.
    params.background = BitmapPixel{128, 128, 128, 0};
    params.rotations.clear();
    params.centrex = -1;
    params.centrey = -1;
    for (double &p : params.linepoints)
        p = -1;
    params.view = VIEW_EQUIRECT;
    params.debug = 0;
    params.linesearch = 0;
    params.inputname.clear();
    params.threads = 0;
    params.pose = POSE_OFF;
    params.quality = 0;
    params.kernel = SPHERE_KERNEL_NEAREST;
    params.antialias_given = 0;
}

void GiveUsage(const char *progname, int antialias, FILE *out)
{
    std::fprintf(out, "Usage: %s [options] sphericalimage\n", progname);
    std::fprintf(out, "Options\n");
    std::fprintf(out, "   -w n         output image width, default = input image width\n");
    std::fprintf(out, "   -h n         output image height, default = half image width\n");
    std::fprintf(out, "   -x n         tilt angle (degrees), default: 0\n");
    std::fprintf(out, "   -y n         roll angle (degrees), default: 0\n");
    std::fprintf(out, "   -z n         pan angle (degrees), default: 0\n");
    std::fprintf(out, "   -a n         antialiasing level, default = %d\n", antialias);
    std::fprintf(out, "   -cp x y      center on specified pixel, default: disabled\n");
    std::fprintf(out, "   -l2 p1 p2    straighten to specified line, default: disabled\n");
    std::fprintf(out, "   -ham         create Hammer projection, default = off\n");
    std::fprintf(out, "   -mol         create Mollweide projection, default = off\n");
    std::fprintf(out, "   -f s         output file name, default: derived from input file name\n");
    std::fprintf(out, "   -j n         threads, default = all hardware threads\n");
    std::fprintf(out, "   -pose        level by the camera pose in the file's GPano tags, default: off\n");
    std::fprintf(out, "   -north       as -pose, and turn north to the centre, default: off\n");
    std::fprintf(out, "   -q n         JPEG quality 1 to 100, default = 100\n");
    std::fprintf(out, "   -i k         interpolation kernel (%s), default = nearest\n", Sphere_Kernel_List());
    std::fprintf(out, "   -p name      output projection (equirect, hammer, mollweide, rect, cube, fisheye, stereo,\n"
                      "                cylinder, mercator), default = equirect\n");
    std::fprintf(out, "   -fov n       horizontal field of view of rect, fisheye, stereo (degrees), default: 90, 180, 180\n");
    std::fprintf(out, "   -vfov n      vertical field of view of cylinder, mercator (degrees), default: 120, 170\n");
    std::fprintf(out, "   -layout s    cube layout (3x2, 6x1, 1x6, cross, faces), default = 3x2\n");
    std::fprintf(out, "   -in name     input projection (equirect, cube, fisheye, rect), default = equirect\n");
    std::fprintf(out, "   -inlayout s  cube layout of the input, default = 3x2\n");
    std::fprintf(out, "   -infov n     field of view of a fisheye or rect input (degrees), default: 180, 90\n");
    std::fprintf(out, "   -crop        a partial panorama's output cut to what it covers, default: off\n");
}

int ParseOptions(Params &params, int argc, const char *const argv[])
{
    // Each argument is tested against every option in turn, so a value spelled
    // like an option further down the list acts as that option as well.
    for (Cursor arg(argc, argv, Cursor::Examine::BEFORE_LAST, Cursor::OneValue::A_VALUE); arg.more(); arg.advance()) {
        // "> 4" although 4 is accepted: the messages are kept as users know them.
        if (arg.is("-w")) {
            if (parse_whole(arg, "-w", 4, INT_MAX, "Bad output image width, must be > 4\n", params.outwidth) !=
                EQROTATE_OK)
                return EQROTATE_FAILED;
            params.outwidth = params.outwidth / 4 * 4;
        }
        if (arg.is("-h") &&
            parse_whole(arg, "-h", 4, INT_MAX, "Bad output image height, must be > 4\n", params.outheight) !=
                EQROTATE_OK)
            return EQROTATE_FAILED;
        if (arg.is("-f")) {
            if (!arg.needs("-f", 1))
                return EQROTATE_FAILED;
            params.outfilename = arg.next();
            if (params.outfilename.size() > MAX_NAME_LENGTH)
                return name_too_long("Output file name", params.outfilename);
        }
        if (arg.is("-ham"))
            params.view = VIEW_HAMMER;
        if (arg.is("-mol"))
            params.view = VIEW_MOLLWEIDE;
        for (const RotationOption &r : ROTATION_OPTIONS) {
            if (arg.is(r.name)) {
                if (!arg.needs(r.name, 1))
                    return EQROTATE_FAILED;
                double degrees = 0;
                if (!common::options::finite_value(r.name, arg.next(), degrees))
                    return EQROTATE_FAILED;
                params.rotations.push_back(Rotation{r.kind, degrees * DEG_TO_RAD, 0, 0});
            }
        }
        if (arg.is("-a")) {
            if (!arg.needs("-a", 1))
                return EQROTATE_FAILED;
            params.antialias = std::atoi(arg.next());
            params.antialias_given = 1;
            if (params.antialias <= 0)
                params.antialias = 1;
            if (params.antialias > MAX_ANTIALIAS) {
                std::fprintf(stderr, "Bad antialiasing level, must be at most %d\n", MAX_ANTIALIAS);
                return EQROTATE_FAILED;
            }
        }
        if (arg.is("-cp")) {
            if (!arg.needs("-cp", 2))
                return EQROTATE_FAILED;
            if (!common::options::finite_value("-cp", arg.next(), params.centrex) ||
                !common::options::finite_value("-cp", arg.next(), params.centrey))
                return EQROTATE_FAILED;
            params.linesearch = 0;
        }
        if (arg.is("-l2")) {
            if (!arg.needs("-l2", 8))
                return EQROTATE_FAILED;
            for (double &p : params.linepoints)
                if (!common::options::finite_value("-l2", arg.next(), p))
                    return EQROTATE_FAILED;
            params.linesearch = 1;
            params.centrex = -1;
        }
        if (arg.is("-d"))
            params.debug = 1;
        if (arg.is("-j")) {
            if (!arg.needs("-j", 1))
                return EQROTATE_FAILED;
            if (!common::options::thread_count_option(arg.next(), false, params.threads))
                return EQROTATE_FAILED;
        }
        if (arg.is("-pose") && params.pose == POSE_OFF)
            params.pose = POSE_LEVEL;
        if (arg.is("-north"))
            params.pose = POSE_NORTH;
        if (arg.is("-q") &&
            parse_whole(arg, "-q", 1, 100, "Bad JPEG quality, must be 1 to 100\n", params.quality) != EQROTATE_OK)
            return EQROTATE_FAILED;
        if (arg.is("-i")) {
            if (!arg.needs("-i", 1))
                return EQROTATE_FAILED;
            const char *name = arg.next();
            params.kernel = Sphere_Kernel_From_Name(name);
            if (params.kernel < 0) {
                std::fprintf(stderr, "Unknown interpolation kernel \"%s\", must be one of: %s\n", name,
                             Sphere_Kernel_List());
                return EQROTATE_FAILED;
            }
        }
        if (parse_projection_options(params, arg) != EQROTATE_OK)
            return EQROTATE_FAILED;
    }
    common::options::check_command_line(KNOWN_OPTIONS, argc, argv, common::options::Walk::Chained);
    params.inputname = argv[argc - 1];
    return EQROTATE_OK;
}

OutputChoice ChooseOutput(const Params &params)
{
    // A given name's final extension names the format; a name without one
    // of those endings is JPEG when it holds ".jpg" or ".jpeg" anywhere, TGA
    // otherwise.
    if (params.outfilename.size() > 3) {
        const int format = FormatOfExtension(params.outfilename);
        if (format >= 0)
            return OutputChoice{params.outfilename, format};
        return OutputChoice{params.outfilename, IsJPEG(params.outfilename.c_str()) ? OUTPUT_JPEG : OUTPUT_TGA};
    }
    // Derived from the input name, in the input's folder: the file's own name
    // loses everything from its first dot on (a dot in a folder name does not
    // count, nor one that begins the file's name), and the format follows the
    // input's.
    const int jpeg = IsJPEG(params.inputname.c_str()) ? 1 : 0;
    const std::size_t slash = params.inputname.rfind('/');
    const std::size_t own = slash == std::string::npos ? 0 : slash + 1;
    std::string name = params.inputname.substr(0, params.inputname.find('.', own + 1));
    name += jpeg ? "_out.jpg" : "_out.tga";
    return OutputChoice{name, jpeg ? OUTPUT_JPEG : OUTPUT_TGA};
}

std::string StretchWarning(const std::string &name, int width, int height)
{
    if (static_cast<long long>(width) == 2LL * height)
        return std::string();
    return "Warning: spherical image \"" + name + "\" is " + std::to_string(width) + " x " + std::to_string(height) +
           ", not twice as wide as high: it is stretched over the whole sphere";
}

int Eqrotate(const Params &params)
{
    if (params.inputname.size() > MAX_NAME_LENGTH)
        return name_too_long("Spherical image name", params.inputname);
    // Decided before any work, so that a name that cannot be stored is
    // refused before the input is read.
    const OutputChoice out = ChooseOutput(params);
    if (out.name.size() > MAX_NAME_LENGTH)
        return name_too_long("Output file name", out.name);
    if (!output_name_writable(params, out))
        return EQROTATE_FAILED;
    // Checked before anything is read or written: the output would replace
    // the very image it is made from.
    if (common::same_file(out.name, params.inputname)) {
        std::fprintf(stderr, "Output image \"%s\" would overwrite the spherical image \"%s\"\n", out.name.c_str(),
                     params.inputname.c_str());
        return EQROTATE_FAILED;
    }

    // One progress line for the whole run (on a terminal, not in debug
    // mode): decoding, the search, the resampling, encoding and metadata.
    common::parallel::Progress progress(1, !params.debug);
    progress.tick();
    int informat = PANORAMA_TGA;
    int inwidth = 0, inheight = 0;
    const Bitmap inimage = read_input(params.inputname, informat, inwidth, inheight);
    if (!inimage)
        return EQROTATE_FAILED;
    progress.clear();
    common::metadata::Metadata metadata = input_metadata(params, informat, out.format);
    if (params.debug) {
        std::fprintf(stderr, "Input image\n");
        std::fprintf(stderr, "   Spherical image dimensions: %d x %d\n", inwidth, inheight);
    }
    const PartialPanorama part = ReadPartialPanorama(params, informat, metadata.get(), inwidth, inheight);
    const std::vector<std::uint16_t> input16 = ReadSixteenBits(params, informat, out.format, inwidth, inheight);
    if (UsesProjections(params, part))
        return RunProjections(params, out, inimage.get(), inwidth, inheight, metadata.get(), part, input16,
                              common::parallel::Share{&progress, 0, 1});
    // Any size is read as the whole sphere: a partial panorama is stretched.
    const std::string stretched = StretchWarning(params.inputname, inwidth, inheight);
    if (!stretched.empty())
        std::fprintf(stderr, "%s\n", stretched.c_str());

    // The run's own size; the options keep what the command line said.
    const int outwidth = params.outwidth < 0 ? inwidth / 4 * 4 : params.outwidth;
    const int outheight = params.outheight < 0 ? outwidth / 2 : params.outheight;
    if (out.format == OUTPUT_TGA && (outwidth > MAX_TGA_SIZE || outheight > MAX_TGA_SIZE)) {
        std::fprintf(stderr, "Output image of %d x %d is too large for TGA, at most %d x %d\n", outwidth, outheight,
                     MAX_TGA_SIZE, MAX_TGA_SIZE);
        return EQROTATE_FAILED;
    }
    // Not filled with the background: the resampling sets every pixel. A
    // 16-bit input is resampled into 16-bit samples alone.
    const bool sixteen = !input16.empty();
    const Bitmap outimage(sixteen ? nullptr : Create_Bitmap(outwidth, outheight));
    std::vector<std::uint16_t> output16;
    try {
        if (sixteen)
            output16.resize(static_cast<std::size_t>(outwidth) * static_cast<std::size_t>(outheight) * 4);
    } catch (const std::bad_alloc &) {
    }
    if (sixteen ? output16.empty() : !outimage) {
        std::fputs("Failed to malloc output image\n", stderr);
        return EQROTATE_FAILED;
    }
    if (params.debug) {
        std::fprintf(stderr, "Output image\n");
        std::fprintf(stderr, "   Dimensions: %d x %d\n", outwidth, outheight);
        std::fprintf(stderr, "   Antialiasing: %d\n", EffectiveAntialias(params));
    }

    // The parts of the line, by the pixels each touches: decoding the
    // input, the search (about as much as a resampling without
    // antialiasing), the resampling and encoding.
    const double decode = static_cast<double>(inwidth) * inheight;
    const double pixels = static_cast<double>(outwidth) * outheight;
    const double search = params.linesearch ? pixels : 0;
    const double resample = pixels * EffectiveAntialias(params) * EffectiveAntialias(params);
    const double whole = decode + search + resample + 2 * pixels;
    const double searched = (decode + search) / whole;
    const double resampled = (decode + search + resample) / whole;
    progress.reach(decode / whole);
    FinalRotations final = ChooseRotations(params, metadata.get(), inwidth, inheight,
                                           common::parallel::Share{&progress, decode / whole, searched});
    const common::parallel::Share resampling{&progress, searched, resampled};
    const bool keeps_alpha = out.format == OUTPUT_PNG || out.format == OUTPUT_TIFF;
    if (sixteen)
        RotateImage16(params, std::move(final.rotations), input16.data(), inwidth, inheight, output16.data(),
                      outwidth, outheight, resampling);
    else
        RotateImage(params, std::move(final.rotations), inimage.get(), inwidth, inheight, outimage.get(), outwidth,
                    outheight, resampling, keeps_alpha ? RIMS_COVERAGE : RIMS_DARKENED);

    if (metadata)
        describe_output(params, *metadata, final, outwidth, outheight);
    if (sixteen)
        return WriteOutputFile(params, out, nullptr, output16, outwidth, outheight, true, metadata.get());
    // The image and then its metadata (every format but TGA); alpha for
    // Hammer and Mollweide.
    return WriteOutputFile(params, out, outimage.get(), {}, outwidth, outheight, params.view != VIEW_EQUIRECT,
                           metadata.get());
}

} // namespace eqrotate
