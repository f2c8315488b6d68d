/*
 * Gives the benchmarks their common ground: options and the tree to run on, clocks, memory
 * figures, inotify limits, child processes and plain walks to compare with. A limit asked for is
 * taken out of the arguments by take_watch_limit_option and put in force by set_run_watch_limit,
 * either in a user namespace or by lowering the machine's sysctl from a waiting parent process.
 * Kernel memory is read from /proc after emptying the caches, and print_index_and_watch_memory
 * sets two such readings against each other. Most helpers report failure through a return value or
 * a reason text and leave stopping to the caller.
 */
#include "benchsupport.h"

#include "treegenerator.h"

#include "index/nameindex.h"
#include "paths/pathrules.h"
#include "walk/dirlister.h"
#include "walk/walker.h"

#include <QString>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#ifdef __linux__
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

// Handed to posix_spawnp, so the spawned programs run with this process's environment.
extern char **environ;

namespace bench {
namespace {

// with_runs must match what parse_options was given, so that --runs is offered only where it is
// accepted.
void print_usage(const char *program, bool with_runs)
{
    std::fprintf(stderr, "usage: %s [--root PATH] [--tree-size N] [--term TERM]%s\n", program,
                 with_runs ? " [--runs N]" : "");
    std::fprintf(
        stderr, "  --tree-size N: the generated tree of N entries (10m, 500k, ...; default %llu) at %s-...\n",
        static_cast<unsigned long long>(kDefaultTreeEntries), default_tree_root().c_str());
}

// A file that is missing or does not start with a number gives 0, which callers take as no figure.
// Text after the number is ignored.
std::size_t read_number(const char *path)
{
    std::ifstream in(path);
    std::size_t n = 0;
    in >> n;
    return n;
}

bool write_text(const char *path, const std::string &text)
{
    // Neither creates nor truncates: the targets are kernel files that exist already or are not
    // supported.
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The text goes in one write, since the id maps accept a single write only. A short count is a
    // failure.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close may overwrite errno, so the value from write is kept aside.
    const int write_errno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written)
        errno = write_errno; // the reason the caller reports
    return written && closed;
}

bool write_number(const char *path, std::size_t n)
{
    // Reading the value back catches a kernel that took the write but holds another number. The
    // file must therefore be readable too.
    return write_text(path, std::to_string(n) + "\n") && read_number(path) == n;
}

// The worker's lower-casing of what is not pure ASCII: Qt's full Unicode mapping.
void qt_lower(std::string_view utf8, std::string &out)
{
    // The result is appended, and what out already holds stays in place.
    const QByteArray lowered =
        QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())).toLower().toUtf8();
    out.append(lowered.constData(), static_cast<std::size_t>(lowered.size()));
}

// 2 s and 500000 us give 2.5.
double timeval_seconds(const timeval &tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

// The pointers borrow from argv's strings, so argv must outlive the result and stay unchanged. The
// closing null is the end mark that posix_spawnp requires.
std::vector<char *> c_argv(const std::vector<std::string> &argv)
{
    std::vector<char *> out;
    for (const auto &a : argv)
        out.push_back(const_cast<char *>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// field carries its colon, as in "VmHWM:". For "VmHWM:   1234 kB" strtoull skips the blanks, stops
// at the unit and gives 1234. A field not found gives 0.
std::uint64_t status_field_kib(const char *field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0)
            return std::strtoull(line.c_str() + n, nullptr, 10);
    }
    return 0;
}

} // namespace

bool parse_options(int argc, char **argv, bool with_runs, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Each option takes a value, so an argument with nothing after it is an error whatever it
        // is. This check also makes the argv[++i] reads below stay in range.
        if (i + 1 >= argc) {
            print_usage(argv[0], with_runs);
            return false;
        }
        if (arg == "--root") {
            options.root = argv[++i];
        } else if (arg == "--tree-size") {
            if (!parse_tree_size(argv[++i], options.tree_size)) {
                print_usage(argv[0], with_runs);
                return false;
            }
        } else if (arg == "--term") {
            options.term = argv[++i];
        } else if (arg == "--runs" && with_runs) {
            // atoi gives 0 for text that is no number, which the check below refuses along with 0
            // and negative counts.
            options.runs = std::atoi(argv[++i]);
            if (options.runs < 1) {
                print_usage(argv[0], with_runs);
                return false;
            }
        } else {
            print_usage(argv[0], with_runs);
            return false;
        }
    }
    if (options.term.empty())
        options.term = kRareTerm;
    return true;
}

