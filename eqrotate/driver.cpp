/*
 * The run of eqrotate: options, input, rotation list, output file.
 *
 * Every failure prints one line on standard error and gives EQROTATE_FAILED;
 * the only thing written on standard output is the result line of the line
 * search. Fatal errors inside the JPEG codec end the process with the
 * codec's own message (its standard error manager).
 */
#include "eqrotate.h"
#include "option_check.h"
#include "owned.h"
#include "parallel.h"
#include "same_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using File = rastrum::OwnedFile;
using Bitmap = rastrum::OwnedBitmap;

// The option scan: argv[i] is the current argument; an option that takes
// values consumes them and leaves the current argument at its last value.
class OptionScanner {
public:
    OptionScanner(int argc, const char *const argv[]) : argc_(argc), argv_(argv) {}

    // True when the current argument is the option name. Values may come from
    // any argument up to the last one (the input name), never beyond it.
    bool is(const char *name) const { return std::strcmp(argv_[i_], name) == 0; }
    bool has_values(int count) const { return i_ + count <= argc_ - 1; }
    const char *next() { return argv_[++i_]; }
    bool more() const { return i_ < argc_ - 1; }
    void advance() { i_++; }

private:
    int argc_;
    const char *const *argv_;
    int i_ = 1;
};

int missing_values(const char *option, int count)
{
    if (count == 1)
        std::fprintf(stderr, "Option %s needs a value\n", option);
    else
        std::fprintf(stderr, "Option %s needs %d values\n", option, count);
    return EQROTATE_FAILED;
}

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
    {"-w", "i"},
    {"-h", "i"},
    {"-f", "s"},
    {"-ham", ""},
    {"-mol", ""},
    {"-x", "r"},
    {"-y", "r"},
    {"-z", "r"},
    {"-a", "i"},
    {"-cp", "rr"},
    {"-l2", "rrrrrrrr"},
    {"-d", ""},
    {"-j", "i"},
};

// Reads the input image into a new bitmap. Null after printing a message.
Bitmap read_input(const std::string &name, int jpeg, int &width, int &height)
{
    File in(std::fopen(name.c_str(), "rb"));
    if (!in) {
        std::fprintf(stderr, "Failed to open spherical image \"%s\"\n", name.c_str());
        return nullptr;
    }
    const char *read_failed = jpeg ? "Failed to read JPEG spherical image\n" : "Failed to read TGA spherical image\n";
    int depth = 0;
    width = 0;
    height = 0;
    if (jpeg)
        JPEG_Info(in.get(), &width, &height, &depth);
    else
        TGA_Info(in.get(), &width, &height, &depth);
    // The size query leaves zeros when the header is cut short: that is a
    // file that cannot be read, not a lack of memory.
    if (width < 1 || height < 1) {
        std::fputs(read_failed, stderr);
        return nullptr;
    }
    Bitmap image(Create_Bitmap(width, height));
    if (!image) {
        std::fputs("Failed to allocate memory for spherical image\n", stderr);
        return nullptr;
    }
    const int allocated_width = width, allocated_height = height;
    const int result = jpeg ? JPEG_Read(in.get(), image.get(), &width, &height)
                            : TGA_Read(in.get(), image.get(), &width, &height);
    // The reader reports the size it read; the bitmap only holds the size the
    // query gave, so any other size is a failed read as well.
    if (result != 0 || width != allocated_width || height != allocated_height) {
        std::fputs(read_failed, stderr);
        return nullptr;
    }
    return image;
}

// Writes the output image; the stream is checked after writing and on
// closing, so that a short write or a full disk is reported.
int write_output(const OutputChoice &out, const BitmapPixel *image, int width, int height)
{
    FILE *f = std::fopen(out.name.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "Failed to create output image \"%s\"\n", out.name.c_str());
        return EQROTATE_FAILED;
    }
    if (out.jpeg)
        JPEG_Write(f, image, width, height, 100);
    else
        Write_Bitmap(f, image, width, height, WRITE_BITMAP_TGA24_RLE);
    if (!rastrum::close_checked(f)) {
        std::fprintf(stderr, "Failed to write output image \"%s\"\n", out.name.c_str());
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
}

