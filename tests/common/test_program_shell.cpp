// The shell the three programs share: the out-of-memory guard around main,
// the option cursor and the checked output file.
#include "common/owned.h"
#include "common/program_main.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

using rastrum::program::ArgumentCursor;

TEST(ProgramShell, RunningOutOfMemoryEndsWithAMessageAndFailure)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(rastrum::program::run_main("prog", []() -> int { throw std::bad_alloc(); }),
              rastrum::program::STATUS_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: out of memory\n");
    // Any other outcome is the body's own status, with nothing printed.
    testing::internal::CaptureStderr();
    EXPECT_EQ(rastrum::program::run_main("prog", [] { return 3; }), 3);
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
    const rastrum::OutputMessages with_reason{"Failed to create", true, "Failed to write"};
    const rastrum::OutputMessages plain{"Error creating file", false, "Error writing file"};
    testsupport::TempDir dir;

    // Written, flushed and closed: no message, the bytes are there.
    {
        testing::internal::CaptureStderr();
        rastrum::OutputFile file(dir.file("a.txt"), plain);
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
        rastrum::OutputFile file(name, *messages);
        EXPECT_FALSE(file.is_open());
        EXPECT_FALSE(file.finish());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  messages->with_reason ? "Failed to create \"" + name + "\": No such file or directory\n"
                                        : "Error creating file \"" + name + "\": No such file or directory\n");
    }
    // A full device, and a writer that failed on its own: the write message.
    {
        testing::internal::CaptureStderr();
        rastrum::OutputFile full("/dev/full", with_reason);
        ASSERT_TRUE(full.is_open());
        std::fputs("abc\n", full.get());
        EXPECT_FALSE(full.finish());
        rastrum::OutputFile refused(dir.file("b.txt"), plain);
        EXPECT_FALSE(refused.finish(false));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Failed to write \"/dev/full\": No space left on device\nError writing file \"" + dir.file("b.txt") +
                      "\": write error\n");
        EXPECT_FALSE(testsupport::file_exists(dir.file("b.txt"))); // refused: never put in place
    }
}