std::string resolve_root(const Options &options)
{
    // A root without a tree size is used as it stands and nothing is generated in it. Adding
    // --tree-size makes the same path the place of a generated tree.
    if (!options.root.empty() && options.tree_size == 0) {
        if (::access(options.root.c_str(), R_OK | X_OK) != 0) {
            std::fprintf(stderr, "cannot read %s\n", options.root.c_str());
            return {};
        }
        return options.root;
    }
    // A size of 0 means none was asked for. ensure_tree gets the same size that chose the default
    // path.
    const std::uint64_t size = options.tree_size ? options.tree_size : kDefaultTreeEntries;
    const std::string root = options.root.empty() ? default_tree_root(size) : options.root;
    std::string error;
    if (!ensure_tree(root, size, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return {};
    }
    return root;
}

// The marker decides: a folder without a readable one is described as not generated, which is no
// error.
std::string tree_text(const std::string &root)
{
    TreeMarker marker;
    if (!read_tree_marker(root, marker))
        return "not a generated tree";
    return "generated tree of " + std::to_string(marker.entries) + " entries, " +
           std::to_string(marker.folders) + " folders";
}

double now_seconds()
{
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set. Only differences between two
    // calls mean anything.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double process_cpu_seconds()
{
    // Covers all threads of this process, user and system time together, but not its children.
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return timeval_seconds(ru.ru_utime) + timeval_seconds(ru.ru_stime);
}

double thread_cpu_seconds()
{
    // Counts the calling thread alone, so both ends of a measurement must be taken on the same
    // thread.
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string load_average()
{
    // An unreadable file leaves the three parts empty, and the result is just two spaces.
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

bool drop_name_cache()
{
    ::sync();
    // The sync above comes first because dirty objects cannot be dropped. Writing 2 frees dentries
    // and inodes and leaves the page cache, so file contents stay cached. stdio buffers the text,
    // so the kernel's refusal may show only in fclose, which is why its result counts.
    std::FILE *drop = std::fopen("/proc/sys/vm/drop_caches", "w");
    return drop && std::fputs("2\n", drop) >= 0 && std::fclose(drop) == 0;
}

namespace {

// The kernel applies the limits of both levels, the machine's and the user namespace's, so the
// smaller one decides.
constexpr const char *kMachineWatches = "/proc/sys/fs/inotify/max_user_watches";
constexpr const char *kNamespaceWatches = "/proc/sys/user/max_inotify_watches";
constexpr const char *kMachineInstances = "/proc/sys/fs/inotify/max_user_instances";
constexpr const char *kNamespaceInstances = "/proc/sys/user/max_inotify_instances";

// Reads errno, so it must be called before anything else that could change it.
std::string errno_text(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// "fs.inotify.max_user_watches 192493, user.max_inotify_watches 65472"
std::string watch_limits_text()
{
    // The second figure appears only where the kernel offers the per-namespace file.
    std::string out = "fs.inotify.max_user_watches " + std::to_string(read_number(kMachineWatches));
    if (::access(kNamespaceWatches, R_OK) == 0)
        out += ", user.max_inotify_watches " + std::to_string(read_number(kNamespaceWatches));
    return out;
}

// NotMade leaves the process as it was, so another way can be tried. Broken means it already sits
// in a half-prepared namespace it cannot leave, so the run has to stop.
enum class Entered { Yes, NotMade, Broken };

// A user namespace of this process's own, its user and group mapped to
// themselves (root stays root for the files of the machine, and may still
// empty the kernel's caches), with a private mount namespace of its own, and
// its watch limit set there.
Entered enter_user_namespace(std::size_t limit, std::string &why)
{
#ifdef __linux__
    // Both ids are read before unshare, because inside the new namespace they show as the overflow
    // id until the maps are written.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // The kernel refuses a new user namespace to a process with several threads, so this has to
    // run before any thread is started.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        why = errno_text("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
        return Entered::NotMade;
    }
    // A group map written from inside needs setgroups denied first.
    if (!write_text("/proc/self/setgroups", "deny") && errno != ENOENT) {
        why = errno_text("/proc/self/setgroups");
        return Entered::Broken;
    }
    // The line reads inside id, outside id, count: "1000 1000 1" maps user 1000 to itself and
    // nobody else.
    if (!write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n")) {
        why = errno_text("/proc/self/uid_map");
        return Entered::Broken;
    }
    if (!write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
        why = errno_text("/proc/self/gid_map");
        return Entered::Broken;
    }
    // Other sessions' mounts must not reach into this run, nor its own out.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        std::printf("inotify: the mount namespace stays shared (%s)\n", errno_text("mount").c_str());
    // Comes after the namespace is made, since the file then shows that namespace's own limit. The
    // process holds full capabilities there, which lets an ordinary user set it.
    if (!write_number(kNamespaceWatches, limit)) {
        why = errno_text(kNamespaceWatches);
        return Entered::Broken;
    }
    return Entered::Yes;
#else
    (void)limit;
    why = "not Linux";
    return Entered::NotMade;
#endif
}

// Zero until the fork has succeeded in the parent. The signal handler reads it.
pid_t g_run_child = 0;

// The parent passes the signal on and survives it, because it still has to put the limit back.
// kill is allowed inside a signal handler.
void forward_signal(int signal)
{
    if (g_run_child > 0)
        ::kill(g_run_child, signal);
}

// Lowers the machine's limit for the run. The run goes on in a child; this
// process waits for it, puts the limit back, and ends as the child ended.
bool lower_machine_limit_for_run(std::size_t limit, std::size_t original)
{
    if (!write_number(kMachineWatches, limit)) {
        std::printf("inotify: cannot write %s: %s\n", kMachineWatches, std::strerror(errno));
        // The failed check may be the reading back and not the write, so the original is written
        // again in either case.
        write_number(kMachineWatches, original);
        return false;
    }
    // Text still buffered at the fork would be printed by both processes.
    std::fflush(stdout);
    std::fflush(stderr);
    // Taken before the fork so that the child can tell whether its parent is still the same.
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        write_number(kMachineWatches, original);
        std::printf("inotify: %s; the limit was put back\n", errno_text("fork").c_str());
        return false;
    }
    if (child == 0) {
#ifdef __linux__
        // Whoever kills the parent ends the run too, rather than leave it
        // running with no one to put the limit back afterwards.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
        // The death signal covers only a parent that dies after prctl. If it was gone before, the
        // parent id has changed already and the child ends itself.
        if (::getppid() != parent)
            ::raise(SIGTERM);
        std::printf("inotify watch limit: %zu for this run: fs.inotify.max_user_watches lowered from %zu, "
                    "for every user of the machine, by the sysctl; process %d puts %zu back when the run ends, "
                    "however it ends; in force now %zu\n",
                    limit, original, static_cast<int>(parent), original, system_watch_limit());
        // Only the child returns true, and the benchmark goes on in it. The parent stays below and
        // never returns to the caller.
        return true;
    }
    // Set before the handlers are installed, so that a signal caught by them finds a child to go
    // to.
    g_run_child = child;
    struct sigaction action{};
    action.sa_handler = forward_signal;
    ::sigemptyset(&action.sa_mask);
    // These would otherwise end the parent with the limit still lowered. SIGKILL cannot be caught,
    // so it is not covered.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        ::sigaction(signal, &action, nullptr);
    int status = 0;
    // The handlers are installed without SA_RESTART, so a forwarded signal interrupts the wait
    // with EINTR and the wait has to be taken up again.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The limit is put back only if it still has the run's value. Otherwise a change made by
    // someone else during the run would be undone.
    const std::size_t now = read_number(kMachineWatches);
    std::fflush(stdout);
    if (now != limit)
        std::printf("inotify: fs.inotify.max_user_watches is %zu now, not the run's %zu: someone else changed it; "
                    "left as it is (it was %zu before the run)\n",
                    now, limit, original);
    else if (write_number(kMachineWatches, original))
        std::printf("inotify: fs.inotify.max_user_watches put back to %zu\n", original);
    else
        std::printf("inotify: WARNING: could not put fs.inotify.max_user_watches back to %zu (%s): "
                    "sysctl fs.inotify.max_user_watches=%zu\n",
                    original, std::strerror(errno), original);
    // _exit below does not flush stdio, so the message would be lost without this.
    std::fflush(stdout);
    // Raising the child's signal with its default action gives whoever started the benchmark the
    // same wait status. A normal end passes on the exit code instead.
    if (WIFSIGNALED(status)) {
        ::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// field comes without its colon, and the colon is checked separately so that a longer name with
// the same start does not match. "Slab: 2048 kB" gives 2097152 bytes, a missing field 0.
std::uint64_t meminfo_bytes(const char *field)
{
    std::ifstream in("/proc/meminfo");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::strtoull(line.c_str() + n + 1, nullptr, 10) * 1024;
    }
    return 0;
}

// The slab cache a file system keeps its in-memory inodes in.
std::string inode_cache_of(const std::string &root)
{
#ifdef __linux__
    struct statfs fs{};
    if (::statfs(root.c_str(), &fs) != 0)
        return {};
    // The file system's magic number picks the cache name as /proc/slabinfo spells it. For others
    // the name stays empty, and one_reading_after_drop then leaves the inode figures unfilled.
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53: return "ext4_inode_cache";
    case 0x58465342: return "xfs_inode";
    case 0x9123683E: return "btrfs_inode";
    case 0xF2F52010: return "f2fs_inode_cache";
    case 0x01021994: return "shmem_inode_cache";
    default: return {};
    }
#else
    (void)root;
    return {};
#endif
}

double mib(double bytes)
{
    return bytes / (1024.0 * 1024.0);
}

} // namespace

std::size_t system_watch_limit()
{
    // With 192493 for the machine and 65472 for the namespace the result is 65472. A namespace
    // file that is missing or reads 0 leaves the machine's figure.
    const std::size_t machine = read_number(kMachineWatches);
    if (::access(kNamespaceWatches, R_OK) != 0)
        return machine;
    const std::size_t own = read_number(kNamespaceWatches);
    return own ? std::min(machine, own) : machine;
}

// Takes the option and its value out of argv, and has to run before parse_options, which refuses
// options it does not know. Without the option, limit stays as the caller set it.
bool take_watch_limit_option(int &argc, char **argv, std::size_t &limit)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--watch-limit") != 0)
            continue;
        if (i + 1 >= argc)
            return false;
        char *end = nullptr;
        const unsigned long long n = std::strtoull(argv[i + 1], &end, 10);
        // Refuses an empty value, trailing text, 0 and anything above 2147483647. Zero must not
        // pass, as set_run_watch_limit reads it as no limit asked for.
        if (end == argv[i + 1] || *end != '\0' || n == 0 || n > 0x7fffffffULL)
            return false;
        limit = static_cast<std::size_t>(n);
        // Shifts the rest down by two, the closing null included. With argc 5 and the option at 1,
        // argv[3], argv[4] and the null move to 1, 2 and 3, and argc becomes 3.
        for (int j = i; j + 2 <= argc; ++j)
            argv[j] = argv[j + 2];
        argc -= 2;
        // The next argument now sits at this same index. If the option is repeated, the last value
        // wins.
        --i;
    }
    return true;
}

// Call this early, before threads start: the namespace cannot be made with several threads, and
// after the fork of the sysctl way only the calling thread lives on. On that way the caller
// continues in a child process with a new pid.
bool set_run_watch_limit(std::size_t limit)
{
    const std::size_t machine = system_watch_limit();
    if (limit == 0) {
        std::printf("inotify watch limit: %zu, as the machine has it (%s); nothing changed\n", machine,
                    watch_limits_text().c_str());
        return true;
    }
    // A limit equal to the one in force is let through and set like a lower one.
    if (limit > machine) {
        std::printf("inotify watch limit: --watch-limit %zu is above the %zu in force (%s). A user namespace can "
                    "only lower it, and the benchmarks never raise a system limit: not run. Without "
                    "--watch-limit the run measures the %zu a user of this machine has.\n",
                    limit, machine, watch_limits_text().c_str(), machine);
        return false;
    }
    // The value "sysctl" skips the namespace and goes straight to the machine's limit. Any other
    // value counts as unset.
    const char *way = std::getenv("BENCH_WATCH_LIMIT_BY");
    const bool by_sysctl = way && std::strcmp(way, "sysctl") == 0;
    if (!by_sysctl) {
        std::string why;
        switch (enter_user_namespace(limit, why)) {
        case Entered::Yes:
            std::printf("inotify watch limit: %zu for this run, in a user namespace of its own "
                        "(user.max_inotify_watches there; the machine's fs.inotify.max_user_watches stays "
                        "%zu, and this user's processes outside count against that); own mount namespace, "
                        "private; in force now %zu\n",
                        limit, read_number(kMachineWatches), system_watch_limit());
            return true;
        case Entered::Broken:
            std::printf("inotify watch limit: the user namespace was made but not set up (%s): not run\n",
                        why.c_str());
            return false;
        // The one outcome that falls through to the sysctl way, since the process has not changed.
        case Entered::NotMade:
            std::printf("inotify: no user namespace of its own (%s)\n", why.c_str());
            break;
        }
    }
    if (::geteuid() != 0) {
        std::printf("inotify watch limit: %zu cannot be set: no user namespace, and only root may lower the "
                    "machine's: not run\n",
                    limit);
        return false;
    }
    // The original handed over is the machine's own figure and not the smaller one in force,
    // because that file is what gets restored.
    return lower_machine_limit_for_run(limit, read_number(kMachineWatches));
}

// Only reports: false means the run needs more watches than it can have, and whether to go on is
// the caller's choice. A per_index of 0 leaves the test against the index's share out.
bool report_watch_limits(std::size_t per_index, std::size_t watches)
{
    const std::size_t limit = system_watch_limit();
    // A limit of 65472 gives a share of 32736, so an index with 40000 folders exceeds its share
    // although the whole limit would hold it.
    const std::size_t share = limit / 2;
    std::size_t instances = read_number(kMachineInstances);
    // A namespace figure of 0 is passed over, as in system_watch_limit.
    if (::access(kNamespaceInstances, R_OK) == 0 && read_number(kNamespaceInstances) > 0)
        instances = std::min(instances, read_number(kNamespaceInstances));
    std::printf("inotify: watch limit in force %zu (%s), of which an index may set half, %zu; instances %zu\n",
                limit, watch_limits_text().c_str(), share, instances);
    const std::string need = "about " + std::to_string(watches) + " watches" +
                             (per_index ? ", " + std::to_string(per_index) + " for one index's folders" : "");
    if ((per_index && per_index > share) || watches > limit) {
        std::printf("inotify: this run needs more than that: %s. Measured as a user with this limit has it: "
                    "past its share an index keeps folders without a watch, each proven unchanged by its stamp "
                    "at every search (an index that cannot do that walks the root instead). Nothing is "
                    "raised.\n",
                    need.c_str());
        return false;
    }
    std::printf("inotify: enough for this run's %s, unless other processes of this user hold the rest\n",
                need.c_str());
    return true;
}

namespace {

// Each early return carries its reason in why, and measured is set only once all figures are in,
// so callers test that flag first.
KernelCaches one_reading_after_drop(const std::string &root)
{
    KernelCaches k;
    if (::geteuid() != 0) {
        k.why = "not measured: emptying the kernel's caches needs root";
        return k;
    }
    if (!drop_name_cache()) {
        k.why = "not measured: /proc/sys/vm/drop_caches cannot be written here";
        return k;
    }
    // Opened after the caches were emptied, so that the counts show what is still held and not
    // what was merely cached.
    std::ifstream slabs("/proc/slabinfo");
    if (!slabs) {
        k.why = "not measured: /proc/slabinfo cannot be read";
        return k;
    }
    k.inode_cache = inode_cache_of(root);
    std::string line;
    while (std::getline(slabs, line)) {
        char name[128];
        unsigned long long active = 0, total = 0, size = 0;
        // The fields are name, active objects, all objects and object size. The two heading lines
        // do not give four values and are skipped.
        if (std::sscanf(line.c_str(), "%127s %llu %llu %llu", name, &active, &total, &size) != 4)
            continue;
        if (!k.inode_cache.empty() && k.inode_cache == name) {
            k.inodes = active;
            // Active objects times size leaves out the free slots of a slab: 1000 active at 1080
            // bytes count as 1080000.
            k.inode_bytes = active * size;
        } else if (std::strcmp(name, "dentry") == 0) {
            k.dentries = active;
            k.dentry_bytes = active * size;
        } else if (std::strcmp(name, "inotify_inode_mark") == 0) {
            k.marks = active;
            k.mark_bytes = active * size;
        }
    }
    // Merged with others of its size, the marks' cache shows only here.
    if (k.marks == 0) {
        // read_number takes the leading total and ignores the figures per node after it. Where the
        // files do not exist both numbers are 0 and the marks stay 0.
        const std::size_t objects = read_number("/sys/kernel/slab/inotify_inode_mark/objects");
        const std::size_t size = read_number("/sys/kernel/slab/inotify_inode_mark/object_size");
        k.marks = objects;
        k.mark_bytes = static_cast<std::uint64_t>(objects) * size;
    }
    k.slab_bytes = meminfo_bytes("Slab");
    k.reclaimable_bytes = meminfo_bytes("SReclaimable");
    k.measured = true;
    return k;
}

} // namespace

KernelCaches kernel_caches_after_drop(const std::string &root)
{
    // The median of three, each figure on its own: the rest of the machine
    // makes and frees inodes meanwhile.
    std::vector<KernelCaches> readings;
    for (int i = 0; i < 3; ++i) {
        readings.push_back(one_reading_after_drop(root));
        // One failed reading ends the series, and its reason goes to the caller.
        if (!readings.back().measured)
            return readings.back();
    }
    // The copy brings the cache name and the measured flag along. The figures in it are replaced
    // by the medians below.
    KernelCaches k = readings.front();
    // Takes one field from all readings and writes back the middle one: 900, 1200 and 950 give
    // 950. An object count and its bytes may therefore come from different readings.
    const auto mid = [&](std::uint64_t KernelCaches::*field) {
        std::vector<std::uint64_t> v;
        for (const auto &r : readings)
            v.push_back(r.*field);
        std::sort(v.begin(), v.end());
        k.*field = v[v.size() / 2];
    };
    for (const auto field : {&KernelCaches::inode_bytes, &KernelCaches::inodes, &KernelCaches::dentry_bytes,
                             &KernelCaches::dentries, &KernelCaches::mark_bytes, &KernelCaches::marks,
                             &KernelCaches::slab_bytes, &KernelCaches::reclaimable_bytes})
        mid(field);
    return k;
}

// with and without should be readings of the same root, since the inode row is labelled with the
// cache name found in with. without_when is the heading of the second column.
void print_index_and_watch_memory(const finder::IndexFigures &f, const KernelCaches &with,
                                  const KernelCaches &without, const char *without_when)
{
    std::printf("index: %zu folders kept, %zu watched, %zu kept by their stamp (no watch), %zu listed and not "
                "yet watched; the last search checked %zu by stamp and listed %zu from disk\n",
                f.folders, f.watches, f.stamped, f.unwatched, f.checked_last, f.listed_last);
    // The size per watch is a whole-number division, guarded against an index without watches.
    std::printf("  index bytes (IndexFigures::bytes) %.1f MiB; its watches as its budget counts them "
                "(watch_kernel_bytes) %.1f MiB, %s a watch\n",
                mib(static_cast<double>(f.bytes)), mib(static_cast<double>(f.watch_kernel_bytes)),
                f.watches ? (std::to_string(f.watch_kernel_bytes / f.watches) + " B").c_str() : "-");
    // A difference needs both readings. If both failed, the reason of the first is shown.
    if (!with.measured || !without.measured) {
        std::printf("  kernel memory of the watches: %s\n",
                    (!with.measured ? with.why : without.why).c_str());
        return;
    }
    std::printf("  kernel memory the watches hold, after drop_caches 2 (/proc/slabinfo, active objects x size, the "
                "median of three readings): with the index held / %s / difference\n",
                without_when);
    // The values are turned into double or signed numbers before subtracting. As unsigned ones
    // they would wrap around whenever the second reading is the larger.
    const auto line = [](const char *what, std::uint64_t a, std::uint64_t an, std::uint64_t b, std::uint64_t bn) {
        std::printf("    %-26s %9.1f MiB %9.1f MiB %+9.1f MiB  (%+lld objects)\n", what, mib(static_cast<double>(a)),
                    mib(static_cast<double>(b)), mib(static_cast<double>(a) - static_cast<double>(b)),
                    static_cast<long long>(an) - static_cast<long long>(bn));
    };
    const std::string inode_name = with.inode_cache.empty() ? "inodes (cache unknown)" : with.inode_cache;
    line(inode_name.c_str(), with.inode_bytes, with.inodes, without.inode_bytes, without.inodes);
    line("dentry", with.dentry_bytes, with.dentries, without.dentry_bytes, without.dentries);
    line("inotify marks (its cache)", with.mark_bytes, with.marks, without.mark_bytes, without.marks);
    const double sum_with = static_cast<double>(with.inode_bytes + with.dentry_bytes + with.mark_bytes);
    const double sum_without = static_cast<double>(without.inode_bytes + without.dentry_bytes + without.mark_bytes);
    // Can come out negative when the rest of the machine freed objects between the readings, so it
    // is kept as a signed figure.
    const double held = sum_with - sum_without;
    // 54000000 bytes held by 50000 watches print as 1080 B a watch.
    std::printf("    %-26s %9.1f MiB %9.1f MiB %+9.1f MiB  = %s a watch\n", "sum", mib(sum_with), mib(sum_without),
                mib(held), f.watches ? (std::to_string(static_cast<long long>(held / static_cast<double>(f.watches))) + " B").c_str() : "-");
    // These totals cover all the kernel's slab caches and are printed beside the sum, not added to
    // it.
    std::printf("    %-26s %+9.1f MiB, SReclaimable %+.1f MiB\n", "meminfo: Slab",
                mib(static_cast<double>(with.slab_bytes) - static_cast<double>(without.slab_bytes)),
                mib(static_cast<double>(with.reclaimable_bytes) - static_cast<double>(without.reclaimable_bytes)));
    std::printf("  index bytes + the watches' kernel memory: %.1f + %.1f = %.1f MiB\n", mib(static_cast<double>(f.bytes)),
                mib(held), mib(static_cast<double>(f.bytes) + held));
    std::printf("  (a folder another process watches too is pinned already, and the counts are blurred by the "
                "objects each CPU keeps and by what the machine does meanwhile: a tree no one else watches, on a "
                "quiet machine, gives the watches' own)\n");
}

// The second number in statm is the resident size in pages: 2560 pages of 4096 bytes are 10485760
// bytes. An unreadable file gives 0.
std::uint64_t resident_bytes()
{
    std::ifstream in("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The peak since the process started or since the last reset_peak_resident. It is 0 where the
// field is missing.
std::uint64_t peak_resident_bytes()
{
    return status_field_kib("VmHWM:") * 1024;
}

// Call it right before the part to be measured. If the write fails nothing is reported, and the
// next peak still includes what came before.
void reset_peak_resident()
{
    // "5" resets the peak resident size the kernel keeps for this process.
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

// True only if the program started and ended with exit code 0. cost is filled as soon as the child
// has been waited for, also when it then reports failure.
bool run_child(const std::vector<std::string> &argv, Cost &cost)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to /dev/null so that no terminal or pipe slows the child. Its error output still
    // appears.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    auto args = c_argv(argv);
    pid_t pid = 0;
    const double start = now_seconds();
    // Searches PATH for args[0], so argv must not be empty. Errors come back as the return value.
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    rusage ru{};
    // wait4 gives the resource use of this one child, with the descendants it waited for, where
    // getrusage would add up all earlier children.
    if (::wait4(pid, &status, 0, &ru) != pid)
        return false;
    // The wall time includes starting the program as well as running it.
    cost.wall = now_seconds() - start;
    cost.cpu = timeval_seconds(ru.ru_utime) + timeval_seconds(ru.ru_stime);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Counts NUL bytes, so the command has to be one that ends each record with a NUL.
bool count_child_records(const std::vector<std::string> &argv, std::uint64_t &records)
{
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the started program. The copy made onto its
    // standard output does not inherit that flag and stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    auto args = c_argv(argv);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return false;
    }
    records = 0;
    std::vector<char> buffer(1 << 16);
    // The end of the stream comes only when no write end is open any more, which is why the parent
    // closed its own above.
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Counting end marks needs no care for records split between two reads: "a" and a NUL
        // arriving separately still count once.
        records += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + n, '\0'));
    }
    ::close(pipe_fds[0]);
    // Waiting comes after reading to the end. The other way round, a child with more output than
    // the pipe holds would block and never exit.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Puts a backslash before each glob sign so the term matches literally: a*b becomes a\*b.
std::string glob_escape(const std::string &term)
{
    std::string out;
    for (char c : term) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string regex_escape(const std::string &term)
{
    // Holds more than the basic signs, such as #, & and ~, which some regex dialects treat as
    // special. a.b+c becomes a\.b\+c.
    static const std::string special = "\\.+*?()|[]{}^$#&-~";
    std::string out;
    for (char c : term) {
        if (special.find(c) != std::string::npos)
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Runs the real Walker and only counts its hits, so the cost of showing them stays out.
std::uint64_t walk_with_matching(const std::string &root, const std::string &term)
{
    finder::WalkQuery query;
    // The term is lowered with the same Qt mapping that qt_lower applies to names, so both sides
    // of a comparison agree.
    query.term = QString::fromUtf8(term.data(), static_cast<qsizetype>(term.size())).toLower().toStdString();
    const auto lister = finder::make_platform_lister(root);
    finder::Walker walker(std::move(query), &qt_lower, *lister);
    // Nothing sets this, so the walk is never stopped early.
    const std::atomic<bool> stop{false};
    std::uint64_t hits = 0;
    walker.run(root, stop, [&hits](std::string_view) { ++hits; });
    return hits;
}

// Counts with the same lister as the matching walk but compares no names. The root counts as a
// folder and not as an entry: a root holding two empty folders and a file gives 3 folders and 3
// entries.
ListingCount walk_without_matching(const std::string &root)
{
    const auto lister = finder::make_platform_lister(root);
    ListingCount count;
    std::vector<std::string> pending{root};
    // The pointers lead into listing and hold only until it is filled again, so they are used up
    // before the next folder is listed.
    std::vector<const finder::DirListing::Entry *> subfolders;
    finder::DirListing listing;
    while (!pending.empty()) {
        const std::string path = std::move(pending.back());
        pending.pop_back();
        if (!lister->list(path, listing))
            continue;
        ++count.folders;
        subfolders.clear();
        for (const auto &entry : listing.entries()) {
            ++count.entries;
            if (entry.kind == finder::EntryKind::Folder)
                subfolders.push_back(&entry);
        }
        // Pushed in reverse, so that the stack hands out the first subfolder of the listing first.
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it)
            pending.push_back(finder::join_path(path, listing.name(**it)));
    }
    return count;
}

// Opens each folder by its bare name relative to its parent's descriptor, so the kernel resolves
// one name instead of the whole path. The price is one open descriptor per level of depth. Off
// Linux the counts stay zero.
ListingCount walk_without_matching_relative(const std::string &root)
{
    ListingCount count;
#ifdef __linux__
    // Mirrors the record getdents64 writes, up to the name.
    struct Dirent64 {
        ino64_t d_ino;
        off64_t d_off;
        unsigned short d_reclen;
        unsigned char d_type;
    };
    // One folder on the way down. It owns fd until it is popped, and next remembers where to go on
    // after a subfolder is finished.
    struct Frame {
        int fd;
        std::vector<std::string> subfolders;
        std::size_t next = 0;
    };
    std::vector<char> buffer(1 << 20);
    // Lists fd completely; answers false if the listing fails part way.
    const auto list = [&](int fd, std::vector<std::string> &subfolders) {
        for (;;) {
            const long n = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
            if (n < 0)
                return false;
            if (n == 0)
                return true;
            for (long pos = 0; pos < n;) {
                const auto *d = reinterpret_cast<const Dirent64 *>(buffer.data() + pos);
                // Records differ in length, so only d_reclen leads to the next one.
                pos += d->d_reclen;
                // The name starts right after d_type, at byte 19. sizeof would give 24 because of
                // padding and cut into the name.
                const char *name = reinterpret_cast<const char *>(d) + offsetof(Dirent64, d_type) + 1;
                // Skips only "." and "..", which would lead the walk in circles. Other names
                // starting with a dot count.
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                    continue;
                ++count.entries;
                struct stat st;
                // d_type usually answers without a further call. Where the file system leaves it
                // unknown, fstatat decides without following links, so a link is counted but never
                // entered.
                bool folder = d->d_type == DT_DIR;
                if (d->d_type == DT_LNK) // the same probe the platform lister makes
                    ::fstatat(fd, name, &st, 0);
                else if (d->d_type == DT_UNKNOWN)
                    folder = ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
                if (folder)
                    subfolders.emplace_back(name);
            }
        }
    };
    std::vector<Frame> stack;
    // Unlike the opens further down, this one follows a symbolic link, so the root may be one.
    const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0)
        return count;
    stack.push_back({root_fd, {}});
    if (list(root_fd, stack.back().subfolders))
        ++count.folders;
    else
        stack.back().subfolders.clear();
    while (!stack.empty()) {
        Frame &top = stack.back();
        // All subfolders are done, so nothing needs this descriptor for openat any more and it can
        // be closed.
        if (top.next == top.subfolders.size()) {
            ::close(top.fd);
            stack.pop_back();
            continue;
        }
        const std::string &name = top.subfolders[top.next++];
        // O_NOFOLLOW makes the open fail if the name has become a link since it was listed, and
        // the folder is then skipped.
        const int fd = ::openat(top.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        Frame frame{fd, {}};
        if (list(fd, frame.subfolders))
            ++count.folders;
        else
            frame.subfolders.clear();
        // The push may move the stack's storage, so top and name must not be used after it.
        stack.push_back(std::move(frame));
    }
#else
    (void)root;
#endif
    return count;
}

// Takes a copy, so the caller's order is kept. An even count averages the middle two: 4, 1, 3, 2
// give 2.5. No values give 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Rounds to milliseconds: 0.0123 becomes "0.012 s".
std::string seconds_text(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", s);
    return text;
}

std::string ratio_text(double a, double b)
{
    if (b <= 0)
        return "-";
    // A third digit below 0.1, where two would round a large tree's repeats to nothing.
    char text[32];
    // 0.5 against 10 gives "0.050x", and 3 against 2 gives "1.50x".
    std::snprintf(text, sizeof text, a / b < 0.1 ? "%.3fx" : "%.2fx", a / b);
    return text;
}

} // namespace bench
