// Owning handles the programs use for the library's bitmaps and for open
// files, so that every way out of a function releases them. Not part of the
// library.
#ifndef RASTRUM_OWNED_H
#define RASTRUM_OWNED_H

#include "rastrum/rastrum.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace common {

struct BitmapDestroyer {
    void operator()(BitmapPixel *bitmap) const { Destroy_Bitmap(bitmap); }
};
// A bitmap from Create_Bitmap.
using OwnedBitmap = std::unique_ptr<BitmapPixel, BitmapDestroyer>;

struct FileCloser {
    void operator()(FILE *file) const
    {
        if (file != nullptr)
            std::fclose(file);
    }
};
// A stream from fopen, closed without a check: a stream whose writing must be
// checked is closed with close_checked.
using OwnedFile = std::unique_ptr<FILE, FileCloser>;

// Flushes and closes a written stream: true when everything written reached
// the file (no write error, and the flush and the close succeeded).
inline bool close_checked(FILE *file)
{
    const bool ok = std::fflush(file) == 0 && !std::ferror(file);
    return std::fclose(file) == 0 && ok;
}

// What an output file says when it fails, each printed as TEXT "NAME",
// ": " and the system's reason (or what else went wrong), and a line feed.
// with_reason is kept for the records that name it: every message now
// carries its reason.
struct OutputMessages {
    const char *cannot_create;
    bool with_reason;
    const char *cannot_write;
};

// The temporary files being written, so that a run ended by SIGINT, SIGTERM
// or SIGHUP removes them: the handler reads only the slots and calls unlink,
// which is safe in a signal handler. A name is stored whole before its slot
// is marked used, and a slot is marked unused before its name changes.
namespace live_temporaries {

constexpr int SLOTS = 32;
constexpr std::size_t NAME_BYTES = 4096;

struct Slot {
    std::atomic<int> used{0};
    char name[NAME_BYTES];
};
inline Slot slots[SLOTS];
inline std::mutex slots_mutex;

// Removes every temporary file still being written.
inline void remove_all()
{
    for (Slot &slot : slots)
        if (slot.used.load() == 1)
            ::unlink(slot.name);
}

inline void on_signal(int signal_number)
{
    remove_all();
    // Ends the process as the signal would have without the handler.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// Installs the handler for the signals that end a run, once; a signal that
// is ignored (nohup) or already handled by the program is left alone. A run
// that a codec ends with exit() (the JPEG codec's fatal errors) removes its
// temporary files at exit.
inline void install_handler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(remove_all);
        for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old {};
            if (::sigaction(s, nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
                continue;
            struct sigaction action {};
            action.sa_handler = on_signal;
            sigemptyset(&action.sa_mask);
            ::sigaction(s, &action, nullptr);
        }
    });
}

// The slot now holding name, or -1 when all are taken (the file is then
// still written, but a signal would leave it behind).
inline int add(const std::string &name)
{
    if (name.size() >= NAME_BYTES)
        return -1;
    std::lock_guard<std::mutex> lock(slots_mutex);
    for (int k = 0; k < SLOTS; k++) {
        if (slots[k].used.load() != 0)
            continue;
        std::memcpy(slots[k].name, name.c_str(), name.size() + 1);
        slots[k].used.store(1);
        return k;
    }
    return -1;
}

inline void remove(int slot)
{
    if (slot >= 0)
        slots[slot].used.store(0);
}

// The signals whose handler reads the slots, blocked while a temporary file
// is created and entered, so that none can come between the two.
class BlockSignals {
public:
    BlockSignals()
    {
        sigset_t set;
        sigemptyset(&set);
        for (const int s : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&set, s);
        ::pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~BlockSignals() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    BlockSignals(const BlockSignals &) = delete;
    BlockSignals &operator=(const BlockSignals &) = delete;

private:
    sigset_t old_;
};

} // namespace live_temporaries

