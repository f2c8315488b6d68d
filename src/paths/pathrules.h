#pragma once

#include <string>
#include <string_view>

// Path rules shared by the walk and the result actions. Plain C++ so that the
// Windows rules build and run without Qt.
namespace finder {

#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

// Whether c separates path components on this platform (Windows takes both).
constexpr bool is_separator(char c)
{
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// folder + separator + name; no separator is added when folder already ends in one.
void append_path(std::string &out, std::string_view folder, std::string_view name);
std::string join_path(std::string_view folder, std::string_view name);

// The folder holding path: up to its last separator, trailing separators
// removed, except that a root keeps its separator ("C:/notes.txt" -> "C:/",
// "/notes.txt" -> "/").
std::string parent_folder(std::string_view path);

// What follows the last separator.
std::string_view base_name(std::string_view path);

} // namespace finder
