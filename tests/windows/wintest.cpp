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

int failures = 0;

void check(bool ok, const char *what, const std::string &detail = {})
{
    std::printf("%s: %s%s%s\n", ok ? "PASS" : "FAIL", what, detail.empty() ? "" : " -- ", detail.c_str());
    if (!ok)
        ++failures;
}

void ascii_lower(std::string_view in, std::string &out)
{
    for (char c : in)
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
}

void make_file(const std::wstring &path)
{
    HANDLE h =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(h, "x", 1, &written, nullptr);
        CloseHandle(h);
    }
}

std::map<std::string, finder::EntryKind> listing_of(finder::DirLister &lister, const std::string &path,
                                                    std::vector<std::string> *order = nullptr)
{
    finder::DirListing listing;
    std::map<std::string, finder::EntryKind> kinds;
    if (!lister.list(path, listing))
        return kinds;
    for (const auto &entry : listing.entries()) {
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
    check(finder::parent_folder("C:/notes.txt") == "C:/", "folder of C:/notes.txt is the root");
    check(finder::parent_folder("C:/Users/Public/notes.txt") == "C:/Users/Public",
          "forward slashes count too");
    check(finder::base_name("C:/Users\\Public\\notes.txt") == "notes.txt", "base name across separators");
}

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
    char free_letter = 0;
    for (char letter = 'Y'; letter > 'D'; --letter) {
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

void test_lister_and_walk()
{
    const std::wstring root = L"C:\\finder-test";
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
    check(kinds.size() == (dir_link ? 6u : 5u), "root lists every entry, without . and ..",
          std::to_string(kinds.size()));
    check(kinds["top.txt"] == finder::EntryKind::File, "a file is a file");
    check(kinds["Users"] == finder::EntryKind::Folder, "a folder is a folder");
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
    check(hits == std::vector<std::string>{"C:/finder-test\\Users\\Public\\notes.txt"},
          "a folder-qualified hit reads C:/...\\Users\\Public\\notes.txt", hits.empty() ? "" : hits[0]);

    query.term = "users/public";
    finder::Walker slash(query, &ascii_lower, *lister);
    hits.clear();
    slash.run(r, stop, [&](std::string_view p) { hits.emplace_back(p); });
    check(hits.empty(), "users/public matches nothing below the root");

    query.term = "";
    finder::Walker all(query, &ascii_lower, *lister);
    hits.clear();
    all.run(r, stop, [&](std::string_view p) { hits.emplace_back(p); });
    const auto pos = [&](const std::string &p) {
        return std::find(hits.begin(), hits.end(), p) - hits.begin();
    };
    check(hits.size() == 4, "every file once", std::to_string(hits.size()));
    check(pos("C:/finder-test\\top.txt") < pos("C:/finder-test\\Users\\Public\\notes.txt"),
          "the root's files come before its subfolders'");

    // Removal: a file goes, a folder is refused.
    finder::RemoveOutcome gone = finder::remove_file(root + L"\\top.txt");
    check(gone.removed && GetFileAttributesW((root + L"\\top.txt").c_str()) == INVALID_FILE_ATTRIBUTES,
          "a file is removed");
    finder::RemoveOutcome folder = finder::remove_file(root + L"\\empty");
    check(!folder.removed && folder.error_code != 0 && !folder.message.empty(),
          "a folder is refused with a reason");
    check(GetFileAttributesW((root + L"\\empty").c_str()) != INVALID_FILE_ATTRIBUTES, "the folder stays");
    finder::RemoveOutcome missing = finder::remove_file(root + L"\\top.txt");
    check(!missing.removed && missing.error_code == ERROR_FILE_NOT_FOUND, "a file already gone is refused",
          std::to_string(missing.error_code));
}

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
    while (WaitForSingleObject(ready, 1000) == WAIT_OBJECT_0)
        watcher.read(changes);
    const std::size_t count = changes.size();
    index.add_changes(std::move(changes));
    return count;
}

void test_index()
{
    const std::wstring root = L"C:\\finder-test\\index";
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
    finder::RootIndex index(r, watcher);
    check(index_hits(index, "match") == walk_hits(r, "match"), "the first search over the index is a walk");
    const std::size_t all = finder::index_figures(index).listed_last;
    check(index_hits(index, "") == walk_hits(r, ""), "a repeat search answers from memory");
    check(finder::index_figures(index).listed_last == 0, "and lists nothing");

    // Changes anywhere below the root reach the one watch, as paths below it.
    make_file(root + L"\\a\\deep\\match-new.txt");
    DeleteFileW((root + L"\\b\\match-2.txt").c_str());
    MoveFileW((root + L"\\c").c_str(), (root + L"\\c-match").c_str());
    CreateDirectoryW((root + L"\\fresh").c_str(), nullptr);
    make_file(root + L"\\fresh\\inside.txt");
    std::printf("note: %zu changes reported\n", take_changes(*watcher, index));
    const auto after = index_hits(index, "match");
    const std::size_t listed = finder::index_figures(index).listed_last;
    check(after == walk_hits(r, "match"), "after the changes the index equals a walk",
          std::to_string(after.size()));
    check(listed > 0 && listed < all, "only what changed was listed again",
          std::to_string(listed) + " of " + std::to_string(all));
    check(index_hits(index, "") == walk_hits(r, ""), "every file too");
}

} // namespace

int wmain(int, wchar_t **)
{
    test_folder_rule();
    test_paths();
    test_drives();
    test_lister_and_walk();
    test_index();
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
