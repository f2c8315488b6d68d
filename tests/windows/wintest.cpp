// The Windows branches that need no Qt, built with a cross compiler and run
// under wine: the directory lister, the walk's paths, the drive test, the
// folder rule, file removal, and the name index kept up to date by
// ReadDirectoryChangesW.

#include "index/rootindex.h"
#include "paths/pathrules.h"
#include "results/removefile.h"
#include "search/drivetest_win.h"
#include "walk/dirlister.h"
#include "walk/walker.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Raised by check and read once by wmain, which turns it into the exit status. A plain int is
// enough because every check is made on the thread that runs wmain.
int failures = 0;

// A failed check is counted and the test goes on, so a test that can't continue after one has to
// return by itself, as test_index does without a watcher. The detail is printed on a pass as well
// as on a failure.
void check(bool ok, const char *what, const std::string &detail = {})
{
    std::printf("%s: %s%s%s\n", ok ? "PASS" : "FAIL", what, detail.empty() ? "" : " -- ", detail.c_str());
    if (!ok)
        ++failures;
}

// Appends to out without clearing it, so a caller that reuses a buffer must empty it first. Only
// the bytes A to Z change, for example 'P' (80) to 'p' (112). Each byte of a multi-byte UTF-8
// character lies outside that range, so Chinese names pass through whole.
void ascii_lower(std::string_view in, std::string &out)
{
    for (char c : in)
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
}

// The folder must already exist. A failure is silent here and shows up later as a listing or
// search that lacks the file. A file already there is cut back to the one byte.
void make_file(const std::wstring &path)
{
    HANDLE h =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(h, "x", 1, &written, nullptr);
        // The file was opened with no sharing, so it has to be closed before the tests delete it
        // or rename a folder above it.
        CloseHandle(h);
    }
}

// The map sorts by name, so the lister's own sequence survives only in order, which is appended
// to. A listing that fails gives an empty map, the same as an empty folder does.
std::map<std::string, finder::EntryKind> listing_of(finder::DirLister &lister, const std::string &path,
                                                    std::vector<std::string> *order = nullptr)
{
    finder::DirListing listing;
    std::map<std::string, finder::EntryKind> kinds;
    if (!lister.list(path, listing))
        return kinds;
    for (const auto &entry : listing.entries()) {
        // The key is a string of its own because the listing ends with this function while the map
        // is returned.
        kinds[std::string(listing.name(entry))] = entry.kind;
        if (order)
            order->emplace_back(listing.name(entry));
    }
    return kinds;
}

void test_folder_rule()
{
    check(finder::parent_folder("C:/Users\\Public\\notes.txt") == "C:/Users\\Public",
          "folder of C:/Users\\Public\\notes.txt");
    // The root keeps its slash: on Windows "C:" alone means the current folder of that drive, not
    // its root.
    check(finder::parent_folder("C:/notes.txt") == "C:/", "folder of C:/notes.txt is the root");
    check(finder::parent_folder("C:/Users/Public/notes.txt") == "C:/Users/Public",
          "forward slashes count too");
    check(finder::base_name("C:/Users\\Public\\notes.txt") == "notes.txt", "base name across separators");
}

// The root already ends in a separator, so nothing is put between it and a name; below it a
// backslash is added. That is why the full paths in these tests mix both kinds of slash.
void test_paths()
{
    check(finder::join_path("C:/", "name") == "C:/name", "C:/ joined with a name");
    check(finder::join_path("C:/Users", "Public") == "C:/Users\\Public", "a folder below the root");
    check(finder::join_path("C:/Users\\Public", "name") == "C:/Users\\Public\\name", "deeper");
}

void test_drives()
{
    check(finder::drive_root_exists("C:/"), "C: exists");
    // Find a letter wine maps to nothing.
    DWORD drives = GetLogicalDrives();
    // Stays 0 if every letter tried is in use, which fails the check below and skips the test of a
    // missing drive.
    char free_letter = 0;
    // Tries Y down to E. Z is left out because wine normally maps it to the Unix root.
    for (char letter = 'Y'; letter > 'D'; --letter) {
        // Bit 0 of the mask stands for A, so C is bit 2 and Y is bit 24; a clear bit means the
        // letter has no drive.
        if (!(drives & (1u << (letter - 'A')))) {
            free_letter = letter;
            break;
        }
    }
    check(free_letter != 0, "a free drive letter");
    if (free_letter)
        check(!finder::drive_root_exists(std::string{free_letter, ':', '/'}),
              "a letter without a drive does not exist", std::string{free_letter, ':'});
}

