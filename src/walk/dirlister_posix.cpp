#include "paths/mountinfo.h"
#include "paths/pathrules.h"
#include "walk/dirlister.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#endif

namespace finder {
namespace {

// Closes a descriptor on every path out of a listing, or when the lister lets
// go of one it held.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

bool is_dir_following_links(int dirfd, const char *name)
{
    struct stat st;
    return ::fstatat(dirfd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Kind of an entry whose type the listing did not tell.
EntryKind probe_kind(int dirfd, const char *name, dev_t root_dev, bool &link)
{
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return EntryKind::File; // kind cannot be determined
    if (S_ISDIR(st.st_mode))
        return st.st_dev == root_dev ? EntryKind::Folder : EntryKind::Skip;
    if (S_ISLNK(st.st_mode)) {
        link = true;
        return is_dir_following_links(dirfd, name) ? EntryKind::Skip : EntryKind::File;
    }
    return EntryKind::File;
}

EntryKind kind_of(unsigned char d_type, int dirfd, const char *name, dev_t root_dev, bool &link)
{
    link = false;
    switch (d_type) {
    case DT_DIR: return EntryKind::Folder;
    case DT_LNK: link = true; return is_dir_following_links(dirfd, name) ? EntryKind::Skip : EntryKind::File;
    case DT_UNKNOWN: return probe_kind(dirfd, name, root_dev, link);
    default: return EntryKind::File;
    }
}

bool is_dot_or_dotdot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

class PosixLister final : public DirLister {
public:
    explicit PosixLister(const std::string &root) : root_(root)
    {
        struct stat st;
        if (::stat(root.c_str(), &st) == 0)
            root_dev_ = st.st_dev;
#ifdef __linux__
        load_foreign_mounts();
#endif
    }

    bool list(const std::string &path, DirListing &out) override
    {
        out.clear();
#ifdef __linux__
        // The index lists some folders directly, not as a listed child: one
        // that another file system is mounted on is not ours to list either.
        if (!foreign_mounts_.empty() && foreign_mounts_.count(path) != 0)
            return false;
#endif
        // The root may be a link the user chose; below it, a folder that turned
        // into a link since its parent was listed is not followed.
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (path == root_ ? 0 : O_NOFOLLOW);
        Fd fd(open_folder(path, flags));
        if (fd.get() < 0)
            return false;
        bool has_subfolders = false;
#ifdef __linux__
        const bool near_mount = !mount_parents_.empty() && mount_parents_.count(path) != 0;
        for (;;) {
            const long n = ::syscall(SYS_getdents64, fd.get(), buffer_.data(), buffer_.size());
            if (n < 0)
                return false;
            if (n == 0)
                break;
            for (long pos = 0; pos < n;) {
                const auto *d = reinterpret_cast<const Dirent64 *>(buffer_.data() + pos);
                pos += d->d_reclen;
                const char *name = name_of(d);
                if (is_dot_or_dotdot(name)) {
                    if (name[1] == '\0')
                        out.self = d->d_ino;
                    continue;
                }
                bool link;
                EntryKind kind = kind_of(d->d_type, fd.get(), name, root_dev_, link);
                if (kind == EntryKind::Folder && near_mount &&
                    foreign_mounts_.count(join_path(path, name)) != 0)
                    kind = EntryKind::Skip;
                has_subfolders |= kind == EntryKind::Folder;
                out.add(name, kind, link, false, d->d_ino);
            }
        }
        hold(path, std::move(fd), has_subfolders);
        return true;
#else
        struct stat st;
        if (::fstat(fd.get(), &st) != 0 || st.st_dev != root_dev_)
            return false;
        // fdopendir takes the descriptor it is given: it gets a copy, so that
        // fd stays ours to hold.
        const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            return false;
        DIR *dir = ::fdopendir(copy);
        if (!dir) {
            ::close(copy);
            return false;
        }
        bool ok = true;
        for (;;) {
            errno = 0;
            const dirent *d = ::readdir(dir);
            if (!d) {
                ok = errno == 0;
                break;
            }
            if (is_dot_or_dotdot(d->d_name)) {
                if (d->d_name[1] == '\0')
                    out.self = d->d_ino;
                continue;
            }
            bool link;
            const EntryKind kind = kind_of(d->d_type, fd.get(), d->d_name, root_dev_, link);
            has_subfolders |= kind == EntryKind::Folder;
            out.add(d->d_name, kind, link, false, d->d_ino);
        }
        ::closedir(dir);
        if (ok)
            hold(path, std::move(fd), has_subfolders);
        return ok;
#endif
    }

    std::optional<FolderAccess> access(const std::string &path) override
    {
        // As the process itself is let in, ACLs and capabilities included.
        FolderAccess out;
        out.list = ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
        out.enter = ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
        return out;
    }

    EntryNow entry_now(const std::string &folder, std::string_view name) override
    {
        // The folder is opened by its path, which the listing took, and the
        // name looked up in it, as the listing looked it up.
#ifdef O_PATH
        constexpr int kLookUpOnly = O_PATH;
#else
        constexpr int kLookUpOnly = O_RDONLY;
#endif
        const Fd fd(::open(folder.c_str(), kLookUpOnly | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0)
            return gone_or_unknown(errno);
        const std::string own(name);
        struct stat st;
        if (::fstatat(fd.get(), own.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return gone_or_unknown(errno);
        if (S_ISDIR(st.st_mode))
            return EntryNow::Folder;
        if (S_ISLNK(st.st_mode))
            return is_dir_following_links(fd.get(), own.c_str()) ? EntryNow::Folder : EntryNow::Other;
        return EntryNow::Other;
    }

private:
    static EntryNow gone_or_unknown(int error)
    {
        return error == ENOENT || error == ENOTDIR ? EntryNow::Gone : EntryNow::Unknown;
    }

    // Opens the folder at path by its name in its parent when the parent is
    // held, so the kernel resolves one name instead of the whole path. A held
    // folder may have been moved since it was listed: its child is then the
    // child of the folder that was listed, wherever that is now, not what the
    // path names now. That is taken: a walk is a snapshot that a move during
    // it leaves stale either way, and the index learns of the move from the
    // watch on the moved folder's parent, or sees that the folder its path
    // names is not the one listed when it watches it later. A link put in
    // place of the folder itself is refused all the same, by O_NOFOLLOW; one
    // put in place of a held folder above is not followed at all.
    int open_folder(const std::string &path, int flags)
    {
        // Callers go depth first: what is not above this folder is done with.
        while (!held_.empty() && !is_held_above(held_.back().length, path))
            held_.pop_back();
        // A path the system would refuse stays refused: that limit must not
        // depend on how the folder is reached.
        if (!held_.empty() && path.size() < PATH_MAX) {
            const std::size_t parent = held_.back().length;
            const std::size_t start = held_path_[parent - 1] == '/' ? parent : parent + 1;
            const char *name = path.c_str() + start;
            if (start < path.size() && path.find('/', start) == std::string::npos && !is_dot_or_dotdot(name))
                return ::openat(held_.back().fd.get(), name, flags);
        }
        return ::open(path.c_str(), flags);
    }

    // Whether the held folder whose path is the first length bytes of
    // held_path_ lies above path.
    bool is_held_above(std::size_t length, const std::string &path) const
    {
        return path.size() > length && path.compare(0, length, held_path_, 0, length) == 0 &&
               (held_path_[length - 1] == '/' || path[length] == '/');
    }

    // Keeps a listed folder's descriptor for its subfolders, if it has any
    // and a few are not held already: a deep tree must not use up the
    // process's descriptors, and below that depth folders open by path.
    void hold(const std::string &path, Fd fd, bool has_subfolders)
    {
        if (!has_subfolders || held_.size() >= kMaxHeld)
            return;
        held_.push_back({path.size(), std::move(fd)});
        held_path_.assign(path);
    }

    static constexpr std::size_t kMaxHeld = 64;
    // The folders above the last one listed, root side first; each one's path
    // is a prefix of held_path_, the path of the last held.
    struct Held {
        std::size_t length;
        Fd fd;
    };
    std::vector<Held> held_;
    std::string held_path_;

#ifdef __linux__
    // The kernel's record; the name follows d_type directly.
    struct Dirent64 {
        ino64_t d_ino;
        off64_t d_off;
        unsigned short d_reclen;
        unsigned char d_type;
    };
    static const char *name_of(const Dirent64 *d)
    {
        return reinterpret_cast<const char *>(d) + offsetof(Dirent64, d_type) + 1;
    }

    // Folders below the root that another file system is mounted on. Reading
    // them from mountinfo keeps the walk from even touching such a folder, so
    // an automount or a dead network share cannot stall it.
    void load_foreign_mounts()
    {
        for (MountEntry &mount : read_mountinfo()) {
            const dev_t dev = makedev(mount.major, mount.minor);
            if (dev == root_dev_ || !is_below_root(mount.mount_point))
                continue;
            mount_parents_.insert(parent_folder(mount.mount_point));
            foreign_mounts_.insert(std::move(mount.mount_point));
        }
    }

    bool is_below_root(const std::string &p) const
    {
        if (p.size() <= root_.size() || p.compare(0, root_.size(), root_) != 0)
            return false;
        return root_.back() == '/' || p[root_.size()] == '/';
    }

    std::vector<char> buffer_ = std::vector<char>(1 << 20);
    std::unordered_set<std::string> foreign_mounts_;
    std::unordered_set<std::string> mount_parents_;
#endif
    std::string root_;
    dev_t root_dev_ = 0;
};

} // namespace

std::unique_ptr<DirLister> make_platform_lister(const std::string &root)
{
    return std::make_unique<PosixLister>(root);
}

} // namespace finder
