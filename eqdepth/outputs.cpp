// Output files: the names of every file a view writes and which of them a
// run's options ask for (the one list the checks and the writers use), the
// 16-bit grey depth map (TIFF, nearer is lighter) tagged with its depth
// range by exiftool (a process of its own per file, or one process kept
// running for a run of many views), and the debug dumps of the scene as
// ASCII STL and as a text listing of each triangle's derived data.
#include "eqdepth/eqdepth.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace eqdepth {

namespace {

// v truncated toward zero, of which the low 16 bits are kept; a value beyond
// any integer (or not a number) gives 0.
std::uint16_t low_16_bits(double v)
{
    if (!(v > -9.2e18 && v < 9.2e18))
        return 0;
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) & 0xffffu);
}

std::string format_g(const char *prefix, double v)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s%g", prefix, v);
    return buffer;
}

// The file posix_spawnp would start for name: the first executable regular
// file of that name along PATH (glibc's default list when PATH is unset);
// empty when there is none.
std::string find_program(const char *name)
{
    const char *path = std::getenv("PATH");
    const std::string list = path != nullptr ? path : "/bin:/usr/bin";
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = list.find(':', start);
        const std::string dir = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string::npos)
            return "";
        start = colon + 1;
    }
}

// Sends all of text; false when the other end has gone (no SIGPIPE: the
// session's input is a socket).
bool send_all(int fd, const std::string &text)
{
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// How a child that was waited for ended, for a message.
std::string how_it_ended(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + ", " + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The name of file as a line of exiftool's argument file: absolute, so
// that it neither starts with white space (which the line loses) nor with
// '#' (a comment) nor with '-' (an option). Empty when it cannot be one
// line (a line feed in it) or the current folder is unknown.
std::string argument_line_name(const std::string &file)
{
    if (file.empty() || file.find('\n') != std::string::npos)
        return "";
    if (file[0] == '/')
        return file;
    std::vector<char> cwd(4096);
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE)
            return "";
        cwd.resize(cwd.size() * 2);
    }
    const std::string absolute = std::string(cwd.data()) + "/" + file;
    return absolute.find('\n') == std::string::npos ? absolute : "";
}

// Waits for the child pid and returns how it ended.
int wait_for(long pid)
{
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0) {
        if (errno != EINTR)
            return 0;
    }
    return status;
}

} // namespace

ExifToolSession::~ExifToolSession()
{
    stop();
}

bool ExifToolSession::start(const std::string &config)
{
    if (pid_ > 0)
        return true;
    const std::string exe = find_program("exiftool");
    if (exe.empty())
        return false;
    // Everything the child needs is made before fork: between fork and exec
    // a child of a process with threads may only make plain system calls.
    const char *argv[] = {exe.c_str(), "-config", config.c_str(), "-stay_open", "True", "-@", "-", nullptr};
    int input[2], output[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
        return false;
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        return false;
    }
    const int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t pid = null_device >= 0 ? ::fork() : -1;
    if (pid == 0) {
        // The child ends with the thread that started it, so that a run
        // that ends in any way leaves no exiftool waiting for commands.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            _exit(127);
        if (::dup2(input[1], 0) < 0 || ::dup2(output[1], 1) < 0 || ::dup2(null_device, 2) < 0)
            _exit(127);
        ::execve(argv[0], const_cast<char *const *>(argv), environ);
        _exit(127);
    }
    ::close(input[1]);
    ::close(output[1]);
    if (null_device >= 0)
        ::close(null_device);
    if (pid < 0) {
        ::close(input[0]);
        ::close(output[0]);
        return false;
    }
    pid_ = pid;
    to_ = input[0];
    from_ = output[0];
    return true;
}

void ExifToolSession::stop()
{
    if (pid_ <= 0)
        return;
    // exiftool ends once it reads this.
    send_all(to_, "-stay_open\nFalse\n");
    ::close(to_);
    ::close(from_);
    wait_for(pid_);
    pid_ = -1;
    to_ = from_ = -1;
}