int ParseOptions(Params &params, int argc, const char *const argv[])
{
    // Each argument is tested against every option in turn, so a value spelled
    // like an option further down the list acts as that option as well.
    for (OptionScanner arg(argc, argv); arg.more(); arg.advance()) {
        if (arg.is("-w")) {
            if (!arg.has_values(1))
                return missing_values("-w", 1);
            params.outwidth = std::atoi(arg.next());
            if (params.outwidth < 4) {
                std::fputs("Bad output image width, must be > 4\n", stderr);
                return EQROTATE_FAILED;
            }
            params.outwidth = params.outwidth / 4 * 4;
        }
        if (arg.is("-h")) {
            if (!arg.has_values(1))
                return missing_values("-h", 1);
            params.outheight = std::atoi(arg.next());
            if (params.outheight < 4) {
                std::fputs("Bad output image height, must be > 4\n", stderr);
                return EQROTATE_FAILED;
            }
        }
        if (arg.is("-f")) {
            if (!arg.has_values(1))
                return missing_values("-f", 1);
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
                if (!arg.has_values(1))
                    return missing_values(r.name, 1);
                params.rotations.push_back(Rotation{r.kind, std::atof(arg.next()) * DEG_TO_RAD, 0, 0});
            }
        }
        if (arg.is("-a")) {
            if (!arg.has_values(1))
                return missing_values("-a", 1);
            params.antialias = std::atoi(arg.next());
            if (params.antialias <= 0)
                params.antialias = 1;
            if (params.antialias > MAX_ANTIALIAS) {
                std::fprintf(stderr, "Bad antialiasing level, must be at most %d\n", MAX_ANTIALIAS);
                return EQROTATE_FAILED;
            }
        }
        if (arg.is("-cp")) {
            if (!arg.has_values(2))
                return missing_values("-cp", 2);
            params.centrex = std::atof(arg.next());
            params.centrey = std::atof(arg.next());
            params.linesearch = 0;
        }
        if (arg.is("-l2")) {
            if (!arg.has_values(8))
                return missing_values("-l2", 8);
            for (double &p : params.linepoints)
                p = std::atof(arg.next());
            params.linesearch = 1;
            params.centrex = -1;
        }
        if (arg.is("-d"))
            params.debug = 1;
        if (arg.is("-j")) {
            if (!arg.has_values(1))
                return missing_values("-j", 1);
            params.threads = std::atoi(arg.next());
            if (params.threads < 1 || params.threads > rastrum::parallel::max_threads) {
                std::fprintf(stderr, "Bad thread count, must be 1 to %d\n", rastrum::parallel::max_threads);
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
    if (params.outfilename.size() > 3)
        return OutputChoice{params.outfilename, IsJPEG(params.outfilename.c_str()) ? 1 : 0};
    // Derived from the input name, in the input's folder: the file's own name
    // loses everything from its first dot on (a dot in a folder name does not
    // count, nor one that begins the file's name), and the format follows the
    // input's.
    const int jpeg = IsJPEG(params.inputname.c_str()) ? 1 : 0;
    const std::size_t slash = params.inputname.rfind('/');
    const std::size_t own = slash == std::string::npos ? 0 : slash + 1;
    std::string name = params.inputname.substr(0, params.inputname.find('.', own + 1));
    name += jpeg ? "_out.jpg" : "_out.tga";
    return OutputChoice{name, jpeg};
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

    const int jpeg_input = IsJPEG(params.inputname.c_str()) ? 1 : 0;
    int inwidth = 0, inheight = 0;
    const Bitmap inimage = read_input(params.inputname, jpeg_input, inwidth, inheight);
    if (!inimage)
        return EQROTATE_FAILED;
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
    if (!out.jpeg && (outwidth > MAX_TGA_SIZE || outheight > MAX_TGA_SIZE)) {
        std::fprintf(stderr, "Output image of %d x %d is too large for TGA, at most %d x %d\n", outwidth,
                     outheight, MAX_TGA_SIZE, MAX_TGA_SIZE);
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

    std::vector<Rotation> rotations = params.rotations;
    if (params.centrex >= 0 && params.centrey >= 0)
        rotations = CentreOnPixel(params, inwidth, inheight);
    if (params.linesearch)
        rotations = LineSearch(params);
    SineCosine(rotations, params.debug);
    const Mapping mapping = BindMapping(params, std::move(rotations));
    Resample(mapping, inimage.get(), inwidth, inheight, outimage.get(), outwidth, outheight);

    return write_output(out, outimage.get(), outwidth, outheight);
}
