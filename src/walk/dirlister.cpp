#include "walk/dirlister.h"

#include "paths/pathrules.h"

#include <filesystem>
#include <system_error>

namespace finder {

// By the whole path, where the platform has no better way; names are taken
// as the file system's own narrow form.
EntryNow DirLister::entry_now(const std::string &folder, std::string_view name)
{
    const std::filesystem::path path(join_path(folder, name));
    std::error_code error;
    const std::filesystem::file_status own = std::filesystem::symlink_status(path, error);
    switch (own.type()) {
    case std::filesystem::file_type::not_found: return EntryNow::Gone;
    case std::filesystem::file_type::none: return EntryNow::Unknown;
    case std::filesystem::file_type::directory: return EntryNow::Folder;
    case std::filesystem::file_type::symlink:
        return std::filesystem::is_directory(path, error) ? EntryNow::Folder : EntryNow::Other;
    default: return EntryNow::Other;
    }
}

} // namespace finder
