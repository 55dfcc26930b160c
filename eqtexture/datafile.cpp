// The options (command line and data file), the data file reader and the
// plane frame of each polygon.
//
// The data file is a sequence of white-space separated tokens: options
// (-d, -a n, -w n, -m x, -s name, -f format, -j n, -i kernel), comments
// (a token starting with "#" discards the rest of its line), polygon
// records (a token holding
// "quad", "poly" or "triangle" names the polygon, then the vertex count, the
// vertices as x y z, the triangle count and the triangles as three vertex
// indices), and anything else, which discards the rest of its line.
#include "eqtexture/eqtexture.h"
#include "common/input_check.h"
#include "common/option_check.h"
#include "common/parallel.h"
#include "common/vector_ops.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

namespace eqtexture {

namespace {

constexpr int DEFAULT_ANTIALIAS = 2;
constexpr int DEFAULT_MAXDIMENSION = 2048;
constexpr double DEFAULT_MAGNIFICATION = -1;

// Every command-line option with the kinds of its values, in the order
// ParseOptions tests them: the words it passes over, and values that are not
// numbers, are warned about.
const common::options::Option KNOWN_OPTIONS[] = {
    {"-s", "s"}, {"-a", "i"}, {"-w", "i"}, {"-m", "r"}, {"-f", "s"}, {"-d", ""}, {"-j", "i"}, {"-i", "s"},
};

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int clamp_to_int(long long value)
{
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// The value of -f: the JPEG and PNG spellings change the format, any other
// value leaves it alone.
void set_format(Params &params, const std::string &value)
{
    if (value == "jpg" || value == "JPG" || value == "jpeg" || value == "JPEG")
        params.format = OUTPUT_JPEG;
    else if (value == "png" || value == "PNG")
        params.format = OUTPUT_PNG;
}

// The value of -i: a kernel's name, or a message listing the names.
bool set_kernel(Params &params, const char *value)
{
    const int kernel = Sphere_Kernel_From_Name(value);
    if (kernel < 0) {
        std::fprintf(stderr, "Unknown interpolation kernel \"%s\", must be one of: %s\n", value,
                     Sphere_Kernel_List());
        return false;
    }
    params.kernel = kernel;
    return true;
}

void report_long_image_name()
{
    std::fprintf(stderr, "The name of the equirectangular image is longer than %zu characters\n", MAX_IMAGE_NAME);
}

void report_long_token(const std::string &token)
{
    std::fprintf(stderr, "Data file token longer than %zu characters: \"%.40s...\"\n", MAX_TOKEN_LENGTH, token.c_str());
}

bool is_polygon_keyword(const std::string &token)
{
    return token.find("quad") != std::string::npos || token.find("poly") != std::string::npos ||
           token.find("triangle") != std::string::npos;
}

// A polygon's name becomes the name of its output files in the working
// folder, so it must be a plain file name: no path separator (which also
// rules out an absolute path and any ".." step) and not ".." itself.
bool plain_output_name(const std::string &name, int line)
{
    if (name.find('/') == std::string::npos && name.find('\\') == std::string::npos && name != "..")
        return true;
    std::fprintf(stderr,
                 "   ReadData() - polygon name \"%s\" on line %d is not a plain file name: its outputs would be "
                 "written outside the working folder\n",
                 name.c_str(), line);
    return false;
}

// Could the rest of the file hold `count` records of `numbers` numbers
// each? Every number needs a digit, and every number after the first needs
// one more byte to part it from the one before (white space, or its own
// sign or point), so n numbers take at least 2n - 1 bytes. A count past
// that is refused before anything is allocated from it.
bool could_hold(const DataStream &stream, long long count, int numbers)
{
    if (count <= 0)
        return true;
    const unsigned long long available = stream.remaining();
    return static_cast<unsigned long long>(count) <= (available + 1) / (2ULL * static_cast<unsigned>(numbers));
}

bool read_whole_file(const char *path, std::string &text)
{
    FILE *file = std::fopen(path, "rb");
    if (file == nullptr)
        return false;
    char buffer[65536];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, got);
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

// Warns when the value that follows a data-file option is not a number of
// the kind the option takes; the value is then read as before.
void check_data_value(const DataStream &stream, const char *option, char kind)
{
    std::string value;
    if (!stream.peek_token(value))
        std::fprintf(stderr, "Warning: option %s at the end of the data file has no value\n", option);
    else
        common::options::check_value(option, value.c_str(), kind);
}

// A token that is neither an option, a comment nor a polygon name makes the
// rest of its line be skipped. Numbers are passed over without a word: they
// are what is left of a line already warned about (the rest of a record
// whose name was refused, or the fraction after a whole-number option).
void warn_skipped_line(const std::string &token)
{
    if (!common::options::is_number(token.c_str()))
        std::fprintf(stderr,
                     "Warning: data file line skipped at \"%s\": not an option, a comment or a polygon name "
                     "(with quad, poly or triangle)\n",
                     token.c_str());
}

// Two polygons whose names cut to the same output name write the same files,
// and the later one's replace the earlier one's.
void warn_shared_output_names(const State &state)
{
    const std::vector<Polygon> &polys = state.polys;
    std::map<std::string, std::size_t> first; // output name -> first polygon with it
    for (std::size_t k = 0; k < polys.size(); k++) {
        const auto found = first.emplace(OutputName(polys[k].name), k);
        if (found.second)
            continue;
        const Polygon &earlier = polys[found.first->second];
        if (earlier.name == polys[k].name)
            std::fprintf(stderr,
                         "Warning: polygon name \"%s\" used twice: the later polygon's files replace the earlier "
                         "one's\n",
                         polys[k].name.c_str());
        else
            std::fprintf(stderr,
                         "Warning: polygons \"%s\" and \"%s\" both write the files of \"%s\": the later one's "
                         "replace the earlier one's\n",
                         earlier.name.c_str(), polys[k].name.c_str(), found.first->first.c_str());
    }
}

void report_polygon(const Polygon &poly, int index)
{
    std::fprintf(stderr, "Polygon %d\n", index);
    std::fprintf(stderr, "   Triangles: %d\n", static_cast<int>(poly.triangles.size()));
    std::fprintf(stderr, "   Vertices: %d\n", static_cast<int>(poly.vertices.size()));
    std::fprintf(stderr, "   Normal: %g, %g, %g\n", poly.normal.x, poly.normal.y, poly.normal.z);
    std::fprintf(stderr, "   Right: %g, %g, %g\n", poly.right.x, poly.right.y, poly.right.z);
    std::fprintf(stderr, "   Up: %g, %g, %g\n", poly.up.x, poly.up.y, poly.up.z);
}

// Reads one polygon record after its name and appends it to polys once it
// is complete, so that polys holds only whole records. Counts and indices
// are checked before use: a negative count, one the rest of the file cannot
// hold, or an index outside the vertex list is refused with the vertex or
// triangle message, like a number that does not convert.
bool read_polygon(State &state, DataStream &stream, const std::string &name)
{
    const int index = static_cast<int>(state.polys.size());
    const int number = index + 1; // counted from 1 in the messages
    Polygon poly;
    poly.name = name;

    long long nvertices = 0;
    bool ok = stream.integer(nvertices) && nvertices >= 0 && could_hold(stream, nvertices, 3);
    if (ok) {
        poly.vertices.reserve(static_cast<std::size_t>(nvertices));
        for (long long k = 0; k < nvertices && ok; k++) {
            Vector3 p{};
            ok = stream.number(p.x) && stream.number(p.y) && stream.number(p.z);
            if (ok && !(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) {
                std::fprintf(stderr, "   ReadData() - Vertex %lld of polygon %d is not a finite number\n", k + 1,
                             number);
                ok = false;
            }
            if (ok) {
                poly.vertices.push_back(p);
                poly.centre = VectorAdd(poly.centre, p);
                MinMaxXYZ(&poly.min, &poly.max, p);
            }
        }
    }
    if (!ok) {
        std::fprintf(stderr, "   ReadData() - Error reading vertices for polygon %d\n", number);
        return false;
    }
    // The mean of no vertices would be 0 / 0: such a polygon keeps its
    // centre at the origin rather than carry NaN into the debug scene.
    if (nvertices > 0) {
        const double n = static_cast<double>(nvertices);
        poly.centre = Vector3{poly.centre.x / n, poly.centre.y / n, poly.centre.z / n};
    }

    long long ntriangles = 0;
    ok = stream.integer(ntriangles) && ntriangles >= 0 && could_hold(stream, ntriangles, 3);
    if (ok) {
        poly.triangles.reserve(static_cast<std::size_t>(ntriangles));
        for (long long k = 0; k < ntriangles && ok; k++) {
            long long index[3] = {0, 0, 0};
            for (int c = 0; c < 3 && ok; c++)
                ok = stream.integer(index[c]) && index[c] >= 0 && index[c] < nvertices;
            if (ok) {
                const Triangle t{static_cast<int>(index[0]), static_cast<int>(index[1]), static_cast<int>(index[2])};
                poly.triangles.push_back(t);
                poly.normal =
                    VectorAdd(poly.normal, CalcNormal(poly.vertices[t[0]], poly.vertices[t[1]], poly.vertices[t[2]]));
            }
        }
    }
    if (!ok) {
        std::fprintf(stderr, "   ReadData() - Error reading triangle for polygon %d\n", number);
        return false;
    }

    BuildFrame(state, poly);
    if (state.params.verbose)
        report_polygon(poly, index);
    state.polys.push_back(std::move(poly));
    return true;
}

} // namespace

void Init(State &state)
{
    Params &params = state.params;
    params.verbose = 0;
    params.antialias = DEFAULT_ANTIALIAS;
    params.maxdimension = DEFAULT_MAXDIMENSION;
    params.magnification = DEFAULT_MAGNIFICATION;
    params.sphericalname.clear();
    params.format = OUTPUT_PNG;
    params.threads = common::parallel::hardware_threads();
    params.kernel = SPHERE_KERNEL_NEAREST;
    state.polys.clear();
    state.spherical.reset();
    state.debug_image.reset();
    state.sph_w = 0;
    state.sph_h = 0;
    state.colour_profile.reset();
}

void PrintUsage(const char *program, FILE *out)
{
    std::fprintf(out, "Usage: %s [options] datafile\n", program);
    std::fprintf(out, "Options\n");
    std::fprintf(out, "   -s s   Name of equirectangular image, default: none\n");
    std::fprintf(out, "   -w n   Maximum texture dimension, default: %d\n", DEFAULT_MAXDIMENSION);
    // "magnificiation" and, below, "will" run into "override": the text is kept as users know it.
    std::fprintf(out, "   -m n   Set magnificiation scale factor, default: %g\n", DEFAULT_MAGNIFICATION);
    std::fprintf(out, "   -a n   Antialiasing level, default: %d\n", DEFAULT_ANTIALIAS);
    std::fprintf(out, "   -f s   Output image format, JPG or PNG, default: PNG\n");
    std::fprintf(out, "   -d     Verbose mode, default: off\n");
    std::fprintf(out, "Similar options in the data file will");
    std::fprintf(out, "override those provided on the command line.\n");
    std::fprintf(out, "   -j n   Threads, default: all hardware threads\n");
    std::fprintf(out, "   -i k   Interpolation kernel (%s), default: nearest\n", Sphere_Kernel_List());
}

int ParseOptions(State &state, int argc, char **argv)
{
    Params &params = state.params;
    // The last argument is the data file; a value may still be taken from
    // it. A value is examined again in its own turn, like any argument.
    for (int i = 1; i < argc - 1; i++) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "-s") == 0) {
            if (std::strlen(argv[i + 1]) > MAX_IMAGE_NAME) {
                report_long_image_name();
                return RESULT_FAILED;
            }
            params.sphericalname = argv[i + 1];
        } else if (std::strcmp(arg, "-a") == 0) {
            params.antialias = clamp_to_int(std::strtoll(argv[i + 1], nullptr, 10));
        } else if (std::strcmp(arg, "-w") == 0) {
            params.maxdimension = clamp_to_int(std::strtoll(argv[i + 1], nullptr, 10));
        } else if (std::strcmp(arg, "-m") == 0) {
            if (!common::options::finite_value("-m", argv[i + 1], params.magnification))
                return RESULT_FAILED;
        } else if (std::strcmp(arg, "-f") == 0) {
            set_format(params, argv[i + 1]);
        } else if (std::strcmp(arg, "-d") == 0) {
            params.verbose = 1;
        } else if (std::strcmp(arg, "-j") == 0) {
            if (!common::options::thread_count_option(argv[i + 1], false, params.threads))
                return RESULT_FAILED;
        } else if (std::strcmp(arg, "-i") == 0) {
            if (!set_kernel(params, argv[i + 1]))
                return RESULT_FAILED;
        }
    }
    common::options::check_command_line(KNOWN_OPTIONS, argc, argv, common::options::Walk::Revisited);
    return RESULT_OK;
}

