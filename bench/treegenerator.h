#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// The term planted in a handful of names of the generated tree and nowhere else.
inline constexpr const char *kRareTerm = "zqxj";

// Plans and creates a large, deterministic folder tree that looks like a real
// disk: skewed fan-out (most folders small, a few holding thousands of files),
// mixed extensions, non-ASCII names, blanks, dotfiles, names ending in a dot,
// links to files and to folders and dangling links. The same seed gives the
// same tree on every machine: the generator draws from its own PRNG, not from
// the standard library's distributions, whose results differ between libraries.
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

    explicit TreeGenerator(std::uint64_t seed = 20261216);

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

    void plan_folders();
    void plan_files();
    void plan_links();
    void plant_rare_term();
    void count();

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

// The tree the benchmarks walk when they are given no root.
std::string default_tree_root();

// Makes sure a complete generated tree stands at root: reuses it when its
// completion marker is there, finishes nothing half-done but removes a tree
// this generator left incomplete, and refuses to touch anything else.
bool ensure_tree(const std::string &root, std::string &error);

} // namespace bench
