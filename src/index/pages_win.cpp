#include "index/arena.h"

#include <windows.h>

namespace finder::pages {

std::size_t granule()
{
    static const std::size_t size = [] {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return std::size_t(info.dwPageSize);
    }();
    return size;
}

void *reserve(std::size_t bytes)
{
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
}

bool commit(void *at, std::size_t bytes)
{
    return bytes == 0 || VirtualAlloc(at, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void release(void *at, std::size_t)
{
    VirtualFree(at, 0, MEM_RELEASE);
}

void populate(void *, std::size_t)
{
    // A fault costs little enough here: pages come as they are written.
}

void prefer_huge(void *, std::size_t)
{
    // Large pages need the privilege to lock pages in memory, which most
    // users lack: the arenas stay on small pages here.
}

} // namespace finder::pages
