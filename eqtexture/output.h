/*
 * Output files of eqtexture: every failure to create, write or close one is
 * reported once, naming the file, so that the run can go on with the other
 * outputs and still end with status -1.
 */
#ifndef EQTEXTURE_OUTPUT_H
#define EQTEXTURE_OUTPUT_H

#include <cstdio>
#include <string>

namespace eqtexture::detail {

class OutputFile {
public:
    // Creates (or replaces) the file; reports when it cannot.
    explicit OutputFile(std::string path);
    // Closes a file that finish() was not called on, without a report.
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    FILE *get() const { return file_; }
    bool is_open() const { return file_ != nullptr; }
    // Flushes and closes. True when the file was created and everything
    // written reached it, and `written` is true (the writer's own verdict);
    // otherwise reports the file and returns false.
    bool finish(bool written = true);

private:
    std::string path_;
    FILE *file_ = nullptr;
};

} // namespace eqtexture::detail

#endif
