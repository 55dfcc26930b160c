// What the three programs' main functions share: "--help" and "--version"
// as the only argument, whose text goes to standard output, and the status
// of such a run. Not part of the library.
#ifndef RASTRUM_PROGRAM_MAIN_H
#define RASTRUM_PROGRAM_MAIN_H

#include <cstdio>
#include <cstring>

namespace rastrum::program {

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
        return 0;
    std::fprintf(stderr, "%s: failed to write to standard output\n", program);
    return -1;
}

// "PROGRAM (rastrum) VERSION" on standard output, and its status.
inline int print_version(const char *program)
{
    std::printf("%s (rastrum) %s\n", program, RASTRUM_VERSION);
    return stdout_status(program);
}

} // namespace rastrum::program

#endif
