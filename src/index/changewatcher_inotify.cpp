#include "index/changewatcher.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace finder {
namespace {

// Only what changes the names and folders a walk sees; writes to files do not.
constexpr std::uint32_t kEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::uint32_t flags_of(std::uint32_t mask)
{
    std::uint32_t what = 0;
    if (mask & IN_CREATE)
        what |= kChangeCreated;
    if (mask & IN_DELETE)
        what |= kChangeDeleted;
    if (mask & IN_MOVED_FROM)
        what |= kChangeMovedFrom;
    if (mask & IN_MOVED_TO)
        what |= kChangeMovedTo;
    if (mask & IN_ATTRIB)
        what |= kChangeAttributes;
    if (mask & (IN_DELETE_SELF | IN_MOVE_SELF))
        what |= kChangeSelfGone;
    if (mask & IN_IGNORED)
        what |= kChangeWatchGone;
    if (mask & IN_ISDIR)
        what |= kChangeMayBeFolder | kChangeFolder;
    if (mask & IN_Q_OVERFLOW)
        what |= kChangeOverflow;
    if (mask & IN_UNMOUNT)
        what |= kChangeUnmounted;
    return what;
}

class InotifyWatcher final : public ChangeWatcher {
public:
    explicit InotifyWatcher(int fd) : fd_(fd) {}
    ~InotifyWatcher() override { ::close(fd_); }

    int watch(const std::string &path, bool root, bool &limit) override
    {
        const std::uint32_t mask = kEvents | IN_ONLYDIR | (root ? 0 : IN_DONT_FOLLOW);
        const int id = ::inotify_add_watch(fd_, path.c_str(), mask);
        limit = id < 0 && errno == ENOSPC;
        return id;
    }

    void unwatch(int id) override { ::inotify_rm_watch(fd_, id); }

    std::intptr_t handle() const override { return fd_; }

    void read(std::vector<Change> &into) override
    {
        for (;;) {
            const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
            if (n <= 0)
                return; // EAGAIN: nothing more waits
            for (ssize_t pos = 0; pos < n;) {
                inotify_event event;
                std::memcpy(&event, buffer_ + pos, sizeof event);
                const char *name = buffer_ + pos + sizeof event;
                pos += static_cast<ssize_t>(sizeof event + event.len);
                Change change;
                change.watch = event.wd;
                change.what = flags_of(event.mask);
                if (event.len > 0)
                    change.name.assign(name, ::strnlen(name, event.len));
                into.push_back(std::move(change));
            }
        }
    }

private:
    int fd_;
    alignas(inotify_event) char buffer_[64 * 1024];
};

// File systems whose changes all pass through this kernel, so inotify sees
// every one of them. Network, FUSE and overlay file systems are missing on
// purpose: another machine or a lower layer can change them unseen.
bool reports_every_change(unsigned long type)
{
    switch (type) {
    case 0xEF53:     // ext2, ext3, ext4
    case 0x58465342: // xfs
    case 0x9123683E: // btrfs
    case 0x01021994: // tmpfs
    case 0x858458F6: // ramfs
    case 0xF2F52010: // f2fs
    case 0x3153464A: // jfs
    case 0x52654973: // reiserfs
    case 0xCA451A4E: // bcachefs
    case 0x2FC12FC1: // zfs
    case 0x4D44:     // vfat
    case 0x2011BAB0: // exfat
    case 0x7366746E: // ntfs3
    case 0x5346544E: // ntfs
    case 0x482B:     // hfsplus
        return true;
    default: return false;
    }
}

} // namespace

std::unique_ptr<ChangeWatcher> make_change_watcher()
{
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return std::make_unique<InotifyWatcher>(fd);
}

std::size_t system_watch_limit()
{
    // The user's limit, and the limit of the user namespace the program runs
    // in, which may only be lower (a container's, a sandbox's): the kernel
    // counts each watch against both.
    std::size_t limit = 0;
    for (const char *path : {"/proc/sys/fs/inotify/max_user_watches", "/proc/sys/user/max_inotify_watches"}) {
        std::ifstream in(path);
        std::size_t value = 0;
        if (in >> value && (limit == 0 || value < limit))
            limit = value;
    }
    return limit;
}

std::optional<std::string> unreliable_file_system(const std::string &root)
{
    struct statfs fs;
    if (::statfs(root.c_str(), &fs) != 0)
        return std::nullopt;
    const auto type = static_cast<unsigned long>(fs.f_type);
    if (reports_every_change(type))
        return std::nullopt;
    char text[64];
    std::snprintf(text, sizeof text, "file system type 0x%lx may change unseen", type);
    return std::string(text);
}

std::uint64_t entries_on_file_system(const std::string &root)
{
    struct statfs fs;
    if (::statfs(root.c_str(), &fs) != 0 || fs.f_files == 0 || fs.f_ffree > fs.f_files)
        return 0; // btrfs, for one, keeps no count
    return static_cast<std::uint64_t>(fs.f_files - fs.f_ffree);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> folder_identity(const std::string &root)
{
    struct stat st;
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino);
}

} // namespace finder
