#include "index/changewatcher.h"

#include "paths/utf16_win.h"

#include <windows.h>

namespace finder {
namespace {

// The one id of a watcher that watches its root's whole subtree.
constexpr int kRootWatch = 1;

// Names and folders appearing, going or being renamed; attributes and
// security, which decide whether a folder can be listed.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY;

std::uint32_t flags_of(DWORD action)
{
    // Windows does not say whether the entry is a folder.
    switch (action) {
    case FILE_ACTION_ADDED: return kChangeCreated | kChangeMayBeFolder;
    case FILE_ACTION_REMOVED: return kChangeDeleted | kChangeMayBeFolder;
    case FILE_ACTION_RENAMED_OLD_NAME: return kChangeMovedFrom | kChangeMayBeFolder;
    case FILE_ACTION_RENAMED_NEW_NAME: return kChangeMovedTo | kChangeMayBeFolder;
    default: return kChangeAttributes | kChangeMayBeFolder;
    }
}

// One ReadDirectoryChangesW on the root with the subtree flag. Its request is
// issued on the interface thread only: Windows cancels the pending I/O of a
// thread that ends, and each search worker ends with its search.
class WindowsWatcher final : public ChangeWatcher {
public:
    ~WindowsWatcher() override
    {
        if (folder_ != INVALID_HANDLE_VALUE) {
            CancelIoEx(folder_, &overlapped_);
            DWORD ignored = 0;
            GetOverlappedResult(folder_, &overlapped_, &ignored, TRUE);
            CloseHandle(folder_);
        }
        if (event_)
            CloseHandle(event_);
    }

    bool watch_root(const std::string &root) override
    {
        folder_ = CreateFileW(widen(root).c_str(), FILE_LIST_DIRECTORY,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        return folder_ != INVALID_HANDLE_VALUE && event_ && issue();
    }

    bool covers_subtree() const override { return true; }

    int watch(const std::string &, bool root, bool &limit) override
    {
        limit = false;
        return root && pending_ ? kRootWatch : -1;
    }

    void unwatch(int) override {}

    std::intptr_t handle() const override { return reinterpret_cast<std::intptr_t>(event_); }

    void read(std::vector<Change> &into) override
    {
        if (!pending_)
            return;
        DWORD bytes = 0;
        if (!GetOverlappedResult(folder_, &overlapped_, &bytes, FALSE)) {
            const DWORD error = GetLastError();
            if (error == ERROR_IO_INCOMPLETE)
                return;
            pending_ = false;
            // ERROR_NOTIFY_ENUM_DIR: more changes than the system kept.
            into.push_back(
                {kRootWatch, error == ERROR_NOTIFY_ENUM_DIR ? kChangeOverflow : kChangeSelfGone, {}});
            reissue(into);
            return;
        }
        pending_ = false;
        if (bytes == 0) {
            into.push_back({kRootWatch, kChangeOverflow, {}}); // the buffer overflowed
        } else {
            for (DWORD pos = 0;;) {
                const auto *info = reinterpret_cast<const FILE_NOTIFY_INFORMATION *>(buffer_ + pos);
                Change change;
                change.watch = kRootWatch;
                change.what = flags_of(info->Action);
                append_narrow({info->FileName, info->FileNameLength / sizeof(wchar_t)}, change.name);
                into.push_back(std::move(change));
                if (info->NextEntryOffset == 0)
                    break;
                pos += info->NextEntryOffset;
            }
        }
        reissue(into);
    }

private:
    bool issue()
    {
        ResetEvent(event_);
        overlapped_ = {};
        overlapped_.hEvent = event_;
        pending_ = ReadDirectoryChangesW(folder_, buffer_, sizeof buffer_, TRUE, kFilter, nullptr,
                                         &overlapped_, nullptr) != 0;
        return pending_;
    }

    void reissue(std::vector<Change> &into)
    {
        if (!issue())
            into.push_back({kRootWatch, kChangeSelfGone, {}}); // the root went away: built anew
    }

    HANDLE folder_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
    OVERLAPPED overlapped_{};
    bool pending_ = false;
    alignas(DWORD) char buffer_[64 * 1024];
};

} // namespace

std::unique_ptr<ChangeWatcher> make_change_watcher()
{
    return std::make_unique<WindowsWatcher>();
}

std::size_t system_watch_limit()
{
    return 0; // one watch a root, whatever its size
}

std::optional<std::string> unreliable_file_system(const std::string &root)
{
    // A network share may be changed by other machines unseen.
    std::wstring path = widen(root);
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/')
        path.push_back(L'\\');
    if (GetDriveTypeW(path.c_str()) == DRIVE_REMOTE)
        return std::string("a network drive may change unseen");
    return std::nullopt;
}

std::uint64_t entries_on_file_system(const std::string &)
{
    return 0; // the root's one watch covers it all
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> folder_identity(const std::string &root)
{
    HANDLE folder = CreateFileW(widen(root).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(folder, &info) != 0;
    CloseHandle(folder);
    if (!ok)
        return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>(
        info.dwVolumeSerialNumber, (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
}

} // namespace finder