// Makes C:\finder-test, which the index tests build in, and must run before them: it counts the
// entries of that folder, and theirs would add to the count. For the same reason it needs a folder
// without leftovers from an earlier run.
void test_lister_and_walk()
{
    const std::wstring root = L"C:\\finder-test";
    // CreateDirectoryW makes only the last folder of a path, so parents come before children.
    CreateDirectoryW(root.c_str(), nullptr);
    CreateDirectoryW((root + L"\\Users").c_str(), nullptr);
    CreateDirectoryW((root + L"\\Users\\Public").c_str(), nullptr);
    CreateDirectoryW((root + L"\\empty").c_str(), nullptr);
    make_file(root + L"\\top.txt");
    make_file(root + L"\\NoExtension");
    make_file(root + L"\\Users\\Public\\notes.txt");
    make_file(root + L"\\\u4e2d\u6587.txt"); // Chinese name
    // Wine answers success here without making a link; test links only where they exist.
    const std::wstring link = root + L"\\link_to_users";
    const bool dir_link =
        CreateSymbolicLinkW(link.c_str(), (root + L"\\Users").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) != 0 &&
        GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
    std::printf("note: a directory symbolic link %s\n", dir_link ? "exists" : "could not be made here");

    const std::string r = "C:/finder-test";
    auto lister = finder::make_platform_lister(r);
    std::vector<std::string> order;
    auto kinds = listing_of(*lister, r, &order);
    // Five entries are Users, empty, top.txt, NoExtension and the Chinese name; the link makes
    // six. The count is taken before the look-ups below because operator[] adds any name it
    // doesn't find.
    check(kinds.size() == (dir_link ? 6u : 5u), "root lists every entry, without . and ..",
          std::to_string(kinds.size()));
    check(kinds["top.txt"] == finder::EntryKind::File, "a file is a file");
    check(kinds["Users"] == finder::EntryKind::Folder, "a folder is a folder");
    // These six bytes are the UTF-8 form of the two characters the file was made with, U+4E2D and
    // U+6587.
    check(kinds["\xe4\xb8\xad\xe6\x96\x87.txt"] == finder::EntryKind::File,
          "a Chinese name arrives as UTF-8");
    if (dir_link)
        check(kinds["link_to_users"] == finder::EntryKind::Skip,
              "a symbolic link to a folder is not entered");

    finder::DirListing listing;
    check(!lister->list("C:/finder-test/missing", listing), "a missing folder cannot be listed");
    check(!lister->list("C:/finder-test/top.txt", listing), "a file cannot be listed");

    // The walk: C:/ style root, backslashes below it, files before subfolders.
    std::atomic<bool> stop{false};
    finder::WalkQuery query;
    query.term = "public";
    finder::Walker walker(query, &ascii_lower, *lister);
    std::vector<std::string> hits;
    walker.run(r, stop, [&](std::string_view p) { hits.emplace_back(p); });
    // The file name doesn't contain the term; its folder Public does, once folded to lower case.
    // Comparing the whole vector also rules out a second hit.
    check(hits == std::vector<std::string>{"C:/finder-test\\Users\\Public\\notes.txt"},
          "a folder-qualified hit reads C:/...\\Users\\Public\\notes.txt", hits.empty() ? "" : hits[0]);

    // Separators below the root are backslashes, so the text there reads Users\Public and a term
    // with a forward slash can't be found in it.
    query.term = "users/public";
    finder::Walker slash(query, &ascii_lower, *lister);
    hits.clear();
    slash.run(r, stop, [&](std::string_view p) { hits.emplace_back(p); });
    check(hits.empty(), "users/public matches nothing below the root");

    // An empty term matches every file, which makes the result a full list of the tree.
    query.term = "";
    finder::Walker all(query, &ascii_lower, *lister);
    hits.clear();
    all.run(r, stop, [&](std::string_view p) { hits.emplace_back(p); });
    // A path that is absent gets hits.size(), a place after every real hit, so a missing top.txt
    // fails the order check.
    const auto pos = [&](const std::string &p) {
        return std::find(hits.begin(), hits.end(), p) - hits.begin();
    };
    // The four are top.txt, NoExtension, notes.txt and the Chinese name. Folders are not hits, and
    // entering the link would bring notes.txt in a second time.
    check(hits.size() == 4, "every file once", std::to_string(hits.size()));
    check(pos("C:/finder-test\\top.txt") < pos("C:/finder-test\\Users\\Public\\notes.txt"),
          "the root's files come before its subfolders'");

    // Removal: a file goes, a folder is refused.
    finder::RemoveOutcome gone = finder::remove_file(root + L"\\top.txt");
    check(gone.removed && GetFileAttributesW((root + L"\\top.txt").c_str()) == INVALID_FILE_ATTRIBUTES,
          "a file is removed");
    // The folder is empty, so the refusal can't come from its having contents.
    finder::RemoveOutcome folder = finder::remove_file(root + L"\\empty");
    check(!folder.removed && folder.error_code != 0 && !folder.message.empty(),
          "a folder is refused with a reason");
    check(GetFileAttributesW((root + L"\\empty").c_str()) != INVALID_FILE_ATTRIBUTES, "the folder stays");
    // Relies on the removal above having worked. The parent folder still exists, so the error is
    // about the file and not the path.
    finder::RemoveOutcome missing = finder::remove_file(root + L"\\top.txt");
    check(!missing.removed && missing.error_code == ERROR_FILE_NOT_FOUND, "a file already gone is refused",
          std::to_string(missing.error_code));
}

