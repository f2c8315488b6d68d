// The walk against its peers on one tree, warm cache, best of N runs each.
//
// Rounds interleave the contenders, so a neighbour's burst of load on this
// shared machine spreads over all of them instead of hitting one.

#include "benchsupport.h"
#include "treegenerator.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// One row of the results table. run does one timed pass, fills in the Cost and returns false on
// failure. hits is set once while the row is built, outside the timed rounds, whereas best and
// failed gather over the rounds.
struct Contender {
    Contender(std::string l, std::function<bool(bench::Cost &)> r) : label(std::move(l)), run(std::move(r)) {}
    std::string label;
    std::function<bool(bench::Cost &)> run;
    std::uint64_t hits = 0;
    // Stays false when the hits could not be counted; the table then prints "?" instead of a
    // misleading 0.
    bool counted = false;
    bench::Cost best;
    bool failed = false;
};

// The term is glob-escaped and wrapped in stars, so find looks for it as plain text anywhere: the
// term "abc" with -iname becomes find root -iname *abc*. With nul set, records end in a NUL byte,
// which no path can hold, so a file name with a line break in it still counts once.
std::vector<std::string> find_argv(const std::string &root, const char *test, const std::string &term,
                                   bool nul)
{
    std::vector<std::string> argv{"find", root, test, "*" + bench::glob_escape(term) + "*"};
    if (nul)
        argv.push_back("-print0");
    return argv;
}

// fd takes a regular expression, hence the escaping. -u brings in hidden and ignored entries,
// which find lists anyway, and --full-path matches against the whole path instead of the last
// part.
std::vector<std::string> fd_argv(const std::string &root, const std::string &term, bool one_thread, bool nul)
{
    std::vector<std::string> argv{"fdfind", "-u", "-i", "--full-path"};
    if (one_thread)
        argv.push_back("-j1");
    if (nul)
        argv.push_back("-0");
    // Ends the options, so a term that starts with a dash is still read as the pattern.
    argv.push_back("--");
    argv.push_back(bench::regex_escape(term));
    argv.push_back(root);
    return argv;
}

std::string quoted(const std::string &term)
{
    return "\"" + term + "\"";
}

// The plan's own count of the rare term's hits, written beside the tree.
std::string planned_counts(const std::string &root)
{
    std::ifstream in(root + ".complete");
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        // If the file is missing, the loop ends at once and the result is empty, which main()
        // takes as nothing to print.
        if (line.rfind(std::string("term ") + bench::kRareTerm, 0) == 0)
            return line;
    }
    return {};
}

} // namespace

