#include "index/folderstamp.h"

// Elsewhere a folder is watched before it is listed.
namespace finder {

std::unique_ptr<ChangeClock> make_change_clock(const std::string &)
{
    return nullptr;
}

bool stamps_folder_changes(const std::string &)
{
    return false;
}

} // namespace finder