// The reference answer the index is held against. Lister and walker are made anew for each call,
// so nothing found earlier can carry over. Hits stay in walk order, and since callers compare
// whole vectors, an index that finds the same files in another order fails too.
std::vector<std::string> walk_hits(const std::string &root, const std::string &term)
{
    auto lister = finder::make_platform_lister(root);
    finder::WalkQuery query;
    query.term = term;
    finder::Walker walker(query, &ascii_lower, *lister);
    std::atomic<bool> stop{false};
    std::vector<std::string> hits;
    walker.run(root, stop, [&](std::string_view p) { hits.emplace_back(p); });
    return hits;
}

// The counterpart of walk_hits: only the index outlives the call, so whatever a repeat search
// saves must come from there.
std::vector<std::string> index_hits(finder::RootIndex &index, const std::string &term)
{
    auto lister = finder::make_platform_lister(index.root());
    finder::WalkQuery query;
    query.term = term;
    finder::Walker walker(query, &ascii_lower, *lister);
    std::atomic<bool> stop{false};
    std::vector<std::string> hits;
    finder::search_index(
        index, walker, *lister, stop, [&](std::string_view p) { hits.emplace_back(p); }, [] {});
    return hits;
}

// What the interface thread does as the watcher's event turns signalled.
std::size_t take_changes(finder::ChangeWatcher &watcher, finder::RootIndex &index)
{
    const HANDLE ready = reinterpret_cast<HANDLE>(watcher.handle());
    std::vector<finder::Change> changes;
    // Changes can arrive in several batches, so reading goes on until a full second passes without
    // a signal. Each call therefore takes at least a second, and it would not end while changes
    // keep coming.
    while (WaitForSingleObject(ready, 1000) == WAIT_OBJECT_0)
        watcher.read(changes);
    // Taken before the move below, after which the vector's size can't be relied on.
    const std::size_t count = changes.size();
    index.add_changes(std::move(changes));
    return count;
}

