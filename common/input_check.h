// What the programs say about an input file they cannot use: a name that
// does not exist or is a folder (with the system's reason), an image file
// in a format they do not read (named by its first bytes), and a text file
// (a model or data file) that holds binary data. Not part of the library:
// the readers decide what they can read, this only explains a refusal.
#ifndef RASTRUM_INPUT_CHECK_H
#define RASTRUM_INPUT_CHECK_H

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/stat.h>

namespace common::input {

// The system's reason why path cannot be opened as a file to read: it does
// not exist, cannot be looked at, or is a folder. Empty when none is known.
inline std::string open_problem(const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return std::strerror(EISDIR);
    return "";
}

// The first bytes of a file, at most count.
inline std::string head_of(const std::string &path, std::size_t count)
{
    std::string head;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        head.resize(count);
        head.resize(std::fread(&head[0], 1, count, f));
        std::fclose(f);
    }
    return head;
}

// The name of the image format whose signature the bytes begin with, of
// the formats the programs do not read; null when none matches.
inline const char *unread_image_format(const std::string &head)
{
    auto starts = [&](const char *signature, std::size_t at = 0) {
        const std::size_t n = std::strlen(signature);
        return head.size() >= at + n && head.compare(at, n, signature) == 0;
    };
    if (starts("BM"))
        return "BMP";
    if (head.size() >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7' &&
        std::strchr(" \t\r\n", head[2]) != nullptr)
        return "PPM";
    if (starts("GIF87a") || starts("GIF89a"))
        return "GIF";
    if (starts("RIFF") && starts("WEBP", 8))
        return "WebP";
    if (starts("ftyp", 4)) {
        if (starts("avif", 8) || starts("avis", 8))
            return "AVIF";
        for (const char *brand : {"heic", "heix", "hevc", "heim", "heis", "mif1", "msf1"})
            if (starts(brand, 8))
                return "HEIC";
    }
    if (starts("\x76\x2f\x31\x01"))
        return "OpenEXR";
    if (starts("8BPS"))
        return "Photoshop";
    if (starts("%PDF"))
        return "PDF";
    if (head.compare(0, 8, std::string("\0\0\0\x0cjP  ", 8)) == 0)
        return "JPEG 2000";
    return nullptr;
}

// Why an image that its reader refused is none of the formats the programs
// read (JPEG, PNG and TIFF by their signatures, TGA otherwise): the rest of
// a sentence that begins with the file's name ("is a BMP file, which
// eqrotate does not read"). Empty when the file may well be a damaged file
// of a format read, whose reader's own message then stands.
inline std::string unreadable_image(const std::string &path, const char *program)
{
    const std::string head = head_of(path, 32);
    if (head.empty())
        return "is empty: not a JPEG, PNG, TIFF or TGA file";
    if (const char *format = unread_image_format(head))
        return std::string("is a ") + format + " file, which " + program + " does not read";
    const unsigned char jpeg[3] = {0xFF, 0xD8, 0xFF};
    const bool signed_format = (head.size() >= 3 && std::memcmp(head.data(), jpeg, 3) == 0) ||
                               head.compare(0, 4, "\x89PNG") == 0 || head.compare(0, 2, "II") == 0 ||
                               head.compare(0, 2, "MM") == 0;
    if (signed_format)
        return "";
    // A TGA header: a colour map type of 0 or 1 and an image type of 1, 2,
    // 3, 9, 10 or 11 (the fields a file of fewer bytes does not reach count
    // as right).
    const int map_type = head.size() > 1 ? static_cast<unsigned char>(head[1]) : 0;
    const int image_type = head.size() > 2 ? static_cast<unsigned char>(head[2]) : 2;
    const bool tga = map_type <= 1 && (image_type == 1 || image_type == 2 || image_type == 3 || image_type == 9 ||
                                       image_type == 10 || image_type == 11);
    return tga ? "" : "is not a JPEG, PNG, TIFF or TGA file";
}

// True when the bytes hold a NUL or another control character that no text
// file holds (form feeds, tabs, line ends and escapes are text). Bytes above
// 127 are not judged: a file in UTF-8 or in a single-byte code page is text.
inline bool is_binary(const std::string &head)
{
    for (const char c : head) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != '\v' && b != 0x1B)
            return true;
    }
    return false;
}

// How much of a text file is examined for binary data.
constexpr std::size_t TEXT_CHECK_BYTES = 4096;

} // namespace common::input

#endif
