// Keeping the files a program reads on behalf of a data file inside that
// file's folder. A mesh names its material library, buffers and textures;
// such a name is followed only when it leads, after ".." and every symbolic
// link are resolved (realpath), to a regular file inside the folder and no
// larger than a limit. Anything else (a path out of the folder, a FIFO or a
// device, which could block a read forever, a directory, a file too large
// to be a companion) is refused with the reason, for the caller's message.
//
// The file is opened without blocking (a FIFO opened for reading would wait
// for a writer) and checked on the descriptor it was opened as, so that what
// was checked is what is read.
#ifndef RASTRUM_CONFINE_H
#define RASTRUM_CONFINE_H

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace common::paths {

// The canonical form of path (realpath), or false with errno's text.
inline bool RealPath(const std::string &path, std::string &real, std::string &reason)
{
    struct Free {
        void operator()(char *p) const { std::free(p); }
    };
    const std::unique_ptr<char, Free> resolved(realpath(path.c_str(), nullptr));
    if (!resolved) {
        reason = std::strerror(errno);
        return false;
    }
    real = resolved.get();
    return true;
}

// The canonical folder holding file (which must exist): the folder that
// file's references are kept to.
inline bool RealFolderOf(const std::string &file, std::string &folder, std::string &reason)
{
    std::string real;
    if (!RealPath(file, real, reason))
        return false;
    const std::size_t slash = real.rfind('/');
    folder = slash == 0 ? std::string("/") : real.substr(0, slash);
    return true;
}

// True when the canonical path lies inside the canonical folder (a proper
// part of it: the folder itself is not a file in it).
inline bool Inside(const std::string &real_folder, const std::string &real_path)
{
    if (real_folder == "/")
        return real_path.size() > 1 && real_path[0] == '/';
    return real_path.size() > real_folder.size() + 1 && real_path.compare(0, real_folder.size(), real_folder) == 0 &&
           real_path[real_folder.size()] == '/';
}

// What became of one request.
enum class Verdict {
    OPENED,     // fd is open for reading on a regular file inside the folder
    MISSING,    // the path names nothing (a companion that is simply absent)
    REFUSED,    // outside the folder, not a regular file, too large
    UNREADABLE, // it exists but cannot be opened or examined
};

struct Opened {
    Verdict verdict = Verdict::MISSING;
    int fd = -1;            // owned by the caller when OPENED
    std::uint64_t size = 0; // bytes, when OPENED
    std::string real;       // the canonical path, when resolved
    std::string reason;     // why, unless OPENED
};

// Opens path for reading when it is a regular file inside real_folder of at
// most max_size bytes. A relative path is taken from the working folder, as
// open() takes it.
inline Opened OpenConfined(const std::string &real_folder, const std::string &path, std::uint64_t max_size)
{
    Opened result;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
        result.reason = "no such file";
        return result;
    }
    if (!RealPath(path, result.real, result.reason)) {
        // A link that leads nowhere is missing too; anything else is not.
        result.verdict = errno == ENOENT ? Verdict::MISSING : Verdict::UNREADABLE;
        return result;
    }
    if (!Inside(real_folder, result.real)) {
        result.verdict = Verdict::REFUSED;
        result.reason = "it lies outside the folder \"" + real_folder + "\"";
        return result;
    }
    // O_NONBLOCK: opening a FIFO must not wait for a writer; the type is
    // then checked on the descriptor itself.
    const int fd = open(result.real.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        result.verdict = Verdict::UNREADABLE;
        result.reason = std::strerror(errno);
        return result;
    }
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        result.verdict = Verdict::REFUSED;
        result.reason = S_ISDIR(info.st_mode) ? "it is a directory" : "not a regular file";
        return result;
    }
    if (static_cast<std::uint64_t>(info.st_size) > max_size) {
        close(fd);
        result.verdict = Verdict::REFUSED;
        result.reason = "its " + std::to_string(static_cast<std::uint64_t>(info.st_size)) +
                        " bytes pass the limit of " + std::to_string(max_size);
        return result;
    }
    // Reads of a regular file never block; the flag is dropped all the same.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    result.verdict = Verdict::OPENED;
    result.fd = fd;
    result.size = static_cast<std::uint64_t>(info.st_size);
    return result;
}

// The same test without keeping the file open: true when path is a regular
// file inside real_folder of at most max_size bytes, else false with the
// reason (a missing file included).
inline bool CheckConfined(const std::string &real_folder, const std::string &path, std::uint64_t max_size,
                          std::string &reason)
{
    Opened opened = OpenConfined(real_folder, path, max_size);
    if (opened.verdict != Verdict::OPENED) {
        reason = opened.reason;
        return false;
    }
    close(opened.fd);
    return true;
}

} // namespace common::paths

#endif
