// The views file of -views: one viewpoint per line,
//
//     NAME X Y Z [PAN [TILT [ROLL]]]
//
// the output base name, the camera position in the scene frame (as -o) and
// the camera's turns in degrees (as -z, -tilt and -roll; 0 when left out).
// Words are separated by spaces or tabs; empty lines and lines whose first
// word starts with '#' are passed over. A line that is not of this form (a
// number that does not read whole, or is not finite; too few or too many
// words; a name already given, or too long) is reported with its number
// and skipped.
#include "eqdepth/eqdepth.h"
#include "common/owned.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace eqdepth {

namespace {

bool read_number(const std::string &word, double *value)
{
    const char *start = word.c_str();
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(start, &end);
    if (end == start || *end != '\0' || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

// The view of one line's words; false with *why when refused.
bool parse_view(const std::vector<std::string> &words, std::size_t longest, View *view, std::string *why)
{
    if (words.size() < 4 || words.size() > 7) {
        *why = "expected NAME X Y Z [PAN [TILT [ROLL]]]";
        return false;
    }
    double v[6] = {0, 0, 0, 0, 0, 0};
    for (std::size_t k = 1; k < words.size(); k++)
        if (!read_number(words[k], &v[k - 1])) {
            *why = "\"" + words[k] + "\" is not a finite number";
            return false;
        }
    if (words[0].size() > longest) {
        *why = "the name is longer than " + std::to_string(longest) + " bytes";
        return false;
    }
    view->name = words[0];
    view->placement = Placement{Vector3{v[0], v[1], v[2]}, v[3] * DEG_TO_RAD, v[4] * DEG_TO_RAD, v[5] * DEG_TO_RAD};
    return true;
}

} // namespace

int ReadViews(const char *name, std::size_t longest, std::vector<View> *views, int *bad)
{
    common::OwnedFile file(std::fopen(name, "r"));
    if (!file) {
        std::fprintf(stderr, "Failed to open views file \"%s\": %s\n", name, std::strerror(errno));
        return DEPTH_FAILED;
    }
    *bad = 0;
    std::string line;
    int number = 0;
    int c = 0;
    while (c != EOF) {
        line.clear();
        while ((c = std::fgetc(file.get())) != EOF && c != '\n')
            line += static_cast<char>(c);
        if (c == EOF && line.empty())
            break;
        number++;
        const std::vector<std::string> words = SplitWords(line, " \t\r\n");
        if (words.empty() || words[0][0] == '#')
            continue;
        View view;
        std::string why;
        bool ok = parse_view(words, longest, &view, &why);
        for (const View &earlier : *views)
            if (ok && earlier.name == view.name) {
                why = "the name \"" + view.name + "\" is given on line " + std::to_string(earlier.line) + " already";
                ok = false;
            }
        if (!ok) {
            std::fprintf(stderr, "Views file \"%s\", line %d: %s; skipped\n", name, number, why.c_str());
            ++*bad;
            continue;
        }
        view.line = number;
        views->push_back(view);
    }
    if (std::ferror(file.get())) {
        std::fprintf(stderr, "Failed to read views file \"%s\"\n", name);
        return DEPTH_FAILED;
    }
    return DEPTH_OK;
}

} // namespace eqdepth
