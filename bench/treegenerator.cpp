/*
 * Plans a synthetic directory tree in memory from a seed, writes it to disk, and reuses it on
 * later runs. plan() fills the folder, file and link tables in a fixed order, with parents and
 * targets held as indexes into those tables; create() then turns the tables into real entries, and
 * describe() turns the counted figures into the marker text. ensure_tree() ties these together: it
 * decides from two marker files beside the root whether to reuse, refuse, remove or build. The
 * tables must be planned before create(), stats or describe() mean anything.
 */
#include "treegenerator.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_set>

namespace bench {
namespace {

// Bump when the plan changes, so an old tree on disk is rebuilt.
constexpr const char *kLayoutTag = "finder bench tree, layout 1";

// The default tree's figures; a tree of another size has them in proportion.
constexpr std::uint64_t kEntries = kDefaultTreeEntries; // folders + files + links, the root not counted
// Planned without the root and without the one folder plant_rare_term() adds, so a default tree
// that grows to its plan ends up with 85,001.
constexpr std::uint64_t kFolders = 85'000;
// Growth stops at this depth, but the planted archive folder may hang below a folder that is
// already there, so depth 13 can occur; count() leaves room for it.
constexpr int kMaxDepth = 12;
constexpr std::uint64_t kFileLinks = 1'200;
constexpr std::uint64_t kFolderLinks = 300;
// Scaling rounds down, which would leave small trees with none; dangling_links() therefore keeps
// at least one.
constexpr std::uint64_t kDanglingLinks = 3;
// The few folders that hold thousands of files: a photo dump, a maildir, a
// cache. A larger tree has more of them, not larger ones: a disk ten times the
// size holds more such dumps, each about as full.
constexpr std::uint64_t kHugeFolders[] = {2'500, 4'000, 6'000, 9'000, 14'000, 24'000};
constexpr std::uint64_t kHugeFolderCount = sizeof kHugeFolders / sizeof kHugeFolders[0];

// The index that folder_name() appends keeps siblings apart, so stems may repeat freely across a
// folder. None of the stems or extensions here may contain the rare term, or the totals in
// plant_rare_term() would no longer hold.
const char *const kFolderStems[] = {
    "src",      "docs",        "Documents",    "Pictures", "Music",     "Videos",  "Downloads", "Desktop",
    "projects", "backup 2019", "node_modules", "build",    "lib",       "include", "tests",     "assets",
    "archive",  "misc",        "tmp",          "2021",     "2022",      "2023",    ".git",      ".cache",
    ".config",  "vendor",      "third_party",  "photos",   "Invoices",  "照片",    "项目",      "新建文件夹",
    "工作资料", "Übersicht",   "données",      "Проекты",  "old stuff", "Release", "objects",   "v2.0.1"};

const char *const kDocStems[] = {"report",          "notes",        "invoice",    "budget",   "draft",
                                 "meeting minutes", "summary",      "letter",     "contract", "thesis",
                                 "Resume",          "presentation", "Q3 results", "todo",     "manual",
                                 "cover letter",    "agenda",       "timesheet"};
const char *const kDocExts[] = {".txt",  ".doc", ".docx", ".pdf", ".md",  ".odt", ".xlsx",
                                ".pptx", ".ppt", ".csv",  ".rtf", ".TXT", ".PDF", ".Docx"};
const char *const kPicStems[] = {"IMG", "DSC", "photo", "Screenshot", "scan", "wallpaper", "avatar", "Pano"};
const char *const kPicExts[] = {".jpg", ".jpeg", ".png",  ".gif", ".bmp",
                                ".JPG", ".webp", ".heic", ".svg", ".PNG"};
const char *const kCodeStems[] = {"main",        "utils",  "index",  "parser",    "config",
                                  "test_parser", "widget", "server", "client",    "helpers",
                                  "types",       "module", "setup",  "CMakeLists"};
const char *const kCodeExts[] = {".c",   ".cpp", ".h",     ".hpp", ".py",   ".js",  ".ts",
                                 ".rs",  ".go",  ".java",  ".sh",  ".json", ".xml", ".html",
                                 ".css", ".o",   ".class", ".pyc", ".txt",  ".yml"};
const char *const kMediaStems[] = {"track", "song", "podcast", "recording", "movie", "clip", "voice memo"};
const char *const kMediaExts[] = {".mp3", ".wav", ".ogg", ".flac", ".m4a",
                                  ".mp4", ".mkv", ".avi", ".mov",  ".wmv"};
const char *const kArchiveStems[] = {"backup", "release", "dump", "export", "snapshot"};
const char *const kArchiveExts[] = {".zip", ".tar.gz", ".7z", ".rar", ".deb", ".iso", ".bak", ".tar.xz"};
const char *const kBareStems[] = {"README", "Makefile", "LICENSE",   "CHANGELOG",
                                  "core",   "id_rsa",   "Dockerfile"};
// A separator and a number follow each of these, so even the ".." stem gives an ordinary name such
// as ".._7" and not the parent folder.
const char *const kDotStems[] = {".gitignore",    ".bashrc",  ".env", ".DS_Store",
                                 ".editorconfig", ".profile", ".."};
const char *const kChineseStems[] = {"报告",     "会议记录",     "照片",   "项目计划", "简历",
                                     "发票",     "合同",         "笔记",   "数据分析", "年终总结",
                                     "课件",     "新建文本文档", "工资表", "说明书",   "毕业论文 终稿",
                                     "旅行照片", "家庭预算"};
const char *const kOtherStems[] = {"café menu", "Übersicht",     "Straße",         "naïve résumé",
                                   "Ελληνικά",  "Русский текст", "日本語ファイル", "한국어 문서",
                                   "Ærø",       "ĞÜŞİÖÇ dosya"};
// Repeats act as weights for pick(): seven entries in ten are an underscore, two a space, one a
// hyphen.
const char *const kSeparators[] = {"_", "_", "_", "_", "_", "_", "_", " ", " ", "-"};

// Works on bytes and leaves those outside a-z alone, independent of the locale. file_name() calls
// it just for pure ASCII names, so mixed names are not half shouted.
std::string upper_ascii(std::string s)
{
    for (char &c : s) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - ('a' - 'A'));
    }
    return s;
}

