#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// The term planted in a handful of names of the generated tree and nowhere else.
inline constexpr const char *kRareTerm = "zqxj";

// The size of the tree the benchmarks use unless told otherwise: entries below
// the root, folders, files and links together.
inline constexpr std::uint64_t kDefaultTreeEntries = 1'000'000;
// The smallest size the generator plans: below it the fixed parts (the
// planted names, the top level) would no longer be a small share.
inline constexpr std::uint64_t kSmallestTreeEntries = 10'000;

// Plans and creates a large, deterministic folder tree that looks like a real
// disk: skewed fan-out (most folders small, a few holding thousands of files),
// mixed extensions, non-ASCII names, blanks, dotfiles, names ending in a dot,
// links to files and to folders and dangling links. The same seed gives the
// same tree on every machine: the generator draws from its own PRNG, not from
// the standard library's distributions, whose results differ between libraries.
// A larger size gives more of the same: folders, links and the huge folders
// grow in proportion, each folder's fan-out and names are drawn as before.
class TreeGenerator {
public:
    struct Stats {
        std::uint64_t folders = 0; // the root not counted
        std::uint64_t files = 0;   // regular files
        std::uint64_t file_links = 0;
        std::uint64_t folder_links = 0;
        std::uint64_t dangling_links = 0;
        int max_depth = 0;
        std::uint64_t largest_folder = 0; // entries in the fullest folder
        std::vector<std::uint64_t> folders_by_depth;
        std::uint64_t name_bytes = 0; // sum of the entries' name lengths
        std::uint64_t non_ascii_names = 0;
    };

    // What each walker should report for kRareTerm, told by the generator
    // because it knows where it planted the term.
    struct RareCounts {
        std::uint64_t ours = 0;      // files (and links to files) whose name or path holds it
        std::uint64_t find_name = 0; // entries whose own name holds it
        std::uint64_t full_path = 0; // entries whose path holds it
    };

    // entries: the size, at least kSmallestTreeEntries.
    explicit TreeGenerator(std::uint64_t entries = kDefaultTreeEntries, std::uint64_t seed = 20261216);
    std::uint64_t entries() const { return entries_; }

    // Plans the whole tree in memory; touches nothing on disk.
    void plan();
    const Stats &stats() const { return stats_; }
    const RareCounts &rare_counts() const { return rare_; }

    // Creates the planned tree at root, which must not exist yet.
    bool create(const std::string &root, std::string &error) const;

    // One line per figure, for the marker file and for the console.
    std::string describe() const;

private:
    struct Folder {
        int parent;
        int depth;
        std::string name;
    };
    struct File {
        int folder;
        std::string name;
    };
    enum class LinkKind : std::uint8_t { ToFile, ToFolder, Dangling };
    struct Link {
        int folder;
        std::string name;
        LinkKind kind;
        int target; // file or folder index
    };

    // A figure of the default tree, in proportion to this one's size.
    std::uint64_t scaled(std::uint64_t at_default) const;
    std::uint64_t file_links() const;
    std::uint64_t folder_links() const;
    std::uint64_t dangling_links() const;

    void plan_folders();
    void plan_files();
    void plan_links();
    void plant_rare_term();
    void count();

    std::uint64_t entries_;
    std::uint64_t seed_;
    std::uint64_t state_ = 0;
    std::uint64_t next();
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + below(hi - lo + 1); }
    template <typename T, std::size_t N>
    const T &pick(const T (&items)[N])
    {
        return items[below(N)];
    }

    std::string file_name(std::uint64_t index);
    std::string folder_name(std::uint64_t index);

    std::vector<Folder> folders_; // [0] is the root; a parent comes before its children
    std::vector<File> files_;     // grouped by folder, in folder order
    std::vector<Link> links_;
    Stats stats_;
    RareCounts rare_;
};

// The tree the benchmarks walk when they are given no root: /tmp/finder-bench-tree
// for the default size, /tmp/finder-bench-tree-10m for 10,000,000 entries,
// /tmp/finder-bench-tree-N for any other.
std::string default_tree_root(std::uint64_t entries = kDefaultTreeEntries);

// Reads a size as "10000000", "10m", "10M" or "500k"; false on anything else
// or below kSmallestTreeEntries.
bool parse_tree_size(const std::string &text, std::uint64_t &entries);

// What the completion marker beside a generated tree says of it.
struct TreeMarker {
    std::uint64_t entries = 0; // the size it was made for, which its plan meets exactly
    std::uint64_t folders = 0; // the root not counted
};
// False when root has no complete tree of this layout beside it.
bool read_tree_marker(const std::string &root, TreeMarker &marker);

// Makes sure a complete generated tree of that size stands at root: reuses it
// when its completion marker is there, finishes nothing half-done but removes
// a tree this generator left incomplete or made by an older layout, and
// refuses a tree of another size and anything else.
bool ensure_tree(const std::string &root, std::uint64_t entries, std::string &error);
inline bool ensure_tree(const std::string &root, std::string &error)
{
    return ensure_tree(root, kDefaultTreeEntries, error);
}

} // namespace bench
