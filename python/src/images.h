// The parts of the module, each registering its functions, and the
// Metadata record that rastrum.read returns and rastrum.write takes.
#ifndef RASTRUM_PYTHON_IMAGES_H
#define RASTRUM_PYTHON_IMAGES_H

#include "binding.h"
#include "common/metadata.h"

#include <string>

namespace rastrum::python {

struct Metadata {
    common::metadata::Metadata record; // never null
    std::string format;                 // "jpeg", "png", "tiff", "tga", "ppm"; "" when made empty
    int bits = 8;
    int maximum = 255;
};

void init_images(py::module_ &m);
void init_rotate(py::module_ &m);
void init_depth(py::module_ &m);
void init_textures(py::module_ &m);

} // namespace rastrum::python

#endif