ExifToolSession::Outcome ExifToolSession::tag(const std::vector<std::string> &options, const std::string &file,
                                              std::string *why)
{
    const std::string name = argument_line_name(file);
    if (pid_ <= 0 || name.empty())
        return EXIFTOOL_NOT_RUN;
    // One argument a line (no "--": in an argument file it would make the
    // rest, "-executeN" too, file names). "-echo3 ${status}" prints the
    // command's exit status once it is done; "-executeN" ends the command
    // and is answered by "{readyN}", even under -q since it has a number.
    const std::string serial = std::to_string(++serial_);
    std::string command;
    for (const std::string &o : options)
        command += o + "\n";
    command += "-echo3\n${status}\n" + name + "\n-execute" + serial + "\n";
    const std::string ready = "{ready" + serial + "}\n";
    std::string answer;
    bool answered = send_all(to_, command);
    auto complete = [&] {
        return answer.size() >= ready.size() &&
               answer.compare(answer.size() - ready.size(), ready.size(), ready) == 0;
    };
    while (answered && !complete()) {
        char buffer[256];
        const ssize_t n = ::read(from_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            answered = false;
        else
            answer.append(buffer, static_cast<std::size_t>(n));
    }
    if (!answered) {
        ::close(to_);
        ::close(from_);
        *why = "exiftool ended before it answered (" + how_it_ended(wait_for(pid_)) + ")";
        pid_ = -1;
        to_ = from_ = -1;
        return EXIFTOOL_ENDED;
    }
    // The status is the line before "{readyN}".
    answer.resize(answer.size() - ready.size());
    if (!answer.empty() && answer.back() == '\n')
        answer.pop_back();
    const std::size_t line = answer.rfind('\n');
    return answer.substr(line == std::string::npos ? 0 : line + 1) == "0" ? EXIFTOOL_TAGGED : EXIFTOOL_REFUSED;
}

std::string ExifToolConfigPath()
{
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return "";
        if (static_cast<std::size_t>(n) < buffer.size()) {
            std::string exe(buffer.data(), static_cast<std::size_t>(n));
            // The link is absolute and free of symbolic links: cut it lexically.
            const std::size_t slash = exe.rfind('/');
            if (slash == std::string::npos)
                return "";
            return exe.substr(0, slash) + "/../share/rastrum/ExifTool_config";
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool RunExifTool(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("exiftool"));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, "exiftool", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int DepthGreyImage(State &state, std::vector<BitmapPixel16> &image, std::string *message)
{
    DepthParams &params = state.params;
    const std::vector<float> &depthmap = state.depthmap;
    const std::size_t pixels = static_cast<std::size_t>(params.width) * static_cast<std::size_t>(params.height);
    try {
        image.assign(pixels, BitmapPixel16{0, 0, 0});
    } catch (const std::bad_alloc &) {
        ReportFailure(message, "Not enough memory for the depth map of %d x %d pixels\n", params.width,
                      params.height);
        return DEPTH_FAILED;
    }

    if (!params.presetrange) {
        for (std::size_t q = 0; q < pixels; q++) {
            const double d = depthmap[q];
            // The no-hit value in single precision lies just above 1e32.
            if (!(d > 1e32)) {
                if (d < params.depthmin)
                    params.depthmin = d;
                if (d > params.depthmax)
                    params.depthmax = d;
            }
        }
    }
    if (params.depthmin > params.depthmax) {
        const double t = params.depthmin;
        params.depthmin = params.depthmax;
        params.depthmax = t;
    }
    if (params.depthmax - params.depthmin < 0.01) {
        params.depthmax = params.depthmax + 0.01;
        params.depthmin = params.depthmin - 0.01;
    }
    if (params.debug)
        std::fprintf(stderr, "Depth range: %g -> %g\n", params.depthmin, params.depthmax);

    for (std::size_t q = 0; q < pixels; q++) {
        const double d = depthmap[q];
        if (d > 1e31)
            continue; // nothing hit: black
        double f = (d - params.depthmin) / (params.depthmax - params.depthmin);
        if (f < 0)
            f = 0;
        if (f > 1)
            f = 1;
        if (params.greypower != 1)
            f = std::pow(f, params.greypower);
        const std::uint16_t v = low_16_bits(65535 - f * 65535);
        image[q] = BitmapPixel16{v, v, v};
    }
    return DEPTH_OK;
}

void EncodeDepthImage(State &state, EncodedDepthMap *map)
{
    const DepthParams &params = state.params;
    map->made = true;
    if (DepthGreyImage(state, map->grey, &map->error) != DEPTH_OK)
        return;
    // The TIFF adapter writes by name: a file in memory, by its name under
    // /proc. Where there is none the writer writes the grey image itself.
    const int fd = ::memfd_create("eqdepth-depth-map", MFD_CLOEXEC);
    if (fd < 0)
        return;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    struct stat st {};
    if (TIFF_Write16(path, map->grey.data(), params.width, params.height) == 1 && ::fstat(fd, &st) == 0) {
        try {
            std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
            std::size_t got = 0;
            while (got < bytes.size()) {
                const ssize_t n = ::pread(fd, &bytes[got], bytes.size() - got, static_cast<off_t>(got));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
            if (got == bytes.size()) {
                map->tiff = std::move(bytes);
                map->encoded = true;
            }
        } catch (const std::bad_alloc &) {
            // Written from the grey image instead.
        }
    }
    ::close(fd);
}

int SaveDepthImage(State &state, const char *base, ExifToolSession *session, const EncodedDepthMap *encoded)
{
    DepthParams &params = state.params;
    std::vector<BitmapPixel16> own;
    const std::vector<BitmapPixel16> *image = &own;
    if (encoded != nullptr && encoded->made) {
        if (!encoded->error.empty()) {
            std::fputs(encoded->error.c_str(), stderr);
            return DEPTH_FAILED;
        }
        image = &encoded->grey;
    } else if (DepthGreyImage(state, own) != DEPTH_OK) {
        return DEPTH_FAILED;
    }

    // Written and tagged as a temporary file, which then takes the name.
    const std::string name = OutputName(base, OUTPUT_DEPTH_MAP);
    common::OutputFile file(name, DEPTH_MAP_MESSAGES);
    if (encoded != nullptr && encoded->encoded) {
        // The bytes TIFF_Write16 wrote, made already.
        if (!file.is_open())
            return DEPTH_FAILED;
        const bool written = std::fwrite(encoded->tiff.data(), 1, encoded->tiff.size(), file.get()) ==
                             encoded->tiff.size();
        if (!file.close_stream(written))
            return DEPTH_FAILED;
    } else {
        if (!file.close_stream())
            return DEPTH_FAILED;
        errno = 0;
        if (TIFF_Write16(file.work_path().c_str(), image->data(), params.width, params.height) != 1) {
            file.fail(errno);
            return DEPTH_FAILED;
        }
    }

    // exiftool loads its -config file as Perl code: pass the absolute path of
    // the configuration installed with this program, never a name looked up
    // in the current directory, and end the options before the file name.
    const std::string config = ExifToolConfigPath();
    bool tagged = false;
    if (!config.empty() && access(config.c_str(), R_OK) == 0) {
        const std::vector<std::string> options = {"-overwrite_original", "-q", "-q",
                                                  format_g("-DepthMapFurthest=", params.depthmin),
                                                  format_g("-DepthMapNearest=", params.depthmax)};
        ExifToolSession::Outcome outcome = ExifToolSession::EXIFTOOL_NOT_RUN;
        std::string why;
        if (session != nullptr)
            outcome = session->tag(options, file.work_path(), &why);
        if (outcome == ExifToolSession::EXIFTOOL_ENDED) {
            // It may have ended while it wrote: its own temporary file goes
            // too, and the depth map is not taken as written.
            ::unlink((file.work_path() + "_exiftool_tmp").c_str());
            std::fprintf(stderr, "Failed to tag depth map \"%s\": %s\n", name.c_str(), why.c_str());
            return DEPTH_FAILED;
        }
        if (outcome == ExifToolSession::EXIFTOOL_NOT_RUN) {
            std::vector<std::string> args = {"-config", config};
            args.insert(args.end(), options.begin(), options.end());
            args.push_back("--");
            args.push_back(file.work_path());
            tagged = RunExifTool(args);
        } else {
            tagged = outcome == ExifToolSession::EXIFTOOL_TAGGED;
        }
    }
    if (!tagged)
        std::fprintf(stderr, "Warning: exiftool did not run on \"%s\": the depth range was not tagged\n", name.c_str());
    return file.commit() ? DEPTH_OK : DEPTH_FAILED;
}

namespace {

// Each kind with its suffix, in the order of OutputKind.
struct OutputFileName {
    OutputKind kind;
    const char *suffix;
};
constexpr OutputFileName OUTPUT_FILES[] = {
    {OUTPUT_STL, ".stl"},
    {OUTPUT_INFO, ".info"},
    {OUTPUT_COLOUR, ".jpg"},
    {OUTPUT_DEPTH_MAP, ".tif"},
    {OUTPUT_METRIC_EXR, "_depth.exr"},
    {OUTPUT_METRIC_PNG, "_depth.png"},
    {OUTPUT_NORMALS, "_normal.exr"},
    {OUTPUT_ID_PNG, "_id.png"},
    {OUTPUT_ID_EXR, "_id.exr"},
    {OUTPUT_ID_TABLE, "_id.txt"},
};

constexpr bool every_kind_in_its_place()
{
    std::size_t k = 0;
    for (const OutputFileName &file : OUTPUT_FILES)
        if (file.kind != static_cast<OutputKind>(k++))
            return false;
    return k == OUTPUT_ID_TABLE + 1;
}
static_assert(every_kind_in_its_place(), "OUTPUT_FILES holds every kind, at its own index");

} // namespace

std::string OutputName(const std::string &base, OutputKind kind)
{
    return base + OUTPUT_FILES[kind].suffix;
}

bool WritesOutput(const DepthParams &params, OutputKind kind)
{
    switch (kind) {
    case OUTPUT_STL:
    case OUTPUT_INFO:
        return params.debug != 0;
    case OUTPUT_COLOUR:
    case OUTPUT_DEPTH_MAP:
        return true;
    case OUTPUT_METRIC_EXR:
        return params.metric != 0;
    case OUTPUT_METRIC_PNG:
        return params.metric != 0 && params.metricscale > 0;
    case OUTPUT_NORMALS:
        return params.normals != 0;
    case OUTPUT_ID_PNG:
    case OUTPUT_ID_EXR:
    case OUTPUT_ID_TABLE:
        return params.ids != 0;
    }
    return false;
}

std::vector<OutputKind> RunOutputs(const DepthParams &params)
{
    std::vector<OutputKind> outputs;
    for (const OutputFileName &file : OUTPUT_FILES)
        if (WritesOutput(params, file.kind))
            outputs.push_back(file.kind);
    return outputs;
}

bool IsImageOutput(OutputKind kind)
{
    return kind != OUTPUT_STL && kind != OUTPUT_INFO;
}

std::size_t LongestBaseName(const std::vector<OutputKind> &outputs)
{
    std::size_t suffix = std::strlen(OUTPUT_FILES[OUTPUT_INFO].suffix);
    for (OutputKind kind : outputs)
        suffix = std::max(suffix, std::strlen(OUTPUT_FILES[kind].suffix));
    return MAX_OUTPUT_NAME - suffix;
}

int SaveSTL(const State &state, const char *base)
{
    common::OutputFile file(OutputName(base, OUTPUT_STL), DUMP_MESSAGES, "w");
    if (!file.is_open())
        return DEPTH_FAILED;
    FILE *f = file.get();
    std::fprintf(f, "solid\n");
    for (int i = 0; i < state.triangle_count(); i++) {
        const SceneTriangle &t = state.geometry[static_cast<std::size_t>(i)];
        // The unit vector from the centroid toward the camera, not the
        // plane normal; (0, 0, 0) for a centroid at the camera.
        Vector3 n{-t.centroid.x, -t.centroid.y, -t.centroid.z};
        Normalise(&n);
        std::fprintf(f, "facet normal %g %g %g\n", n.x, n.y, n.z);
        std::fprintf(f, "outer loop\n");
        std::fprintf(f, "vertex %g %g %g\n", t.p0.x, t.p0.y, t.p0.z);
        std::fprintf(f, "vertex %g %g %g\n", t.p1.x, t.p1.y, t.p1.z);
        std::fprintf(f, "vertex %g %g %g\n", t.p2.x, t.p2.y, t.p2.z);
        std::fprintf(f, "endloop\n");
        std::fprintf(f, "endfacet\n");
    }
    std::fprintf(f, "endsolid\n");
    return file.finish() ? DEPTH_OK : DEPTH_FAILED;
}

int SaveInfo(const State &state, const char *base)
{
    common::OutputFile file(OutputName(base, OUTPUT_INFO), DUMP_MESSAGES, "w");
    if (!file.is_open())
        return DEPTH_FAILED;
    FILE *f = file.get();
    for (int i = 0; i < state.triangle_count(); i++) {
        const SceneTriangle &t = state.geometry[static_cast<std::size_t>(i)];
        std::fprintf(f, "triangle: %d\n", i);
        std::fprintf(f, "   latitude range: %g -> %g\n", t.latmin * RAD_TO_DEG, t.latmax * RAD_TO_DEG);
        std::fprintf(f, "   xside: %d\n", t.xside);
        std::fprintf(f, "   yside: %d\n", t.yside);
        std::fprintf(f, "   zside: %d\n", t.zside);
        std::fprintf(f, "   plane: %g x + %g y + %g z + %g = 0\n", t.plane[0], t.plane[1], t.plane[2], t.plane[3]);
        std::fprintf(f, "   colour: %g %g %g\n", t.colour.x, t.colour.y, t.colour.z);
    }
    return file.finish() ? DEPTH_OK : DEPTH_FAILED;
}

} // namespace eqdepth
