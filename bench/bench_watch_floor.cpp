// What watching a folder costs on top of listing it, Linux: every folder of
// the tree opened, read and closed, alone and with each kind of watch, in
// rounds taken in turns. It bounds what a first search that builds the index
// can cost against a walk, whatever the index does besides.

#include "benchsupport.h"

#include "paths/pathrules.h"
#include "walk/dirlister.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// One buffer serves all the reads, so the timed loops pay for no allocation.
std::vector<char> buffer(1 << 20);

// Reads an open folder to its end, as a listing does.
void read_to_end(int fd)
{
    // The records are dropped unparsed. Both 0 at the end and -1 on an error stop the loop.
    while (::syscall(SYS_getdents64, fd, buffer.data(), buffer.size()) > 0) {
    }
}

// Every folder a walk of root enters, through the walk's own lister.
std::vector<std::string> folders_below(const std::string &root)
{
    // The walk is depth first over an explicit stack. Folders that cannot be listed are left out,
    // so the timed rounds repeat only paths that worked once.
    const auto lister = finder::make_platform_lister(root);
    finder::DirListing listing;
    std::vector<std::string> folders, stack{root};
    while (!stack.empty()) {
        std::string path = std::move(stack.back());
        stack.pop_back();
        if (!lister->list(path, listing))
            continue;
        for (const auto &entry : listing.entries()) {
            if (entry.kind == finder::EntryKind::Folder)
                stack.push_back(finder::join_path(path, listing.name(entry)));
        }
        // The path is moved away only now, because join_path needed it for each subfolder above.
        folders.push_back(std::move(path));
    }
    return folders;
}

enum class Watch { None, Inotify, InotifyNoAttrib, FanotifyWithHandle, FanotifyMarkOnly };

// IN_ATTRIB is absent here and added at one call in list_all, so the two inotify kinds differ by
// that one event alone.
constexpr std::uint32_t kInotifyEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// FAN_ONDIR is what makes the create, delete and move events cover subfolders as well as files.
constexpr std::uint64_t kFanotifyEvents = FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO |
                                          FAN_DELETE_SELF | FAN_MOVE_SELF | FAN_ATTRIB | FAN_ONDIR;

// Seconds for listing every folder with the watch given; negative if the
// system refused that kind of watch.
double list_all(const std::vector<std::string> &folders, Watch watch)
{
    // Stays -1 for Watch::None, which the check on closing relies on.
    int group = -1;
    if (watch == Watch::Inotify || watch == Watch::InotifyNoAttrib)
        group = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    else if (watch != Watch::None)
        group =
            ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME, O_RDONLY);
    if (watch != Watch::None && group < 0)
        return -1;

    // Collects failures over the whole pass: one failed mark or handle turns the result into -1,
    // though the loop still goes on to the last folder.
    bool refused = false;
    const double start = bench::now_seconds();
    for (const std::string &path : folders) {
        // The inotify kinds name the folder by path, so the kernel resolves that path here and
        // again in the open below.
        if (watch == Watch::Inotify)
            ::inotify_add_watch(group, path.c_str(), kInotifyEvents | IN_ATTRIB);
        else if (watch == Watch::InotifyNoAttrib)
            ::inotify_add_watch(group, path.c_str(), kInotifyEvents);
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        // The fanotify kinds must come after the open: with a null path the mark goes on the
        // descriptor itself, which saves a second path lookup.
        if (watch == Watch::FanotifyWithHandle || watch == Watch::FanotifyMarkOnly) {
            refused |= ::fanotify_mark(group, FAN_MARK_ADD, kFanotifyEvents, fd, nullptr) != 0;
            if (watch == Watch::FanotifyWithHandle) {
                alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ];
                auto *handle = reinterpret_cast<file_handle *>(storage);
                // The call reads this as the room available, so it has to be set before each use.
                handle->handle_bytes = MAX_HANDLE_SZ;
                int mount_id;
                refused |= ::name_to_handle_at(fd, "", handle, &mount_id, AT_EMPTY_PATH) != 0;
            }
        }
        read_to_end(fd);
        ::close(fd);
    }
    // The clock stops before the group is closed, so taking down its watches is not part of the
    // figure.
    const double seconds = bench::now_seconds() - start;
    if (group >= 0)
        ::close(group);
    return refused ? -1 : seconds;
}

} // namespace

int main(int argc, char **argv)
{
    bench::Options options;
    // Set before parsing, so that --runs can replace it.
    options.runs = 4;
    if (!bench::parse_options(argc, argv, true, options))
        return 2;
    const std::string root = bench::resolve_root(options);
    if (root.empty())
        return 1;
    std::printf("load average %s at the start; root %s, best of %d rounds\n", bench::load_average().c_str(),
                root.c_str(), options.runs);

    // This walk comes before any timing and lists each folder once, so the first timed round is
    // not the first to touch the tree.
    const std::vector<std::string> folders = folders_below(root);
    // A raw system call in a loop gives the price of entering the kernel: 0.1 s for the million
    // calls prints as 0.10 us.
    constexpr int kCalls = 1000000;
    const double calls_start = bench::now_seconds();
    for (int i = 0; i < kCalls; ++i)
        ::syscall(SYS_getppid);
    std::printf("a system call (getppid) %.2f us; %zu folders\n\n",
                (bench::now_seconds() - calls_start) * 1e6 / kCalls, folders.size());

    const struct {
        Watch watch;
        const char *what;
    } kinds[] = {
        {Watch::None, "open, getdents64, close"},
        {Watch::Inotify, "  + inotify_add_watch by path, as the index"},
        {Watch::InotifyNoAttrib, "  + the same without IN_ATTRIB"},
        {Watch::FanotifyWithHandle, "  + fanotify mark of the descriptor and its handle"},
        {Watch::FanotifyMarkOnly, "  + fanotify mark alone (no way to tell folders apart)"},
    };
    // Zero stands for no result yet, and still being zero at the end is printed as refused.
    double best[std::size(kinds)] = {};
    for (int round = 0; round < options.runs; ++round) {
        // Each round runs all kinds once, so a slow spell of the machine falls on several kinds
        // instead of on one.
        for (std::size_t k = 0; k < std::size(kinds); ++k) {
            const double s = list_all(folders, kinds[k].watch);
            // A negative result is skipped, so a kind refused in one round can still show a time
            // from another.
            if (s >= 0 && (best[k] == 0 || s < best[k]))
                best[k] = s;
        }
    }
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
        // Ratios are taken against best[0], so the plain listing must stay first in kinds.
        if (best[k] == 0)
            std::printf("%-58s %14s\n", kinds[k].what, "refused");
        else
            std::printf("%-58s %14s  %s\n", kinds[k].what, bench::seconds_text(best[k]).c_str(),
                        bench::ratio_text(best[k], best[0]).c_str());
    }
    std::printf("\nload average %s at the end\n", bench::load_average().c_str());
    return 0;
}
