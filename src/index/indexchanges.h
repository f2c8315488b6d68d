#pragma once

#include "index/changewatcher.h"
#include "index/namestore.h"
#include "index/watchbook.h"
#include "walk/dirlister.h"
#include "walk/walker.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace finder {

// The changes the system reported for one root since its last search, and
// how they are brought into its names.
//
// A folder is not listed again for every change reported in it. An entry
// that went away is struck from its listing. A file that appeared is noted by
// name, a folder that appeared is listed and searched on its own, and the
// folder that holds them is listed again only once a search could find that
// file or finds something in that folder, since only then does their place
// among the others matter. This relies on what every file system trusted
// here does (hash, B-tree, offset or slot order): adding or removing entries
// leaves the others in the order they were listed. What cannot be placed
// exactly (a name that arrives where one of it is kept, a name that goes and
// is not found, an entry of unknown kind) lists its folder again.
class IndexChanges {
public:
    void add(std::vector<Change> &&changes);
    // Hands back what waits, for a store that keeps it meanwhile.
    std::vector<Change> take() { return std::exchange(pending_, {}); }
    std::size_t bytes() const { return pending_.capacity() * sizeof(Change); }

    // Marks what the changes reported for listing again; answers false,
    // keeping what it did not get to, when stopped. lister tells whether a
    // folder whose attributes changed can still be listed.
    bool apply(NameStore &store, WatchBook &watches, const std::atomic<bool> &stop, const Walker &walker,
               DirLister &lister);
    // The folders whose watch was given back, confirmed gone by the last
    // apply(), and the stamps they are kept by from then on.
    std::vector<std::pair<std::uint32_t, FolderStamp>> &stamped() { return stamped_; }
    // Appends the folders whose entries or access apply() asked the system
    // about since last taken.
    void take_asked(std::vector<std::uint32_t> &out)
    {
        out.insert(out.end(), asked_.begin(), asked_.end());
        asked_.clear();
    }

private:
    void apply_named(NameStore &store, WatchBook &watches, std::uint32_t parent, std::string_view name,
                     std::uint32_t what, const Walker &walker, DirLister &lister);
    void access_changed(NameStore &store, std::uint32_t id, DirLister &lister);

    std::vector<Change> pending_;
    std::unordered_map<std::uint32_t, std::uint32_t> lookups_; // per large folder, while changes are applied
    std::vector<std::uint32_t> owners_;
    std::vector<std::uint32_t> asked_;
    std::vector<std::pair<std::uint32_t, FolderStamp>> stamped_;
    std::string scratch_;
};

} // namespace finder
