// The shell the three programs' main functions share: the exit statuses,
// the one place that turns running out of memory into a message and a
// failed status, the cursor that walks the options and their values, and
// "--help" and "--version" as the only argument, whose text goes to
// standard output. Not part of the library.
#ifndef RASTRUM_PROGRAM_MAIN_H
#define RASTRUM_PROGRAM_MAIN_H

#include <cstdio>
#include <cstring>
#include <new>

namespace common::program {

// Exit statuses of every program, and the results of the functions that
// decide them.
enum Status {
    STATUS_OK = 0,
    STATUS_FAILED = -1,
};

// Runs a program's body and returns its status. Memory that runs out
// where no closer handler gives a more precise message ends the run here
// with one line naming the program: never an abort, never a silent exit.
template <typename Body>
int run_main(const char *program, Body body)
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "%s: out of memory\n", program);
        return STATUS_FAILED;
    }
}

// True when word is the one and only argument; anywhere else it is an
// ordinary word of the command line.
inline bool only_argument(int argc, char *argv[], const char *word)
{
    return argc == 2 && std::strcmp(argv[1], word) == 0;
}

// Status of a run that only wrote to standard output: -1 when the text
// could not be written (a closed pipe, a full disk).
inline int stdout_status(const char *program)
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return STATUS_OK;
    std::fprintf(stderr, "%s: failed to write to standard output\n", program);
    return STATUS_FAILED;
}

// "PROGRAM (rastrum) VERSION" on standard output, and its status.
#ifdef RASTRUM_VERSION
inline int print_version(const char *program)
{
    std::printf("%s (rastrum) %s\n", program, RASTRUM_VERSION);
    return stdout_status(program);
}
#endif

// Walks the words of a command line one by one for an option scan. The
// current word is compared with option names; an option takes its values
// from the words after it, up to the last argument (the program's input
// file) and never beyond. Taking a value moves the cursor onto it, so the
// comparisons after it see that value as the current word, and the scan
// goes on after it.
class ArgumentCursor {
public:
    // Which words the scan examines as options: those before the last
    // argument, or all of them, the input file included.
    enum class Examine { BEFORE_LAST, ALL };
    // How a missing single value is worded: "needs a value" or "needs 1
    // value" (the programs' messages differ, and stay as they are).
    enum class OneValue { A_VALUE, COUNTED };

    ArgumentCursor(int argc, const char *const argv[], Examine examine, OneValue wording)
        : argc_(argc), argv_(argv), end_(examine == Examine::ALL ? argc : argc - 1), wording_(wording)
    {}

    bool more() const { return i_ < end_; }
    void advance() { i_++; }
    // True when the current word is the option name.
    bool is(const char *name) const { return std::strcmp(argv_[i_], name) == 0; }
    // True when count values follow the current word.
    bool has_values(int count) const { return i_ + count <= argc_ - 1; }
    // True when option has its count values; otherwise prints "Option -x
    // needs n values" and returns false.
    bool needs(const char *option, int count) const
    {
        if (has_values(count))
            return true;
        if (count == 1 && wording_ == OneValue::A_VALUE)
            std::fprintf(stderr, "Option %s needs a value\n", option);
        else
            std::fprintf(stderr, "Option %s needs %d value%s\n", option, count, count == 1 ? "" : "s");
        return false;
    }
    // The word after the current one, without moving (has_values(1) first).
    const char *peek() const { return argv_[i_ + 1]; }
    // Moves onto the next word and returns it (has_values first).
    const char *next() { return argv_[++i_]; }

private:
    int argc_;
    const char *const *argv_;
    int end_;
    OneValue wording_;
    int i_ = 1;
};

} // namespace common::program

#endif
