#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace finder {
struct IndexFigures;
}

// What both benchmarks share: the command line, clocks, memory figures, the
// peers run as child processes, and the walks measured without a window.
namespace bench {

struct Options {
    std::string root;            // empty: the generated tree
    std::uint64_t tree_size = 0; // 0: not given (the default tree's size)
    std::string term;            // empty: the generated tree's rare term
    int runs = 3;
};

// Reads --root PATH, --tree-size N, --term TERM and (where allowed) --runs N.
// Prints the usage and answers false on anything else.
bool parse_options(int argc, char **argv, bool with_runs, Options &options);

// The root to walk: the given one as it is, or the generated tree of the
// given size (at its default root, or at --root when both are given), built
// first if it is not there yet. Empty on failure, with the reason printed.
std::string resolve_root(const Options &options);

// "generated tree of N entries, F folders" from the marker beside root, or
// "not a generated tree".
std::string tree_text(const std::string &root);

struct Cost {
    double wall = 0; // seconds
    double cpu = 0;  // user + system seconds
};

// Keeps the cheaper of two measurements, wall time deciding.
inline void keep_best(Cost &best, const Cost &c)
{
    if (best.wall == 0 || c.wall < best.wall)
        best = c;
}

double now_seconds();
double process_cpu_seconds();
// CPU time of the calling thread alone.
double thread_cpu_seconds();
// The first three fields of /proc/loadavg: how busy the shared machine was.
std::string load_average();
// Empties the kernel's name cache (drop_caches 2), as the generator's cached
// name for every file of the tree is not what a disk in use has, and each new
// watch visits the cached names of its folder; false when not allowed (not root).
bool drop_name_cache();

// The inotify watch limit in force for this process, as the program reads
// it: the smaller of fs.inotify.max_user_watches (the machine's) and
// user.max_inotify_watches (this user namespace's; a child namespace can only
// lower what its parents allow).
std::size_t system_watch_limit();

// Sets the run's watch limit, before anything else runs (the process must
// still have one thread). 0: the machine's limit as it is, untouched. A limit
// at or below the machine's is set in a user namespace of the benchmark's own
// (with a mount namespace of its own, private, so mounting below the root
// still works there); where no namespace can be made and this process is
// root, fs.inotify.max_user_watches is lowered for the run and restored by a
// parent process that waits for it, whatever way the run ends. A limit above
// the machine's is refused: the benchmarks never raise a system limit.
// Prints the way taken and the limit in force; false when the run cannot have
// the limit asked for.
bool set_run_watch_limit(std::size_t limit);

// Takes "--watch-limit N" out of argv (argc adjusted); false on a bad value.
bool take_watch_limit_option(int &argc, char **argv, std::size_t &limit);

// Tells, never changes: the watch limit in force and the instances limit, and
// what the run needs: `watches` in all, `per_index` for one index (which takes
// half the limit). When the run needs more, says so plainly: what is then
// measured is what a user with this limit gets (folders past the index's
// share kept without a watch, by their stamp). False in that case.
bool report_watch_limits(std::size_t per_index, std::size_t watches);

// What the kernel keeps for files and folders after its name caches were
// emptied (drop_caches 2): the root's file system's inode cache, the dentry
// cache, inotify's marks (each active_objs x objsize, /proc/slabinfo), and
// the slab totals of /proc/meminfo; each the median of three readings, the
// caches emptied before each. Root only; otherwise `why` says so.
struct KernelCaches {
    bool measured = false;
    std::string why;
    std::string inode_cache; // the slab cache's name, empty when the file system's is not known
    std::uint64_t inode_bytes = 0, inodes = 0;
    std::uint64_t dentry_bytes = 0, dentries = 0;
    std::uint64_t mark_bytes = 0, marks = 0; // a shared cache where the kernel merged it
    std::uint64_t slab_bytes = 0, reclaimable_bytes = 0;
};
KernelCaches kernel_caches_after_drop(const std::string &root);

// The index's folders (watched, kept by stamp, checked and listed by the last
// search) and its bytes, then what its watches hold in the kernel: `with` read
// while the index was held against `without` read while none was, the
// difference in MiB and per watch, and the sum with the index's own bytes.
void print_index_and_watch_memory(const finder::IndexFigures &figures, const KernelCaches &with,
                                  const KernelCaches &without, const char *without_when);

// Resident memory of this process, and its peak since the last reset.
std::uint64_t resident_bytes();
std::uint64_t peak_resident_bytes();
void reset_peak_resident();

// Runs a program with its output thrown away and reports what it cost.
bool run_child(const std::vector<std::string> &argv, Cost &cost);
// Runs a program that prints NUL-terminated records and counts them.
bool count_child_records(const std::vector<std::string> &argv, std::uint64_t &records);

// Quoting for the peers: a glob for find, a regular expression for fd.
std::string glob_escape(const std::string &term);
std::string regex_escape(const std::string &term);

// Our walk exactly as the worker runs it (the same lister, walk and
// lower-casing), counting hits in the callback instead of emitting them.
std::uint64_t walk_with_matching(const std::string &root, const std::string &term);

struct ListingCount {
    std::uint64_t entries = 0;
    std::uint64_t folders = 0; // entered, the root included
};
// The same lister over the same tree in the same order, matching nothing: what
// the walk would cost if examining names were free.
ListingCount walk_without_matching(const std::string &root);

// A what-if for the speed work, Linux only: the same listing in the same order,
// but each folder opened relative to its parent's descriptor, so the kernel
// resolves one name per folder instead of its whole path.
ListingCount walk_without_matching_relative(const std::string &root);

double median(std::vector<double> values);

// "12.345 s" style figures for the tables.
std::string seconds_text(double s);
std::string ratio_text(double a, double b);

} // namespace bench
