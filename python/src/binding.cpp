// The capture of standard error, the exceptions and warnings, and the
// conversions between arrays and bitmaps (see binding.h).
#include "binding.h"

#include "common/parallel.h"
#include "eqdepth/mesh_load.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <unistd.h>

namespace rastrum::python {

namespace {

// One capture at a time: file descriptor 2 belongs to the whole process.
std::mutex capture_mutex;
// While a capture runs: the real standard error (a duplicate of it) and the
// temporary file that stands in for it; read by the exit handler.
int saved_stderr = -1;
std::FILE *capture_file = nullptr;

// Copies the rest of a file to a descriptor.
void copy_to(std::FILE *from, int fd)
{
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, from)) > 0) {
        std::size_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(fd, buffer + done, n - done);
            if (w <= 0)
                return;
            done += static_cast<std::size_t>(w);
        }
    }
}

// The process is ending inside a capture (a fatal codec error called
// exit): put standard error back and show what the core printed.
void flush_capture_at_exit()
{
    if (saved_stderr < 0 || capture_file == nullptr)
        return;
    std::fflush(stderr);
    std::rewind(capture_file);
    copy_to(capture_file, saved_stderr);
    ::dup2(saved_stderr, 2);
}

PyObject *rastrum_warning = nullptr;

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

} // namespace

StderrCapture::StderrCapture()
{
    capture_mutex.lock();
    std::fflush(stderr);
    capture_file = std::tmpfile();
    saved_stderr = capture_file != nullptr ? ::dup(2) : -1;
    if (saved_stderr >= 0 && ::dup2(fileno(capture_file), 2) >= 0) {
        active_ = true;
        // A mesh load that ends the process cannot leave its message here.
        eqdepth::CopyLoaderFatalMessageTo(saved_stderr);
        return;
    }
    // No capture is possible: the messages go to standard error as they
    // would from the program, and the exception carries its fallback text.
    if (saved_stderr >= 0)
        ::close(saved_stderr);
    saved_stderr = -1;
    if (capture_file != nullptr)
        std::fclose(capture_file);
    capture_file = nullptr;
}

std::string StderrCapture::finish()
{
    std::string text;
    if (!active_)
        return text;
    std::fflush(stderr);
    eqdepth::CopyLoaderFatalMessageTo(-1);
    ::dup2(saved_stderr, 2);
    ::close(saved_stderr);
    saved_stderr = -1;
    std::rewind(capture_file);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, capture_file)) > 0)
        text.append(buffer, n);
    std::fclose(capture_file);
    capture_file = nullptr;
    active_ = false;
    return text;
}

StderrCapture::~StderrCapture()
{
    finish();
    capture_mutex.unlock();
}

void init_errors(py::module_ &m)
{
    rastrum_warning = PyErr_NewExceptionWithDoc(
        "rastrum.RastrumWarning",
        "Warnings the programs print about their input (a picture that is not twice as wide as high, a file "
        "without a camera pose, a polygon too large for a texture...), issued by the call that met them.",
        PyExc_UserWarning, nullptr);
    if (rastrum_warning == nullptr)
        throw py::error_already_set();
    m.attr("RastrumWarning") = py::handle(rastrum_warning);
    std::atexit(flush_capture_at_exit);
    // A conversion that no helper above names (pybind11's own casts) is
    // still a TypeError, as Python raises for a bad argument type, rather
    // than pybind11's RuntimeError.
    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised)
                std::rethrow_exception(raised);
        } catch (const py::cast_error &error) {
            const std::string text = std::string("an argument has the wrong type: ") + error.what();
            PyErr_SetString(PyExc_TypeError, text.c_str());
        }
    });
}

void raise_failure(Failure kind, const std::string &captured, const std::string &fallback)
{
    const std::string text = trimmed(captured);
    const std::string message = text.empty() ? fallback : text;
    switch (kind) {
    case Failure::Os:
        PyErr_SetString(PyExc_OSError, message.c_str());
        throw py::error_already_set();
    case Failure::Memory:
        PyErr_SetString(PyExc_MemoryError, message.c_str());
        throw py::error_already_set();
    case Failure::Value:
    default:
        throw py::value_error(message);
    }
}

