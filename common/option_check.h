// Warnings about a command line that the programs accept without complaint
// but that does not say what its user meant: a word that is neither an option
// nor an option's value (a misspelt or unknown option, a stray word), and an
// option value that is not the number the option takes. The run itself does
// not change: every word is still read as before. Not part of the library.
//
// Each program lists its options once, in one table, in the order its parser
// tests them. The check walks the command line the way that parser does, so
// that it warns about exactly the words the parser passes over.
#ifndef RASTRUM_OPTION_CHECK_H
#define RASTRUM_OPTION_CHECK_H

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/parallel.h"

namespace common::options {

// One option: its name and one letter for each value it takes, in order:
// 'i' a whole number (read as atoi reads it), 'r' a number (as atof), 's'
// any text.
// optional, when not null, lists (null-terminated) the words that the
// option also takes as one more value when one of them follows its values
// and is not the last argument, as eqdepth's -m takes its unit.
struct Option {
    const char *name;
    const char *values;
    const char *const *optional = nullptr;
};

// How the parser walks the command line.
enum class Walk {
    // Every option is tested against the current word, in table order; an
    // option with values makes its last value the current word, which the
    // options after it in the table are then tested against. The scan goes
    // on after that value.
    Chained,
    // The first option that matches takes the words after it as its values;
    // each value is then examined in its own turn like any other word.
    Revisited,
};

// The whole text is a whole number as strtol reads it.
inline bool is_whole_number(const char *text)
{
    char *end = nullptr;
    std::strtol(text, &end, 10);
    return end != text && *end == '\0';
}

// The whole text is a number as strtod reads it.
inline bool is_number(const char *text)
{
    char *end = nullptr;
    std::strtod(text, &end);
    return end != text && *end == '\0';
}

// The number text reads as (as atof reads it: text that is no number reads
// as 0, which check_value warns about) into value. False, after one line
// naming the option, when that is not a finite number: NaN, an infinity, or
// beyond the range of a double (1e400), none of which any option can use.
inline bool finite_value(const char *option, const char *text, double &value)
{
    value = std::atof(text);
    if (std::isfinite(value))
        return true;
    std::fprintf(stderr, "Option %s: \"%s\" is not a finite number\n", option, text);
    return false;
}

// The one rule for -j in every program: a thread count from 1 to
// parallel::MAX_THREADS, or 0 (every hardware thread) for a program that
// documents it. Anything else is refused with one line, the same in every
// program, before any work starts.
inline bool thread_count_value(long long value, bool zero_means_all, int &threads)
{
    if ((value == 0 && zero_means_all) || (value >= 1 && value <= parallel::MAX_THREADS)) {
        threads = static_cast<int>(value);
        return true;
    }
    std::fprintf(stderr, "Bad thread count, must be 1 to %d\n", parallel::MAX_THREADS);
    return false;
}

// -j's text read as strtoll reads it (text that is no number reads as 0,
// which check_value warns about), then checked by thread_count_value.
inline bool thread_count_option(const char *text, bool zero_means_all, int &threads)
{
    return thread_count_value(std::strtoll(text, nullptr, 10), zero_means_all, threads);
}

// Warns when value, given to option, is not what the letter kind asks for.
inline void check_value(const char *option, const char *value, char kind)
{
    if (kind == 'i' && !is_whole_number(value))
        std::fprintf(stderr, "Warning: value \"%s\" of option %s is not a whole number\n", value, option);
    else if (kind == 'r' && !is_number(value))
        std::fprintf(stderr, "Warning: value \"%s\" of option %s is not a number\n", value, option);
}

// Walks argv[1] .. argv[argc - 2] (argv[argc - 1] is the program's file, which
// may still give an option its value) and warns, one line each on standard
// error, about every value that is not a number of the kind its option
// takes, then about every word that is neither an option nor a value.
// Options whose values would run past the last argument are the parser's to
// refuse; the walk stops there.
template <std::size_t N>
void check_command_line(const Option (&table)[N], int argc, const char *const argv[], Walk walk)
{
    if (argc < 2)
        return;
    const int last = argc - 1;
    std::vector<bool> used(static_cast<std::size_t>(argc), false);
    // Marks option o at word i and its values; false when they run past the
    // last argument. i is left at the last value.
    auto take = [&](const Option &o, int &i) {
        const int count = static_cast<int>(std::strlen(o.values));
        if (i + count > last)
            return false;
        used[static_cast<std::size_t>(i)] = true;
        for (int k = 0; k < count; k++) {
            used[static_cast<std::size_t>(i + 1 + k)] = true;
            check_value(o.name, argv[i + 1 + k], o.values[k]);
        }
        int extra = 0;
        for (const char *const *word = o.optional; word != nullptr && *word != nullptr && i + count + 1 < last; word++)
            if (std::strcmp(argv[i + count + 1], *word) == 0) {
                used[static_cast<std::size_t>(i + count + 1)] = true;
                extra = 1;
                break;
            }
        if (walk == Walk::Chained)
            i += count + extra;
        return true;
    };
    for (int i = 1; i < last; i++) {
        for (const Option &o : table) {
            if (std::strcmp(argv[i], o.name) != 0)
                continue;
            if (!take(o, i))
                return;
            if (walk == Walk::Revisited)
                break;
        }
    }
    for (int i = 1; i < last; i++)
        if (!used[static_cast<std::size_t>(i)])
            std::fprintf(stderr, "Warning: \"%s\" is not an option: ignored\n", argv[i]);
}

} // namespace common::options

#endif
