#pragma once

#include "walk/dirlister.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace finder {

// What one walk looks for. All texts are UTF-8 and already lower-cased.
struct WalkQuery {
    std::string term;
    // The chosen file type's extensions (with their dot); absent: any type.
    std::optional<std::vector<std::string>> file_extensions;
    // The system-file filter's whitelist; absent: the filter is off.
    std::optional<std::vector<std::string>> allowed_extensions;
};

// The walk's two tests, which the name index applies the same way.
inline bool contains(std::string_view haystack, std::string_view needle)
{
    return haystack.find(needle) != std::string_view::npos;
}
inline bool is_member(const std::vector<std::string> &list, std::string_view ext)
{
    for (const auto &candidate : list) {
        if (candidate == ext)
            return true;
    }
    return false;
}

// Appends the full Unicode lower-case form of a UTF-8 text. The walk lower-cases
// pure ASCII itself and calls this only for the rest.
using LowerFn = void (*)(std::string_view utf8, std::string &out);

// The depth-first walk: each folder is listed completely, its files examined in
// listing order, then its subfolders entered in listing order. Iterative, so no
// depth of folders can exhaust the thread's stack.
class Walker {
public:
    using HitFn = std::function<void(std::string_view path)>;

    Walker(WalkQuery query, LowerFn lower, DirLister &lister);

    // Reports every hit below root through on_hit. Checks stop before each
    // listing and each entry; answers false as soon as it sees it set, true
    // when the walk ran to its end.
    bool run(const std::string &root, const std::atomic<bool> &stop, const HitFn &on_hit);

    // A folder still to be walked: its path and that path lower-cased.
    struct Pending {
        std::string path;
        std::string lower;
    };
    // Walks on from a stack of folders still to be walked, the top (the back)
    // first, as run() does with its own stack; for a walk that another search
    // began.
    bool run(std::vector<Pending> pending, const std::atomic<bool> &stop, const HitFn &on_hit);

    // Appends text lower-cased, the way the walk compares names.
    void lower_into(std::string_view text, std::string &out) const;
    // Writes text lower-cased at out, which has room for it, when it is
    // ASCII, as most names are; answers false, out untouched, otherwise.
    static bool lower_ascii_into(std::string_view text, char *out);

    const WalkQuery &query() const { return query_; }

private:
    WalkQuery query_;
    LowerFn lower_;
    DirLister &lister_;
};

} // namespace finder