void warn_captured(const std::string &captured)
{
    const std::string text = trimmed(captured);
    if (text.empty())
        return;
    if (PyErr_WarnEx(rastrum_warning, text.c_str(), 1) != 0)
        throw py::error_already_set();
}

namespace {

// H x W x 3 or H x W x 4 of 1 to 2^31 - 1 pixels, as a bitmap holds them.
void check_picture_shape(const py::array &array, const char *what)
{
    if (array.ndim() != 3 || (array.shape(2) != 3 && array.shape(2) != 4))
        throw py::value_error(std::string(what) + " must be H x W x 3 or H x W x 4");
    if (array.shape(0) < 1 || array.shape(1) < 1 || array.shape(0) > INT32_MAX || array.shape(1) > INT32_MAX ||
        array.shape(0) * array.shape(1) >= (py::ssize_t{1} << 31))
        throw py::value_error(std::string(what) + " must hold 1 to 2^31 - 1 pixels");
}

} // namespace

py::array_t<std::uint8_t> picture_array(const py::handle &object, const char *what)
{
    if (!py::isinstance<py::array>(object))
        throw py::type_error(std::string(what) + " must be a NumPy array of uint8, H x W x 3 or H x W x 4");
    const py::array array = py::reinterpret_borrow<py::array>(object);
    if (!array.dtype().is(py::dtype::of<std::uint8_t>()))
        throw py::type_error(std::string(what) + " must be of dtype uint8, not " +
                             py::str(array.dtype()).cast<std::string>());
    check_picture_shape(array, what);
    return py::reinterpret_borrow<py::array_t<std::uint8_t>>(array);
}

namespace {

// The threads of a conversion of pixels pixels: the call's count, but no
// more than one a 256 K pixels, where starting a thread costs more than
// it saves. Rows are copied whole by one thread, so any split gives the
// same bytes.
int conversion_threads(int threads, std::int64_t pixels)
{
    const std::int64_t useful = std::max<std::int64_t>(1, pixels >> 18);
    return static_cast<int>(std::min<std::int64_t>(common::parallel::thread_count(threads), useful));
}

} // namespace

common::OwnedBitmap bitmap_from_array(const py::array_t<std::uint8_t> &array, int threads)
{
    const int height = static_cast<int>(array.shape(0));
    const int width = static_cast<int>(array.shape(1));
    const py::ssize_t channels = array.shape(2);
    common::OwnedBitmap bitmap(Create_Bitmap(width, height));
    if (!bitmap)
        return bitmap;
    BitmapPixel *out = bitmap.get();
    const bool contiguous = (array.flags() & py::array::c_style) != 0;
    const std::uint8_t *in = array.data();
    const auto pixels = array.unchecked<3>();
    const std::size_t row_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    common::parallel::for_chunks(height, conversion_threads(threads, static_cast<std::int64_t>(width) * height),
                                  [&](int, int first, int last) {
        for (int r = first; r < last; r++) {
            BitmapPixel *to = out + static_cast<std::size_t>(height - 1 - r) * static_cast<std::size_t>(width);
            if (!contiguous) {
                // Read through the strides.
                for (int x = 0; x < width; x++)
                    to[x] = BitmapPixel{pixels(r, x, 0), pixels(r, x, 1), pixels(r, x, 2),
                                        channels == 4 ? pixels(r, x, 3) : static_cast<std::uint8_t>(255)};
                continue;
            }
            // The common case, read as plain rows of bytes.
            const std::uint8_t *from = in + static_cast<std::size_t>(r) * row_bytes;
            if (channels == 4) {
                std::memcpy(to, from, row_bytes);
                continue;
            }
            for (int x = 0; x < width; x++, from += 3)
                to[x] = BitmapPixel{from[0], from[1], from[2], 255};
        }
    });
    return bitmap;
}

