// Vector arithmetic the programs need beside the library's own (VectorAdd,
// DotProduct, CrossProduct, ...). Not part of the library.
#ifndef RASTRUM_VECTOR_OPS_H
#define RASTRUM_VECTOR_OPS_H

#include "rastrum/rastrum.h"

namespace common {

// a - b, component by component.
inline Vector3 subtract(Vector3 a, Vector3 b)
{
    return Vector3{a.x - b.x, a.y - b.y, a.z - b.z};
}

} // namespace common

#endif
