// Runs a harness without libFuzzer: every file named on the command line,
// and every file under every directory named there, is fed to it once, in
// sorted order. A directory without files is an error, so that a seed
// corpus that failed to generate cannot pass as a clean replay.
#include "fuzz_support.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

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

    for (const fs::path &path : files) {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> bytes(fs::file_size(path));
        if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
            std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
            return 1;
        }
        // Named first, so that a crash shows which input caused it.
        std::fprintf(stderr, "replay: %s\n", path.c_str());
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    }
    std::printf("replay: %zu inputs ran\n", files.size());
    return 0;
}
