// Work shared out over threads (for_tasks, with a state per thread, and its
// ordered form for_chunks, which splits a loop over rows or columns), and
// the progress line the programs show on a terminal. Not part of the
// library.
//
// With for_chunks each chunk is one contiguous run of the indices and
// computes exactly what the loop would compute for them alone, so the
// output does not depend on the number of threads. Messages a run of
// indices produces are kept in order by the caller: the first run may print
// at once, the later ones are buffered and printed after it (see
// OrderedMessages).
#ifndef RASTRUM_PARALLEL_H
#define RASTRUM_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

namespace common::parallel {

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

// The one mechanism for work shared out over threads (libvips' start,
// generate, stop): work(state, task) runs once for every task
// 0 .. tasks - 1, on up to `threads` threads, the calling one included.
// Each thread makes its own state with start() before its first task,
// takes the lowest task no thread has taken until none is left, and ends
// with stop(state) after its last. The calling thread makes its state
// before any other thread starts and then takes task 0. A thread that
// cannot be started leaves its tasks to those running (the calling thread
// at least). A thread whose start() or work() runs out of memory
// (std::bad_alloc) ends there, without stop(), and the others carry on
// with the tasks not yet taken. Returns, once every thread has ended,
// whether every task ran to its end.
template <class Start, class Work, class Stop>
bool for_tasks(int tasks, int threads, Start start, Work work, Stop stop)
{
    if (tasks <= 0)
        return true;
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    // Tasks from `first` on, then those taken from next.
    auto run = [&](auto &state, int first) {
        for (int n = first; n < tasks; n = next.fetch_add(1)) {
            work(state, n);
            done.fetch_add(1);
        }
        stop(state);
    };
    auto worker = [&]() noexcept {
        try {
            auto state = start();
            run(state, next.fetch_add(1));
        } catch (const std::bad_alloc &) {
        }
    };
    // The calling thread's state first; task 0 is its own once made.
    std::optional<decltype(start())> own;
    try {
        own.emplace(start());
        next.store(1);
    } catch (const std::bad_alloc &) {
    }
    // Joins the threads on every way out, an exception of work() on the
    // calling thread included.
    struct Joined {
        std::vector<std::thread> threads;
        ~Joined()
        {
            for (std::thread &t : threads)
                t.join();
        }
    } pool;
    try {
        const int extra = std::min(threads, tasks) - 1;
        pool.threads.reserve(static_cast<std::size_t>(std::max(extra, 0)));
        for (int k = 0; k < extra; k++)
            pool.threads.emplace_back(worker);
    } catch (const std::system_error &) {
        // Fewer threads: the ones running share all tasks.
    } catch (const std::bad_alloc &) {
    }
    if (own) {
        try {
            run(*own, 0);
        } catch (const std::bad_alloc &) {
        }
    }
    for (std::thread &t : pool.threads)
        t.join();
    pool.threads.clear();
    return done.load() == tasks;
}

// for_tasks with no state: a thread keeps nothing from one task to the next.
template <class Work>
bool for_tasks(int tasks, int threads, Work work)
{
    struct NoState {};
    return for_tasks(
        tasks, threads, [] { return NoState{}; }, [&work](NoState &, int task) { work(task); }, [](NoState &) {});
}

// The ordered form of for_tasks: calls body(chunk, begin, end) for
// contiguous chunks that cover [0, count), at most `threads` of them,
// chunk 0 first in index order, each chunk a task of its own. Chunk 0 runs
// on the calling thread; the call returns when all are done. When a thread
// cannot be started its chunk runs on one that is running (the calling
// thread at least). Memory that runs out in a chunk ends the call with
// std::bad_alloc, once every thread has ended.
template <class Body>
void for_chunks(int count, int threads, Body body)
{
    if (count <= 0)
        return;
    const int chunks = std::max(1, std::min(threads, count));
    auto begin_of = [&](int c) { return static_cast<int>(static_cast<std::int64_t>(count) * c / chunks); };
    if (!for_tasks(chunks, chunks, [&](int c) { body(c, begin_of(c), begin_of(c + 1)); }))
        throw std::bad_alloc();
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

class Progress;

// A part of a whole run's progress line: the advances of a Progress made
// with it move the whole line from `from` to `to` (fractions of the run)
// instead of drawing a line of their own.
struct Share {
    Progress *whole = nullptr;
    double from = 0;
    double to = 1;
};

// One line of progress on standard error, "NN% done, N s left", redrawn in
// place with a carriage return and erased when the work ends. Shown only
// when standard error is a terminal and the work has taken more than a
// second, so pipes, files and the tests see nothing of it. Any thread may
// call advance(); one of them redraws the line at most a few times a second.
//
// The percentage never goes back, and the estimate of the time left never
// grows by more than the time that passed since it was last shown. A line
// for a whole run is made to tick (tick()): it is then redrawn by a thread
// of its own four times a second, also while a part of the run that
// reports nothing (a codec decoding or encoding a file) is working, and the
// parts that report (made with a Share of it) move it on.
class Progress {
public:
    explicit Progress(std::int64_t total, bool allowed = true, Share share = Share{})
        : total_(total), share_(share),
          enabled_(share.whole != nullptr ? share.whole->enabled()
                                          : allowed && total > 0 && isatty(fileno(stderr)) != 0),
          start_(Clock::now()), next_(start_ + std::chrono::seconds(1))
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
        const double fraction = total_ > 0 ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total_)) : 1;
        if (share_.whole != nullptr) {
            share_.whole->reach(share_.from + (share_.to - share_.from) * fraction);
            return;
        }
        reach(fraction);
    }

    // Moves the line on to fraction of the whole work (never back).
    void reach(double fraction)
    {
        if (!enabled_)
            return;
        const std::int64_t ppm = static_cast<std::int64_t>(std::min(1.0, std::max(0.0, fraction)) * 1e6);
        std::int64_t seen = ppm_.load();
        while (seen < ppm && !ppm_.compare_exchange_weak(seen, ppm)) {
        }
        draw(false);
    }

    // Redraws the line four times a second from a thread of its own until
    // finish(), so that it moves while nothing advances it.
    void tick()
    {
        if (!enabled_ || share_.whole != nullptr || ticker_.joinable())
            return;
        try {
            ticker_ = std::thread([this] {
                std::unique_lock<std::mutex> lock(tick_mutex_);
                while (!stop_) {
                    tick_wake_.wait_for(lock, std::chrono::milliseconds(250));
                    if (!stop_)
                        draw(true);
                }
            });
        } catch (...) {
            // Without the thread the line is drawn by advance() alone.
        }
    }

    // Erases the line if one was drawn, so that a message can be printed;
    // the next advance() draws it again. Not while advance() may run.
    void clear()
    {
        if (share_.whole != nullptr) {
            share_.whole->clear();
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (width_ > 0) {
            std::fprintf(stderr, "\r%*s\r", width_ - 1, "");
            std::fflush(stderr);
            width_ = 0;
        }
        // The message printed next has a quarter of a second before the
        // line is drawn again.
        next_ = std::max(next_, Clock::now() + std::chrono::milliseconds(250));
        next_ticks_.store(next_.time_since_epoch().count());
    }

    // Erases the line for good. Called by the destructor too. A share
    // leaves the whole run's line alone.
    void finish()
    {
        if (share_.whole != nullptr) {
            enabled_ = false;
            return;
        }
        if (ticker_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(tick_mutex_);
                stop_ = true;
            }
            tick_wake_.notify_all();
            ticker_.join();
        }
        clear();
        enabled_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point next_time() const { return Clock::time_point(Clock::duration(next_ticks_.load())); }

    void draw(bool ticking)
    {
        const Clock::time_point now = Clock::now();
        if (now < next_time())
            return;
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || now < next_ || !enabled_)
            return;
        // A tick comes every quarter of a second: it may draw at once.
        next_ = now + std::chrono::milliseconds(ticking ? 200 : 250);
        next_ticks_.store(next_.time_since_epoch().count());
        const double fraction = static_cast<double>(ppm_.load()) / 1e6;
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        int n = 0;
        if (fraction > 0) {
            double left = elapsed * (1 - fraction) / fraction;
            // The estimate may shrink at any pace, but grows at most by the
            // time since it was last shown: it does not jump back.
            if (shown_left_ >= 0 && left > shown_left_ + (elapsed - shown_at_))
                left = shown_left_ + (elapsed - shown_at_);
            shown_left_ = left;
            shown_at_ = elapsed;
            n = std::fprintf(stderr, "\r%3d%% done, %d s left", static_cast<int>(fraction * 100),
                             static_cast<int>(left + 0.5));
        } else {
            n = std::fprintf(stderr, "\r  0%% done");
        }
        // A shorter line than the one before leaves its end: blank it out.
        if (n > 0 && n < width_)
            std::fprintf(stderr, "%*s", width_ - n, "");
        width_ = std::max(width_, n);
        std::fflush(stderr);
    }

    std::int64_t total_;
    Share share_;
    bool enabled_;
    Clock::time_point start_;
    Clock::time_point next_;
    std::atomic<Clock::rep> next_ticks_{next_.time_since_epoch().count()};
    std::atomic<std::int64_t> done_{0};
    std::atomic<std::int64_t> ppm_{0}; // the fraction shown, in millionths
    std::mutex mutex_;
    int width_ = 0;           // characters of the widest line drawn, the "\r" included
    double shown_left_ = -1;  // the estimate last shown, seconds; -1 before the first
    double shown_at_ = 0;     // when it was shown, seconds from the start
    std::thread ticker_;
    std::mutex tick_mutex_;
    std::condition_variable tick_wake_;
    bool stop_ = false;
};

} // namespace common::parallel

#endif
