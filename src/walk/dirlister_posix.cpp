#include "paths/mountinfo.h"
#include "paths/pathrules.h"
#include "walk/dirlister.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <unordered_set>

#ifdef __linux__
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#endif

namespace finder {
namespace {

// Closes a descriptor on every path out of a listing.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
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
        Fd fd(::open(path.c_str(), flags));
        if (fd.get() < 0)
            return false;
#ifdef __linux__
        const bool near_mount = mount_parents_.count(path) != 0;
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
                out.add(name, kind, link);
            }
        }
        return true;
#else
        struct stat st;
        if (::fstat(fd.get(), &st) != 0 || st.st_dev != root_dev_)
            return false;
        DIR *dir = ::fdopendir(fd.get());
        if (!dir)
            return false;
        const int dirfd = ::dup(fd.get()); // fdopendir owns fd from here on
        Fd probe(dirfd);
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
            const EntryKind kind = kind_of(d->d_type, probe.get(), d->d_name, root_dev_, link);
            out.add(d->d_name, kind, link);
        }
        ::closedir(dir);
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

private:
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
