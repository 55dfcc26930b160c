// The progress line's rules, drawn on a pseudo-terminal that stands in for
// standard error: the percentage never goes back, and the estimate of the
// time left shrinks at any pace but grows at most by the time that passed.
#include "common/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Standard error on a new pseudo-terminal for the life of the object, what
// reaches the terminal collected by a thread of its own.
class TerminalStderr {
public:
    TerminalStderr()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            return;
        const char *name = ::ptsname(master_);
        const int slave = name != nullptr ? ::open(name, O_RDWR | O_NOCTTY) : -1;
        if (slave < 0)
            return;
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(slave, 2);
        ::close(slave);
        reader_ = std::thread([this] {
            char buffer[4096];
            while (!stop_.load()) {
                pollfd p{master_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0)
                    continue;
                const ssize_t n = ::read(master_, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                text_.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }
    ~TerminalStderr() { restore(); }
    bool ok() const { return saved_ >= 0; }
    // Puts standard error back and returns everything the terminal received.
    std::string restore()
    {
        if (saved_ >= 0) {
            std::fflush(stderr);
            // What is still on its way is read before the reader stops.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
            stop_.store(true);
            reader_.join();
        }
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
        return text_;
    }

private:
    int master_ = -1;
    int saved_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::string text_;
};

struct Shown {
    int percent;
    int left; // -1: no estimate
};

// The lines drawn: each begins with a carriage return.
std::vector<Shown> lines_in(const std::string &text)
{
    std::vector<Shown> shown;
    for (std::size_t at = text.find("% done"); at != std::string::npos; at = text.find("% done", at + 1)) {
        const std::size_t start = text.rfind('\r', at);
        Shown s{std::atoi(text.c_str() + (start == std::string::npos ? 0 : start + 1)), -1};
        if (text.compare(at, 8, "% done, ") == 0)
            s.left = std::atoi(text.c_str() + at + 8);
        shown.push_back(s);
    }
    return shown;
}

void keep_calling_for(double seconds, const std::function<void()> &call)
{
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        call();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

// A run stuck at a tenth of its work: its raw estimate (elapsed time times
// nine) grows nine seconds a second, the line's by at most one, and an
// advance that goes back (to a twentieth) changes nothing. Once the work
// jumps on the estimate falls at once, and the line is erased at the end.
TEST(ProgressLine, PercentNeverBackEstimateGrowsAtMostByTheTimePassed)
{
    TerminalStderr terminal;
    if (!terminal.ok())
        GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
    double stuck = 0; // seconds from the first line that can be drawn to the jump
    {
        common::parallel::Progress progress(1000);
        ASSERT_TRUE(progress.enabled());
        progress.reach(0.1);
        keep_calling_for(1.0, [&] { progress.reach(0.05); }); // no line in the first second
        const Clock::time_point first = Clock::now();
        int calls = 0; // forward and back by turns, so that lines are drawn after each
        keep_calling_for(1.5, [&] { progress.reach(calls++ % 2 == 0 ? 0.1 : 0.05); });
        stuck = std::chrono::duration<double>(Clock::now() - first).count();
        keep_calling_for(0.6, [&] { progress.reach(0.9); });
    }
    const std::string text = terminal.restore();

    const std::vector<Shown> shown = lines_in(text);
    ASSERT_GE(shown.size(), 3u) << text;
    std::size_t at_ten = 0;
    for (std::size_t k = 0; k < shown.size(); k++) {
        SCOPED_TRACE(k);
        EXPECT_GE(shown[k].percent, 10);
        EXPECT_GE(shown[k].left, 0);
        if (k > 0) {
            EXPECT_GE(shown[k].percent, shown[k - 1].percent);
        }
        if (shown[k].percent == 10)
            at_ten = k;
    }
    // While stuck: the first estimate is nine times the second that had
    // passed; the last is at most the time stuck (and the rounding) above
    // it, where the raw estimate would be nine times that above.
    ASSERT_GE(at_ten, 1u) << text;
    EXPECT_GE(shown[0].left, 8);
    EXPECT_LE(shown[at_ten].left, shown[0].left + static_cast<int>(stuck + 1.5)) << text;
    // At 90 % after about three seconds: a third of a second left, shown
    // as soon as it is drawn.
    EXPECT_EQ(shown.back().percent, 90) << text;
    EXPECT_LE(shown.back().left, 1) << text;
    EXPECT_EQ(text.back(), '\r');
}
