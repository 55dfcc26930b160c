// The shell the three programs share: the out-of-memory guard around main,
// the option cursor and the checked output file.
#include "common/owned.h"
#include "common/program_main.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using common::program::ArgumentCursor;

TEST(ProgramShell, RunningOutOfMemoryEndsWithAMessageAndFailure)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(common::program::run_main("prog", []() -> int { throw std::bad_alloc(); }),
              common::program::STATUS_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: out of memory\n");
    // Any other outcome is the body's own status, with nothing printed.
    testing::internal::CaptureStderr();
    EXPECT_EQ(common::program::run_main("prog", [] { return 3; }), 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ProgramShell, CursorTakesValuesUpToTheLastArgumentOrRefuses)
{
    using Examine = ArgumentCursor::Examine;
    using OneValue = ArgumentCursor::OneValue;
    const struct {
        std::vector<const char *> argv;
        int count;
        OneValue wording;
        const char *message; // null: the values are there
    } cases[] = {
        {{"p", "-o", "1", "2", "in"}, 3, OneValue::COUNTED, nullptr}, // the last value is the input name
        {{"p", "-o", "1", "in"}, 3, OneValue::COUNTED, "Option -o needs 3 values\n"},
        {{"p", "-o", "in"}, 1, OneValue::A_VALUE, nullptr},
        {{"p", "-o"}, 1, OneValue::A_VALUE, "Option -o needs a value\n"},
        {{"p", "-o"}, 1, OneValue::COUNTED, "Option -o needs 1 value\n"},
        {{"p", "-o", "in"}, 2, OneValue::A_VALUE, "Option -o needs 2 values\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.argv.size()) + " words, " + std::to_string(c.count) + " values");
        ArgumentCursor arg(static_cast<int>(c.argv.size()), c.argv.data(), Examine::ALL, c.wording);
        ASSERT_TRUE(arg.is("-o"));
        testing::internal::CaptureStderr();
        const bool taken = arg.needs("-o", c.count);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message == nullptr ? "" : c.message);
        EXPECT_EQ(taken, c.message == nullptr);
        if (!taken)
            continue;
        // The values in order, the last of them the input name.
        for (int k = 0; k < c.count; k++)
            EXPECT_STREQ(arg.next(), c.argv[static_cast<std::size_t>(2 + k)]);
        EXPECT_TRUE(arg.is("in"));
    }
}

TEST(ProgramShell, CursorExaminesTheLastArgumentOnlyWhenAskedTo)
{
    const char *argv[] = {"p", "-d", "-x", "-d"};
    for (const auto examine : {ArgumentCursor::Examine::BEFORE_LAST, ArgumentCursor::Examine::ALL}) {
        int seen = 0;
        for (ArgumentCursor arg(4, argv, examine, ArgumentCursor::OneValue::A_VALUE); arg.more(); arg.advance())
            seen += arg.is("-d") ? 1 : 0;
        EXPECT_EQ(seen, examine == ArgumentCursor::Examine::ALL ? 2 : 1);
    }
}

TEST(ProgramShell, OutputFileReportsEachFailureOnceWithTheProgramsWords)
{
    const common::OutputMessages with_reason{"Failed to create", true, "Failed to write"};
    const common::OutputMessages plain{"Error creating file", false, "Error writing file"};
    testsupport::TempDir dir;

    // Written, flushed and closed: no message, the bytes are there.
    {
        testing::internal::CaptureStderr();
        common::OutputFile file(dir.file("a.txt"), plain);
        ASSERT_TRUE(file.is_open());
        std::fputs("abc\n", file.get());
        EXPECT_TRUE(file.finish());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(testsupport::read_file(dir.file("a.txt")), "abc\n");
    }
    // Not created: one message, with or without the system's reason; finish
    // adds none.
    for (const auto *messages : {&with_reason, &plain}) {
        const std::string name = dir.file("missing/a.txt");
        testing::internal::CaptureStderr();
        common::OutputFile file(name, *messages);
        EXPECT_FALSE(file.is_open());
        EXPECT_FALSE(file.finish());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  messages->with_reason ? "Failed to create \"" + name + "\": No such file or directory\n"
                                        : "Error creating file \"" + name + "\": No such file or directory\n");
    }
    // A full device, and a writer that failed on its own: the write message.
    {
        testing::internal::CaptureStderr();
        common::OutputFile full("/dev/full", with_reason);
        ASSERT_TRUE(full.is_open());
        std::fputs("abc\n", full.get());
        EXPECT_FALSE(full.finish());
        common::OutputFile refused(dir.file("b.txt"), plain);
        EXPECT_FALSE(refused.finish(false));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Failed to write \"/dev/full\": No space left on device\nError writing file \"" + dir.file("b.txt") +
                      "\": write error\n");
        EXPECT_FALSE(testsupport::file_exists(dir.file("b.txt"))); // refused: never put in place
    }
}

