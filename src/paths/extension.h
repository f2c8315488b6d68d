#pragma once

#include <string_view>

namespace finder {

// The extension of a file name: from its last dot on, dot included, provided
// something other than a dot stands before that dot. So ".txt" and "..txt" have
// none, "name." has ".", "archive.tar.gz" has ".gz". Case is left as it is.
template <typename Char>
std::basic_string_view<Char> file_extension(std::basic_string_view<Char> name)
{
    const auto dot = name.rfind(Char('.'));
    if (dot == std::basic_string_view<Char>::npos)
        return {};
    for (std::size_t i = 0; i < dot; ++i) {
        if (name[i] != Char('.'))
            return name.substr(dot);
    }
    return {};
}

} // namespace finder
