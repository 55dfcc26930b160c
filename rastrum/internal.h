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

} // namespace rastrum::detail

#endif
