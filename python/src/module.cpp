// The extension module rastrum._rastrum, which the package rastrum
// re-exports: the programs' cores on NumPy arrays.
#include "binding.h"
#include "images.h"

PYBIND11_MODULE(_rastrum, m)
{
    m.doc() = "The rastrum panorama toolkit on NumPy arrays: the cores of eqrotate, eqdepth and eqtexture and the "
              "image library's readers and writers.";
    m.attr("__version__") = RASTRUM_VERSION;
    rastrum::python::init_errors(m);
    rastrum::python::init_images(m);
    rastrum::python::init_rotate(m);
    rastrum::python::init_depth(m);
    rastrum::python::init_textures(m);
}
