// Vector and axis-rotation helpers. The frame is right-handed; RotateY turns
// counter-clockwise about +y, RotateX and RotateZ clockwise about their axes
// (as seen from the positive end), which is what the model file's -rx, -ry
// and -rz mean.
#include "rastrum/rastrum.h"

#include <cmath>

Vector3 CrossProduct(Vector3 p1, Vector3 p2)
{
    return Vector3{p1.y * p2.z - p1.z * p2.y, p1.z * p2.x - p1.x * p2.z, p1.x * p2.y - p1.y * p2.x};
}

double DotProduct(Vector3 p1, Vector3 p2)
{
    return p1.x * p2.x + p1.y * p2.y + p1.z * p2.z;
}

Vector3 VectorAdd(Vector3 p1, Vector3 p2)
{
    return Vector3{p1.x + p2.x, p1.y + p2.y, p1.z + p2.z};
}

double Modulus(Vector3 p)
{
    return std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
}

void Normalise(Vector3 *p)
{
    const double length2 = p->x * p->x + p->y * p->y + p->z * p->z;
    // Written so that a NaN length also takes the zero branch.
    if (length2 > 0) {
        const double length = std::sqrt(length2);
        p->x /= length;
        p->y /= length;
        p->z /= length;
    } else {
        p->x = 0;
        p->y = 0;
        p->z = 0;
    }
}

Vector3 RotateX(Vector3 p, double theta)
{
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    return Vector3{p.x, p.y * c + p.z * s, p.z * c - p.y * s};
}

Vector3 RotateY(Vector3 p, double theta)
{
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    return Vector3{p.x * c + p.z * s, p.y, p.z * c - p.x * s};
}

Vector3 RotateZ(Vector3 p, double theta)
{
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    return Vector3{p.x * c + p.y * s, p.y * c - p.x * s, p.z};
}
