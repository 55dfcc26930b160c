/*
 * The run of eqrotate: options, input, rotation list, output file.
 *
 * Every failure prints one line on standard error and gives EQROTATE_FAILED;
 * the only thing written on standard output is the result line of the line
 * search. Fatal errors inside the JPEG codec end the process with the
 * codec's own message (its standard error manager).
 */
#include "eqrotate/eqrotate.h"
#include "common/metadata.h"
#include "common/option_check.h"
#include "common/owned.h"
#include "common/parallel.h"
#include "common/program_main.h"
#include "common/same_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace eqrotate {

namespace {

using Bitmap = rastrum::OwnedBitmap;

using Cursor = rastrum::program::ArgumentCursor;

// Messages of the output image's file.
const rastrum::OutputMessages OUTPUT_IMAGE_MESSAGES = {"Failed to create output image", false,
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
const rastrum::options::Option KNOWN_OPTIONS[] = {
    {"-w", "i"}, {"-h", "i"},   {"-f", "s"},    {"-ham", ""},  {"-mol", ""},        {"-x", "r"},
    {"-y", "r"}, {"-z", "r"},   {"-a", "i"},    {"-cp", "rr"}, {"-l2", "rrrrrrrr"}, {"-d", ""},
    {"-j", "i"}, {"-pose", ""}, {"-north", ""}, {"-q", "i"},
};

// Reads the input image, of any format the library knows, into a new bitmap.
// Null after printing a message.
Bitmap read_input(const std::string &name, int &format, int &width, int &height)
{
    BitmapPixel *pixels = nullptr;
    const int result = Panorama_Read(name.c_str(), &pixels, &width, &height, &format);
    Bitmap image(pixels);
    static const char *const FORMAT_NAMES[] = {"TGA", "JPEG", "PNG", "TIFF"};
    switch (result) {
    case PANORAMA_READ_OK:
        return image;
    case PANORAMA_READ_CANNOT_OPEN:
        std::fprintf(stderr, "Failed to open spherical image \"%s\"\n", name.c_str());
        return nullptr;
    case PANORAMA_READ_NO_MEMORY:
        std::fputs("Failed to allocate memory for spherical image\n", stderr);
        return nullptr;
    default:
        std::fprintf(stderr, "Failed to read %s spherical image\n", FORMAT_NAMES[format]);
        return nullptr;
    }
}

// The input's metadata, for an output that carries metadata or for -pose;
// null when neither needs it. A TGA file has none; metadata that cannot be
// read is reported and left behind, the picture itself is still turned.
rastrum::metadata::Metadata input_metadata(const Params &params, int informat, int outformat)
{
    if (outformat == OUTPUT_TGA && params.pose == POSE_OFF)
        return nullptr;
    if (informat == PANORAMA_TGA)
        return rastrum::metadata::Empty();
    std::string error;
    rastrum::metadata::Metadata record = rastrum::metadata::Read(params.inputname, error);
    if (record)
        return record;
    std::fprintf(stderr, "Warning: the metadata of \"%s\" cannot be read (%s) and is not copied\n",
                 params.inputname.c_str(), error.c_str());
    return rastrum::metadata::Empty();
}

// -pose and -north: appends the levelling rotations of the input's GPano
// pose to the run's rotation list. False (after a warning) when the file
// holds no pose to level by.
bool level_by_pose(const Params &params, const rastrum::metadata::Record &record, std::vector<Rotation> &rotations,
                   rastrum::metadata::Pose &pose)
{
    pose = rastrum::metadata::GetPose(record);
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
// kept when nothing turned, 0 pitch and 0 roll after levelling alone (heading
// 0 when north was turned to the centre), removed after any other rotation.
void describe_output(const Params &params, rastrum::metadata::Record &record, bool turned, bool levelled,
                     rastrum::metadata::Pose pose, int width, int height)
{
    if (params.hammer || params.mollweide) {
        rastrum::metadata::RemovePanorama(record);
        return;
    }
    rastrum::metadata::MarkEquirectangular(record, width, height);
    if (!turned)
        return;
    if (levelled) {
        pose.has_pitch = pose.has_roll = true;
        pose.pitch = pose.roll = 0;
        if (params.pose == POSE_NORTH && pose.has_heading)
            pose.heading = 0;
        rastrum::metadata::SetPose(record, pose);
    } else {
        rastrum::metadata::SetPose(record, rastrum::metadata::Pose{});
    }
}

// Writes the image in the chosen format. False when the file could not be
// created or written; the message is printed here.
bool write_image(const Params &params, const OutputChoice &out, const BitmapPixel *image, int width, int height)
{
    if (out.format == OUTPUT_TIFF) {
        if (TIFF_Write_RGB(out.name.c_str(), image, width, height, params.hammer || params.mollweide) == 1)
            return true;
        std::fprintf(stderr, "Failed to write output image \"%s\"\n", out.name.c_str());
        return false;
    }
    rastrum::OutputFile file(out.name, OUTPUT_IMAGE_MESSAGES);
    if (!file.is_open())
        return false;
    FILE *f = file.get();
    bool written = true;
    if (out.format == OUTPUT_JPEG && params.quality == 0)
        JPEG_Write(f, image, width, height, 100);
    else if (out.format == OUTPUT_JPEG)
        // A chosen quality of 90 or more keeps the full chroma resolution.
        JPEG_Write_Sampled(f, image, width, height, params.quality, params.quality >= 90);
    else if (out.format == OUTPUT_PNG)
        written = PNG_Write(f, image, width, height, 0) == PNG_RESULT_OK;
    else
        Write_Bitmap(f, image, width, height, WRITE_BITMAP_TGA24_RLE);
    return file.finish(written);
}

// Writes the output image and then its metadata (every format but TGA).
int write_output(const Params &params, const OutputChoice &out, BitmapPixel *image, int width, int height,
                 const rastrum::metadata::Record *record)
{
    if (out.format == OUTPUT_PNG || out.format == OUTPUT_TIFF)
        SetCoverageAlpha(params, image, width, height);
    if (!write_image(params, out, image, width, height))
        return EQROTATE_FAILED;
    if (record == nullptr || out.format == OUTPUT_TGA)
        return EQROTATE_OK;
    std::string error;
    if (!rastrum::metadata::Write(*record, out.name, error)) {
        std::fprintf(stderr, "Failed to write the metadata of \"%s\": %s\n", out.name.c_str(), error.c_str());
        return EQROTATE_FAILED;
    }
    return EQROTATE_OK;
}

} // namespace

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
    params.hammer = 0;
    params.mollweide = 0;
    params.debug = 0;
    params.linesearch = 0;
    params.inputname.clear();
    params.threads = 0;
    params.pose = POSE_OFF;
    params.quality = 0;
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
}

int ParseOptions(Params &params, int argc, const char *const argv[])
{
    // Each argument is tested against every option in turn, so a value spelled
    // like an option further down the list acts as that option as well.
    for (Cursor arg(argc, argv, Cursor::Examine::BEFORE_LAST, Cursor::OneValue::A_VALUE); arg.more(); arg.advance()) {
        if (arg.is("-w")) {
            if (!arg.needs("-w", 1))
                return EQROTATE_FAILED;
            params.outwidth = std::atoi(arg.next());
            if (params.outwidth < 4) {
                // "> 4" although 4 is accepted: the message is kept as users know it.
                std::fputs("Bad output image width, must be > 4\n", stderr);
                return EQROTATE_FAILED;
            }
            params.outwidth = params.outwidth / 4 * 4;
        }
        if (arg.is("-h")) {
            if (!arg.needs("-h", 1))
                return EQROTATE_FAILED;
            params.outheight = std::atoi(arg.next());
            if (params.outheight < 4) {
                // "> 4" although 4 is accepted: the message is kept as users know it.
                std::fputs("Bad output image height, must be > 4\n", stderr);
                return EQROTATE_FAILED;
            }
        }
        if (arg.is("-f")) {
            if (!arg.needs("-f", 1))
                return EQROTATE_FAILED;
            params.outfilename = arg.next();
            if (params.outfilename.size() > MAX_NAME_LENGTH)
                return name_too_long("Output file name", params.outfilename);
        }
        if (arg.is("-ham")) {
            params.hammer = 1;
            params.mollweide = 0;
        }
        if (arg.is("-mol")) {
            params.mollweide = 1;
            params.hammer = 0;
        }
        for (const RotationOption &r : ROTATION_OPTIONS) {
            if (arg.is(r.name)) {
                if (!arg.needs(r.name, 1))
                    return EQROTATE_FAILED;
                params.rotations.push_back(Rotation{r.kind, std::atof(arg.next()) * DEG_TO_RAD, 0, 0});
            }
        }
        if (arg.is("-a")) {
            if (!arg.needs("-a", 1))
                return EQROTATE_FAILED;
            params.antialias = std::atoi(arg.next());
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
            params.centrex = std::atof(arg.next());
            params.centrey = std::atof(arg.next());
            params.linesearch = 0;
        }
        if (arg.is("-l2")) {
            if (!arg.needs("-l2", 8))
                return EQROTATE_FAILED;
            for (double &p : params.linepoints)
                p = std::atof(arg.next());
            params.linesearch = 1;
            params.centrex = -1;
        }
        if (arg.is("-d"))
            params.debug = 1;
        if (arg.is("-j")) {
            if (!arg.needs("-j", 1))
                return EQROTATE_FAILED;
            params.threads = std::atoi(arg.next());
            if (params.threads < 1 || params.threads > rastrum::parallel::MAX_THREADS) {
                std::fprintf(stderr, "Bad thread count, must be 1 to %d\n", rastrum::parallel::MAX_THREADS);
                return EQROTATE_FAILED;
            }
        }
        if (arg.is("-pose") && params.pose == POSE_OFF)
            params.pose = POSE_LEVEL;
        if (arg.is("-north"))
            params.pose = POSE_NORTH;
        if (arg.is("-q")) {
            if (!arg.needs("-q", 1))
                return EQROTATE_FAILED;
            params.quality = std::atoi(arg.next());
            if (params.quality < 1 || params.quality > 100) {
                std::fputs("Bad JPEG quality, must be 1 to 100\n", stderr);
                return EQROTATE_FAILED;
            }
        }
    }
    rastrum::options::check_command_line(KNOWN_OPTIONS, argc, argv, rastrum::options::Walk::Chained);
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

int Eqrotate(const Params &params)
{
    if (params.inputname.size() > MAX_NAME_LENGTH)
        return name_too_long("Spherical image name", params.inputname);
    // Decided before any work, so that a name that cannot be stored is
    // refused before the input is read.
    const OutputChoice out = ChooseOutput(params);
    if (out.name.size() > MAX_NAME_LENGTH)
        return name_too_long("Output file name", out.name);
    // Checked before anything is read or written: the output would replace
    // the very image it is made from.
    if (rastrum::same_file(out.name, params.inputname)) {
        std::fprintf(stderr, "Output image \"%s\" would overwrite the spherical image \"%s\"\n", out.name.c_str(),
                     params.inputname.c_str());
        return EQROTATE_FAILED;
    }

    int informat = PANORAMA_TGA;
    int inwidth = 0, inheight = 0;
    const Bitmap inimage = read_input(params.inputname, informat, inwidth, inheight);
    if (!inimage)
        return EQROTATE_FAILED;
    rastrum::metadata::Metadata metadata = input_metadata(params, informat, out.format);
    if (params.debug) {
        std::fprintf(stderr, "Input image\n");
        std::fprintf(stderr, "   Spherical image dimensions: %d x %d\n", inwidth, inheight);
    }
    // Any size is read as the whole sphere: a partial panorama is stretched.
    if (static_cast<long long>(inwidth) != 2LL * inheight)
        std::fprintf(stderr,
                     "Warning: spherical image \"%s\" is %d x %d, not twice as wide as high: it is stretched over "
                     "the whole sphere\n",
                     params.inputname.c_str(), inwidth, inheight);

    // The run's own size; the options keep what the command line said.
    const int outwidth = params.outwidth < 0 ? inwidth / 4 * 4 : params.outwidth;
    const int outheight = params.outheight < 0 ? outwidth / 2 : params.outheight;
    if (out.format == OUTPUT_TGA && (outwidth > MAX_TGA_SIZE || outheight > MAX_TGA_SIZE)) {
        std::fprintf(stderr, "Output image of %d x %d is too large for TGA, at most %d x %d\n", outwidth, outheight,
                     MAX_TGA_SIZE, MAX_TGA_SIZE);
        return EQROTATE_FAILED;
    }
    // Not filled with the background: the resampling sets every pixel.
    const Bitmap outimage(Create_Bitmap(outwidth, outheight));
    if (!outimage) {
        std::fputs("Failed to malloc output image\n", stderr);
        return EQROTATE_FAILED;
    }
    if (params.debug) {
        std::fprintf(stderr, "Output image\n");
        std::fprintf(stderr, "   Dimensions: %d x %d\n", outwidth, outheight);
        std::fprintf(stderr, "   Antialiasing: %d\n", params.antialias);
    }

    // Levelling comes after the rotations of -x, -y and -z, which thus turn
    // the levelled picture; -cp and -l2 replace the whole list, levelling
    // included.
    std::vector<Rotation> rotations = params.rotations;
    rastrum::metadata::Pose pose;
    const bool levelled = params.pose != POSE_OFF && level_by_pose(params, *metadata, rotations, pose);
    const bool centred = params.centrex >= 0 && params.centrey >= 0;
    if (centred)
        rotations = CentreOnPixel(params, inwidth, inheight);
    if (params.linesearch)
        rotations = LineSearch(params);
    const bool turned = !rotations.empty();
    RotateImage(params, std::move(rotations), inimage.get(), inwidth, inheight, outimage.get(), outwidth, outheight);

    if (metadata)
        describe_output(params, *metadata, turned,
                        levelled && params.rotations.empty() && !centred && !params.linesearch, pose, outwidth,
                        outheight);
    return write_output(params, out, outimage.get(), outwidth, outheight, metadata.get());
}

} // namespace eqrotate
