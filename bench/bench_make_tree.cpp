// Builds the benchmark tree, or with --plan-only tells what it would build.

#include "treegenerator.h"

#include <cstdio>
#include <string>

// Reads the whole command line before acting, so options may come in any order, then either prints
// a plan or has ensure_tree() see to the tree. It exits with 0 on success, 1 when the tree fails
// and 2 on bad usage.
int main(int argc, char **argv)
{
    std::string root;
    std::uint64_t entries = bench::kDefaultTreeEntries;
    bool plan_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (arg == "--tree-size" && i + 1 < argc && bench::parse_tree_size(argv[i + 1], entries)) {
            // The condition already parsed argv[i + 1] into entries, so only the index moves; a
            // refused or absent number ends in the usage text.
            ++i;
        } else if (arg == "--plan-only") {
            plan_only = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--root PATH] [--tree-size N] [--plan-only]\n"
                         "  --tree-size N: entries below the root (default %llu; 10m, 500k and the like;\n"
                         "  at least %llu); the root defaults to %s for the default size,\n"
                         "  %s for 10m\n",
                         argv[0], static_cast<unsigned long long>(bench::kDefaultTreeEntries),
                         static_cast<unsigned long long>(bench::kSmallestTreeEntries),
                         bench::default_tree_root().c_str(), bench::default_tree_root(10'000'000).c_str());
            return 2;
        }
    }
    // A given --root has no effect here, as the plan depends on entries alone.
    if (plan_only) {
        bench::TreeGenerator generator(entries);
        generator.plan();
        std::fputs(generator.describe().c_str(), stdout);
        return 0;
    }
    // Waits until the loop is over because the default depends on the final entries.
    if (root.empty())
        root = bench::default_tree_root(entries);
    std::string error;
    if (!bench::ensure_tree(root, entries, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", root.c_str());
    std::FILE *marker = std::fopen((root + ".complete").c_str(), "r");
    if (marker) {
        char line[256];
        // A line over 255 characters arrives in pieces, which fputs joins again since it adds no
        // newline.
        while (std::fgets(line, sizeof line, marker))
            std::fputs(line, stdout);
        std::fclose(marker);
    }
    return 0;
}
