#pragma once

#include <windows.h>

#include <string>
#include <string_view>

// Between the UTF-8 the program keeps paths in and the UTF-16 of Windows' own
// functions, converted by the system.
namespace finder {

inline std::wstring widen(std::string_view utf8)
{
    if (utf8.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

inline void append_narrow(std::wstring_view wide, std::string &out)
{
    if (wide.empty())
        return;
    const int length = static_cast<int>(wide.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, out.data() + start, n, nullptr, nullptr);
}

} // namespace finder