void test_index()
{
    const std::wstring root = L"C:\\finder-test\\index";
    // Its parent is the folder test_lister_and_walk made; without it this call and all those below
    // it fail.
    CreateDirectoryW(root.c_str(), nullptr);
    for (const wchar_t *folder : {L"\\a", L"\\a\\deep", L"\\b", L"\\c", L"\\d", L"\\d\\e"})
        CreateDirectoryW((root + folder).c_str(), nullptr);
    for (const wchar_t *file : {L"\\top.txt", L"\\a\\match-1.txt", L"\\a\\deep\\x.md", L"\\b\\match-2.txt",
                                L"\\c\\plain.txt", L"\\d\\e\\untouched-match.txt"})
        make_file(root + file);

    const std::string r = "C:/finder-test/index";
    std::shared_ptr<finder::ChangeWatcher> watcher = finder::make_change_watcher();
    check(watcher && watcher->watch_root(r), "ReadDirectoryChangesW watches the root with its subtree");
    if (!watcher)
        return;
    // The watch is already running when the index is made, so a change that comes after the first
    // search has listed a folder is still reported.
    finder::RootIndex index(r, watcher);
    check(index_hits(index, "match") == walk_hits(r, "match"), "the first search over the index is a walk");
    // Read straight after the first search, since the figure describes the latest search only. It
    // is the full cost that the later, partial listing is measured against.
    const std::size_t all = finder::index_figures(index).listed_last;
    // The term differs from the first search on purpose: what is remembered is the tree, not the
    // hits for one term.
    check(index_hits(index, "") == walk_hits(r, ""), "a repeat search answers from memory");
    check(finder::index_figures(index).listed_last == 0, "and lists nothing");

    // Changes anywhere below the root reach the one watch, as paths below it.
    make_file(root + L"\\a\\deep\\match-new.txt");
    DeleteFileW((root + L"\\b\\match-2.txt").c_str());
    // Renaming the folder turns plain.txt, which didn't match before, into a hit through its
    // folder's name, so the index has to apply new names to files it already knew.
    MoveFileW((root + L"\\c").c_str(), (root + L"\\c-match").c_str());
    CreateDirectoryW((root + L"\\fresh").c_str(), nullptr);
    make_file(root + L"\\fresh\\inside.txt");
    std::printf("note: %zu changes reported\n", take_changes(*watcher, index));
    const auto after = index_hits(index, "match");
    const std::size_t listed = finder::index_figures(index).listed_last;
    check(after == walk_hits(r, "match"), "after the changes the index equals a walk",
          std::to_string(after.size()));
    // More than zero because the new folder has to be read, fewer than the first search because
    // nothing below d changed.
    check(listed > 0 && listed < all, "only what changed was listed again",
          std::to_string(listed) + " of " + std::to_string(all));
    check(index_hits(index, "") == walk_hits(r, ""), "every file too");
}

// The platform's lister with junctions where wine makes none: a folder of a
// name in junctions is reported as one, and lists what the folder it leads
// to holds, outside the root and its watch; one in refused denies its
// listing to everyone, as C:\Documents and Settings does.
class JunctionLister final : public finder::DirLister {
public:
    // The keys of junctions and the names in refused are folders directly below root. The targets
    // are full paths without a trailing separator, because resolve appends the rest of the path,
    // separator included.
    JunctionLister(std::string root, std::map<std::string, std::string> junctions,
                   std::set<std::string> refused)
        : root_(std::move(root)), junctions_(std::move(junctions)), refused_(std::move(refused)),
          inner_(finder::make_platform_lister(root_))
    {
    }
    bool list(const std::string &path, finder::DirListing &out) override
    {
        // Cleared first, so a refused or failed listing leaves nothing from an earlier call
        // behind.
        out.clear();
        const std::string real = resolve(path);
        if (real.empty())
            return false;
        finder::DirListing listed;
        if (!inner_->list(real, listed))
            return false;
        // Compares the path that was asked for, not the one it leads to, so a folder of the same
        // name deeper down is not reported as a junction.
        const bool at_root = path == root_;
        for (const auto &entry : listed.entries()) {
            const std::string name(listed.name(entry));
            const bool junction = at_root && entry.kind == finder::EntryKind::Folder &&
                                  (junctions_.count(name) != 0 || refused_.count(name) != 0);
            // Only the redirect flag is changed, and one the platform's lister has set already is
            // kept.
            out.add(name, entry.kind, entry.link, entry.redirect || junction, entry.id);
        }
        return true;
    }
    // Behind a refused folder the answer is Unknown and not that the entry is gone, since nothing
    // could be seen there.
    finder::EntryNow entry_now(const std::string &folder, std::string_view name) override
    {
        const std::string real = resolve(folder);
        return real.empty() ? finder::EntryNow::Unknown : inner_->entry_now(real, name);
    }

private:
    // Where a path below the root leads; empty where its listing is refused.
    std::string resolve(const std::string &path) const
    {
        // The root itself, with or without a separator after it, and paths outside it are passed
        // on unchanged.
        if (path.size() <= root_.size() + 1 || path.compare(0, root_.size(), root_) != 0)
            return path;
        const std::string rest = path.substr(root_.size() + 1);
        // Without a further backslash find gives npos, and the whole rest is the first name.
        const std::string first = rest.substr(0, rest.find('\\'));
        if (refused_.count(first) != 0)
            return {};
        const auto junction = junctions_.find(first);
        if (junction == junctions_.end())
            return path;
        // With "entered" leading to C:/finder-test/junctions/target, a path ending in
        // root\entered\sub has the rest "entered\sub" and becomes
        // C:/finder-test/junctions/target\sub. For the junction itself nothing is left to append.
        return junction->second + rest.substr(first.size());
    }

