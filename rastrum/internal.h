/*
 * Helpers shared by the library's sources; not installed, not part of the API.
 */
#ifndef RASTRUM_INTERNAL_H
#define RASTRUM_INTERNAL_H

namespace rastrum::detail {

/* 1 when name, lower-cased in ASCII, holds any of the given lower-case
 * spellings anywhere, else 0. A null list entry ends the list. The whole
 * name is examined, however long: nothing is truncated. */
int name_has_extension(const char *name, const char *const *extensions);

/* A channel value computed in double precision, truncated towards zero and
 * clamped to 0..255. Clamping is done before the conversion, so values far
 * out of range (or not a number, which gives 0) never reach an int. */
inline unsigned char clamp_to_byte(double value)
{
    if (value >= 255.0)
        return 255;
    if (value > 0.0)
        return static_cast<unsigned char>(static_cast<int>(value));
    return 0;
}

} // namespace rastrum::detail

#endif
