// The replaced global operators new and delete behind LoadBudget. Outside a
// budget they are malloc and free, as the library's own are.
#include "eqdepth/load_budget.h"

#include <cstdlib>
#include <new>

#include <malloc.h>

namespace eqdepth {

namespace {

// The innermost budget of this thread, or null outside one; being per thread, its counts need no
// lock.
thread_local LoadBudget *current_budget = nullptr;

void *counted_new(std::size_t size)
{
    // malloc(0) may return null, which operator new would report as out of memory.
    if (size == 0)
        size = 1;
    LoadBudget *budget = current_budget;
    if (budget != nullptr && !budget->take(size))
        return nullptr;
    void *p = std::malloc(size);
    // Counts the block's usable size, which can exceed the request, because counted_delete can
    // read that same number back from the pointer alone.
    if (p != nullptr && budget != nullptr)
        budget->taken(malloc_usable_size(p));
    return p;
}

void counted_delete(void *p)
{
    if (p == nullptr)
        return;
    // The size has to be read before free, while the block is still valid.
    if (current_budget != nullptr)
        current_budget->given_back(malloc_usable_size(p));
    std::free(p);
}

} // namespace

// Budgets nest: the enclosing one is kept for the destructor to restore, and counts nothing
// meanwhile.
LoadBudget::LoadBudget(std::uint64_t limit) : limit_(limit), outer_(current_budget)
{
    current_budget = this;
}

LoadBudget::~LoadBudget()
{
    current_budget = outer_;
}

bool LoadBudget::take(std::size_t size)
{
    // Subtracting avoids an overflowing sum, and the first test keeps the subtraction from
    // wrapping. With limit_ 100 and used_ 70, 30 bytes pass and 31 are refused.
    if (size > limit_ || used_ > limit_ - size) {
        exceeded_ = true;
        return false;
    }
    return true;
}

void LoadBudget::taken(std::size_t size)
{
    used_ += size;
    if (used_ > peak_)
        peak_ = used_;
}

void LoadBudget::given_back(std::size_t size)
{
    // Memory taken before the budget began may be given back under it.
    used_ = size < used_ ? used_ - size : 0;
}

} // namespace eqdepth

void *operator new(std::size_t size)
{
    void *p = eqdepth::counted_new(size);
    // A refusal by the budget and a failed malloc both arrive here as null; no new-handler is
    // tried.
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void *operator new[](std::size_t size)
{
    return operator new(size);
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return eqdepth::counted_new(size);
}

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    return eqdepth::counted_new(size);
}

void operator delete(void *p) noexcept
{
    eqdepth::counted_delete(p);
}

void operator delete[](void *p) noexcept
{
    eqdepth::counted_delete(p);
}

void operator delete(void *p, std::size_t) noexcept
{
    eqdepth::counted_delete(p);
}

void operator delete[](void *p, std::size_t) noexcept
{
    eqdepth::counted_delete(p);
}

void operator delete(void *p, const std::nothrow_t &) noexcept
{
    eqdepth::counted_delete(p);
}

void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    eqdepth::counted_delete(p);
}
