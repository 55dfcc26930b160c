/*
 * Opens the file on construction; finish() then closes it and gives the verdict, while the
 * destructor only closes what is still open.
 */
#include "eqtexture/output.h"
#include "common/owned.h"

#include <utility>

namespace eqtexture::detail {

OutputFile::OutputFile(std::string path) : path_(std::move(path))
{
    file_ = std::fopen(path_.c_str(), "wb");
    if (file_ == nullptr)
        std::fprintf(stderr, "Error creating file \"%s\"\n", path_.c_str());
}

OutputFile::~OutputFile()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

bool OutputFile::finish(bool written)
{
    if (file_ == nullptr)
        return false; // reported when it was not created
    // The close comes first in the condition, so it happens even when `written` is false.
    const bool ok = rastrum::close_checked(file_) && written;
    // Keeps the destructor from closing the file a second time.
    file_ = nullptr;
    if (!ok)
        std::fprintf(stderr, "Error writing file \"%s\"\n", path_.c_str());
    return ok;
}

} // namespace eqtexture::detail
