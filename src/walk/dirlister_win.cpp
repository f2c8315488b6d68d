/*
 * Lists folders with the Win32 find functions and looks up single entries by their attributes.
 * Paths are widened to UTF-16 on the way in, and listed names are narrowed again on the way out.
 * The lister keeps nothing between calls.
 */
#include "walk/dirlister.h"

#include "paths/pathrules.h"
#include "paths/utf16_win.h"

#include <windows.h>

namespace finder {
namespace {

bool is_dot_or_dotdot(const wchar_t *name)
{
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// dwReserved0 holds a reparse tag only when the reparse point attribute is set, so that attribute
// is tested first.
EntryKind kind_of(const WIN32_FIND_DATAW &data)
{
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return EntryKind::File; // files and links to files
    // A symbolic link to a folder is not entered; a junction is, like any folder.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && data.dwReserved0 == IO_REPARSE_TAG_SYMLINK)
        return EntryKind::Skip;
    return EntryKind::Folder;
}

class WindowsLister final : public DirLister {
public:
    bool list(const std::string &path, DirListing &out) override
    {
        out.clear();
        std::wstring pattern = widen(path);
        // Without a separator the star would match siblings whose names begin with the folder's
        // name. The test for empty comes first because back() needs a character.
        if (pattern.empty() || (pattern.back() != L'\\' && pattern.back() != L'/'))
            pattern.push_back(L'\\');
        pattern.push_back(L'*');

        DWORD previous = 0;
        // A drive that is not ready then fails the call instead of raising a dialog. The mode
        // belongs to the whole thread, so it is put back below on success and failure alike.
        SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous);
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                       nullptr, FIND_FIRST_EX_LARGE_FETCH);
        bool ok = find != INVALID_HANDLE_VALUE;
        if (ok) {
            std::string name;
            do {
                // In a do-while loop, continue still runs the condition, so the next record is
                // fetched.
                if (is_dot_or_dotdot(data.cFileName))
                    continue;
                name.clear();
                append_narrow(data.cFileName, name);
                const EntryKind kind = kind_of(data);
                // Symbolic links to folders are already Skip here, so this marks folders with any
                // other reparse tag.
                const bool junction =
                    kind == EntryKind::Folder && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
                out.add(name, kind, false, junction);
            } while (FindNextFileW(find, &data));
            // FindNextFileW returns zero both at the end and on an error; only the last error
            // tells them apart, and it is read before FindClose can change it.
            ok = GetLastError() == ERROR_NO_MORE_FILES;
            FindClose(find);
        }
        SetThreadErrorMode(previous, nullptr);
        return ok;
    }

    EntryNow entry_now(const std::string &folder, std::string_view name) override
    {
        // Names are UTF-8 here and UTF-16 to the system, never the ANSI code page.
        const DWORD attributes = GetFileAttributesW(widen(join_path(folder, name)).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD error = GetLastError();
            return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? EntryNow::Gone
                                                                                  : EntryNow::Unknown;
        }
        // These are a link's own attributes: a link to a folder answers Folder here, though list()
        // gives it as Skip.
        return attributes & FILE_ATTRIBUTE_DIRECTORY ? EntryNow::Folder : EntryNow::Other;
    }
};

} // namespace

std::unique_ptr<DirLister> make_platform_lister(const std::string &)
{
    return std::make_unique<WindowsLister>();
}

} // namespace finder