    std::string root_;
    std::map<std::string, std::string> junctions_;
    std::set<std::string> refused_;
    // Declared after root_ because it is built from it: members are initialised in order of
    // declaration, and the constructor's own root has been moved from by then.
    std::unique_ptr<finder::DirLister> inner_;
};

// A null index means a plain walk. Both sides of a comparison go through the same lister, so a
// difference between them comes from the index and not from how junctions are shown.
std::vector<std::string> hits_through(finder::DirLister &lister, finder::RootIndex *index,
                                      const std::string &root, const std::string &term)
{
    finder::WalkQuery query;
    query.term = term;
    finder::Walker walker(query, &ascii_lower, lister);
    std::atomic<bool> stop{false};
    std::vector<std::string> hits;
    const auto on_hit = [&](std::string_view p) { hits.emplace_back(p); };
    if (index)
        finder::search_index(*index, walker, lister, stop, on_hit, [] {});
    else
        walker.run(root, stop, on_hit);
    return hits;
}

void test_index_with_junctions()
{
    // The shape of C:\: junctions that refuse their listing, and one the walk
    // enters that leads to a folder outside the root.
    const std::wstring base = L"C:\\finder-test\\junctions";
    const std::wstring root = base + L"\\root";
    CreateDirectoryW(base.c_str(), nullptr);
    CreateDirectoryW(root.c_str(), nullptr);
    for (const wchar_t *folder :
         {L"\\a", L"\\b", L"\\Documents and Settings", L"\\Application Data", L"\\entered"})
        CreateDirectoryW((root + folder).c_str(), nullptr);
    for (const wchar_t *file : {L"\\top-match.txt", L"\\a\\match-a.txt", L"\\b\\plain.txt",
                                L"\\Documents and Settings\\match-hidden.txt"})
        make_file(root + file);
    // Beside the root and not in it, so the watch on the root reports nothing that happens here.
    const std::wstring target = base + L"\\target";
    CreateDirectoryW(target.c_str(), nullptr);
    CreateDirectoryW((target + L"\\sub").c_str(), nullptr);
    make_file(target + L"\\match-target.txt");
    make_file(target + L"\\sub\\deep-match.txt");

    const std::string r = "C:/finder-test/junctions/root";
    // late-junction is named from the start though no such folder exists yet; it has no effect
    // until the folder is made near the end of the test.
    JunctionLister lister(r,
                          {{"entered", "C:/finder-test/junctions/target"},
                           {"late-junction", "C:/finder-test/junctions/target2"}},
                          {"Documents and Settings", "Application Data"});
    std::shared_ptr<finder::ChangeWatcher> watcher = finder::make_change_watcher();
    if (!watcher || !watcher->watch_root(r)) {
        check(false, "ReadDirectoryChangesW watches the root with junctions");
        return;
    }
    finder::RootIndex index(r, watcher);
    // Four hits are due: top-match.txt, a\match-a.txt, and below entered match-target.txt and
    // sub\deep-match.txt. match-hidden.txt is on the disk but behind a refused folder.
    const auto first = hits_through(lister, &index, r, "match");
    check(first == hits_through(lister, nullptr, r, "match"),
          "a root with junctions: the first search is a walk", std::to_string(first.size()));
    check(index.unusable().empty(), "the root with junctions is indexed", index.unusable());
    check(std::find(first.begin(), first.end(),
                    "C:/finder-test/junctions/root\\entered\\sub\\deep-match.txt") != first.end(),
          "what the entered junction leads to is searched");

    // Repeats: the refused junctions are tried again and the entered one is
    // listed with what lies below it; nothing else.
    check(hits_through(lister, &index, r, "match") == hits_through(lister, nullptr, r, "match"),
          "a repeat equals a walk");
    // The plain walk in the comparison above doesn't touch the index, so this is still the figure
    // of the repeat search. The folders a and b are not in it because the watch covers them.
    const std::size_t listed = finder::index_figures(index).listed_last;
    check(listed == 4, "a repeat lists the two refused junctions, the entered one and its folder",
          std::to_string(listed));
    check(index.unusable().empty(), "and the root stays indexed", index.unusable());

    // Below the junction nothing reaches the root's watch: listed all the same.
    make_file(target + L"\\sub\\late-match.txt");
    DeleteFileW((target + L"\\match-target.txt").c_str());
    make_file(root + L"\\b\\match-b.txt");
    std::printf("note: %zu changes reported\n", take_changes(*watcher, index));
    // Five hits are due: the four from before, less match-target.txt, plus late-match.txt and
    // match-b.txt.
    const auto after = hits_through(lister, &index, r, "match");
    check(after == hits_through(lister, nullptr, r, "match"),
          "changes behind the junction and in the root equal a walk", std::to_string(after.size()));

    // A folder that appeared: the notice does not say what it is, so its
    // parent is listed again, which tells whether it is a junction.
    CreateDirectoryW((root + L"\\late").c_str(), nullptr);
    make_file(root + L"\\late\\late-one.txt");
    take_changes(*watcher, index);
    check(hits_through(lister, &index, r, "late") == hits_through(lister, nullptr, r, "late"),
          "a folder that appeared equals a walk");
    check(hits_through(lister, &index, r, "match") == hits_through(lister, nullptr, r, "match"),
          "and every later search");
    check(hits_through(lister, &index, r, "late") == hits_through(lister, nullptr, r, "late"),
          "and the next");
    // Still four after the later searches: the new folder late is not listed each time, as it
    // would be if it were taken for a junction.
    check(finder::index_figures(index).listed_last == 4, "placed by its parent, it is trusted again",
          std::to_string(finder::index_figures(index).listed_last));

    // A junction that appeared: what it leads to changes unseen by the
    // watch, and is listed at each search all the same.
    CreateDirectoryW((base + L"\\target2").c_str(), nullptr);
    make_file(base + L"\\target2\\plain2.txt");
    CreateDirectoryW((root + L"\\late-junction").c_str(), nullptr);
    take_changes(*watcher, index);
    // No file has this term yet, so both sides are empty. The search matters because it lets the
    // index learn of the junction before something changes behind it.
    check(hits_through(lister, &index, r, "zzz") == hits_through(lister, nullptr, r, "zzz"),
          "a junction that appeared equals a walk");
    make_file(base + L"\\target2\\zzz-new.txt");
    const auto behind = hits_through(lister, &index, r, "zzz");
    // The size is checked too, since two empty results would also be equal. No changes are taken
    // in between: the index has to find the file by listing the junction again.
    check(behind == hits_through(lister, nullptr, r, "zzz") && behind.size() == 1,
          "and what changed behind it, unseen by the watch", std::to_string(behind.size()));
}

} // namespace

// The order matters from test_lister_and_walk on: it makes the folder the two index tests need and
// has to count its entries before they add theirs.
int wmain(int, wchar_t **)
{
    test_folder_rule();
    test_paths();
    test_drives();
    test_lister_and_walk();
    test_index();
    test_index_with_junctions();
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
