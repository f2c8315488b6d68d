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

namespace finder {
namespace {

constexpr std::int64_t kNanos = 1'000'000'000;

std::int64_t nanos(std::int64_t seconds, std::int64_t fraction)
{
    return seconds * kNanos + fraction;
}

// The kernel stamps changes from the coarse real-time clock. A timer on the
// real-time clock that is cancelled when the clock is set tells of a setting.
class CoarseClock final : public ChangeClock {
public:
    CoarseClock() : timer_(::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC))
    {
        timespec res{};
        ::clock_getres(CLOCK_REALTIME_COARSE, &res);
        resolution_ = std::max<std::int64_t>(nanos(res.tv_sec, res.tv_nsec), 1);
        arm();
    }
    ~CoarseClock() override
    {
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
            arm();
            return true;
        }
        return false;
    }

private:
    void arm()
    {
        // Far in the future, so it never expires; only a setting ends it.
        itimerspec far{};
        far.it_value.tv_sec = LONG_MAX / 2;
        armed_ = timer_ >= 0 &&
                 ::timerfd_settime(timer_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr) == 0;
    }

    int timer_;
    bool armed_ = false;
    std::int64_t resolution_ = 1;
};

} // namespace

std::unique_ptr<ChangeClock> make_change_clock()
{
    return std::make_unique<CoarseClock>();
}

std::optional<FolderStamp> folder_stamp(const std::string &path)
{
    struct statx st;
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_INO | STATX_CTIME,
                &st) != 0 ||
        (st.stx_mask & (STATX_INO | STATX_CTIME)) != (STATX_INO | STATX_CTIME))
        return std::nullopt;
    return FolderStamp{st.stx_ino, nanos(st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec)};
}

bool stamps_folder_changes(const std::string &root)
{
    struct statfs fs;
    if (::statfs(root.c_str(), &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x58465342: // xfs
    case 0x9123683E: // btrfs
    case 0x01021994: // tmpfs
    case 0xF2F52010: // f2fs
        return true;
    case 0xEF53: {
        // ext4 keeps nanoseconds and a birth time only in inodes larger than
        // 128 bytes; with small ones a stamp is whole seconds.
        struct statx st;
        return ::statx(AT_FDCWD, root.c_str(), AT_STATX_DONT_SYNC, STATX_BTIME, &st) == 0 &&
               (st.stx_mask & STATX_BTIME) != 0;
    }
    default: return false;
    }
}

} // namespace finder
