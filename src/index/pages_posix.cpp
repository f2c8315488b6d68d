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

void *reserve(std::size_t bytes)
{
    // Inaccessible address space counts against no limit on memory.
    void *at = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return at == MAP_FAILED ? nullptr : at;
}

bool commit(void *at, std::size_t bytes)
{
    return bytes == 0 || ::mprotect(at, bytes, PROT_READ | PROT_WRITE) == 0;
}

void release(void *at, std::size_t bytes)
{
    ::munmap(at, bytes);
}

void prefer_huge(void *at, std::size_t bytes)
{
#ifdef MADV_HUGEPAGE
    // Each fault then brings 2 MiB instead of 4 KiB: a large index is
    // first built with a few hundred faults instead of tens of thousands.
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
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