void CheckParams(State &state)
{
    Params &params = state.params;
    if (params.antialias < 1)
        params.antialias = 1;
    if (params.maxdimension < 64)
        params.maxdimension = 64;
    if (params.maxdimension > 8192)
        params.maxdimension = 8192;
    if (params.sphericalname.empty()) {
        std::fprintf(stderr, "The name of the equirectangular image must be specified\n");
        std::fprintf(stderr, "either on the command line (-s option) or in the data file\n");
    }
}

void DataStream::skip_space()
{
    while (pos_ < text_.size() && is_space(text_[pos_]))
        pos_++;
}

bool DataStream::token_at(std::size_t &start, std::size_t &end, std::string &out) const
{
    start = end;
    while (start < text_.size() && is_space(text_[start]))
        start++;
    end = start;
    if (start >= text_.size())
        return false;
    while (end < text_.size() && !is_space(text_[end]))
        end++;
    out.assign(text_, start, end - start);
    // A token is a C string to the rest of the program: a NUL byte ends it.
    out.resize(std::strlen(out.c_str()));
    return true;
}

bool DataStream::token(std::string &out)
{
    std::size_t start = 0;
    return token_at(start, pos_, out);
}

bool DataStream::peek_token(std::string &out) const
{
    std::size_t start = 0, end = pos_;
    return token_at(start, end, out);
}

