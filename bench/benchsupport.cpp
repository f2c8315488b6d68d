#include "benchsupport.h"

#include "treegenerator.h"

#include "paths/pathrules.h"
#include "walk/dirlister.h"
#include "walk/walker.h"

#include <QString>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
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
#include <cstring>
#include <ctime>
#include <fstream>

extern char **environ;

namespace bench {
namespace {

void print_usage(const char *program, bool with_runs)
{
    std::fprintf(stderr, "usage: %s [--root PATH] [--tree-size N] [--term TERM]%s\n", program,
                 with_runs ? " [--runs N]" : "");
    std::fprintf(
        stderr, "  --tree-size N: the generated tree of N entries (10m, 500k, ...; default %llu) at %s-...\n",
        static_cast<unsigned long long>(kDefaultTreeEntries), default_tree_root().c_str());
}

std::size_t read_number(const char *path)
{
    std::ifstream in(path);
    std::size_t n = 0;
    in >> n;
    return n;
}

bool write_number(const char *path, std::size_t n)
{
    std::ofstream out(path);
    out << n << "\n";
    out.close();
    return static_cast<bool>(out) && read_number(path) == n;
}

// The worker's lower-casing of what is not pure ASCII: Qt's full Unicode mapping.
void qt_lower(std::string_view utf8, std::string &out)
{
    const QByteArray lowered =
        QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())).toLower().toUtf8();
    out.append(lowered.constData(), static_cast<std::size_t>(lowered.size()));
}

double timeval_seconds(const timeval &tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

std::vector<char *> c_argv(const std::vector<std::string> &argv)
{
    std::vector<char *> out;
    for (const auto &a : argv)
        out.push_back(const_cast<char *>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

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
    if (!options.root.empty() && options.tree_size == 0) {
        if (::access(options.root.c_str(), R_OK | X_OK) != 0) {
            std::fprintf(stderr, "cannot read %s\n", options.root.c_str());
            return {};
        }
        return options.root;
    }
    const std::uint64_t size = options.tree_size ? options.tree_size : kDefaultTreeEntries;
    const std::string root = options.root.empty() ? default_tree_root(size) : options.root;
    std::string error;
    if (!ensure_tree(root, size, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return {};
    }
    return root;
}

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
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double process_cpu_seconds()
{
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return timeval_seconds(ru.ru_utime) + timeval_seconds(ru.ru_stime);
}

double thread_cpu_seconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

bool drop_name_cache()
{
    ::sync();
    std::FILE *drop = std::fopen("/proc/sys/vm/drop_caches", "w");
    return drop && std::fputs("2\n", drop) >= 0 && std::fclose(drop) == 0;
}

std::size_t system_watch_limit()
{
    return read_number("/proc/sys/fs/inotify/max_user_watches");
}

bool ensure_watch_limits(std::size_t per_index, std::size_t watches)
{
    const char *const watches_path = "/proc/sys/fs/inotify/max_user_watches";
    const char *const instances_path = "/proc/sys/fs/inotify/max_user_instances";
    // Other programs of this user (a desktop's, a test run's) hold watches too.
    const std::size_t headroom = 512 * 1024;
    const std::size_t wanted = std::max(2 * per_index, watches) + headroom;
    const std::size_t limit = system_watch_limit();
    const std::string need =
        std::to_string(watches) + " watches" +
        (per_index ? " (" + std::to_string(per_index) + " per index, half the limit)" : "");
    bool ok = true;
    if (limit >= wanted) {
        std::printf("inotify: max_user_watches %zu, enough for %s\n", limit, need.c_str());
    } else if (write_number(watches_path, wanted)) {
        std::printf("inotify: raised max_user_watches from %zu to %zu for %s\n", limit, wanted, need.c_str());
    } else {
        ok = false;
        std::printf("inotify: WARNING: max_user_watches %zu is too low for %s and cannot be raised here (not "
                    "root?): the index will fall back to walking. As root: sysctl "
                    "fs.inotify.max_user_watches=%zu\n",
                    limit, need.c_str(), wanted);
    }
    // Each store holds an instance per root; a low limit is soon used up by what runs beside.
    const std::size_t instances = read_number(instances_path);
    const std::size_t wanted_instances = 1024;
    if (instances < wanted_instances) {
        if (write_number(instances_path, wanted_instances))
            std::printf("inotify: raised max_user_instances from %zu to %zu\n", instances, wanted_instances);
        else
            std::printf("inotify: max_user_instances %zu (could not raise it to %zu)\n", instances,
                        wanted_instances);
    }
    return ok;
}

std::uint64_t resident_bytes()
{
    std::ifstream in("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::uint64_t peak_resident_bytes()
{
    return status_field_kib("VmHWM:") * 1024;
}

void reset_peak_resident()
{
    // "5" resets the peak resident size the kernel keeps for this process.
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

bool run_child(const std::vector<std::string> &argv, Cost &cost)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    auto args = c_argv(argv);
    pid_t pid = 0;
    const double start = now_seconds();
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) != pid)
        return false;
    cost.wall = now_seconds() - start;
    cost.cpu = timeval_seconds(ru.ru_utime) + timeval_seconds(ru.ru_stime);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool count_child_records(const std::vector<std::string> &argv, std::uint64_t &records)
{
    int pipe_fds[2];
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
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        records += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + n, '\0'));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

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
    static const std::string special = "\\.+*?()|[]{}^$#&-~";
    std::string out;
    for (char c : term) {
        if (special.find(c) != std::string::npos)
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::uint64_t walk_with_matching(const std::string &root, const std::string &term)
{
    finder::WalkQuery query;
    query.term = QString::fromUtf8(term.data(), static_cast<qsizetype>(term.size())).toLower().toStdString();
    const auto lister = finder::make_platform_lister(root);
    finder::Walker walker(std::move(query), &qt_lower, *lister);
    const std::atomic<bool> stop{false};
    std::uint64_t hits = 0;
    walker.run(root, stop, [&hits](std::string_view) { ++hits; });
    return hits;
}

ListingCount walk_without_matching(const std::string &root)
{
    const auto lister = finder::make_platform_lister(root);
    ListingCount count;
    std::vector<std::string> pending{root};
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
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it)
            pending.push_back(finder::join_path(path, listing.name(**it)));
    }
    return count;
}

ListingCount walk_without_matching_relative(const std::string &root)
{
    ListingCount count;
#ifdef __linux__
    struct Dirent64 {
        ino64_t d_ino;
        off64_t d_off;
        unsigned short d_reclen;
        unsigned char d_type;
    };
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
                pos += d->d_reclen;
                const char *name = reinterpret_cast<const char *>(d) + offsetof(Dirent64, d_type) + 1;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                    continue;
                ++count.entries;
                struct stat st;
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
        if (top.next == top.subfolders.size()) {
            ::close(top.fd);
            stack.pop_back();
            continue;
        }
        const std::string &name = top.subfolders[top.next++];
        const int fd = ::openat(top.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        Frame frame{fd, {}};
        if (list(fd, frame.subfolders))
            ++count.folders;
        else
            frame.subfolders.clear();
        stack.push_back(std::move(frame));
    }
#else
    (void)root;
#endif
    return count;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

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
    std::snprintf(text, sizeof text, a / b < 0.1 ? "%.3fx" : "%.2fx", a / b);
    return text;
}

} // namespace bench
