/*
 * Probes a drive root by asking for its attributes.
 */
#include "search/drivetest_win.h"

#include <windows.h>

namespace finder {

bool drive_root_exists(const std::string &root)
{
    std::wstring wide(root.begin(), root.end()); // "X:/" is ASCII
    DWORD previous = 0;
    // Changes the mode for this thread alone; the previous one returns right after the probe.
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    SetThreadErrorMode(previous, nullptr);
    return attributes != INVALID_FILE_ATTRIBUTES;
}

} // namespace finder
