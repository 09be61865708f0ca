#pragma once

#include "rack/Platform.h"

#include <cstddef>
#include <new>
#include <vector>

namespace dorvel
{
// A stateless standard allocator that takes whole pages from the operating system,
// for the analysis' large float buffers (loudness queues, long histories). A refused
// allocation throws std::bad_alloc.
template <typename T>
struct PageAllocator
{
    using value_type = T;

    PageAllocator() noexcept = default;
    template <typename U>
    PageAllocator (const PageAllocator<U>&) noexcept {}

    T* allocate (std::size_t n)
    {
        if (n > static_cast<std::size_t> (-1) / sizeof (T))
            throw std::bad_alloc();
        return static_cast<T*> (platform::allocatePages (n * sizeof (T)));
    }

    void deallocate (T* p, std::size_t n) noexcept { platform::freePages (p, n * sizeof (T)); }

    template <typename U>
    bool operator== (const PageAllocator<U>&) const noexcept { return true; }
    template <typename U>
    bool operator!= (const PageAllocator<U>&) const noexcept { return false; }
};

using PageFloats = std::vector<float, PageAllocator<float>>;
}
