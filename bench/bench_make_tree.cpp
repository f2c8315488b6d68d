// Builds the benchmark tree, or with --plan-only tells what it would build.

#include "treegenerator.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
    std::string root = bench::default_tree_root();
    bool plan_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (arg == "--plan-only") {
            plan_only = true;
        } else {
            std::fprintf(stderr, "usage: %s [--root PATH] [--plan-only]\n", argv[0]);
            return 2;
        }
    }
    if (plan_only) {
        bench::TreeGenerator generator;
        generator.plan();
        std::fputs(generator.describe().c_str(), stdout);
        return 0;
    }
    std::string error;
    if (!bench::ensure_tree(root, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", root.c_str());
    std::FILE *marker = std::fopen((root + ".complete").c_str(), "r");
    if (marker) {
        char line[256];
        while (std::fgets(line, sizeof line, marker))
            std::fputs(line, stdout);
        std::fclose(marker);
    }
    return 0;
}
