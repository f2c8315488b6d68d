#include "index/changewatcher.h"

// Where no watcher is written yet, every search walks: an index that nothing
// keeps up to date would answer with stale names.
namespace finder {

std::unique_ptr<ChangeWatcher> make_change_watcher()
{
    return nullptr;
}

std::size_t system_watch_limit()
{
    return 0;
}

std::optional<std::string> unreliable_file_system(const std::string &)
{
    return std::nullopt;
}

std::uint64_t entries_on_file_system(const std::string &)
{
    return 0;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> folder_identity(const std::string &)
{
    return std::nullopt;
}

} // namespace finder
