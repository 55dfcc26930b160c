// Splitting a loop over rows (or columns) across threads, and the progress
// line the programs show on a terminal. Not part of the library.
//
// Each thread gets one contiguous run of the indices and computes exactly
// what the loop would compute for them alone, so the output does not depend
// on the number of threads. Messages a run of indices produces are kept in
// order by the caller: the first run may print at once, the later ones are
// buffered and printed after it (see OrderedMessages).
#ifndef RASTRUM_PARALLEL_H
#define RASTRUM_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace rastrum::parallel {

// The most threads a run may ask for.
constexpr int MAX_THREADS = 256;

// The threads a run uses when none is asked for: every hardware thread.
inline int hardware_threads()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(std::min(n, static_cast<unsigned>(MAX_THREADS)));
}

// The threads for a requested count: 0 or less means every hardware thread.
inline int thread_count(int requested)
{
    return requested > 0 ? requested : hardware_threads();
}

// Calls body(chunk, begin, end) for contiguous chunks that cover
// [0, count), at most `threads` of them, chunk 0 first in index order.
// Chunk 0 runs on the calling thread; the call returns when all are done.
// When a thread cannot be started its chunk runs on the calling thread.
template <class Body>
void for_chunks(int count, int threads, Body body)
{
    if (count <= 0)
        return;
    const int chunks = std::max(1, std::min(threads, count));
    auto begin_of = [&](int c) { return static_cast<int>(static_cast<std::int64_t>(count) * c / chunks); };
    std::vector<std::thread> workers;
    std::vector<int> not_started;
    for (int c = 1; c < chunks; c++) {
        try {
            workers.emplace_back(body, c, begin_of(c), begin_of(c + 1));
        } catch (...) {
            not_started.push_back(c);
        }
    }
    body(0, begin_of(0), begin_of(1));
    for (int c : not_started)
        body(c, begin_of(c), begin_of(c + 1));
    for (std::thread &t : workers)
        t.join();
}

// Messages of the chunks of one for_chunks call, printed on standard error
// in chunk order: chunk 0's at once when `live`, the others when flush()
// is called after the chunks are done.
class OrderedMessages {
public:
    OrderedMessages(int chunks, bool live) : buffers_(static_cast<std::size_t>(std::max(chunks, 1))), live_(live) {}

    void print(int chunk, const char *format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 3, 4)))
#endif
    {
        va_list args;
        va_start(args, format);
        if (chunk == 0 && live_) {
            std::vfprintf(stderr, format, args);
        } else {
            // Sized first, so that a message naming a long file is kept whole.
            va_list sizing;
            va_copy(sizing, args);
            const int n = std::vsnprintf(nullptr, 0, format, sizing);
            va_end(sizing);
            if (n > 0) {
                std::string &buffer = buffers_[static_cast<std::size_t>(chunk)];
                const std::size_t start = buffer.size();
                buffer.resize(start + static_cast<std::size_t>(n) + 1);
                std::vsnprintf(&buffer[start], static_cast<std::size_t>(n) + 1, format, args);
                buffer.resize(start + static_cast<std::size_t>(n));
            }
        }
        va_end(args);
    }

    void flush()
    {
        for (std::string &b : buffers_) {
            std::fputs(b.c_str(), stderr);
            b.clear();
        }
    }

private:
    std::vector<std::string> buffers_;
    bool live_;
};

// One line of progress on standard error, "NN% done, N s left", redrawn in
// place with a carriage return and erased when the work ends. Shown only
// when standard error is a terminal and the work has taken more than a
// second, so pipes, files and the tests see nothing of it. Any thread may
// call advance(); one of them redraws the line at most a few times a second.
class Progress {
public:
    explicit Progress(std::int64_t total, bool allowed = true)
        : total_(total), enabled_(allowed && total > 0 && isatty(fileno(stderr)) != 0), start_(Clock::now()),
          next_(start_ + std::chrono::seconds(1))
    {}
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    ~Progress() { finish(); }

    // Whether a line may be drawn: messages that should not be torn by it
    // are then kept back until finish().
    bool enabled() const { return enabled_; }

    void advance(std::int64_t units)
    {
        if (!enabled_)
            return;
        const std::int64_t done = done_.fetch_add(units) + units;
        const Clock::time_point now = Clock::now();
        if (now < next_time())
            return;
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || now < next_)
            return;
        next_ = now + std::chrono::milliseconds(250);
        next_ticks_.store(next_.time_since_epoch().count());
        const double fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(total_));
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        const double left = fraction > 0 ? elapsed * (1 - fraction) / fraction : 0;
        const int n = std::fprintf(stderr, "\r%3d%% done, %d s left", static_cast<int>(fraction * 100),
                                   static_cast<int>(left + 0.5));
        // A shorter line than the one before leaves its end: blank it out.
        if (n > 0 && n < width_)
            std::fprintf(stderr, "%*s", width_ - n, "");
        width_ = std::max(width_, n);
        std::fflush(stderr);
    }

    // Erases the line if one was drawn, so that a message can be printed;
    // the next advance() draws it again. Not while advance() may run.
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (width_ > 0) {
            std::fprintf(stderr, "\r%*s\r", width_ - 1, "");
            std::fflush(stderr);
            width_ = 0;
        }
    }

    // Erases the line for good. Called by the destructor too.
    void finish()
    {
        clear();
        enabled_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point next_time() const { return Clock::time_point(Clock::duration(next_ticks_.load())); }

    std::int64_t total_;
    bool enabled_;
    Clock::time_point start_;
    Clock::time_point next_;
    std::atomic<Clock::rep> next_ticks_{next_.time_since_epoch().count()};
    std::atomic<std::int64_t> done_{0};
    std::mutex mutex_;
    int width_ = 0; // characters of the widest line drawn, the "\r" included
};

} // namespace rastrum::parallel

#endif