// In UTF-8 every byte of a non-ASCII character has its top bit set, so one such byte settles it.
// An empty string counts as ASCII.
bool is_ascii(const std::string &s)
{
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}

// lstat looks at the entry itself, so a symbolic link whose target is gone still counts as
// present. Any failure of the call, not just a missing path, reads as absent.
bool exists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Callback for nftw: a non-zero answer stops the walk at the first entry that can't be removed,
// and remove_tree() then reports failure.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path) == 0 ? 0 : -1;
}

// Removes a tree this generator made, never following a link out of it.
bool remove_tree(const std::string &root)
{
    if (!exists(root))
        return true;
    // FTW_DEPTH hands over a folder after its contents, so it is empty when remove() reaches it.
    // FTW_PHYS keeps the walk from following the tree's own links, some of which point upwards,
    // and FTW_MOUNT keeps it on one file system.
    return ::nftw(root.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) == 0;
}

bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // Closing first flushes the buffer, so a full disk shows up in the stream state tested on the
    // next line; testing before the close could miss it.
    out.close();
    return static_cast<bool>(out);
}

} // namespace

// Sizes below the smallest are raised, so entries() can differ from the size asked for. Callers
// that compare sizes must use entries(), as ensure_tree() does.
TreeGenerator::TreeGenerator(std::uint64_t entries, std::uint64_t seed)
    : entries_(std::max(entries, kSmallestTreeEntries)), seed_(seed)
{
}

// Multiplies before dividing, so the fraction is lost just once, at the end: a tree half the
// default size gets 6 / 2 = 3 huge folders and 1,200 / 2 = 600 file links.
std::uint64_t TreeGenerator::scaled(std::uint64_t at_default) const
{
    // Exact for the default size, so its tree stays the one measured before.
    return at_default * entries_ / kEntries;
}

std::uint64_t TreeGenerator::file_links() const
{
    return scaled(kFileLinks);
}

std::uint64_t TreeGenerator::folder_links() const
{
    return scaled(kFolderLinks);
}

