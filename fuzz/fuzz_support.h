// Shared by the fuzz harnesses: the input as a stream, the size cap, and the
// check that turns a broken invariant into a crash the fuzzer reports.
#ifndef RASTRUM_FUZZ_SUPPORT_H
#define RASTRUM_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace fuzz {

// The most pixels a harness allocates: 65535 x 16, and never more than a few
// mebibytes a run. A declared size above it is not read at all: the readers
// trust their caller to have allocated what the size query reported.
constexpr std::int64_t MAX_PIXELS = std::int64_t{1} << 20;

// Pixels of a width x height image the harness will allocate: 0 for a
// zero or negative side, -1 when above the cap.
inline std::int64_t pixels_to_allocate(std::int64_t width, std::int64_t height)
{
    if (width <= 0 || height <= 0)
        return 0;
    if (width > MAX_PIXELS || height > MAX_PIXELS || width * height > MAX_PIXELS)
        return -1;
    return width * height;
}

struct Free {
    void operator()(void *p) const { std::free(p); }
};

// Uncleared storage for count values, as Create_Bitmap gives it (clearing a
// few mebibytes each run would cost more than most reads); null for 0.
template <typename T>
std::unique_ptr<T[], Free> allocate(std::int64_t count)
{
    if (count <= 0)
        return nullptr;
    std::unique_ptr<T[], Free> block(static_cast<T *>(std::malloc(static_cast<std::size_t>(count) * sizeof(T))));
    if (!block) {
        std::fprintf(stderr, "fuzz: out of memory\n");
        std::abort();
    }
    return block;
}

struct FileCloser {
    void operator()(FILE *f) const
    {
        if (f)
            std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A read-only stream over the input bytes (seekable, with an end, like a
// file). An empty input gives an empty stream.
inline File open_memory(const std::uint8_t *data, std::size_t size)
{
    static char empty[1];
    void *bytes = size > 0 ? const_cast<std::uint8_t *>(data) : static_cast<void *>(empty);
    File file(fmemopen(bytes, size, "r"));
    if (!file) {
        std::perror("fuzz: fmemopen");
        std::abort();
    }
    return file;
}

// A broken invariant is a finding: report it and crash.
inline void check(bool holds, const char *what)
{
    if (!holds) {
        std::fprintf(stderr, "fuzz: invariant broken: %s\n", what);
        std::abort();
    }
}

// A command line from the input: its NUL-separated pieces follow argv[0]
// ("program"), as a shell would hand them over. The last piece is the
// program's file argument.
class Arguments {
public:
    Arguments(const std::uint8_t *data, std::size_t size)
    {
        words_.emplace_back("program");
        std::string word;
        for (std::size_t i = 0; i < size; i++) {
            if (data[i] == 0) {
                words_.push_back(word);
                word.clear();
            } else {
                word += static_cast<char>(data[i]);
            }
        }
        words_.push_back(word);
        for (std::string &w : words_)
            pointers_.push_back(&w[0]);
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char **argv() { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char *> pointers_;
};

// A file of this process for readers that take a file name; removed when
// the harness ends normally.
class ScratchFile {
public:
    ScratchFile()
    {
        const char *dir = std::getenv("TMPDIR");
        path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/rastrum-fuzz-XXXXXX";
        const int fd = mkstemp(&path_[0]);
        if (fd < 0) {
            std::perror("fuzz: mkstemp");
            std::abort();
        }
        close(fd);
    }
    ~ScratchFile() { unlink(path_.c_str()); }
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;

    // Replaces the file's content by the input; returns its name.
    const char *hold(const std::uint8_t *data, std::size_t size)
    {
        File file(std::fopen(path_.c_str(), "wb"));
        if (!file || (size > 0 && std::fwrite(data, 1, size, file.get()) != size) || std::fflush(file.get()) != 0) {
            std::perror(path_.c_str());
            std::abort();
        }
        return path_.c_str();
    }

private:
    std::string path_;
};

} // namespace fuzz

#endif
