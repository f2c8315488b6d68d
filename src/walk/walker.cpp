/*
 * Walks a folder tree and reports files whose lower-cased path contains the query's term and whose
 * extension passes both optional lists. The public run() seeds a stack with the root and hands it
 * to the second run(), which pops a folder, lists it, tests its files and pushes its subfolders.
 * Each stack entry carries its path twice, as given for listing and reporting and lower-cased for
 * matching, so a parent's path is not lower-cased again for its children.
 */
#include "walk/walker.h"

#include "paths/extension.h"
#include "paths/pathrules.h"

#include <cstring>

namespace finder {
namespace {

bool is_ascii(std::string_view s)
{
    const char *p = s.data();
    std::size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        // Copying through memcpy keeps the eight-byte read legal at any alignment; the mask then
        // tests the top bit of all eight bytes at once.
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080ULL)
            return false;
    }
    for (; n > 0; ++p, --n) {
        if (static_cast<unsigned char>(*p) & 0x80)
            return false;
    }
    return true;
}

} // namespace

Walker::Walker(WalkQuery query, LowerFn lower, DirLister &lister)
    : query_(std::move(query)), lower_(lower), lister_(lister)
{
}

bool Walker::lower_ascii_into(std::string_view text, char *out)
{
    // Tested before the first write, so a false answer leaves out untouched and lower_into() can
    // fall back cleanly.
    if (!is_ascii(text))
        return false;
    for (char c : text)
        *out++ = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    return true;
}

void Walker::lower_into(std::string_view text, std::string &out) const
{
    const std::size_t start = out.size();
    // Grows first so the ASCII path can write in place; on failure the added bytes are cut off
    // again, because lower_ appends.
    out.resize(start + text.size());
    if (!lower_ascii_into(text, out.data() + start)) {
        out.resize(start);
        lower_(text, out);
    }
}

bool Walker::run(const std::string &root, const std::atomic<bool> &stop, const HitFn &on_hit)
{
    std::vector<Pending> pending;
    pending.push_back({root, {}});
    lower_into(root, pending.back().lower);
    return run(std::move(pending), stop, on_hit);
}

bool Walker::run(std::vector<Pending> pending, const std::atomic<bool> &stop, const HitFn &on_hit)
{
    const std::string_view term = query_.term;
    const auto *types = query_.file_extensions ? &*query_.file_extensions : nullptr;
    const auto *allowed = query_.allowed_extensions ? &*query_.allowed_extensions : nullptr;

    DirListing listing;
    std::vector<const DirListing::Entry *> subfolders;
    std::string name_lower;
    std::string window; // the end of the folder's path, the separator, the name
    std::string hit_path;

    while (!pending.empty()) {
        if (stop.load(std::memory_order_relaxed))
            return false;
        // Moved out before the pop, since pushing subfolders later may reallocate the stack while
        // this folder's path is still needed.
        const Pending folder = std::move(pending.back());
        pending.pop_back();
        if (!lister_.list(folder.path, listing))
            continue; // an unlistable folder contributes nothing

        // A term inside the folder's own path matches every candidate here. A
        // term that spans the folder's end and the name's start can only begin
        // in the folder's last term-size-minus-one bytes.
        const bool folder_matches = contains(folder.lower, term);
        const bool adds_separator = folder.path.empty() || !is_separator(folder.path.back());
        std::size_t tail = term.empty() ? 0 : term.size() - 1;
        // A 10-byte term gives a tail of 9, but a folder text of 3 bytes holds only 3; unclamped,
        // the start position below would wrap around.
        if (tail > folder.lower.size())
            tail = folder.lower.size();
        // With '/' as separator, folder "/docs" and term "s/re" give a tail of 3 and the window
        // "ocs/"; adding "report.txt" makes the spanning match visible.
        window.assign(folder.lower, folder.lower.size() - tail, tail);
        if (adds_separator)
            window.push_back(kSeparator);
        const std::size_t window_prefix = window.size();

        subfolders.clear();
        for (const auto &entry : listing.entries()) {
            if (stop.load(std::memory_order_relaxed))
                return false;
            if (entry.kind != EntryKind::File) {
                if (entry.kind == EntryKind::Folder)
                    subfolders.push_back(&entry);
                continue;
            }
            const std::string_view name = listing.name(entry);
            name_lower.clear();
            lower_into(name, name_lower);
            const std::string_view ext = file_extension(std::string_view(name_lower));
            if (allowed && !is_member(*allowed, ext))
                continue;
            if (types && !is_member(*types, ext))
                continue;
            bool hit = contains(name_lower, term) || folder_matches;
            if (!hit && window_prefix > 0) {
                // Cuts off the previous file's name and keeps the folder part, which is the same
                // for the whole listing.
                window.resize(window_prefix);
                window.append(name_lower);
                hit = contains(window, term);
            }
            if (hit) {
                hit_path.clear();
                append_path(hit_path, folder.path, name);
                on_hit(hit_path);
            }
        }

        // Entered in listing order: the first subfolder goes on top of the stack.
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) {
            // The entry pointers and this name refer to listing, which is reused for the next
            // folder, so the paths are built before the loop goes on.
            const std::string_view name = listing.name(**it);
            Pending sub;
            sub.path.reserve(folder.path.size() + 1 + name.size());
            append_path(sub.path, folder.path, name);
            sub.lower.reserve(folder.lower.size() + 1 + name.size());
            sub.lower.append(folder.lower);
            if (adds_separator)
                sub.lower.push_back(kSeparator);
            lower_into(name, sub.lower);
            pending.push_back(std::move(sub));
        }
    }
    return true;
}

} // namespace finder