// The permissions a new file gets from fopen: 0666 less the umask. Read
// from the kernel's status of the process, so that the umask is never
// changed, not even for a moment.
inline mode_t new_file_mode()
{
    static const mode_t mode = [] {
        mode_t mask = 022;
        if (FILE *status = std::fopen("/proc/self/status", "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, status) != nullptr) {
                unsigned value = 0;
                if (std::sscanf(line, "Umask: %o", &value) == 1) {
                    mask = static_cast<mode_t>(value);
                    break;
                }
            }
            std::fclose(status);
        }
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

// One output file, replaced whole or not at all. Created at construction as
// a temporary file beside the final name ("NAME.tmp-XXXXXX", in the same
// folder, so that the rename cannot cross file systems), written through
// get() or, by writers that open files by name, through work_path(); then
// close_stream() flushes, syncs and closes it, and commit() renames it over
// the final name. finish() does both. Any failure removes the temporary
// file and leaves the file under the final name as it was; it is reported
// once, naming the final file and the reason, with the program's own
// messages. A file that was never committed is removed when the object
// goes, and by the signal handler if a signal ends the run first.
//
// A final name that is a symbolic link replaces the file it points to, as
// writing through the link did; one that names an existing device or pipe
// (/dev/null, /dev/stdout) is written directly, since such a file cannot be
// replaced.
class OutputFile {
public:
    OutputFile(std::string path, const OutputMessages &messages, const char *mode = "wb")
        : path_(std::move(path)), messages_(messages)
    {
        std::string target = path_;
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (char *resolved = ::realpath(path_.c_str(), nullptr)) {
                target = resolved;
                std::free(resolved);
            } else {
                // A link to a file not there yet: fopen would create it.
                std::string link(4096, '\0');
                const ssize_t n = ::readlink(path_.c_str(), &link[0], link.size());
                if (n > 0 && static_cast<std::size_t>(n) < link.size()) {
                    link.resize(static_cast<std::size_t>(n));
                    const std::size_t slash = path_.rfind('/');
                    target = link[0] == '/' || slash == std::string::npos ? link : path_.substr(0, slash + 1) + link;
                }
            }
        }
        const bool exists = ::stat(target.c_str(), &st) == 0;
        if (exists && !S_ISREG(st.st_mode)) {
            file_ = std::fopen(path_.c_str(), mode);
            if (file_ == nullptr)
                report(messages_.cannot_create, errno);
            return;
        }
        // A file that may not be written is not replaced either.
        if (exists && ::access(target.c_str(), W_OK) != 0) {
            report(messages_.cannot_create, errno);
            return;
        }
        target_ = target;
        const mode_t permissions = exists ? static_cast<mode_t>(st.st_mode & 07777) : new_file_mode();
        live_temporaries::install_handler();
        // The temporary name keeps within a file name's 255 bytes.
        const std::size_t slash = target.rfind('/');
        const std::size_t own = slash == std::string::npos ? 0 : slash + 1;
        std::string temp = target.substr(0, own) + target.substr(own, 240) + ".tmp-XXXXXX";
        int fd = -1;
        {
            live_temporaries::BlockSignals blocked;
            fd = ::mkstemp(&temp[0]);
            if (fd >= 0) {
                temp_ = temp;
                slot_ = live_temporaries::add(temp_);
            }
        }
        if (fd < 0) {
            report(messages_.cannot_create, errno);
            return;
        }
        ::fchmod(fd, permissions);
        file_ = ::fdopen(fd, mode);
        if (file_ == nullptr) {
            const int error = errno;
            ::close(fd);
            remove_temporary();
            report(messages_.cannot_create, error);
        }
    }
    ~OutputFile()
    {
        if (file_ != nullptr)
            std::fclose(file_);
        remove_temporary();
    }
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    FILE *get() const { return file_; }
    bool is_open() const { return file_ != nullptr; }
    // The final name.
    const std::string &path() const { return path_; }
    // The file being written: the temporary file until commit(), for
    // writers that open it by name after close_stream().
    const std::string &work_path() const { return temp_.empty() ? path_ : temp_; }

    // Flushes, syncs and closes the stream. True when the file was created,
    // everything written reached it, and written (the writer's own verdict)
    // is true; otherwise reports the file (unless its creation was already
    // reported), removes the temporary file and returns false.
    bool close_stream(bool written = true)
    {
        if (file_ == nullptr)
            return false;
        const int earlier = errno; // the reason of a write that failed before
        int error = 0;
        bool ok = true;
        if (std::fflush(file_) != 0) {
            error = errno;
            ok = false;
        } else if (std::ferror(file_)) {
            error = earlier;
            ok = false;
        } else if (!temp_.empty() && ::fsync(::fileno(file_)) != 0) {
            error = errno;
            ok = false;
        }
        if (std::fclose(file_) != 0 && ok) {
            error = errno;
            ok = false;
        }
        file_ = nullptr;
        closed_ = true;
        if (ok && !written)
            ok = false;
        if (!ok)
            fail(error);
        return ok;
    }

    // Puts on the disk what the temporary file holds, also what a writer
    // that opened it by name left there: false after the report when that
    // fails. Nothing to do for a file written directly (a device).
    bool sync()
    {
        if (temp_.empty())
            return true;
        const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) {
            const int error = errno;
            if (fd >= 0)
                ::close(fd);
            fail(error);
            return false;
        }
        ::close(fd);
        return true;
    }

    // Renames the closed temporary file over the final name, after syncing
    // what writers that opened it by name left in it. False, after a report
    // and with the temporary file removed, when that fails.
    bool commit()
    {
        if (!closed_ || failed_)
            return false;
        if (temp_.empty())
            return true;
        if (!sync())
            return false;
        if (::rename(temp_.c_str(), target_.c_str()) != 0) {
            fail(errno);
            return false;
        }
        live_temporaries::remove(slot_);
        slot_ = -1;
        temp_.clear();
        // The new name reaches the disk with its folder.
        const std::size_t slash = target_.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : target_.substr(0, slash));
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return true;
    }

    bool finish(bool written = true) { return close_stream(written) && commit(); }

    // Reports the write failure of the file with reason error (0: no reason
    // the system gave) and removes the temporary file: for writers that work
    // on work_path() by name.
    void fail(int error)
    {
        if (file_ != nullptr) {
            std::fclose(file_);
            file_ = nullptr;
        }
        closed_ = true;
        if (!failed_)
            report(messages_.cannot_write, error);
        failed_ = true;
        remove_temporary();
    }

private:
    void report(const char *text, int error)
    {
        std::fprintf(stderr, "%s \"%s\": %s\n", text, path_.c_str(), error != 0 ? std::strerror(error) : "write error");
        failed_ = true;
    }
    void remove_temporary()
    {
        if (temp_.empty())
            return;
        ::unlink(temp_.c_str());
        live_temporaries::remove(slot_);
        slot_ = -1;
        temp_.clear();
    }

    std::string path_;
    OutputMessages messages_;
    std::string target_; // the file replaced: path_, or what its link points to
    std::string temp_;   // the temporary file; empty once renamed, removed, or never made
    int slot_ = -1;
    FILE *file_ = nullptr;
    bool closed_ = false;
    bool failed_ = false;
};

} // namespace common

#endif
