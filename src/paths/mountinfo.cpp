/*
 * Turns the kernel's mount table into entries and tells when that table has changed. Reading takes
 * the whole text at once, then splits it line by line and field by field, and unescapes the paths
 * last. Change notices work apart from that, through a descriptor held open on the same table and
 * polled without waiting. Outside Linux the device number is 0 and no change is ever reported.
 */
#include "paths/mountinfo.h"

#ifdef __linux__
#include <fcntl.h>
#include <poll.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include <charconv>
#include <fstream>
#include <iterator>
#include <utility>

namespace finder {
namespace {

// Mount points are escaped in mountinfo: a blank is \040, a backslash \134.
std::string unescape_mount_point(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // All three digits must lie within the field; a backslash without them is copied as it
        // stands. For \040 the sum is 0 * 64 + 4 * 8 + 0 = 32, a blank.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const auto octal = [](char c) { return c >= '0' && c <= '7'; };
            if (octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
                out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                                (field[i + 3] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

bool parse_number(std::string_view text, unsigned &out)
{
    return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc() && !text.empty();
}

} // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text)
{
    std::vector<MountEntry> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view rest = text.substr(0, end);
        // A last line without a line feed takes all that is left; npos + 1 would wrap to 0 and the
        // loop would never end.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        // id parent major:minor root mountpoint ...
        std::string_view fields[5];
        bool complete = true;
        for (auto &field : fields) {
            const auto blank = rest.find(' ');
            // The mount point too must be followed by a blank, so a line that ends right after it
            // is left out.
            if (blank == std::string_view::npos) {
                complete = false;
                break;
            }
            field = rest.substr(0, blank);
            rest.remove_prefix(blank + 1);
        }
        if (!complete)
            continue;
        const auto colon = fields[2].find(':');
        if (colon == std::string_view::npos)
            continue;
        MountEntry entry;
        if (!parse_number(fields[0], entry.id) || !parse_number(fields[2].substr(0, colon), entry.major) ||
            !parse_number(fields[2].substr(colon + 1), entry.minor))
            continue;
        // Unescaped only after the split, so a blank inside a path cannot be taken for the end of
        // a field.
        entry.root = unescape_mount_point(fields[3]);
        entry.mount_point = unescape_mount_point(fields[4]);
        out.push_back(std::move(entry));
    }
    return out;
}

#ifdef __linux__
std::uint64_t MountEntry::device() const
{
    return makedev(major, minor);
}

MountEvents::MountEvents() : fd_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC))
{
}

MountEvents::~MountEvents()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool MountEvents::happened()
{
    if (fd_ < 0)
        return true;
    // The table turns "exceptional" once for each change after it was opened.
    pollfd table{fd_, POLLPRI, 0};
    // A timeout of 0 makes this a question, not a wait; asking also takes the notice, so one
    // change is told once.
    const int ready = ::poll(&table, 1, 0);
    return ready < 0 || (ready > 0 && (table.revents & (POLLPRI | POLLERR)) != 0);
}
#else
std::uint64_t MountEntry::device() const
{
    return 0;
}

MountEvents::MountEvents() = default;
MountEvents::~MountEvents() = default;

bool MountEvents::happened()
{
    return false;
}
#endif

// The source is left with -1, so its destructor does not close the descriptor that moved here.
MountEvents::MountEvents(MountEvents &&other) noexcept : fd_(std::exchange(other.fd_, -1))
{
}

MountEvents &MountEvents::operator=(MountEvents &&other) noexcept
{
    // The descriptor held here until now passes to other, whose destructor closes it.
    std::swap(fd_, other.fd_);
    return *this;
}

std::vector<MountEntry> read_mountinfo()
{
    std::ifstream in("/proc/self/mountinfo", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse_mountinfo(text);
}

} // namespace finder
