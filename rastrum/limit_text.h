// The text of a limit set in the environment (RASTRUM_MAX_PIXELS, the mesh
// loader's EQDEPTH_MESH_*): one rule for what counts as a limit, shared by
// the library and the programs. Not part of the installed API.
#ifndef RASTRUM_LIMIT_TEXT_H
#define RASTRUM_LIMIT_TEXT_H

#include <cerrno>
#include <cstdlib>

namespace rastrum::detail {

// True, with value set, when text is a whole number above 0 written in
// decimal digits alone (no sign, no space) that fits an unsigned long long.
inline bool whole_number_above_zero(const char *text, unsigned long long &value)
{
    if (*text < '0' || *text > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return *end == '\0' && errno == 0 && value != 0;
}

} // namespace rastrum::detail

#endif