// scaled(3) is 0 for a tree under a third of the default size; the floor of one keeps the
// broken-link case in every tree.
std::uint64_t TreeGenerator::dangling_links() const
{
    return std::max<std::uint64_t>(1, scaled(kDanglingLinks));
}

// splitmix64: tiny, and identical on every compiler and library.
std::uint64_t TreeGenerator::next()
{
    // The state moves by an odd constant and wraps at 64 bits, so it passes through every value
    // before repeating. The lines below scramble a copy and leave the state alone.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The index is the child's number within its parent. Since the separators are not digits, the
// trailing number alone makes siblings differ, and no clash check is needed among folders.
std::string TreeGenerator::folder_name(std::uint64_t index)
{
    return std::string(pick(kFolderStems)) + pick(kSeparators) + std::to_string(index);
}

std::string TreeGenerator::file_name(std::uint64_t index)
{
    const std::string sep = pick(kSeparators);
    const std::string n = std::to_string(index);
    // One draw picks the kind of name, each limit being the sum of the shares so far: 0.80 lies
    // between 0.78 and 0.83 and gives a bare name without extension, a 5% share. Moving one limit
    // changes the share of both neighbours.
    const double u = unit();
    std::string name;
    if (u < 0.22)
        name = std::string(pick(kDocStems)) + sep + n + pick(kDocExts);
    else if (u < 0.44)
        name = std::string(pick(kPicStems)) + sep + n + pick(kPicExts);
    else if (u < 0.69)
        name = std::string(pick(kCodeStems)) + sep + n + pick(kCodeExts);
    else if (u < 0.75)
        name = std::string(pick(kMediaStems)) + sep + n + pick(kMediaExts);
    else if (u < 0.78)
        name = std::string(pick(kArchiveStems)) + sep + n + pick(kArchiveExts);
    else if (u < 0.83)
        name = std::string(pick(kBareStems)) + sep + n; // no extension
    else if (u < 0.87)
        name = std::string(pick(kDotStems)) + sep + n; // dotfiles: no extension either
    else if (u < 0.88)
        name = std::string(pick(kDocStems)) + sep + n + "."; // ends in a dot
    else if (u < 0.96)
        name = std::string(pick(kChineseStems)) + (unit() < 0.5 ? "" : sep) + n +
               (unit() < 0.5 ? pick(kDocExts) : pick(kPicExts));
    else
        name = std::string(pick(kOtherStems)) + sep + n + pick(kDocExts);
    // Shouting names, as cameras and old systems write them.
    if (unit() < 0.12 && is_ascii(name))
        name = upper_ascii(name);
    return name;
}

// The order matters. Files need the folders, and links need both as targets. The rare term is
// planted after the links, because a link's name copies its target's name and could otherwise
// carry the term into entries that rare_ doesn't count. Restarting from the seed and clearing the
// tables lets plan() run again from the same start.
void TreeGenerator::plan()
{
    state_ = seed_;
    folders_.clear();
    files_.clear();
    links_.clear();
    plan_folders();
    plan_files();
    plan_links();
    plant_rare_term();
    count();
}

void TreeGenerator::plan_folders()
{
    // Index 0 is the root: no parent, depth 0 and an empty name. Hence the "size() - 1" wherever
    // folders are counted, and the loops from 1 that skip it.
    folders_.push_back({-1, 0, {}});
    std::vector<int> frontier;
    std::vector<std::uint64_t> child_count(1, 0);
    // Appends a child after its parent, so a parent's index is always lower than its children's;
    // create() relies on that to make folders in table order. Folders at the depth limit don't
    // join the frontier and so stay without children of their own here.
    const auto add_child = [&](int parent) {
        const int depth = folders_[parent].depth + 1;
        folders_.push_back({parent, depth, folder_name(child_count[parent]++)});
        child_count.push_back(0);
        if (depth < kMaxDepth)
            frontier.push_back(static_cast<int>(folders_.size() - 1));
    };
    // A home folder's usual top level; a larger tree is more such homes side by
    // side, so that its folders lie as deep as the default tree's do.
    for (std::uint64_t i = 0; i < std::max<std::uint64_t>(14, scaled(14)); ++i)
        add_child(0);
    // Growing from a random point of the frontier mixes shallow and deep branches.
    const std::uint64_t planned = scaled(kFolders);
    // Should the frontier run dry first, there are fewer folders than planned; plan_files()
    // subtracts the real number, so files make up the difference and the entry total still fits.
    while (folders_.size() - 1 < planned && !frontier.empty()) {
        // Mostly the shallower of two random candidates grows: real trees are
        // bushier near the top than a purely random growth makes them.
        std::size_t at = below(frontier.size());
        const std::size_t other = below(frontier.size());
        if (unit() < 0.6 && folders_[frontier[other]].depth < folders_[frontier[at]].depth)
            at = other;
        const int parent = frontier[at];
        // Removes the chosen folder by moving the last one into its place, which is cheap because
        // the frontier's order doesn't matter. Each folder thus grows at most once.
        frontier[at] = frontier.back();
        frontier.pop_back();
        // From depth 3 on, 42% of the folders stay leaves, 28% get one or two children, 20% three
        // to six, 8.5% up to twenty, and the last 1.5% a wide fan of 25 to 250.
        const double u = unit();
        std::uint64_t children = 0;
        if (folders_[parent].depth < 3) // the top levels always branch out
            children = between(3, 12);
        else if (u < 0.42)
            children = 0;
        else if (u < 0.70)
            children = between(1, 2);
        else if (u < 0.90)
            children = between(3, 6);
        else if (u < 0.985)
            children = between(7, 20);
        else
            children = between(25, 250);
        // The size is checked for each child too, as one wide fan could otherwise overshoot the
        // plan.
        for (std::uint64_t c = 0; c < children && folders_.size() - 1 < planned; ++c)
            add_child(parent);
    }
}

void TreeGenerator::plan_files()
{
    // Reserved now because these 13 entries are added later: six files, three links, the archive
    // folder and its three files. Changing what is planted means changing this sum, or
    // ensure_tree() rejects the plan for missing its size.
    const std::uint64_t planted = 6 + 3 + 1 + 3; // see plant_rare_term
    std::vector<std::uint64_t> huge;
    // Cycles through the listed sizes: a tree twice the default gets twelve huge folders, each
    // size twice, while one half the size gets the first three, 12,500 files together.
    for (std::uint64_t i = 0; i < scaled(kHugeFolderCount); ++i)
        huge.push_back(kHugeFolders[i % kHugeFolderCount]);
    std::uint64_t huge_total = 0;
    for (std::uint64_t n : huge)
        huge_total += n;
    const std::uint64_t links = file_links() + folder_links() + dangling_links();
    // What is left for ordinary folders once everything else has its share. The arithmetic is
    // unsigned, so the parts subtracted must not exceed entries_.
    const std::uint64_t regular = entries_ - (folders_.size() - 1) - links - planted - huge_total;

    // Skewed weights: many empty or tiny folders, a long tail of full ones.
    std::vector<std::uint64_t> counts(folders_.size(), 0);
    std::uint64_t weight_sum = 0;
    for (std::size_t f = 0; f < folders_.size(); ++f) {
        const double u = unit();
        std::uint64_t w = 0;
        if (u < 0.18)
            w = 0;
        else if (u < 0.55)
            w = between(1, 8);
        else if (u < 0.85)
            w = between(9, 30);
        else if (u < 0.98)
            w = between(31, 150);
        else
            w = between(200, 900);
        counts[f] = w;
        weight_sum += w;
    }
    std::uint64_t total = 0;
    // Turns weights into file counts: with 500,000 files to place and a weight sum of 1,000,000,
    // each unit of weight is worth half a file.
    const double scale = static_cast<double>(regular) / static_cast<double>(weight_sum);
    for (auto &c : counts) {
        // Adding a random fraction before cutting off rounds up in proportion to the remainder:
        // 2.3 becomes 3 about three times in ten and 2 otherwise. Plain truncation would empty
        // many small folders.
        c = static_cast<std::uint64_t>(static_cast<double>(c) * scale + unit());
        total += c;
    }
    // Rounding leaves the sum slightly off, so single files are added to or taken from random
    // folders until it matches exactly. An empty folder can gain a file this way.
    while (total < regular) {
        ++counts[below(counts.size())];
        ++total;
    }
    while (total > regular) {
        auto &c = counts[below(counts.size())];
        // Empty folders are passed over, since taking one from an unsigned zero would wrap to a
        // huge count.
        if (c > 0) {
            --c;
            --total;
        }
    }
    // The huge folders sit a few levels down, where such dumps usually are.
    std::vector<int> huge_candidates;
    for (std::size_t f = 1; f < folders_.size(); ++f) {
        if (folders_[f].depth >= 2 && folders_[f].depth <= 7)
            huge_candidates.push_back(static_cast<int>(f));
    }
    // A chosen candidate leaves the list, so no folder receives two dumps. The dump comes on top
    // of the folder's ordinary files. There must be at least as many candidates as dumps.
    for (std::uint64_t n : huge) {
        const std::size_t at = below(huge_candidates.size());
        counts[huge_candidates[at]] += n;
        huge_candidates[at] = huge_candidates.back();
        huge_candidates.pop_back();
    }

    // Names must be unique in their folder, also against the subfolders' names.
    std::vector<std::vector<int>> children(folders_.size());
    for (std::size_t f = 1; f < folders_.size(); ++f)
        children[folders_[f].parent].push_back(static_cast<int>(f));
    std::unordered_set<std::string> taken;
    for (std::size_t f = 0; f < folders_.size(); ++f) {
        taken.clear();
        for (int child : children[f])
            taken.insert(folders_[child].name);
        for (std::uint64_t i = 0; i < counts[f]; ++i) {
            std::string name = file_name(i);
            // A name already used by a subfolder or an earlier file gets "~" appended until it is
            // free; otherwise create() would fail on the second one.
            while (!taken.insert(name).second)
                name += '~';
            // Files are appended folder by folder, which lets create() open most folders once for
            // all their files.
            files_.push_back({static_cast<int>(f), std::move(name)});
        }
    }
}

void TreeGenerator::plan_links()
{
    // Runs on through all three loops, so every link has its own number: by default 0 to 1,199 for
    // files, 1,200 to 1,499 for folders and 1,500 to 1,502 for dangling ones. That keeps link
    // names unique without a lookup.
    std::uint64_t n = 0;
    for (std::uint64_t i = 0; i < file_links(); ++i) {
        // The target is an index into files_; later code just appends to that table, so the index
        // stays valid.
        const int target = static_cast<int>(below(files_.size()));
        const int where = static_cast<int>(below(folders_.size()));
        links_.push_back(
            {where, "link " + std::to_string(n++) + " to " + files_[target].name, LinkKind::ToFile, target});
    }
    for (std::uint64_t i = 0; i < folder_links(); ++i) {
        const int where = static_cast<int>(below(folders_.size()));
        // Every fifth points up the tree: a walk that followed links would loop.
        int target = static_cast<int>(below(folders_.size()));
        // The root is left out because its parent is -1, which is no index into folders_.
        if (i % 5 == 0 && where != 0)
            target = folders_[where].parent;
        links_.push_back({where,
                          "link " + std::to_string(n++) + " to " +
                              (target == 0 ? std::string("root") : folders_[target].name),
                          LinkKind::ToFolder, target});
    }
    for (std::uint64_t i = 0; i < dangling_links(); ++i) {
        const int where = static_cast<int>(below(folders_.size()));
        links_.push_back({where, "broken link " + std::to_string(n++), LinkKind::Dangling, -1});
    }
}

// Adds a known set of matches for the rare term, so a search's result can be checked against fixed
// totals. Needs at least one folder at depth 3 or more.
void TreeGenerator::plant_rare_term()
{
    std::vector<int> deep;
    for (std::size_t f = 1; f < folders_.size(); ++f) {
        if (folders_[f].depth >= 3)
            deep.push_back(static_cast<int>(f));
    }
    // The list was gathered before the archive folder exists, so no other planted entry can land
    // inside it and be counted by its path as well.
    const auto somewhere_deep = [&] { return deep[below(deep.size())]; };

    // In the file's own name, in every case and script mix, with and without an extension.
    for (const char *name :
         {"Zqxj_report.txt", "notes zqxj.md", "ZQXJ照片.jpg", "old.zqxj", "zqxj", "项目zqxj计划.docx"})
        files_.push_back({somewhere_deep(), name});
    links_.push_back(
        {somewhere_deep(), "zqxj-link.txt", LinkKind::ToFile, static_cast<int>(below(files_.size()))});
    links_.push_back({somewhere_deep(), "zqxj-dangling.pdf", LinkKind::Dangling, -1});
    links_.push_back({somewhere_deep(), "zqxj-folder-link", LinkKind::ToFolder, somewhere_deep()});
    // In a folder's name only: its files match by their path.
    const int parent = somewhere_deep();
    // Appended last, still after its parent, so the parent-before-child order holds.
    folders_.push_back({parent, folders_[parent].depth + 1, "Zqxj-archive"});
    const int archive = static_cast<int>(folders_.size() - 1);
    for (const char *name : {"a.txt", "b 2.pdf", "照片.png"})
        files_.push_back({archive, name});

    // Names: 6 files + 2 links to files or nothing; paths add the archive's 3 files;
    // find and fd also report the folder and the link to a folder.
    rare_.ours = 6 + 2 + 3;
    // 10 in all: the six files, the two links to a file or nothing, the link to a folder, and the
    // archive folder. The archive's three files are missing, because a search by name sees just
    // the last part of a path.
    rare_.find_name = 6 + 2 + 1 + 1;
    // 13, the ten above plus the archive's three files. These totals assume a walk that doesn't
    // follow links, since the folder link may lead to other planted entries.
    rare_.full_path = 6 + 2 + 1 + 1 + 3;
}

void TreeGenerator::count()
{
    stats_ = {};
    stats_.folders = folders_.size() - 1;
    stats_.files = files_.size();
    // Indexes 0 to 13: depths up to kMaxDepth, plus one for an archive folder planted below a
    // folder at the limit.
    stats_.folders_by_depth.assign(kMaxDepth + 2, 0);
    std::vector<std::uint64_t> entries(folders_.size(), 0);
    const auto name = [&](const std::string &n) {
        stats_.name_bytes += n.size();
        if (!is_ascii(n))
            ++stats_.non_ascii_names;
    };
    for (std::size_t f = 1; f < folders_.size(); ++f) {
        const int depth = folders_[f].depth;
        stats_.max_depth = std::max(stats_.max_depth, depth);
        ++stats_.folders_by_depth[static_cast<std::size_t>(depth)];
        ++entries[folders_[f].parent];
        name(folders_[f].name);
    }
    for (const auto &file : files_) {
        ++entries[file.folder];
        name(file.name);
    }
    for (const auto &link : links_) {
        ++entries[link.folder];
        name(link.name);
        switch (link.kind) {
        case LinkKind::ToFile: ++stats_.file_links; break;
        case LinkKind::ToFolder: ++stats_.folder_links; break;
        case LinkKind::Dangling: ++stats_.dangling_links; break;
        }
    }
    // Direct entries of one folder, with subfolders and links included but nothing deeper. The
    // root's slot means the range is never empty.
    stats_.largest_folder = *std::max_element(entries.begin(), entries.end());
}

// This text is also the marker file that read_tree_marker() parses: the layout tag must come
// first, and the "entries " and "folders " lines must keep their wording. The total must equal the
// generator's size for the tree to be found again.
std::string TreeGenerator::describe() const
{
    const std::uint64_t total =
        stats_.folders + stats_.files + stats_.file_links + stats_.folder_links + stats_.dangling_links;
    std::ostringstream out;
    out << kLayoutTag << ", seed " << seed_ << "\n"
        << "entries " << total << " (root not counted)\n"
        << "folders " << stats_.folders << "\n"
        << "files " << stats_.files << "\n"
        << "links to files " << stats_.file_links << ", to folders " << stats_.folder_links << ", dangling "
        << stats_.dangling_links << "\n"
        << "max depth " << stats_.max_depth << ", fullest folder " << stats_.largest_folder << " entries\n"
        << "folders by depth";
    for (std::size_t d = 1; d < stats_.folders_by_depth.size(); ++d)
        out << ' ' << stats_.folders_by_depth[d];
    out << "\n"
        << "average name " << static_cast<double>(stats_.name_bytes) / static_cast<double>(total)
        << " bytes, non-ASCII names " << stats_.non_ascii_names << "\n"
        << "term " << kRareTerm << ": ours " << rare_.ours << ", find -iname " << rare_.find_name
        << ", full path " << rare_.full_path << "\n";
    return out.str();
}

// Makes folders first, then files, then links, and stops at the first failure, leaving what was
// made; the ".building" marker then tells the next run to clear it away.
bool TreeGenerator::create(const std::string &root, std::string &error) const
{
    // Reads errno, so it has to be called straight after the system call that failed.
    const auto fail = [&](const std::string &what, const std::string &path) {
        error = what + " " + path + ": " + std::strerror(errno);
        return false;
    };
    // Fails if the root already exists, so a tree is not mixed into an existing folder.
    if (::mkdir(root.c_str(), 0755) != 0)
        return fail("cannot create", root);
    std::vector<std::string> paths(folders_.size());
    paths[0] = root;
    for (std::size_t f = 1; f < folders_.size(); ++f) {
        paths[f] = paths[folders_[f].parent] + "/" + folders_[f].name;
        if (::mkdir(paths[f].c_str(), 0755) != 0)
            return fail("cannot create", paths[f]);
    }
    if (folders_.size() > 100'000)
        std::fprintf(stderr, "  %zu folders\n", folders_.size() - 1);
    // About ten progress lines, none closer than 100,000 files apart.
    const std::uint64_t every = std::max<std::uint64_t>(100'000, files_.size() / 10 / 100'000 * 100'000);

    // One descriptor per folder, kept while its entries are created.
    int open_folder = -1;
    int dirfd = -1;
    // Reopens just when the folder changes, closing the previous descriptor. Creating by name
    // relative to it saves resolving the whole path for each file.
    const auto enter = [&](int folder) {
        if (folder == open_folder)
            return true;
        if (dirfd >= 0)
            ::close(dirfd);
        open_folder = folder;
        dirfd = ::open(paths[folder].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return dirfd >= 0;
    };
    std::uint64_t made = 0;
    for (const auto &file : files_) {
        if (!enter(file.folder))
            return fail("cannot open", paths[file.folder]);
        // O_EXCL turns a name planned twice into an error instead of quietly leaving the tree one
        // entry short. The files stay empty.
        const int fd = ::openat(dirfd, file.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return fail("cannot create", paths[file.folder] + "/" + file.name);
        ::close(fd);
        // With 2,500,000 files, a tenth is 250,000, rounded down to 200,000 between lines, so
        // twelve are printed.
        if (++made % every == 0)
            std::fprintf(stderr, "  %llu files\n", static_cast<unsigned long long>(made));
    }
    for (const auto &link : links_) {
        if (!enter(link.folder))
            return fail("cannot open", paths[link.folder]);
        std::string target;
        switch (link.kind) {
        case LinkKind::ToFile:
            target = paths[files_[link.target].folder] + "/" + files_[link.target].name;
            break;
        case LinkKind::ToFolder: target = paths[link.target]; break;
        // No planned folder has this name, so the target can't exist.
        case LinkKind::Dangling: target = root + "/no such folder/" + link.name; break;
        }
        if (::symlinkat(target.c_str(), dirfd, link.name.c_str()) != 0)
            return fail("cannot link", paths[link.folder] + "/" + link.name);
    }
    if (dirfd >= 0)
        ::close(dirfd);
    return true;
}

// Gives each size its own root: 3,000,000 ends in "-3m", 250,000 in "-250k" and 1,234,567 in its
// plain number. Millions are tested first because they are multiples of a thousand too.
std::string default_tree_root(std::uint64_t entries)
{
    const std::string base = "/tmp/finder-bench-tree";
    if (entries == kDefaultTreeEntries)
        return base;
    if (entries % 1'000'000 == 0)
        return base + "-" + std::to_string(entries / 1'000'000) + "m";
    if (entries % 1'000 == 0)
        return base + "-" + std::to_string(entries / 1'000) + "k";
    return base + "-" + std::to_string(entries);
}

bool parse_tree_size(const std::string &text, std::uint64_t &entries)
{
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    // Twelve digits times a million stay below 10^18, so neither the conversion nor the suffix can
    // overflow 64 bits.
    if (digits == 0 || digits > 12)
        return false;
    std::uint64_t n = std::stoull(text.substr(0, digits));
    // The whole rest must be a known suffix: "250k" gives 250,000, while "10kb" and "1.5m" are
    // refused. The caller's value changes on success alone.
    const std::string suffix = text.substr(digits);
    if (suffix == "k" || suffix == "K")
        n *= 1'000;
    else if (suffix == "m" || suffix == "M")
        n *= 1'000'000;
    else if (!suffix.empty())
        return false;
    if (n < kSmallestTreeEntries)
        return false;
    entries = n;
    return true;
}

bool read_tree_marker(const std::string &root, TreeMarker &marker)
{
    // The marker is describe()'s text: the layout first, then one figure a line.
    std::ifstream in(root + ".complete");
    std::string line;
    // rfind with position 0 can match just at the start, which makes it a prefix test. A marker of
    // another layout fails here, and ensure_tree() then rebuilds the tree.
    if (!std::getline(in, line) || line.rfind(kLayoutTag, 0) != 0)
        return false;
    marker = {};
    bool sized = false;
    while (std::getline(in, line)) {
        if (line.rfind("entries ", 0) == 0) {
            // Skips the eight characters of "entries "; the conversion stops at the text after the
            // number.
            marker.entries = std::strtoull(line.c_str() + 8, nullptr, 10);
            sized = marker.entries > 0;
        } else if (line.rfind("folders ", 0) == 0 && line.rfind("folders by", 0) != 0) {
            marker.folders = std::strtoull(line.c_str() + 8, nullptr, 10);
        }
    }
    return sized;
}

// The ".building" marker is written before the tree and removed last, while ".complete" appears
// after everything is made. A run cut short in between leaves ".building" without a valid
// ".complete", and the next call starts over; one cut short after ".complete" is written finds a
// finished tree.
bool ensure_tree(const std::string &root, std::uint64_t entries, std::string &error)
{
    // The markers sit beside the tree, so the tree holds exactly what was planned.
    const std::string complete = root + ".complete";
    const std::string building = root + ".building";
    TreeGenerator generator(entries);
    TreeMarker marker;
    if (exists(complete) && exists(root) && read_tree_marker(root, marker)) {
        if (marker.entries == generator.entries())
            return true;
        // A large tree takes minutes to make: never thrown away for a mistyped size.
        error = root + " holds a generated tree of " + std::to_string(marker.entries) + " entries, not " +
                std::to_string(generator.entries()) + "; give its size, another root, or remove it and " +
                complete;
        return false;
    }
    // A marker shows the tree came from this generator and may be deleted. A root without either
    // marker is someone's own folder and is left alone below.
    if (exists(complete) || exists(building)) {
        std::fprintf(stderr, "removing the incomplete or outdated tree %s\n", root.c_str());
        if (!remove_tree(root)) {
            error = "cannot remove " + root;
            return false;
        }
        ::unlink(complete.c_str());
    } else if (exists(root)) {
        error = root + " exists but was not made by this generator; walk it with --root instead";
        return false;
    }
    if (!write_file(building, "building " + std::to_string(generator.entries()) + " entries\n")) {
        error = "cannot write " + building;
        return false;
    }
    std::fprintf(stderr, "building %s (%llu entries) ...\n", root.c_str(),
                 static_cast<unsigned long long>(generator.entries()));
    const auto start = std::chrono::steady_clock::now();
    generator.plan();
    // The marker's entry count is what tells one size from another.
    const auto &stats = generator.stats();
    // Checked before anything of the tree is created: a wrong total would end up in the marker,
    // and each later run would refuse the tree as one of another size.
    if (stats.folders + stats.files + stats.file_links + stats.folder_links + stats.dangling_links !=
        generator.entries()) {
        error = "the plan misses its size of " + std::to_string(generator.entries()) + " entries";
        return false;
    }
    if (!generator.create(root, error))
        return false;
    if (!write_file(complete, generator.describe())) {
        error = "cannot write " + complete;
        return false;
    }
    ::unlink(building.c_str());
    std::fprintf(stderr, "built %s in %.0f s\n", root.c_str(),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return true;
}

} // namespace bench
