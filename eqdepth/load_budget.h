// A cap on the memory one mesh load may take. The loader is a library that
// allocates with the C++ operators new and delete; this program replaces
// the global operators (a feature of the language) so that, on a thread
// that holds a LoadBudget, every allocation is counted and one that would
// pass the cap throws std::bad_alloc, which the loader reports as a failed
// read. Other threads, and the loading thread outside its budget, allocate
// as usual. What the loader allocates with malloc itself (zlib's small
// windows) is not counted.
#ifndef EQDEPTH_LOAD_BUDGET_H
#define EQDEPTH_LOAD_BUDGET_H

#include <cstddef>
#include <cstdint>

namespace eqdepth {

class LoadBudget {
public:
    // Counts the allocations of the calling thread against limit bytes
    // until it is destroyed, on that same thread.
    explicit LoadBudget(std::uint64_t limit);
    ~LoadBudget();
    LoadBudget(const LoadBudget &) = delete;
    LoadBudget &operator=(const LoadBudget &) = delete;

    // True once an allocation was refused for passing the limit.
    bool exceeded() const { return exceeded_; }
    std::uint64_t peak() const { return peak_; }

    // Used by the operators: true when size bytes may be taken.
    bool take(std::size_t size);
    void taken(std::size_t size);
    void given_back(std::size_t size);

private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
    std::uint64_t peak_ = 0;
    bool exceeded_ = false;
    LoadBudget *outer_;
};

} // namespace eqdepth

#endif
