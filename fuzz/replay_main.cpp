// Runs a harness without libFuzzer: every file named on the command line,
// and every file under every directory named there, is fed to it once, in
// sorted order. A directory without files is an error, so that a seed
// corpus that failed to generate cannot pass as a clean replay. An input
// that takes more than a second of processor time is a hang: the largest
// seeds take a few hundredths, and a hang once found must fail here even on
// a machine fast enough to finish it within the fuzzer's ten seconds. In the
// sanitizer build, one allocation of more than 512 MiB is a finding too, as
// it is for the fuzzer (inputs are a few hundred kilobytes at most).
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/time.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Read by AddressSanitizer when the build has it; unused otherwise.
extern "C" const char *__asan_default_options()
{
    return "max_allocation_size_mb=512:allocator_may_return_null=0";
}

namespace {

constexpr int INPUT_CPU_SECONDS = 1;

void on_cpu_limit(int)
{
    const char message[] = "replay: the input above took more than its processor time: a hang\n";
    (void)!write(STDERR_FILENO, message, sizeof message - 1);
    std::abort();
}

// Processor time of the whole process, counted from now.
void arm_cpu_limit(int seconds)
{
    itimerval limit{};
    limit.it_value.tv_sec = seconds;
    setitimer(ITIMER_PROF, &limit, nullptr);
}

double cpu_seconds()
{
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

bool collect(const fs::path &path, std::vector<fs::path> &files)
{
    std::error_code error;
    if (fs::is_regular_file(path, error)) {
        files.push_back(path);
        return true;
    }
    if (!fs::is_directory(path, error)) {
        std::fprintf(stderr, "replay: no such file or directory: %s\n", path.c_str());
        return false;
    }
    const std::size_t before = files.size();
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(path))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    if (files.size() == before) {
        std::fprintf(stderr, "replay: no files in %s\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s file-or-directory...\n", argv[0]);
        return 2;
    }
    std::vector<fs::path> files;
    for (int i = 1; i < argc; i++)
        if (!collect(argv[i], files))
            return 1;
    std::sort(files.begin(), files.end());
    std::signal(SIGPROF, on_cpu_limit);

    double slowest = 0;
    fs::path slowest_path;

    for (const fs::path &path : files) {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> bytes(fs::file_size(path));
        if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
            std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
            return 1;
        }
        // Named first, so that a crash shows which input caused it.
        std::fprintf(stderr, "replay: %s\n", path.c_str());
        const double start = cpu_seconds();
        arm_cpu_limit(INPUT_CPU_SECONDS);
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
        arm_cpu_limit(0);
        if (cpu_seconds() - start >= slowest) {
            slowest = cpu_seconds() - start;
            slowest_path = path;
        }
    }
    std::printf("replay: %zu inputs ran; the slowest took %.3f s (%s)\n", files.size(), slowest, slowest_path.c_str());
    return 0;
}
