#include "index/arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace finder::pages {

std::size_t granule()
{
    static const std::size_t size = [] {
        const long page = ::sysconf(_SC_PAGESIZE);
        return page > 0 ? std::size_t(page) : std::size_t(4096);
    }();
    return size;
}

namespace {

void *map_inaccessible(std::size_t bytes)
{
    // Inaccessible address space counts against no limit on memory.
    void *at = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return at == MAP_FAILED ? nullptr : at;
}

} // namespace

void *reserve(std::size_t bytes)
{
    // Aligned, so that every huge page's worth committed can be one: take a
    // huge page more and hand back what lies outside.
    char *padded = static_cast<char *>(map_inaccessible(bytes + kHuge));
    if (padded == nullptr)
        return map_inaccessible(bytes);
    const auto from = reinterpret_cast<std::uintptr_t>(padded);
    char *aligned = padded + (((from + kHuge - 1) & ~std::uintptr_t(kHuge - 1)) - from);
    if (aligned > padded)
        ::munmap(padded, std::size_t(aligned - padded));
    if (aligned + bytes < padded + bytes + kHuge)
        ::munmap(aligned + bytes, std::size_t(padded + bytes + kHuge - (aligned + bytes)));
    return aligned;
}

bool commit(void *at, std::size_t bytes)
{
    return bytes == 0 || ::mprotect(at, bytes, PROT_READ | PROT_WRITE) == 0;
}

void release(void *at, std::size_t bytes)
{
    ::munmap(at, bytes);
}

void populate(void *at, std::size_t bytes)
{
#ifdef MADV_POPULATE_WRITE
    // Older systems refuse it; their pages come as they are written.
    ::madvise(at, bytes, MADV_POPULATE_WRITE);
#else
    (void)at;
    (void)bytes;
#endif
}

void prefer_huge(void *at, std::size_t bytes)
{
#ifdef MADV_HUGEPAGE
    // Each fault then brings 2 MiB instead of 4 KiB: a large index is
    // first built with a few hundred faults instead of tens of thousands.
    const auto from = reinterpret_cast<std::uintptr_t>(at);
    const std::uintptr_t begin = (from + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (from + bytes) & ~(kHuge - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)at;
    (void)bytes;
#endif
}

} // namespace finder::pages
