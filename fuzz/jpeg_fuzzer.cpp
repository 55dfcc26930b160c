// JPEG_Info then JPEG_Read_Sized on the same stream, as a program reads a
// JPEG file, and JPEG_Read_RGB_Sized on it again, both held to the size the
// query reported. The adapter keeps the codec's standard error handling,
// which ends the process on a fatal codec error, so the harness first
// decodes the input itself with the same calls under an error handler that
// returns here; only inputs that decode without a fatal error, and whose
// size is within the cap, reach the adapter. The codec itself is fuzzed by
// its own project: what is fuzzed here is the adapter's part, sizes, rows
// and components. The adapter ends the process on a file of more scans
// than its limit (500 unless RASTRUM_MAX_JPEG_SCANS says otherwise), as on
// any fatal codec error, so such inputs stop here too; the limit itself is
// tested in the hostile-input tests. A file whose data ends early must be
// refused by the adapter (JPEG_READ_TRUNCATED).
#include "fuzz/fuzz_support.h"
#include "rastrum/rastrum.h"

#include <csetjmp>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

namespace {

constexpr int ADAPTER_MAX_SCANS = 500;

struct GuardErrors {
    jpeg_error_mgr codec;
    std::jmp_buf jump;
    bool truncated;
};

void guard_error_exit(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<GuardErrors *>(info->err)->jump, 1);
}

// Quiet, but the warnings that the data ended early are noted.
void guard_quiet(j_common_ptr info, int level)
{
    if (level < 0 && (info->err->msg_code == JWRN_JPEG_EOF || info->err->msg_code == JWRN_HIT_MARKER))
        reinterpret_cast<GuardErrors *>(info->err)->truncated = true;
}

void guard_scans(j_common_ptr info)
{
    if (info->is_decompressor && reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > ADAPTER_MAX_SCANS)
        guard_error_exit(info);
}

// The whole decode the adapter's readers do, with the same codec calls.
// Every local has a trivial destructor, as the jump back from the codec
// requires. Rewinds on success.
bool decodes_within_cap(FILE *fptr, bool &truncated)
{
    jpeg_decompress_struct info;
    GuardErrors errors;
    jpeg_progress_mgr progress{};
    progress.progress_monitor = guard_scans;
    info.err = jpeg_std_error(&errors.codec);
    errors.codec.error_exit = guard_error_exit;
    errors.codec.emit_message = guard_quiet;
    errors.truncated = false;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    info.progress = &progress;
    jpeg_stdio_src(&info, fptr);
    jpeg_read_header(&info, TRUE);
    if (fuzz::pixels_to_allocate(info.image_width, info.image_height) < 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_start_decompress(&info);
    JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                               info.output_width * info.output_components, 1);
    while (info.output_scanline < info.output_height)
        jpeg_read_scanlines(&info, row, 1);
    // Only data that ends before the last row is made up by the codec; a
    // file whose every row is there but whose end-of-image marker is not
    // (the codec warns of it while finishing) is read whole by the adapter.
    truncated = errors.truncated;
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    std::rewind(fptr);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::File file = fuzz::open_memory(data, size);
    bool truncated = false;
    if (!decodes_within_cap(file.get(), truncated))
        return 0;

    int width = 0, height = 0, depth = 0;
    fuzz::check(JPEG_Info(file.get(), &width, &height, &depth) == 1, "JPEG_Info returns 1");
    const std::int64_t pixels = fuzz::pixels_to_allocate(width, height);
    fuzz::check(pixels >= 0, "JPEG_Info reports the size the codec decoded");

    std::vector<BitmapPixel> bitmap(static_cast<std::size_t>(pixels));
    const int result = JPEG_Read_Sized(file.get(), bitmap.data(), width, height);
    const int whole = truncated ? JPEG_READ_TRUNCATED : JPEG_READ_OK;
    fuzz::check(result == (depth == 24 ? whole : JPEG_READ_NOT_RGB),
                "JPEG_Read reads three-component images, refuses the others and those that end early");
    if (result == JPEG_READ_OK)
        for (const BitmapPixel &pixel : bitmap)
            fuzz::check(pixel.alpha == 255, "JPEG_Read fills every pixel, opaque");

    // Grey, colour and CMYK all arrive as RGB; a colour image as JPEG_Read
    // gave it.
    std::rewind(file.get());
    std::vector<BitmapPixel> any(bitmap.size(), BitmapPixel{0, 0, 0, 0});
    const int any_result = JPEG_Read_RGB_Sized(file.get(), any.data(), width, height);
    fuzz::check(any_result == (depth == 8 || depth == 24 || depth == 32 ? whole : JPEG_READ_NOT_RGB),
                "JPEG_Read_RGB reads one-, three- and four-component images, and refuses those that end early");
    if (any_result == JPEG_READ_OK)
        for (std::size_t k = 0; k < any.size(); k++) {
            fuzz::check(any[k].alpha == 255, "JPEG_Read_RGB fills every pixel, opaque");
            if (depth == 8)
                fuzz::check(any[k].red == any[k].green && any[k].green == any[k].blue, "grey arrives as R = G = B");
            if (depth == 24)
                fuzz::check(Same_BitmapPixel(any[k], bitmap[k]) == 1, "colour arrives as JPEG_Read reads it");
        }
    return 0;
}