int main(int argc, char **argv)
{
    // --what-if adds rows that try a change to the walk, for the speed work.
    bool what_if = false;
    // Holds argv without --what-if, so parse_options() never meets that flag. Unlike argv it has
    // no closing null pointer; the count passed along is its only bound.
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--what-if") == 0)
            what_if = true;
        else
            args.push_back(argv[i]);
    }
    bench::Options options;
    if (!bench::parse_options(static_cast<int>(args.size()), args.data(), true, options)) {
        std::fprintf(stderr, "       [--what-if]\n");
        return 2;
    }
    const std::string root = bench::resolve_root(options);
    if (root.empty())
        return 1;

    // Every path below the root holds a slash, so "/" is the case with the most hits. It is left
    // out when already chosen, or its rows would appear twice.
    std::vector<std::string> terms{options.term};
    if (options.term != "/")
        terms.push_back("/");

    // Warm-up: brings the tree's folders into the cache; also its size.
    const bench::ListingCount size = bench::walk_without_matching(root);
    std::printf("load average %s at the start\n", bench::load_average().c_str());
    std::printf("root %s: %llu entries in %llu folders; best of %d runs, warm cache\n", root.c_str(),
                static_cast<unsigned long long>(size.entries), static_cast<unsigned long long>(size.folders),
                options.runs);

    // Order matters: the bare walk comes first, then five rows for each term in the order of
    // terms. The ratio table at the end finds its rows by position.
    std::vector<Contender> contenders;
    contenders.push_back({"same lister, no matching", [&](bench::Cost &c) {
                              // The CPU clock is read before the wall clock starts and again after
                              // it stops, so these reads stay out of the wall time.
                              const double cpu = bench::process_cpu_seconds();
                              const double start = bench::now_seconds();
                              bench::walk_without_matching(root);
                              c.wall = bench::now_seconds() - start;
                              c.cpu = bench::process_cpu_seconds() - cpu;
                              return true;
                          }});
    // Here the column shows all entries listed, not matches.
    contenders.back().hits = size.entries;
    contenders.back().counted = true;
    for (const std::string &term : terms) {
        Contender ours{"ours " + quoted(term), [root, term](bench::Cost &c) {
                           const double cpu = bench::process_cpu_seconds();
                           const double start = bench::now_seconds();
                           bench::walk_with_matching(root, term);
                           c.wall = bench::now_seconds() - start;
                           c.cpu = bench::process_cpu_seconds() - cpu;
                           return true;
                       }};
        // A separate walk, outside the timed rounds, supplies the count.
        ours.hits = bench::walk_with_matching(root, term);
        ours.counted = true;
        contenders.push_back(ours);
        // Each peer has two command lines: timed gives its usual output, and counting gives
        // NUL-ended records for the hit count.
        const struct {
            std::string label;
            std::vector<std::string> timed, counting;
        } peers[] = {
            {"find -iname " + quoted(term), find_argv(root, "-iname", term, false),
             find_argv(root, "-iname", term, true)},
            {"find -ipath " + quoted(term), find_argv(root, "-ipath", term, false),
             find_argv(root, "-ipath", term, true)},
            {"fdfind -u -i --full-path " + quoted(term), fd_argv(root, term, false, false),
             fd_argv(root, term, false, true)},
            {"  the same, -j1", fd_argv(root, term, true, false), fd_argv(root, term, true, true)},
        };
        for (const auto &peer : peers) {
            // The lambda takes its own copy of the arguments, because peers is gone after this
            // pass of the loop while the contender runs later.
            Contender c{peer.label,
                        [argv = peer.timed](bench::Cost &cost) { return bench::run_child(argv, cost); }};
            // Untimed: the count, and the peer's own warm-up.
            c.counted = bench::count_child_records(peer.counting, c.hits);
            contenders.push_back(c);
        }
    }

    // Added after the fixed rows, so their positions do not shift, and before the rounds, so it is
    // timed along with them.
    if (what_if) {
        contenders.emplace_back("what-if: no matching, openat(parent)", [&](bench::Cost &c) {
            const double cpu = bench::process_cpu_seconds();
            const double start = bench::now_seconds();
            bench::walk_without_matching_relative(root);
            c.wall = bench::now_seconds() - start;
            c.cpu = bench::process_cpu_seconds() - cpu;
            return true;
        });
        contenders.back().hits = bench::walk_without_matching_relative(root).entries;
        contenders.back().counted = true;
    }

    for (int round = 0; round < options.runs; ++round) {
        for (auto &c : contenders) {
            bench::Cost cost;
            // A failed run never reaches best. The flag stays set even if later rounds succeed,
            // and the row is marked in the table.
            if (c.run(cost))
                bench::keep_best(c.best, cost);
            else
                c.failed = true;
        }
    }

    std::printf("\n%-42s %10s %10s %10s\n", "", "wall", "cpu", "hits");
    for (const auto &c : contenders) {
        const std::string hits = c.counted ? std::to_string(c.hits) : "?";
        std::printf("%-42s %10s %10s %10s%s\n", c.label.c_str(), bench::seconds_text(c.best.wall).c_str(),
                    bench::seconds_text(c.best.cpu).c_str(), hits.c_str(),
                    c.failed ? "  (a run failed)" : "");
    }

    const double bare = contenders.front().best.wall;
    std::printf("\n%-10s %12s %12s %12s %14s %12s\n", "term", "ours/fd", "ours/fd -j1", "ours/find",
                "ours/no match", "find/fd");
    for (std::size_t t = 0; t < terms.size(); ++t) {
        // For the first term t is 0 and its rows are 1 to 5; for the second, base is 6, with find
        // -iname at 7, fd at 9 and fd -j1 at 10. A peer added or removed above changes the 5 and
        // these offsets.
        const std::size_t base = 1 + t * 5; // ours, find -iname, find -ipath, fd, fd -j1
        const double ours = contenders[base].best.wall;
        // The find columns use the -iname row; -ipath appears only in the table above.
        const double find = contenders[base + 1].best.wall;
        const double fd = contenders[base + 3].best.wall;
        const double fd1 = contenders[base + 4].best.wall;
        std::printf("%-10s %12s %12s %12s %14s %12s\n", quoted(terms[t]).c_str(),
                    bench::ratio_text(ours, fd).c_str(), bench::ratio_text(ours, fd1).c_str(),
                    bench::ratio_text(ours, find).c_str(), bench::ratio_text(ours, bare).c_str(),
                    bench::ratio_text(find, fd).c_str());
    }

    std::printf("\nload average %s at the end\n", bench::load_average().c_str());
    // The planned counts belong to the default tree, so a run on another root skips them.
    if (root == bench::default_tree_root()) {
        const std::string planned = planned_counts(root);
        if (!planned.empty())
            std::printf("\nplanned hits, %s\n", planned.c_str());
    }
    std::printf("hits differ by design: ours reports files (links to files and dangling links too) whose\n"
                "name or path holds the term; find -iname also reports folders and links to folders\n"
                "by name, -ipath and fd --full-path every entry whose path holds it.\n");
    return 0;
}
