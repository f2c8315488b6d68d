#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace finder {

// One line of Linux's /proc/self/mountinfo: the mount's id, the device's
// numbers and where it is mounted, unescaped.
struct MountEntry {
    unsigned id = 0; // unique while mounted: a new mount at the same point gets another
    unsigned major = 0;
    unsigned minor = 0;
    std::string root; // the folder of the file system that is mounted, unescaped
    std::string mount_point;
    // The device as stat() tells it of what lies on the mount; 0 off Linux.
    std::uint64_t device() const;
};

// Parses a whole mountinfo text; malformed lines are left out.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Reads and parses /proc/self/mountinfo; empty where there is none.
std::vector<MountEntry> read_mountinfo();

// Tells whether anything was mounted or unmounted since it was made: two
// readings of the table cannot tell a mount that came and went between them.
// Linux only; elsewhere nothing is ever told.
class MountEvents {
public:
    MountEvents();
    ~MountEvents();
    MountEvents(MountEvents &&other) noexcept;
    MountEvents &operator=(MountEvents &&other) noexcept;
    // Since it was made or last asked; also when it cannot tell.
    bool happened();

private:
    int fd_ = -1;
};

} // namespace finder