py::array_t<std::uint8_t> array_from_bitmap(const BitmapPixel *bitmap, int width, int height, int channels,
                                            int stride, int threads)
{
    const std::size_t step = static_cast<std::size_t>(stride > 0 ? stride : width);
    py::array_t<std::uint8_t> array({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width),
                                     static_cast<py::ssize_t>(channels)});
    std::uint8_t *out = array.mutable_data();
    py::gil_scoped_release release;
    common::parallel::for_chunks(height, conversion_threads(threads, static_cast<std::int64_t>(width) * height),
                                  [&](int, int first, int last) {
        for (int r = first; r < last; r++) {
            const BitmapPixel *row = bitmap + static_cast<std::size_t>(height - 1 - r) * step;
            std::uint8_t *to = out + static_cast<std::size_t>(r) * static_cast<std::size_t>(width) * channels;
            for (int x = 0; x < width; x++, to += channels) {
                to[0] = row[x].red;
                to[1] = row[x].green;
                to[2] = row[x].blue;
                if (channels == 4)
                    to[3] = row[x].alpha;
            }
        }
    });
    return array;
}

bool is_uint16_array(const py::handle &object)
{
    return py::isinstance<py::array>(object) &&
           py::reinterpret_borrow<py::array>(object).dtype().is(py::dtype::of<std::uint16_t>());
}

py::array_t<std::uint16_t> picture16_array(const py::handle &object, const char *what)
{
    if (!is_uint16_array(object))
        throw py::type_error(std::string(what) + " must be a NumPy array of uint16, H x W x 3 or H x W x 4");
    const py::array array = py::reinterpret_borrow<py::array>(object);
    check_picture_shape(array, what);
    return py::reinterpret_borrow<py::array_t<std::uint16_t>>(array);
}

namespace {

std::string type_name(const py::handle &value)
{
    return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

} // namespace

double number_argument(const py::handle &value, const std::string &what)
{
    try {
        return value.cast<double>();
    } catch (const py::cast_error &) {
        throw py::type_error(what + " must be a number, not " + type_name(value));
    }
}

int int_argument(const py::handle &value, const std::string &what)
{
    try {
        return value.cast<int>();
    } catch (const py::cast_error &) {
        throw py::type_error(what + " must be a whole number (int), not " + type_name(value));
    }
}

std::string text_argument(const py::handle &value, const std::string &what)
{
    if (!py::isinstance<py::str>(value))
        throw py::type_error(what + " must be a str, not " + type_name(value));
    return value.cast<std::string>();
}

std::vector<double> numbers_argument(const py::handle &value, const std::string &what, std::size_t count)
{
    const std::string wanted = count > 0 ? "a sequence of " + std::to_string(count) + " numbers" : "a sequence of numbers";
    if (py::isinstance<py::str>(value) || !py::isinstance<py::sequence>(value))
        throw py::type_error(what + " must be " + wanted + ", not " + type_name(value));
    const py::sequence items = py::reinterpret_borrow<py::sequence>(value);
    if (count > 0 && items.size() != count)
        throw py::value_error(what + " must be " + wanted + ", not " + std::to_string(items.size()));
    std::vector<double> numbers;
    for (const py::handle item : items)
        numbers.push_back(number_argument(item, what + "'s items"));
    return numbers;
}

std::string path_argument(const py::handle &object)
{
    const py::object path = py::module_::import("os").attr("fspath")(object);
    if (!py::isinstance<py::str>(path))
        throw py::type_error("a file name must be str or os.PathLike of str");
    return path.cast<std::string>();
}

int thread_count_argument(int threads)
{
    if (threads < 0 || threads > common::parallel::MAX_THREADS)
        throw py::value_error("Bad thread count, must be 1 to " + std::to_string(common::parallel::MAX_THREADS) +
                              " (or 0 for every hardware thread)");
    return threads;
}

} // namespace rastrum::python
