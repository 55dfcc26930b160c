// What the parts of the Python module share: the capture of the messages
// the programs' cores print on standard error, the exceptions and warnings
// made of them, and the conversions between NumPy arrays and bitmaps.
//
// Arrays are upright (row 0 the top of the picture), H x W x C, C-contiguous;
// a bitmap's row 0 is the bottom. Every conversion is one pass that flips
// the rows and packs or unpacks the channels, straight from the array's
// buffer into the bitmap or back: no intermediate copy is made.
#ifndef RASTRUM_PYTHON_BINDING_H
#define RASTRUM_PYTHON_BINDING_H

#include "common/owned.h"
#include "rastrum/rastrum.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rastrum::python {

namespace py = pybind11;

// Standard error (file descriptor 2) redirected into a temporary file for
// the life of the object, so that what the cores print about a failure
// becomes the text of the exception. Captures run one at a time in the
// process (the descriptor is process-wide): construct one only with the
// GIL released, so that a thread waiting for its turn never holds the
// interpreter. When the process ends inside a capture (a fatal JPEG codec
// error calls exit), what was captured is copied to the real standard error.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    // Ends the redirection and returns everything written meanwhile.
    std::string finish();

private:
    bool active_ = false;
};

// Runs body (which must not touch Python objects) with the GIL released
// and standard error captured; text receives what was printed.
template <typename Body>
auto captured(std::string &text, Body &&body) -> decltype(body())
{
    py::gil_scoped_release release;
    StderrCapture capture;
    auto result = body();
    text = capture.finish();
    return result;
}

// Registers the module's exception helpers and RastrumWarning; called once
// by the module's initialisation.
void init_errors(py::module_ &m);

// The kinds of failure and the Python exception each one raises.
enum class Failure {
    Value,  // ValueError: a value or a file's content refused
    Os,     // OSError: a file that cannot be opened, created or written
    Memory, // MemoryError
};

// Raises the exception of kind with the captured messages as its text (the
// lines as the program prints them, the final line feed removed), or with
// fallback when nothing was captured.
[[noreturn]] void raise_failure(Failure kind, const std::string &captured, const std::string &fallback);

// Issues what a successful call printed (warnings about its input) as one
// RastrumWarning; does nothing for an empty text. Needs the GIL.
void warn_captured(const std::string &captured);

// A uint8 picture given by the caller: H x W x 3 or H x W x 4, read through
// its strides. Raises TypeError or ValueError for anything else.
py::array_t<std::uint8_t> picture_array(const py::handle &object, const char *what);

// The picture as a new bitmap, row 0 the bottom, alpha 255 when the array
// has three channels, converted on up to threads threads (0: every
// hardware thread; as the call's -j). Call with the GIL released; null
// when memory runs out.
common::OwnedBitmap bitmap_from_array(const py::array_t<std::uint8_t> &array, int threads = 1);

// A new upright uint8 array of height x width x channels (3: alpha dropped,
// or 4) filled from the bitmap, whose rows are stride pixels apart (0: width
// apart), on up to threads threads. The array is made with the GIL held and
// filled with it released.
py::array_t<std::uint8_t> array_from_bitmap(const BitmapPixel *bitmap, int width, int height, int channels,
                                            int stride = 0, int threads = 1);

// A uint16 picture given by the caller: H x W x 3 or H x W x 4, read through
// its strides. Raises TypeError or ValueError for anything else.
py::array_t<std::uint16_t> picture16_array(const py::handle &object, const char *what);

// True when object is a NumPy array of dtype uint16.
bool is_uint16_array(const py::handle &object);

// Arguments converted with a TypeError that names them (what) instead of
// pybind11's "Unable to cast": a number, a whole number, a text, a
// sequence of count numbers (any length when count is 0).
double number_argument(const py::handle &value, const std::string &what);
int int_argument(const py::handle &value, const std::string &what);
std::string text_argument(const py::handle &value, const std::string &what);
std::vector<double> numbers_argument(const py::handle &value, const std::string &what, std::size_t count);

// The path of a str or os.PathLike argument.
std::string path_argument(const py::handle &object);

// The worker threads of an option: 0 for every hardware thread, else 1 ..
// the most the programs accept; ValueError otherwise.
int thread_count_argument(int threads);

} // namespace rastrum::python

#endif