bool DataStream::integer(long long &value)
{
    skip_space();
    // text_ is NUL-terminated, so the conversion stops at its end.
    const char *start = text_.c_str() + pos_;
    char *end = nullptr;
    const long long converted = std::strtoll(start, &end, 10);
    if (end == start)
        return false;
    pos_ += static_cast<std::size_t>(end - start);
    value = converted; // out of range: clamped by strtoll
    return true;
}

bool DataStream::number(double &value)
{
    skip_space();
    const char *start = text_.c_str() + pos_;
    char *end = nullptr;
    const double converted = std::strtod(start, &end);
    if (end == start)
        return false;
    pos_ += static_cast<std::size_t>(end - start);
    value = converted;
    return true;
}

int DataStream::line()
{
    // A token holds no line feed, so the one just read ends on its line.
    for (; counted_ < pos_ && counted_ < text_.size(); counted_++)
        if (text_[counted_] == '\n' && lines_ < INT_MAX - 1)
            lines_++;
    return lines_ + 1;
}

void DataStream::skip_line()
{
    while (pos_ < text_.size()) {
        const char c = text_[pos_++];
        if (c == '\n' || c == '\r')
            return;
    }
}

void SkipToEndOfLine(DataStream &stream)
{
    stream.skip_line();
}

Vector3 CalcNormal(Vector3 p0, Vector3 p1, Vector3 p2)
{
    return CrossProduct(common::subtract(p1, p0), common::subtract(p2, p0));
}

