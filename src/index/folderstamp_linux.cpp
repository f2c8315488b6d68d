#include "index/folderstamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <vector>

namespace finder {
namespace {

constexpr std::int64_t kNanos = 1'000'000'000;
constexpr unsigned long kExt4 = 0xEF53;

std::optional<unsigned long> file_system_kind(const std::string &path)
{
    struct statfs fs;
    if (::statfs(path.c_str(), &fs) != 0)
        return std::nullopt;
    return static_cast<unsigned long>(fs.f_type);
}

// Whether every folder's change time on a file system of this kind is
// stamped in nanoseconds: xfs, btrfs, tmpfs and f2fs always do.
bool stamps_every_folder_finely(std::optional<unsigned long> kind)
{
    switch (kind.value_or(0)) {
    case 0x58465342: // xfs
    case 0x9123683E: // btrfs
    case 0x01021994: // tmpfs
    case 0xF2F52010: // f2fs
        return true;
    default: return false;
    }
}

std::int64_t nanos(std::int64_t seconds, std::int64_t fraction)
{
    return seconds * kNanos + fraction;
}

// The kernel stamps changes from the coarse real-time clock. A timer on the
// real-time clock that is cancelled when the clock is set tells of a setting.
class CoarseClock final : public ChangeClock {
public:
    CoarseClock(std::string root, bool needs_birth_time)
        : timer_(::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC)), root_(std::move(root)),
          needs_birth_time_(needs_birth_time)
    {
        timespec res{};
        ::clock_getres(CLOCK_REALTIME_COARSE, &res);
        resolution_ = std::max<std::int64_t>(nanos(res.tv_sec, res.tv_nsec), 1);
        arm();
    }
    ~CoarseClock() override
    {
        let_go();
        if (timer_ >= 0)
            ::close(timer_);
    }
    CoarseClock(const CoarseClock &) = delete;
    CoarseClock &operator=(const CoarseClock &) = delete;

    std::int64_t now() override
    {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
        return nanos(ts.tv_sec, ts.tv_nsec);
    }
    std::int64_t resolution() const override { return resolution_; }

    bool was_set() override
    {
        if (!armed_)
            return true; // without the timer nothing can be vouched for
        std::uint64_t expirations = 0;
        if (::read(timer_, &expirations, sizeof expirations) < 0 && errno == ECANCELED) {
            const std::int64_t before = offset_;
            arm();
            // Set forward a little, as a virtual machine keeps its clock
            // in step: every stamp after the setting still reads later than
            // any time read before it. Only a setting back (or a jump large
            // enough to hide one) can make a change look older than a listing.
            const std::int64_t step = offset_ - before;
            return step < 0 || step > kCatchUp;
        }
        return false;
    }

    std::optional<FolderStamp> stamp(const std::string &path) override
    {
        return stamp_at(AT_FDCWD, path.c_str(), 0);
    }

    std::optional<FolderStamp> stamp_along(const FolderPath &path, bool hold) override
    {
        const std::size_t depth = path.folders.size();
        if (depth == 0)
            return std::nullopt;
        // What is held open of the folders above it, the root first.
        std::size_t kept = 1;
        while (kept < open_.size() && open_[kept].level < depth &&
               open_[kept].folder == path.folders[open_[kept].level - 1])
            ++kept;
        close_from(kept);
        if (open_.empty()) {
            const int root = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (root < 0)
                return std::nullopt;
            open_.push_back({kNoOne, 0, root});
        }
        // The rest of the path from the nearest folder held open: one call,
        // not an open and a close for each folder between. A folder on the
        // way that became a link is not followed unseen: it lies above this
        // one, so the search met it first and listed its parent again.
        const std::size_t from = open_.back().level;
        const std::size_t begin = from == 0 ? path.first_name : path.ends[from - 1] + 1;
        rest_.assign(path.path.substr(begin));
        if (hold && open_.size() <= kMostOpen) {
            const int fd = ::openat(open_.back().fd, rest_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                return std::nullopt;
            open_.push_back({path.folders[depth - 1], depth, fd});
            return stamp_at(fd, "", AT_EMPTY_PATH);
        }
        return stamp_at(open_.back().fd, rest_.c_str(), 0);
    }

    void let_go() override { close_from(0); }

private:
    static constexpr std::uint32_t kNoOne = UINT32_MAX;
    // Enough for any tree a user keeps, few enough to leave the process its
    // descriptors: further down, folders are reached by longer paths.
    static constexpr std::size_t kMostOpen = 64;
    struct Open {
        std::uint32_t folder;
        std::size_t level; // how far below the root
        int fd;
    };

    std::optional<FolderStamp> stamp_at(int dir, const char *name, int flags)
    {
        const unsigned int wanted = STATX_TYPE | STATX_INO | STATX_CTIME;
        struct statx st;
        if (::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, wanted | STATX_BTIME, &st) !=
                0 ||
            (st.stx_mask & wanted) != wanted || !S_ISDIR(st.stx_mode))
            return std::nullopt;
        const bool born = (st.stx_mask & STATX_BTIME) != 0;
        return trusted_stamp({st.stx_ino, nanos(st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec), born,
                              born ? nanos(st.stx_btime.tv_sec, st.stx_btime.tv_nsec) : 0},
                             needs_birth_time_);
    }
    void close_from(std::size_t level)
    {
        while (open_.size() > level) {
            ::close(open_.back().fd);
            open_.pop_back();
        }
    }

    void arm()
    {
        // Far in the future, so it never expires; only a setting ends it.
        itimerspec far{};
        far.it_value.tv_sec = LONG_MAX / 2;
        armed_ = timer_ >= 0 &&
                 ::timerfd_settime(timer_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr) == 0;
        offset_ = real_minus_monotonic();
    }
    static std::int64_t real_minus_monotonic()
    {
        timespec real{}, monotonic{};
        ::clock_gettime(CLOCK_REALTIME, &real);
        ::clock_gettime(CLOCK_MONOTONIC, &monotonic);
        return nanos(real.tv_sec, real.tv_nsec) - nanos(monotonic.tv_sec, monotonic.tv_nsec);
    }
    static constexpr std::int64_t kCatchUp = kNanos; // a second

    int timer_;
    std::string root_;
    std::vector<Open> open_;
    std::string rest_;
    // ext4 keeps a change time's nanoseconds in an inode's extra area, which
    // an inode made before the file system was converted from ext3 may lack;
    // its birth time lies past them there, so having one vouches for them.
    // Asked wherever the file system is not known to stamp every folder finely.
    bool needs_birth_time_;
    bool armed_ = false;
    std::int64_t offset_ = 0; // the real-time clock's lead on the monotonic one when armed
    std::int64_t resolution_ = 1;
};

} // namespace

std::unique_ptr<ChangeClock> make_change_clock(const std::string &root)
{
    return std::make_unique<CoarseClock>(root, !stamps_every_folder_finely(file_system_kind(root)));
}

bool stamps_folder_changes(const std::string &root)
{
    const std::optional<unsigned long> kind = file_system_kind(root);
    if (stamps_every_folder_finely(kind))
        return true;
    // ext4 keeps nanoseconds and a birth time only in inodes larger than 128
    // bytes: with small ones (the file system's default, or an inode from
    // before a conversion from ext3) a stamp is whole seconds. Each folder's
    // stamp is asked for its birth time too; here, whether the root has one.
    struct statx st;
    return kind == kExt4 && ::statx(AT_FDCWD, root.c_str(), AT_STATX_DONT_SYNC, STATX_BTIME, &st) == 0 &&
           (st.stx_mask & STATX_BTIME) != 0;
}

} // namespace finder
