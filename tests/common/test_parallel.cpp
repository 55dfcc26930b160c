// The one thread pool (common::parallel::for_tasks) and its ordered form
// for_chunks: every task runs once, on a thread whose own state start()
// made, each state handed to stop() once; the calling thread makes its
// state first and takes task 0; memory that runs out on a thread ends that
// thread alone and is reported by the result (for_chunks: by
// std::bad_alloc on the calling thread).
#include "common/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using common::parallel::for_chunks;
using common::parallel::for_tasks;

// A thread's state: the thread that made it, and the tasks it ran.
struct Worker {
    std::thread::id made_on;
    std::vector<int> tasks;
};

struct Record {
    std::mutex mutex;
    std::vector<Worker> stopped;
    std::atomic<int> started{0};
};

TEST(Pool, EveryTaskRunsOnceOnTheThreadThatMadeItsState)
{
    for (const auto &[tasks, threads] : std::vector<std::pair<int, int>>{{0, 4}, {1, 4}, {5, 1}, {3, 8}, {200, 8}}) {
        SCOPED_TRACE(std::to_string(tasks) + " tasks on " + std::to_string(threads) + " threads");
        Record record;
        std::atomic<bool> foreign{false};
        const bool ok = for_tasks(
            tasks, threads,
            [&] {
                record.started++;
                return Worker{std::this_thread::get_id(), {}};
            },
            [&](Worker &w, int task) {
                if (w.made_on != std::this_thread::get_id())
                    foreign = true;
                w.tasks.push_back(task);
            },
            [&](Worker &w) {
                std::lock_guard<std::mutex> lock(record.mutex);
                record.stopped.push_back(w);
            });
        EXPECT_TRUE(ok);
        EXPECT_FALSE(foreign);
        EXPECT_LE(record.started.load(), std::max(1, std::min(tasks, threads)));
        EXPECT_EQ(static_cast<int>(record.stopped.size()), tasks == 0 ? 0 : record.started.load());
        std::vector<int> runs(static_cast<std::size_t>(tasks), 0);
        bool zero_on_caller = tasks == 0;
        for (const Worker &w : record.stopped)
            for (int t : w.tasks) {
                runs[static_cast<std::size_t>(t)]++;
                if (t == 0)
                    zero_on_caller = w.made_on == std::this_thread::get_id() && w.tasks.front() == 0;
            }
        EXPECT_EQ(runs, std::vector<int>(static_cast<std::size_t>(tasks), 1));
        EXPECT_TRUE(zero_on_caller);
    }
}

TEST(Pool, MemoryThatRunsOutEndsOneThreadAndIsReported)
{
    // The calling thread's start() fails: the other threads run every task.
    {
        std::atomic<int> calls{0};
        std::vector<std::atomic<int>> runs(50);
        const bool ok = for_tasks(
            50, 4,
            [&] {
                if (calls++ == 0)
                    throw std::bad_alloc();
                return 0;
            },
            [&](int &, int task) { runs[static_cast<std::size_t>(task)]++; }, [](int &) {});
        EXPECT_TRUE(ok);
        for (std::size_t t = 0; t < runs.size(); t++)
            EXPECT_EQ(runs[t].load(), 1) << "task " << t;
    }
    // A task fails: the result says so, and every other task still runs.
    for (int threads : {1, 4}) {
        std::vector<std::atomic<int>> runs(50);
        const bool ok = for_tasks(50, threads, [&](int task) {
            if (task == 7)
                throw std::bad_alloc();
            runs[static_cast<std::size_t>(task)]++;
        });
        EXPECT_FALSE(ok) << threads << " threads";
        int ran = 0;
        for (const std::atomic<int> &r : runs)
            ran += r.load();
        // One thread stops at the task that failed; with more, the others
        // carry on.
        EXPECT_EQ(ran, threads == 1 ? 7 : 49) << threads << " threads";
    }
}

TEST(Pool, ChunksCoverTheRangeInOrderFromTheCallingThread)
{
    for (const auto &[count, threads] : std::vector<std::pair<int, int>>{{1, 8}, {7, 3}, {10, 10}, {1000, 6}}) {
        SCOPED_TRACE(std::to_string(count) + " indices on " + std::to_string(threads) + " threads");
        const int chunks = std::min(count, threads);
        std::vector<std::pair<int, int>> bounds(static_cast<std::size_t>(chunks), {-1, -1});
        std::thread::id chunk0;
        for_chunks(count, threads, [&](int c, int begin, int end) {
            bounds[static_cast<std::size_t>(c)] = {begin, end};
            if (c == 0)
                chunk0 = std::this_thread::get_id();
        });
        EXPECT_EQ(chunk0, std::this_thread::get_id());
        for (int c = 0; c < chunks; c++) {
            EXPECT_EQ(bounds[static_cast<std::size_t>(c)].first,
                      static_cast<int>(static_cast<long long>(count) * c / chunks));
            EXPECT_EQ(bounds[static_cast<std::size_t>(c)].second,
                      static_cast<int>(static_cast<long long>(count) * (c + 1) / chunks));
        }
    }
    // Memory that runs out in a chunk on another thread reaches the caller.
    EXPECT_THROW(for_chunks(8, 4,
                            [](int c, int, int) {
                                if (c == 3)
                                    throw std::bad_alloc();
                            }),
                 std::bad_alloc);
}

} // namespace