int VectorParallel(Vector3 p1, Vector3 p2)
{
    Normalise(&p1);
    Normalise(&p2);
    const double eps = 1e-6;
    if (std::fabs(p1.x - p2.x) < eps && std::fabs(p1.y - p2.y) < eps && std::fabs(p1.z - p2.z) < eps)
        return 1;
    if (std::fabs(p1.x + p2.x) < eps && std::fabs(p1.y + p2.y) < eps && std::fabs(p1.z + p2.z) < eps)
        return 1;
    return 0;
}

void BuildFrame(const State &state, Polygon &polygon)
{
    // up is still (0, 0, 1): a normal along it means a horizontal polygon,
    // whose right then comes from its first edge.
    if (VectorParallel(polygon.normal, polygon.up)) {
        if (state.params.verbose)
            std::fprintf(stderr, "   Process() - Detected horizontal plane, fixing\n");
        if (polygon.vertices.size() >= 2)
            polygon.right = common::subtract(polygon.vertices[1], polygon.vertices[0]);
        polygon.up = CrossProduct(polygon.normal, polygon.right);
    }
    polygon.right = CrossProduct(polygon.up, polygon.normal);
    polygon.up = CrossProduct(polygon.normal, polygon.right);
    Normalise(&polygon.normal);
    Normalise(&polygon.right);
    Normalise(&polygon.up);
}

