/*
 * Opens a path with ShellExecuteW, whose result above 32 means success; anything lower is an error
 * code.
 */
#include "results/shellopen_win.h"

#include <windows.h>

#include <shellapi.h>

namespace finder {

bool shell_open(const std::wstring &target)
{
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, nullptr, target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
}

} // namespace finder
