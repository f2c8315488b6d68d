/*
 * Joins and splits paths purely as text, without asking the file system, so neither links nor ".."
 * are resolved.
 */
#include "paths/pathrules.h"

namespace finder {

void append_path(std::string &out, std::string_view folder, std::string_view name)
{
    out.append(folder);
    // An empty folder gets a separator as well, so joining "" and "a" gives "/a" on POSIX.
    if (folder.empty() || !is_separator(folder.back()))
        out.push_back(kSeparator);
    out.append(name);
}

std::string join_path(std::string_view folder, std::string_view name)
{
    std::string out;
    out.reserve(folder.size() + 1 + name.size());
    append_path(out, folder, name);
    return out;
}

namespace {

std::size_t last_separator(std::string_view path)
{
    // i stays one past the character looked at, since an unsigned index counted down to 0 could
    // not go below it to end the loop.
    for (std::size_t i = path.size(); i > 0; --i) {
        if (is_separator(path[i - 1]))
            return i - 1;
    }
    return std::string_view::npos;
}

// Length of the root prefix that must keep its separator: "/" or "C:/".
std::size_t root_length(std::string_view path)
{
#ifdef _WIN32
    if (path.size() >= 3 && path[1] == ':' && is_separator(path[2]))
        return 3;
#endif
    if (!path.empty() && is_separator(path[0]))
        return 1;
    return 0;
}

} // namespace

std::string parent_folder(std::string_view path)
{
    const std::size_t sep = last_separator(path);
    if (sep == std::string_view::npos)
        return {};
    std::size_t end = sep;
    while (end > 0 && is_separator(path[end - 1]))
        --end;
    const std::size_t root = root_length(path);
    // For "/notes.txt" the separator is at 0, so end is 0 and the root length 1 brings back "/";
    // for "/a//b" end goes from 3 to 2, leaving "/a".
    if (end < root)
        end = root;
    return std::string(path.substr(0, end));
}

std::string_view base_name(std::string_view path)
{
    const std::size_t sep = last_separator(path);
    // The result points into the caller's text and is empty when path ends in a separator.
    return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

} // namespace finder