int ReadData(State &state, const char *path)
{
    std::string text;
    std::string problem = common::input::open_problem(path);
    errno = 0;
    if (!problem.empty() || !read_whole_file(path, text)) {
        if (state.params.verbose)
            std::fprintf(stderr, "   ReadData() - failed to open data file\n");
        if (problem.empty())
            problem = errno != 0 ? std::strerror(errno) : "read error";
        std::fprintf(stderr, "Cannot open data file \"%s\": %s\n", path, problem.c_str());
        return RESULT_FAILED;
    }
    // An image or other binary file given as the data file would read as a
    // flood of skipped "lines": one line says what it is instead.
    if (common::input::is_binary(text.substr(0, common::input::TEXT_CHECK_BYTES))) {
        std::fprintf(stderr, "Data file \"%s\" is not a text file: it holds binary data\n", path);
        return RESULT_FAILED;
    }
    return ReadDataText(state, std::move(text));
}

int ReadDataText(State &state, std::string text)
{
    Params &params = state.params;
    DataStream stream(std::move(text));
    std::string token;
    while (stream.token(token)) {
        if (token == "-d") {
            params.verbose = 1;
        } else if (token == "-a") {
            check_data_value(stream, "-a", 'i');
            long long value = 0;
            if (stream.integer(value))
                params.antialias = clamp_to_int(value);
        } else if (token == "-w") {
            check_data_value(stream, "-w", 'i');
            long long value = 0;
            if (stream.integer(value))
                params.maxdimension = clamp_to_int(value);
        } else if (token == "-m") {
            check_data_value(stream, "-m", 'r');
            double value = 0;
            if (stream.number(value)) {
                if (!std::isfinite(value)) {
                    std::fprintf(stderr, "Data file option -m: the value is not a finite number\n");
                    return RESULT_FAILED;
                }
                params.magnification = value;
            }
        } else if (token == "-j") {
            check_data_value(stream, "-j", 'i');
            long long value = 0;
            if (stream.integer(value) && !common::options::thread_count_value(value, false, params.threads))
                return RESULT_FAILED;
        } else if (token == "-s") {
            std::string name;
            if (stream.token(name)) {
                if (name.size() > MAX_IMAGE_NAME) {
                    report_long_image_name();
                    return RESULT_FAILED;
                }
                params.sphericalname = name;
            }
        } else if (token == "-f") {
            std::string value;
            if (stream.token(value)) {
                if (value.size() > MAX_TOKEN_LENGTH) {
                    report_long_token(value);
                    return RESULT_FAILED;
                }
                set_format(params, value);
            }
        } else if (token == "-i") {
            std::string value;
            if (stream.token(value) && !set_kernel(params, value.c_str()))
                return RESULT_FAILED;
        } else if (!token.empty() && token[0] == '#') {
            // A comment's text is never used, so its length does not matter.
            SkipToEndOfLine(stream);
        } else if (token.size() > MAX_TOKEN_LENGTH) {
            report_long_token(token);
            return RESULT_FAILED;
        } else if (is_polygon_keyword(token)) {
            if (!plain_output_name(token, stream.line()) || !read_polygon(state, stream, token))
                return RESULT_FAILED;
        } else {
            warn_skipped_line(token);
            SkipToEndOfLine(stream);
        }
    }
    warn_shared_output_names(state);
    return RESULT_OK;
}

} // namespace eqtexture
