// Whether an output name would write over an input: the programs refuse such
// a run before they write anything. Not part of the library.
#ifndef RASTRUM_SAME_FILE_H
#define RASTRUM_SAME_FILE_H

#include <string>

#include <sys/stat.h>

namespace common {

// True when the two names reach the same file: the same text, or, when both
// exist, the same device and inode (another spelling of the path, a symbolic
// or a hard link). A name that does not exist yet is no existing file.
inline bool same_file(const std::string &a, const std::string &b)
{
    if (a == b)
        return true;
    struct stat sa {};
    struct stat sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace common

#endif