namespace {

std::vector<std::string> folder_names(const std::string &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// The file under the final name is replaced whole or not at all: until
// finish() it keeps its old bytes, a writer that fails leaves them, and no
// temporary file stays behind either way. A new file gets the permissions
// fopen would give it, a replaced one keeps its own, and a symbolic link
// keeps pointing at the file it replaced.
TEST(ProgramShell, OutputFileReplacesTheFileWholeOrNotAtAll)
{
    const common::OutputMessages messages{"Failed to create", true, "Failed to write"};
    testsupport::TempDir dir;
    const std::string name = dir.file("out.txt");
    testsupport::write_file(name, "old");
    ASSERT_EQ(chmod(name.c_str(), 0640), 0);
    {
        common::OutputFile file(name, messages);
        std::fputs("new", file.get());
        EXPECT_EQ(testsupport::read_file(name), "old");
        EXPECT_NE(file.work_path(), name);
        ASSERT_TRUE(file.close_stream());
        EXPECT_EQ(testsupport::read_file(name), "old"); // the metadata step comes here
        EXPECT_EQ(testsupport::read_file(file.work_path()), "new");
        ASSERT_TRUE(file.commit());
    }
    EXPECT_EQ(testsupport::read_file(name), "new");
    struct stat st {};
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"out.txt"});

    // Refused by its writer, or abandoned: the old bytes stay.
    testing::internal::CaptureStderr();
    {
        common::OutputFile refused(name, messages);
        std::fputs("partial", refused.get());
        EXPECT_FALSE(refused.finish(false));
        common::OutputFile abandoned(name, messages);
        std::fputs("partial", abandoned.get());
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to write \"" + name + "\": write error\n");
    EXPECT_EQ(testsupport::read_file(name), "new");
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"out.txt"});

    // A new file: 0666 less the umask, as fopen makes it.
    {
        const std::string fresh = dir.file("fresh.txt");
        common::OutputFile file(fresh, messages);
        EXPECT_TRUE(file.finish());
        ASSERT_EQ(stat(fresh.c_str(), &st), 0);
        const mode_t mask = umask(022);
        umask(mask);
        EXPECT_EQ(st.st_mode & 07777, 0666u & ~static_cast<unsigned>(mask));
    }

    // Through a symbolic link, also one whose file does not exist yet.
    std::filesystem::create_directory(dir.file("real"));
    ASSERT_EQ(symlink("real/target.txt", dir.file("link.txt").c_str()), 0);
    for (const char *text : {"first", "second"}) {
        common::OutputFile file(dir.file("link.txt"), messages);
        std::fputs(text, file.get());
        ASSERT_TRUE(file.finish());
        EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.txt")));
        EXPECT_EQ(testsupport::read_file(dir.file("real/target.txt")), text);
        EXPECT_EQ(folder_names(dir.file("real")), std::vector<std::string>{"target.txt"});
    }
}

// A run ended by SIGINT, SIGTERM or SIGHUP, or by exit() inside a codec,
// while a file is being written leaves the old file as it was and no
// temporary file.
TEST(ProgramShell, OutputFileLeavesNothingWhenTheRunIsEnded)
{
    const common::OutputMessages messages{"Failed to create", true, "Failed to write"};
    testsupport::TempDir dir;
    const std::string name = dir.file("out.txt");
    for (const int how : {SIGINT, SIGTERM, SIGHUP, 0}) {
        SCOPED_TRACE(how);
        testsupport::write_file(name, "old");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            common::OutputFile file(name, messages);
            std::fputs("half written", file.get());
            std::fflush(file.get());
            if (how == 0)
                std::exit(1); // as the JPEG codec's fatal errors end a run
            raise(how);
            _exit(3); // not reached
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (how == 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == how) << status;
        }
        EXPECT_EQ(testsupport::read_file(name), "old");
        EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"out.txt"});
    }
}
