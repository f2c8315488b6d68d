// The live index under a working system's changes: a million changes in
// batches over the generated tree (busy folders filling and emptying, renames,
// folders made and removed, touches and mode changes, one large folder moved),
// a rare-term search through the index every 1,000 changes. Prints memory, the
// index's bytes, the search times and the compactions as it goes, and its
// checks at the end; before the changes, what the index holds per entry and
// the repeat of a term that matches nothing. Runs on a generated tree of any
// size. Linux: it reads /proc and changes the tree with POSIX calls.

#include "benchsupport.h"
#include "treegenerator.h"

#include "index/nameindex.h"
#include "search/searchthread.h"
#include "walk/dirlister.h"
#include "walk/walker.h"

#include <QCoreApplication>
#include <QString>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Every name this program makes holds it, so what a stopped run left behind is
// found again and removed by the next run.
constexpr std::string_view kTag = "finder-churn";
// A file of the tree renamed is "<its name><kRenamedTag><n>", so its name can be given back.
constexpr std::string_view kRenamedTag = ".finder-churn-r";
// Beside the tree: "<mode in octal> <path>" for each folder whose mode was
// changed, so a run that was killed has them restored by the next one.
constexpr std::string_view kModeJournal = ".churn-modes";

// The searches take turns over these: the tree's planted term, and two that
// only some of the changes' names hold, so new names must be found too.
const char *const kTerms[] = {bench::kRareTerm, "wqzk", "vbnq"};
// Held by no name of the tree nor of the changes: its search looks at every
// entry and reports none.
constexpr const char *kNoHitTerm = "qqqqzz";

// A signal handler may portably write only a flag of this type. The main loop tests it before each
// change, so an interrupted run still leaves the loop in order, prints its results and undoes its
// changes.
volatile std::sig_atomic_t g_interrupted = 0;

void on_signal(int)
{
    g_interrupted = 1;
}

// The SplitMix64 step. An addition, xor-shifts and multiplications by odd constants can each be
// reversed, so two different inputs never give the same output. file_name depends on that: the
// hexadecimal cache names made from different serials cannot collide.
std::uint64_t mix(std::uint64_t z)
{
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Takes the VmRSS line of the process's status, which the kernel gives in kB, and turns it into
// bytes: "VmRSS:   2048 kB" gives 2097152. The 6 skips the label, and strtoull passes over the
// blanks and stops at the unit. Answers 0 when the file or the line is not there.
std::uint64_t resident_bytes()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
}

double mib(std::uint64_t bytes)
{
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

using bench::median;

// The tree's own folders, each as a parent and a name, so the benchmark's
// bookkeeping adds little to the resident memory it reports.
class Folders {
public:
    // Item 0 is the root itself, with depth 0 and no name. Index 0 therefore means the root
    // everywhere else in the program, and it is where path stops climbing.
    explicit Folders(std::string root) : root_(std::move(root)) { items_.push_back({0, 0, 0, 0}); }

    std::size_t size() const { return items_.size(); }
    int depth(std::size_t i) const { return items_[i].depth; }

    // Climbs from the folder to the root by the parent indexes, then joins the names in reverse
    // order. For a folder b in a folder a of the root /t the chain is b, a and the result /t/a/b.
    // Index 0 gives an empty chain and so the root as it was passed in. The string is built anew
    // at each call, which is the price of not storing paths.
    std::string path(std::size_t i) const
    {
        std::vector<std::size_t> chain;
        for (; i != 0; i = items_[i].parent)
            chain.push_back(i);
        std::string out = root_;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            out.append("/").append(names_, items_[*it].name_at, items_[*it].name_size);
        return out;
    }

    // Every folder below the root, links not followed. Entries whose names hold
    // kTag are what an earlier run left: handed to leftover and not entered.
    void scan(const std::function<void(const std::string &)> &leftover)
    {
        // The vector grows while it is walked: each folder found is appended and reached later by
        // the same loop, so the tree is listed breadth first without recursion. It has to go by
        // index, since an append may move the items. A parent always stands before its children.
        for (std::size_t i = 0; i < items_.size(); ++i) {
            const std::string folder = path(i);
            DIR *dir = ::opendir(folder.c_str());
            // A folder that cannot be opened stays in the list as a folder without children, so
            // changes may still be drawn for it.
            if (!dir)
                continue;
            while (const dirent *entry = ::readdir(dir)) {
                const std::string_view name = entry->d_name;
                if (name == "." || name == "..")
                    continue;
                if (name.find(kTag) != std::string_view::npos) {
                    leftover(folder + "/" + std::string(name));
                    continue;
                }
                // The type in the directory entry saves a stat for each file. Some file systems
                // answer DT_UNKNOWN, and only then is lstat asked. It does not follow links, so a
                // link to a folder is not taken for a folder on either way.
                bool is_folder = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat st;
                    is_folder =
                        ::lstat((folder + "/" + std::string(name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
                }
                if (is_folder) {
                    // The name's offset is taken before the name is appended, so it points at
                    // where the name is about to start. The fields are narrow to keep an item
                    // small: offsets into names_ have 32 bits, name sizes and depths 16.
                    items_.push_back({static_cast<std::uint32_t>(i),
                                      static_cast<std::uint32_t>(names_.size()),
                                      static_cast<std::uint16_t>(name.size()),
                                      static_cast<std::uint16_t>(items_[i].depth + 1)});
                    names_.append(name);
                }
            }
            ::closedir(dir);
        }
    }

private:
    // A name is a slice of names_, without a terminator, so it is only usable together with its
    // size. One shared string spares an allocation for each folder.
    struct Item {
        std::uint32_t parent;
        std::uint32_t name_at;
        std::uint16_t name_size;
        std::uint16_t depth;
    };
    std::string root_;
    std::string names_;
    std::vector<Item> items_;
};

// The defaults are those of the full run, apart from busy, which main fills in for both kinds of
// run. The three limits at the end bound how many changes wait to be undone: at its limit a kind
// of change can only take an earlier one back, so the lists in Churn and the difference from the
// generated tree stop growing.
struct Sizes {
    std::vector<std::size_t> busy; // files each busy folder holds about
    int modules = 100;             // the moved folder: modules, each with packages subfolders
    int packages = 199;
    std::size_t renamed_at_most = 2000; // tree files renamed at a time
    std::size_t made_at_most = 500;     // folders made and not yet removed
    std::size_t modes_at_most = 20;     // folders whose mode is changed at a time
};

// The changes, drawn from a fixed seed so that runs are comparable, and all
// of them undone at the end.
class Churn {
public:
    // The folders are held by reference and named by index from here on, so they must outlive this
    // object and must not be scanned again. The indexes stay right through the run because no
    // change renames or removes a folder of the tree itself, only files and folders made here.
    Churn(const std::string &root, const Folders &folders, Sizes sizes)
        : root_(root), folders_(folders), sizes_(std::move(sizes))
    {
    }
    // Only closes the journal and does not undo anything: undo has to be called, and it needs the
    // folders still alive.
    ~Churn()
    {
        if (journal_)
            std::fclose(journal_);
    }
    Churn(const Churn &) = delete;
    Churn &operator=(const Churn &) = delete;

    // Gives back the modes an earlier run that was killed had changed; answers how many.
    static std::size_t restore_modes(const std::string &root)
    {
        // The journal's name is the root's path with the suffix added, so it lies beside the tree
        // and no search of the tree meets it.
        const std::string journal = root + std::string(kModeJournal);
        std::ifstream in(journal);
        std::size_t n = 0;
        std::string line;
        while (std::getline(in, line)) {
            // Only the first space divides the line, so a path may hold spaces: "755 /t/a b" gives
            // the mode 0755 and the path "/t/a b". strtoul reads base 8 and stops at that space. A
            // folder that is in the journal twice is set twice, and a line whose chmod fails is
            // not counted.
            const std::size_t space = line.find(' ');
            if (space != std::string::npos &&
                ::chmod(line.c_str() + space + 1,
                        static_cast<mode_t>(std::strtoul(line.c_str(), nullptr, 8))) == 0)
                ++n;
        }
        ::unlink(journal.c_str());
        return n;
    }

    // The busy folders, filled, and the folder that will move, before the first search.
    bool prepare(std::string &error)
    {
        static const char *const kLabels[] = {"downloads", "logs", "photos", "mail", "cache"};
        std::set<std::size_t> used;
        for (std::size_t i = 0; i < sizes_.busy.size(); ++i) {
            std::size_t parent = folder_at_depth(2, 6);
            // Each busy folder gets a parent of its own, so the changes are spread over the tree.
            // The set refuses a parent drawn before, and another is drawn.
            while (!used.insert(parent).second)
                parent = folder_at_depth(2, 6);
            Busy busy;
            busy.path = folders_.path(parent) + "/" + std::string(kTag) + "-" + kLabels[i % 5];
            busy.size = sizes_.busy[i];
            if (::mkdir(busy.path.c_str(), 0755) != 0) {
                error = "cannot create " + busy.path + ": " + std::strerror(errno);
                return false;
            }
            // Added only once the folder exists, so undo after a failure here removes just the
            // folders this run made.
            busy_.push_back(std::move(busy));
        }
        // A second loop, because an id is made with busy_.size() and read back with it. Were the
        // files made while folders were still being added, the divisor would change and the early
        // ids would later give other names than those on disk.
        for (std::size_t i = 0; i < busy_.size(); ++i) {
            const int dir = ::open(busy_[i].path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            for (std::size_t n = 0; dir >= 0 && n < busy_[i].size; ++n) {
                const std::uint64_t id = new_file_id(i);
                // Relative to the open folder, so the kernel need not resolve the long path again
                // for each of up to 100,000 files. O_EXCL makes a name that is already there an
                // error instead of quietly reusing the file.
                const int fd =
                    ::openat(dir, file_name(id).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd < 0)
                    break;
                ::close(fd);
                busy_[i].files.push_back(id);
            }
            if (dir >= 0)
                ::close(dir);
            // The one test for every way the filling can fail: the folder did not open, so the
            // loop never ran, or a file could not be made and the loop stopped early.
            if (busy_[i].files.size() != busy_[i].size) {
                error = "cannot fill " + busy_[i].path;
                return false;
            }
        }

        // A project checkout: modules of packages, a file in each package, a
        // few packages with names that a search finds.
        project_ = folders_.path(folder_at_depth(2, 4)) + "/" + std::string(kTag) + "-project";
        // From here ok carries the first failure through both loops: once it is false, neither
        // loop goes on and nothing more is made. project_ is already set by then, so undo removes
        // a half-made project too.
        bool ok = ::mkdir(project_.c_str(), 0755) == 0;
        int n = 0;
        for (int m = 0; ok && m < sizes_.modules; ++m) {
            const std::string module = project_ + "/module-" + std::to_string(m);
            ok = ::mkdir(module.c_str(), 0755) == 0;
            for (int p = 0; ok && p < sizes_.packages; ++p, ++n) {
                // n counts packages across all modules, so the term lands in a few of them, well
                // apart. With 100 modules of 199 packages n runs to 19,899 and the marked ones are
                // 17, 5,017, 10,017 and 15,017; the second is module-25/pkg-42, as 25 * 199 + 42 =
                // 5,017. The smaller project has 1,980 packages and one marked.
                const std::string package = module + "/pkg-" + std::to_string(p) +
                                            (n % 5000 == 17 ? std::string("-") + kTerms[2] : "");
                ok = ::mkdir(package.c_str(), 0755) == 0;
                const int fd =
                    ok ? ::open((package + "/index.js").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
                ok = ok && fd >= 0;
                if (fd >= 0)
                    ::close(fd);
            }
        }
        if (!ok) {
            error = "cannot create " + project_ + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    // One change, of a kind drawn by weight.
    void change()
    {
        // The bounds below are running sums in thousandths: 78% busy files, 6% renames in the
        // tree, 4% moves between busy folders, 4% folders made or removed, 4% touches, 3% chmods
        // that change nothing and 1% that do. Widening one kind means shifting every bound after
        // it.
        const std::uint64_t r = below(1000);
        if (r < 780)
            busy_file();
        else if (r < 840)
            rename_tree_file();
        else if (r < 880)
            move_busy_file();
        else if (r < 920)
            make_or_remove_folder();
        else if (r < 960)
            touch(some_folder());
        else if (r < 990)
            same_mode(some_folder());
        else
            change_mode();
    }

    // The project moves to a folder elsewhere in the tree.
    bool move_project()
    {
        // The target comes from the tree's own folders, which the project is not among, so it can
        // never be moved into itself. The loop only has to refuse the folder it already lies in,
        // where the rename would change nothing.
        std::size_t target = folder_at_depth(4, 7);
        const std::string old_parent = project_.substr(0, project_.rfind('/'));
        while (folders_.path(target) == old_parent)
            target = folder_at_depth(4, 7);
        const std::string moved = folders_.path(target) + "/" + std::string(kTag) + "-project";
        if (::rename(project_.c_str(), moved.c_str()) != 0) {
            ++failed_;
            return false;
        }
        // Kept in step with the disk only after the rename worked, because undo removes whatever
        // project_ names.
        project_ = moved;
        return true;
    }

    // Index 0 is the root.
    void touch_root() { touch(0); }

    // Everything back as it was generated (the folders' times aside).
    void undo()
    {
        // Takes the errors of the removals below so that none of them throws, and nothing reads
        // it: undoing goes on past whatever fails. Each list is emptied once handled, so a second
        // call finds nothing to do.
        std::error_code error;
        for (const auto &changed : modes_)
            ::chmod(folders_.path(changed.folder).c_str(), changed.mode);
        modes_.clear();
        // The journal goes only after the modes are back. A run killed between the two still
        // leaves it behind, and the next run restores the modes from it.
        if (journal_) {
            std::fclose(journal_);
            journal_ = nullptr;
            ::unlink((root_ + std::string(kModeJournal)).c_str());
        }
        // The order of the renames does not matter, since a file is in this list at most once:
        // rename_tree_file passes over names that already hold the tag.
        for (const auto &renamed : renamed_) {
            const std::string folder = folders_.path(renamed.folder);
            ::rename((folder + "/" + renamed.now).c_str(), (folder + "/" + renamed.was).c_str());
        }
        renamed_.clear();
        for (const auto &made : made_)
            fs::remove_all(made, error);
        made_.clear();
        for (const auto &busy : busy_)
            fs::remove_all(busy.path, error);
        busy_.clear();
        // Empty when prepare stopped before it reached the project, and then there is nothing to
        // remove.
        if (!project_.empty())
            fs::remove_all(project_, error);
        project_.clear();
    }

    const std::string &project() const { return project_; }

    std::size_t busy_files() const
    {
        std::size_t n = 0;
        for (const auto &busy : busy_)
            n += busy.files.size();
        return n;
    }

    // Reads the counters only. undo neither counts what it does nor clears them, so the text
    // covers the drawn changes and not the cleaning up.
    std::string describe() const
    {
        char out[512];
        std::snprintf(
            out, sizeof out,
            "files created %llu, deleted %llu, moved between busy folders %llu; tree files renamed "
            "%llu, renamed back %llu; folders made %llu, removed %llu; touched %llu (the root %llu); "
            "chmod same mode %llu, changed %llu, restored %llu; failed %llu",
            u(created_), u(deleted_), u(moved_), u(renamed_count_), u(renamed_back_), u(made_count_),
            u(removed_), u(touched_), u(root_touched_), u(same_mode_), u(mode_changed_), u(mode_restored_),
            u(failed_));
        return out;
    }

private:
    struct Busy {
        std::string path;
        std::size_t size = 0;
        std::vector<std::uint64_t> files; // ids, see file_name
    };
    // Both names are relative to the folder, which is an index into folders_. The pair is all that
    // is needed to give the name back.
    struct Renamed {
        std::size_t folder;
        std::string was, now;
    };
    // The mode is the one from before the change, permission bits only.
    struct Mode {
        std::size_t folder;
        mode_t mode;
    };

    static unsigned long long u(std::uint64_t n) { return static_cast<unsigned long long>(n); }

    // n must not be zero. Every draw takes the next number of the one generator, so a draw added
    // or left out anywhere changes all the later changes of a run, and its figures can no longer
    // be set against earlier ones.
    std::uint64_t below(std::uint64_t n) { return random_() % n; }

    // Draws until a folder between the two depths turns up, both included. The tries are bounded
    // for a tree with few or no folders that deep, and then any folder below the root will do. The
    // 1 + leaves out the root, so the tree needs at least one folder besides it.
    std::size_t folder_at_depth(int low, int high)
    {
        for (int tries = 0; tries < 100000; ++tries) {
            const std::size_t f = 1 + below(folders_.size() - 1);
            if (folders_.depth(f) >= low && folders_.depth(f) <= high)
                return f;
        }
        return 1 + below(folders_.size() - 1);
    }

    // A folder of the tree; now and then the root.
    std::size_t some_folder() { return below(1000) == 0 ? 0 : below(folders_.size()); }

    // An id names its file wherever it is; its last digits tell the busy folder
    // it was made in, whose kind of names it has.
    std::uint64_t new_file_id(std::size_t busy) { return next_file_++ * busy_.size() + busy; }

    // Works the name out from the id alone, so a file costs 8 bytes in memory instead of its name.
    // For 17 and five folders the serial is 17 / 5 = 3 and the kind 17 % 5 = 2, which gives
    // IMG_3.JPG. The same id must always give the same name, or unlink and rename would miss the
    // file: nothing random may be drawn in here.
    std::string file_name(std::uint64_t id) const
    {
        const std::uint64_t serial = id / busy_.size();
        const std::string n = std::to_string(serial);
        std::string name;
        switch (id % busy_.size() % 5) {
        case 0: name = "download (" + n + ").pdf"; break;
        case 1: name = "app.log." + n; break;
        case 2: name = "IMG_" + n + ".JPG"; break;
        case 3: name = n + ".M" + std::to_string(mix(serial) % 1000000) + "P4242.mailhost,S=2048"; break;
        default: {
            char hex[24];
            std::snprintf(hex, sizeof hex, "%016llx.cache", static_cast<unsigned long long>(mix(serial)));
            name = hex;
        }
        }
        // One name in 5,000 is one a search finds.
        if (mix(id ^ 0x5bd1e995) % 5000 == 0)
            name = std::string(kTerms[1]) + " " + name;
        return name;
    }

    // A busy folder gains or loses a file, staying about its size.
    void busy_file()
    {
        Busy &busy = busy_[below(busy_.size())];
        // Below its size a folder gains a file in 55 of 100 cases, at or above it in 45, which
        // keeps pulling the count back to the size while both kinds of change go on. An empty
        // folder has nothing to delete and always gains one.
        const bool create = busy.files.empty() || below(100) < (busy.files.size() < busy.size ? 55 : 45);
        if (create) {
            // The id needs the folder's position, which is the distance of the reference from the
            // start of the vector.
            const std::uint64_t id = new_file_id(static_cast<std::size_t>(&busy - busy_.data()));
            const int fd = ::open((busy.path + "/" + file_name(id)).c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) {
                ++failed_;
                return;
            }
            ::close(fd);
            busy.files.push_back(id);
            ++created_;
            return;
        }
        const std::size_t at = below(busy.files.size());
        if (::unlink((busy.path + "/" + file_name(busy.files[at])).c_str()) != 0)
            ++failed_;
        // The last id takes the place of the deleted one, so a removal costs the same in a folder
        // of 100,000 files as in a small one. The order of ids has no meaning, and when the last
        // one itself was drawn it is simply dropped. The other lists of this class shrink in the
        // same way.
        busy.files[at] = busy.files.back();
        busy.files.pop_back();
        ++deleted_;
    }

    void move_busy_file()
    {
        Busy &from = busy_[below(busy_.size())];
        Busy &to = busy_[below(busy_.size())];
        // The same folder drawn twice, or one without files, leaves nothing to move. A busy file
        // is made or deleted instead, so the draw still stands for a change.
        if (&from == &to || from.files.empty())
            return busy_file();
        const std::size_t at = below(from.files.size());
        const std::string name = file_name(from.files[at]);
        // The file keeps its id and with it its name, also in a folder whose own files are named
        // otherwise. The rename cannot overwrite a file there, as names with different serials
        // differ.
        if (::rename((from.path + "/" + name).c_str(), (to.path + "/" + name).c_str()) != 0) {
            ++failed_;
            return;
        }
        to.files.push_back(from.files[at]);
        from.files[at] = from.files.back();
        from.files.pop_back();
        ++moved_;
    }

    // A file of the tree renamed in its folder, or one renamed earlier given its name back.
    void rename_tree_file()
    {
        // At the limit a name is always given back; below it that happens half the time, once
        // there is one to give back.
        if (!renamed_.empty() && (renamed_.size() >= sizes_.renamed_at_most || below(2) == 0)) {
            const std::size_t at = below(renamed_.size());
            const std::string folder = folders_.path(renamed_[at].folder);
            if (::rename((folder + "/" + renamed_[at].now).c_str(),
                         (folder + "/" + renamed_[at].was).c_str()) != 0)
                ++failed_;
            renamed_[at] = std::move(renamed_.back());
            renamed_.pop_back();
            ++renamed_back_;
            return;
        }
        // A folder drawn may hold no regular files, so up to 16 are looked into. If none of them
        // has a file, this call changes nothing and counts nothing.
        for (int tries = 0; tries < 16; ++tries) {
            const std::size_t f = below(folders_.size());
            const std::string folder = folders_.path(f);
            std::vector<std::string> files;
            if (DIR *dir = ::opendir(folder.c_str())) {
                while (const dirent *entry = ::readdir(dir)) {
                    // Names with the tag are files renamed earlier. Renaming one again would leave
                    // two entries for one file, and giving the names back would then depend on
                    // their order.
                    if (entry->d_type == DT_REG &&
                        std::string_view(entry->d_name).find(kTag) == std::string_view::npos)
                        files.emplace_back(entry->d_name);
                }
                ::closedir(dir);
            }
            if (files.empty())
                continue;
            Renamed renamed{f, files[below(files.size())], {}};
            // The number keeps the new name unique. Giving the old name back later meets no
            // obstacle, because all the names this program adds to a tree folder hold the tag.
            renamed.now = renamed.was + std::string(kRenamedTag) + std::to_string(next_name_++);
            // One renamed file in 200 gets a search term at the end, so the searches must also
            // find files that got their name by a rename.
            if (below(200) == 0)
                renamed.now += std::string(" ") + kTerms[1];
            if (::rename((folder + "/" + renamed.was).c_str(), (folder + "/" + renamed.now).c_str()) != 0) {
                ++failed_;
                return;
            }
            renamed_.push_back(std::move(renamed));
            ++renamed_count_;
            return;
        }
    }

    // A folder with a few files (and now and then a subfolder) made somewhere, or one made earlier removed.
    void make_or_remove_folder()
    {
        std::error_code error;
        // Made or removed with even chances, and only removed at the limit.
        if (!made_.empty() && (made_.size() >= sizes_.made_at_most || below(2) == 0)) {
            const std::size_t at = below(made_.size());
            // remove_all answers how many entries it removed, so 0 means that the folder was no
            // longer there, which counts as a failure like an error does.
            if (fs::remove_all(made_[at], error) == 0 || error)
                ++failed_;
            made_[at] = std::move(made_.back());
            made_.pop_back();
            ++removed_;
            return;
        }
        // The parent is one of the tree's own folders, so folders made here never lie in each
        // other and each can be removed alone.
        std::string path = folders_.path(below(folders_.size())) + "/" + std::string(kTag) + "-d" +
                           std::to_string(next_name_++);
        if (below(100) == 0)
            path += std::string(" ") + kTerms[2];
        if (::mkdir(path.c_str(), 0755) != 0) {
            ++failed_;
            return;
        }
        // A file that cannot be made is passed over: the folder is what counts as the change, and
        // undo removes it with whatever it holds.
        const auto file = [](const std::string &p) {
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0)
                ::close(fd);
        };
        const std::uint64_t files = below(4);
        for (std::uint64_t i = 0; i < files; ++i)
            file(path + "/data-" + std::to_string(i) + ".csv");
        if (below(5) == 0 && ::mkdir((path + "/sub").c_str(), 0755) == 0)
            file(path + "/sub/readme.md");
        made_.push_back(std::move(path));
        ++made_count_;
    }

    // No times given means now for both. The folder's time changes while its entries stay the
    // same, so an index that goes by times has to look again and finds nothing new.
    void touch(std::size_t folder)
    {
        if (::utimensat(AT_FDCWD, folders_.path(folder).c_str(), nullptr, 0) != 0)
            ++failed_;
        ++touched_;
        if (folder == 0)
            ++root_touched_;
    }

    // Sets the mode the folder already has. The kernel still moves the change time and reports a
    // change of attributes, so the index is told of something that alters no result. The mask
    // drops the file type, which st_mode also holds.
    void same_mode(std::size_t folder)
    {
        const std::string path = folders_.path(folder);
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || ::chmod(path.c_str(), st.st_mode & 07777) != 0)
            ++failed_;
        ++same_mode_;
    }

    // A folder's mode changed (others lose read and search), or one changed earlier restored.
    void change_mode()
    {
        if (!modes_.empty() && (modes_.size() >= sizes_.modes_at_most || below(2) == 0)) {
            const std::size_t at = below(modes_.size());
            if (::chmod(folders_.path(modes_[at].folder).c_str(), modes_[at].mode) != 0)
                ++failed_;
            modes_[at] = modes_.back();
            modes_.pop_back();
            ++mode_restored_;
            return;
        }
        // Never the root, whose index is 0.
        const std::size_t folder = 1 + below(folders_.size() - 1);
        // A folder that is already changed must not be changed again: the second flip would undo
        // the first, and the entry would keep the changed mode as the one to restore.
        for (const auto &changed : modes_) {
            if (changed.folder == folder)
                return same_mode(folder);
        }
        const std::string path = folders_.path(folder);
        struct stat st;
        // The xor flips the read and search bits of others and nothing else, so 0755 becomes 0750.
        // The result always differs from the mode before, and the owner's bits stay, so an owner
        // running this can still enter the folder.
        if (::stat(path.c_str(), &st) != 0 || ::chmod(path.c_str(), (st.st_mode & 07777) ^ 0005) != 0) {
            ++failed_;
            return;
        }
        modes_.push_back({folder, static_cast<mode_t>(st.st_mode & 07777)});
        if (!journal_)
            journal_ = std::fopen((root_ + std::string(kModeJournal)).c_str(), "a");
        if (journal_) {
            std::fprintf(journal_, "%o %s\n", static_cast<unsigned>(st.st_mode & 07777), path.c_str());
            // Written out at once, since what is still in the stream's buffer would be lost if the
            // process were killed.
            std::fflush(journal_);
        }
        ++mode_changed_;
    }

    const std::string root_;
    const Folders &folders_;
    const Sizes sizes_;
    // A fixed seed, see below for what keeps runs comparable.
    std::mt19937_64 random_{20261217};
    std::vector<Busy> busy_;
    std::vector<Renamed> renamed_;
    std::vector<std::string> made_;
    std::vector<Mode> modes_;
    std::string project_;
    std::FILE *journal_ = nullptr;
    std::uint64_t next_file_ = 0, next_name_ = 0;
    std::uint64_t created_ = 0, deleted_ = 0, moved_ = 0, renamed_count_ = 0, renamed_back_ = 0,
                  made_count_ = 0, removed_ = 0, touched_ = 0, root_touched_ = 0, same_mode_ = 0,
                  mode_changed_ = 0, mode_restored_ = 0, failed_ = 0;
};

// One search: through the store's index when it lends one, else the walk the
// worker would run instead.
struct Searched {
    double seconds = 0;
    bool from_index = false;
};

// Both ways share one query, walker and lister, so their times and hits can be compared. Passing
// no store asks for the plain walk; passing one still walks if it lends nothing, which from_index
// tells apart. hits is appended to and not cleared, so a caller that reuses a vector empties it
// first.
Searched search(const std::string &root, const std::string &term, finder::IndexStore *store,
                std::vector<std::string> *hits = nullptr)
{
    finder::WalkQuery query;
    query.term = QString::fromStdString(term).toLower().toStdString();
    const auto lister = finder::make_platform_lister(root);
    finder::Walker walker(query, &finder::lower_utf8, *lister);
    const std::atomic<bool> stop{false};
    const auto on_hit = [&](std::string_view path) {
        if (hits)
            hits->emplace_back(path);
    };
    Searched out;
    // Started before the index is lent, so whatever the store does to lend it counts as part of
    // the search. The query and the lister are made beforehand, for both ways alike.
    const double start = bench::now_seconds();
    finder::RootIndexPtr index = store ? store->lend(root) : nullptr;
    if (index) {
        const bool completed = finder::search_index(*index, walker, *lister, stop, on_hit, [] {});
        out.seconds = bench::now_seconds() - start;
        // As the worker does past finished, untimed.
        if (completed)
            finder::watch_listed_folders(*index, walker, *lister, stop);
        // The index is lent to one user at a time here: every path that got one moves it back
        // before returning, and nothing may touch it afterwards.
        store->give_back(std::move(index));
        out.from_index = true;
        return out;
    }
    walker.run(root, stop, on_hit);
    out.seconds = bench::now_seconds() - start;
    return out;
}

// The terms take turns, so three runs walk once for each of the terms the index is asked for
// later.
double median_walk(const std::string &root, int runs)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
        times.push_back(search(root, kTerms[i % 3], nullptr).seconds);
    return median(times);
}

// Borrows the index for a moment to read its figures. When none is lent the figures stay as they
// are by default, and the first build takes zero entries as a sign that there is no index.
finder::IndexFigures figures(finder::IndexStore &store, const std::string &root)
{
    finder::IndexFigures out;
    if (finder::RootIndexPtr index = store.lend(root)) {
        out = finder::index_figures(*index);
        store.give_back(std::move(index));
    }
    return out;
}

// For --quick: a copy of the generated tree's largest top-level folder of at
// most 150,000 entries, in a folder of its own that is removed at the end.
std::string quick_tree(std::string &temp, std::string &error, std::uint64_t tree_size)
{
    const std::string source = bench::default_tree_root(tree_size);
    if (!bench::ensure_tree(source, tree_size, error))
        return {};
    std::string best;
    std::uint64_t best_count = 0;
    std::error_code ec;
    for (const auto &top : fs::directory_iterator(source, ec)) {
        if (top.is_symlink(ec) || !top.is_directory(ec))
            continue;
        std::uint64_t n = 0;
        // Stops counting at the first entry past the limit, so a huge folder costs no more than
        // 150,001 steps. That count then fails the test below. An empty folder never gets past it
        // either, as n must exceed best_count.
        for (fs::recursive_directory_iterator it(top.path(), ec), end; it != end && n <= 150'000;
             it.increment(ec))
            ++n;
        if (n <= 150'000 && n > best_count) {
            best = top.path().string();
            best_count = n;
        }
    }
    // An array and not a literal, since mkdtemp writes the final name over the X's. It is only
    // called once a folder to copy was found, so no empty folder is left behind when there is
    // none.
    char name[] = "/tmp/finder-bench-churn-XXXXXX";
    if (best.empty() || !::mkdtemp(name)) {
        error = "cannot make the smaller tree";
        return {};
    }
    // Handed out before the copy starts, so that after a failed copy the caller knows which folder
    // to remove.
    temp = name;
    const std::string root = temp + "/tree";
    fs::copy(best, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        error = "cannot copy " + best + ": " + ec.message();
        return {};
    }
    std::printf("smaller tree: a copy of %s (%llu entries)\n", best.c_str(),
                static_cast<unsigned long long>(best_count));
    return root;
}

void usage(const char *program)
{
    std::fprintf(stderr,
                 "usage: %s [--changes N] [--quick] [--root DIR] [--tree-size N] [--max-watches N]\n"
                 "         [--repeats N] [--watch-limit N]\n"
                 "  --root DIR: a tree made by bench_make_tree (DIR.complete beside it); it is changed and\n"
                 "  restored. Default: the generated tree; with --quick a copy of a part of it.\n"
                 "  --tree-size N: the generated tree of N entries (10m, 500k, ...; default %llu), at its\n"
                 "  own root (%s for 10m) unless --root is given.\n"
                 "  --max-watches N: the index's share of inotify watches (default: half the limit in force).\n"
                 "  --watch-limit N: the run's inotify watch limit, at most the machine's: set in a user namespace\n"
                 "  of the run's own (as root without one: fs.inotify.max_user_watches lowered for the run and put\n"
                 "  back); without it the run measures the limit the machine has. Nothing is ever raised.\n"
                 "  --repeats N: repeats of a term without a hit before the changes, the median shown (7).\n",
                 program, static_cast<unsigned long long>(bench::kDefaultTreeEntries),
                 bench::default_tree_root(10'000'000).c_str());
}

const char *verdict(bool ok)
{
    return ok ? "pass" : "FAIL";
}

} // namespace

int main(int argc, char **argv)
{
    long long changes = -1;
    bool quick = false;
    std::string root;
    std::size_t max_watches = 0;
    std::uint64_t tree_size = 0;
    int repeats = 7;
    std::size_t watch_limit = 0;
    // Before the loop, which has no branch for this option and would answer it with the usage
    // text.
    if (!bench::take_watch_limit_option(argc, argv, watch_limit)) {
        usage(argv[0]);
        return 2;
    }
    // An option whose value is missing or unusable matches no branch, as the value is part of the
    // condition, and ends in the usage text. "--repeats 0" is refused that way, so there is always
    // at least one repeat to take a median of.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(argv[0]);
            return 0;
        } else if (arg == "--tree-size" && i + 1 < argc && bench::parse_tree_size(argv[i + 1], tree_size)) {
            ++i;
        } else if (arg == "--repeats" && i + 1 < argc && std::atoi(argv[i + 1]) >= 1) {
            repeats = std::atoi(argv[++i]);
        } else if (arg == "--quick") {
            quick = true;
        } else if (arg == "--changes" && i + 1 < argc) {
            changes = std::atoll(argv[++i]);
        } else if (arg == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (arg == "--max-watches" && i + 1 < argc) {
            max_watches = static_cast<std::size_t>(std::atoll(argv[++i]));
        } else {
            usage(argv[0]);
            return 2;
        }
    }
    if (changes < 0)
        changes = quick ? 50'000 : 1'000'000;
    // A search comes only after each 1,000 changes, so a shorter run would measure nothing.
    if (changes < 1000) {
        usage(argv[0]);
        return 2;
    }
    // First, while this is the only thread.
    if (!bench::set_run_watch_limit(watch_limit))
        return 1;
    // Qt is shown the program's name alone and does not look at the options. It keeps a reference
    // to this count, which therefore has to live as long as the application object.
    int qt_argc = 1;
    QCoreApplication app(qt_argc, argv);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    std::string temp, error;
    // Three cases. A quick run without a root works on a copy. The default tree, or a root given
    // with a size, is checked or made by ensure_tree. A root given alone is only accepted with its
    // .complete file beside it, since its entries are about to be renamed.
    if (root.empty() && quick) {
        root = quick_tree(temp, error, tree_size ? tree_size : bench::kDefaultTreeEntries);
    } else if (root.empty() || tree_size) {
        const std::uint64_t size = tree_size ? tree_size : bench::kDefaultTreeEntries;
        if (root.empty())
            root = bench::default_tree_root(size);
        if (!bench::ensure_tree(root, size, error))
            root.clear();
    } else {
        // With a slash at the end the test below would look for /t/tree/.complete inside the tree
        // instead of /t/tree.complete beside it.
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
        struct stat st;
        if (::stat((root + ".complete").c_str(), &st) != 0)
            error = root + ".complete is missing: give a tree made by bench_make_tree, whose entries may be "
                           "renamed and changed";
    }
    if (root.empty() || !error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        if (!temp.empty())
            fs::remove_all(temp);
        return 1;
    }

    Sizes sizes;
    if (quick) {
        sizes.busy = {200, 500, 2000, 5000, 10000};
        sizes.modules = 20;
        sizes.packages = 99;
        sizes.renamed_at_most = 500;
        sizes.made_at_most = 100;
    } else {
        sizes.busy = {2000, 5000, 20000, 50000, 100000};
    }
    // The points of the run below are all rounded down to multiples of this, because only there
    // does a search follow at once.
    const long long search_every = 1000;
    const long long searches = changes / search_every;
    // About ten rows for a run: 100,000 changes each for a million, 5,000 for 50,000. For fewer
    // than 10,000 changes the division gives 0, and the larger value makes it a row for each
    // search.
    const long long report_every = std::max(search_every, changes / 10 / search_every * search_every);
    const long long check_every = std::max(1LL, searches / 20); // about 20 searches checked against a walk
    // Half way: 500,000 of a million, 25,000 of 50,000. Below 2,000 changes it is 0, which no
    // change has as its number, and the project is not moved.
    const long long move_at = changes / 2 / search_every * search_every;
    std::set<long long> root_touches;
    for (const double at : {0.15, 0.35, 0.65, 0.85}) {
        // With 50,000 changes these are 7,000, 17,000, 32,000 and 42,000. A point that falls to 0
        // is dropped, and so is the move's own, so that a search after a touch never also pays for
        // the move. The set merges points that coincide in a short run.
        const long long n =
            static_cast<long long>(static_cast<double>(changes) * at) / search_every * search_every;
        if (n > 0 && n != move_at)
            root_touches.insert(n);
    }

    std::printf("load average %s at the start; root %s (%s); %lld changes, a search every %lld\n",
                bench::load_average().c_str(), root.c_str(), bench::tree_text(root).c_str(), changes,
                search_every);

    // The tree's folders, and what a stopped run left, put right first.
    Folders folders(root);
    std::vector<std::string> leftovers;
    // Only collected during the scan and put right after it, so no folder is changed while it is
    // being read.
    folders.scan([&](const std::string &path) { leftovers.push_back(path); });
    for (const auto &path : leftovers) {
        const std::size_t slash = path.rfind('/');
        // Sought from the last slash on, so only the entry's own name counts.
        // "a.txt.finder-churn-r12 wqzk" has its tag after "a.txt" and becomes that again. A name
        // without this longer tag was made by a run from nothing and is removed with all it holds.
        const std::size_t tag = path.find(kRenamedTag, slash);
        std::error_code ec;
        if (tag != std::string::npos)
            fs::rename(path, path.substr(0, tag), ec);
        else
            fs::remove_all(path, ec);
    }
    // Before any change of this run, since the call also removes the journal, and change_mode
    // appends to a file of the same name.
    const std::size_t modes = Churn::restore_modes(root);
    if (!leftovers.empty() || modes)
        std::printf("put right what an earlier run left: %zu entries, %zu folders' modes\n", leftovers.size(),
                    modes);

    Churn churn(root, folders, sizes);
    const double prepare_start = bench::now_seconds();
    if (!churn.prepare(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        churn.undo();
        if (!temp.empty())
            fs::remove_all(temp);
        return 1;
    }
    const std::size_t project_folders = static_cast<std::size_t>(sizes.modules) * (1 + sizes.packages);
    std::printf("%zu folders in the tree; made %zu busy folders (%zu files) and %s with %zu subfolders in "
                "%.1f s\n",
                folders.size(), sizes.busy.size(), churn.busy_files(), churn.project().c_str(),
                project_folders, bench::now_seconds() - prepare_start);

    // A watch for each folder would be needed; past the index's share it
    // keeps folders by their stamp instead. The limit is only reported.
    const std::size_t needed =
        folders.size() + sizes.busy.size() + 1 + project_folders + sizes.made_at_most * 2;
    bench::report_watch_limits(max_watches ? 0 : needed, needed);
    const std::size_t system_watches = bench::system_watch_limit();
    const std::size_t share = max_watches ? max_watches : system_watches / 2;
    std::printf("watches: about %zu folders, the index may set %zu (%s; the limit in force %zu)\n", needed,
                share, max_watches ? "--max-watches" : "half the limit", system_watches);
    if (needed > share)
        std::printf("  more folders than that: the rest are kept by their stamp, checked at each search "
                    "(an index that cannot do that walks the root)\n");
    if (max_watches > system_watches)
        std::printf("  --max-watches %zu is above the limit in force: the kernel refuses watches past %zu\n",
                    max_watches, system_watches);

    long long done = 0;
    std::size_t fallback_lines = 0, stretch_fallbacks = 0;
    finder::IndexLimits limits;
    limits.max_watches = max_watches;
    // Captures the counters by reference, so it shows the number of changes made when the index
    // gave up. They are declared before the store and so outlive it. One counter is for the final
    // check, the other starts again with each row of the table.
    limits.report = [&](const std::string &where, const std::string &why) {
        ++fallback_lines;
        ++stretch_fallbacks;
        std::printf("  fallback after change %lld: %s is walked without its index: %s\n", done, where.c_str(),
                    why.c_str());
    };

    search(root, kTerms[0], nullptr); // warm the cache
    const double walk_start = median_walk(root, 3);
    std::printf("walk without the index, median of 3: %s\n", bench::seconds_text(walk_start).c_str());

    // Read after the walks and just before the store exists, so that what the process gains by the
    // next reading can be put down to the index.
    const std::uint64_t resident_before = resident_bytes();
    auto store = std::make_unique<finder::IndexStore>(limits);
    const Searched first = search(root, kTerms[0], store.get());
    const std::uint64_t resident_built = resident_bytes();
    const finder::IndexFigures built = figures(*store, root);
    // Either sign is enough. It also keeps the loop of changes from starting, and the check of
    // answered searches then fails because there were none.
    const bool built_fell_back = fallback_lines > 0 || built.entries == 0;
    std::printf(
        "first search, building the index: %s (%s of the walk: %.1f ms / %.1f ms); %zu entries, %zu folders, "
        "%zu watches, %zu kept by their stamp; resident %.1f MiB, index held %.1f MiB, live %.1f MiB\n",
        bench::seconds_text(first.seconds).c_str(),
        built_fell_back ? "n/a, fell back" : bench::ratio_text(first.seconds, walk_start).c_str(),
        first.seconds * 1e3, walk_start * 1e3, built.entries, built.folders, built.watches, built.stamped,
        mib(resident_built), mib(built.bytes), mib(built.live_bytes));
    if (built_fell_back) {
        std::printf("FALLBACK: the first search's index fell back to walking (the line above says why); "
                    "nothing to measure under churn\n");
    } else {
        const double entries = static_cast<double>(built.entries);
        std::printf("bytes per entry: held %.1f B (index_figures bytes / entries), resident %.1f B (the "
                    "process's growth over the index)\n",
                    static_cast<double>(built.bytes) / entries,
                    static_cast<double>(resident_built - resident_before) / entries);
        std::vector<double> times;
        for (int r = 0; r < repeats; ++r)
            times.push_back(search(root, kNoHitTerm, store.get()).seconds);
        std::printf(
            "repeat \"%s\" (no hit), search_index on one thread, median of %d: %.1f ms / walk %.1f ms "
            "= %s (%.1f to %.1f ms)\n",
            kNoHitTerm, repeats, median(times) * 1e3, walk_start * 1e3,
            fallback_lines ? "n/a, fell back" : bench::ratio_text(median(times), walk_start).c_str(),
            *std::min_element(times.begin(), times.end()) * 1e3,
            *std::max_element(times.begin(), times.end()) * 1e3);
        const finder::IndexFigures repeated = figures(*store, root);
        std::printf("after those repeats: %zu folders watched, %zu kept by their stamp; the last repeat checked "
                    "%zu by stamp and listed %zu (the watches' kernel memory is measured at the end)\n",
                    repeated.watches, repeated.stamped, repeated.checked_last, repeated.listed_last);
    }

    // "listed": folders a search of the stretch listed from disk, the median and the most.
    // "compactions": how many the stretch's searches made, and the longest of them.
    // "stamped": folders kept without a watch; "checked": folders the stretch's searches checked by
    // their stamp, the median.
    std::printf("\n%9s %10s %10s %10s %9s %9s %9s %9s %10s %10s %8s %8s %9s %8s %9s\n", "changes", "resident",
                "live", "held", "watches", "stamped", "checked", "searches", "median", "worst", "listed", "",
                "fallback", "compact", "");
    std::printf("%9s %10s %10s %10s %9s %9s %9s %9s %10s %10s %8s %8s %9s %8s %9s\n", "", "MiB", "MiB", "MiB", "",
                "", "median", "", "ms", "ms", "median", "most", "lines", "count", "most ms");

    std::vector<double> all_times, stretch_times, stretch_listed, stretch_checked, touch_times;
    long long searched = 0, walked = 0, checked = 0, mismatches = 0;
    double after_move = -1;
    // The walk is the truth the index is held against. Both search the same tree, as changes are
    // only made by this loop and none is made in between. The walk's time goes into no figure.
    const auto check = [&](const std::string &term, const std::vector<std::string> &from_index,
                           const char *what) {
        std::vector<std::string> from_walk;
        search(root, term, nullptr, &from_walk);
        ++checked;
        // Compares the order as well as the paths.
        if (from_index == from_walk)
            return;
        ++mismatches;
        // If one list is the start of the other, this ends at the shorter one's size: a, b against
        // a, b, c gives 2, shown as (none) and c.
        std::size_t at = 0;
        while (at < from_index.size() && at < from_walk.size() && from_index[at] == from_walk[at])
            ++at;
        std::printf(
            "  MISMATCH after change %lld (%s, \"%s\"): index %zu hits, walk %zu; first difference at "
            "%zu: %s / %s\n",
            done, what, term.c_str(), from_index.size(), from_walk.size(), at,
            at < from_index.size() ? from_index[at].c_str() : "(none)",
            at < from_walk.size() ? from_walk[at].c_str() : "(none)");
    };
    // This program never runs Qt's event loop, so what waits for this thread is handled only here.
    // It is called every 250 changes as well as before a search, so notices do not pile up over a
    // whole stretch. After the store is dropped it must not be called.
    const auto settle = [&] {
        QCoreApplication::processEvents();
        store->note_changes();
    };

    // Compactions as the searches report them: each one's time read after the search that made it.
    std::size_t compactions = built.compactions, stretch_compactions = 0;
    double longest_compaction = 0, stretch_longest = 0, last_compaction = built.last_compaction_ms;
    const auto note_compactions = [&](const finder::IndexFigures &now) {
        if (now.compactions == compactions)
            return;
        // Two in one search show only the last one's time.
        stretch_compactions += now.compactions - compactions;
        compactions = now.compactions;
        last_compaction = now.last_compaction_ms;
        longest_compaction = std::max(longest_compaction, now.last_compaction_ms);
        stretch_longest = std::max(stretch_longest, now.last_compaction_ms);
    };

    bool disabled = built_fell_back;
    for (done = 0; done < changes && !g_interrupted && !disabled;) {
        // done is still the number of changes before this one, so the move becomes change number
        // move_at itself and the search due at that number is the first to see it.
        if (done + 1 == move_at) {
            if (!churn.move_project())
                std::printf("  the project could not be moved\n");
        } else {
            churn.change();
        }
        ++done;
        if (done % 250 == 0)
            settle();
        if (done % search_every == 0) {
            settle();
            const std::string term = kTerms[searched % 3];
            ++searched;
            const bool moved = done == move_at;
            // One search in check_every is compared with a walk, and the one after the move in any
            // case. The others are given no list for their hits, so they do not pay for storing
            // them.
            const bool sample = searched % check_every == 0 || moved;
            std::vector<std::string> hits;
            const Searched s = search(root, term, store.get(), sample ? &hits : nullptr);
            if (!s.from_index) {
                ++walked;
                // Ends the loop after this round. The row below is still printed, so the last
                // stretch is not lost.
                disabled = true; // walked for the rest of the run
                std::printf(
                    "  search after change %lld was walked: the root has no index any more; stopping\n",
                    done);
            }
            // Read before anything else searches, because listed_last and checked_last speak of
            // the latest search only.
            const finder::IndexFigures after_search = figures(*store, root);
            note_compactions(after_search);
            const std::size_t listed = after_search.listed_last;
            all_times.push_back(s.seconds);
            stretch_times.push_back(s.seconds);
            stretch_listed.push_back(static_cast<double>(listed));
            stretch_checked.push_back(static_cast<double>(after_search.checked_last));
            if (moved) {
                after_move = s.seconds;
                std::printf("  moved the project to %s; the next search %.1f ms, %zu folders listed\n",
                            churn.project().c_str(), s.seconds * 1e3, listed);
            }
            if (sample)
                check(term, hits, moved ? "after the move" : "sample");
            if (root_touches.count(done) && !disabled) {
                churn.touch_root();
                // Lets the store hear of the touch before the search, which is what is to be
                // measured.
                settle();
                // May still hold the hits of the search before, if that one was a sample, and
                // search only appends.
                hits.clear();
                const Searched t = search(root, term, store.get(), &hits);
                // Kept apart from all_times: these searches have a check of their own and do not
                // shift the median of the ordinary ones.
                touch_times.push_back(t.seconds);
                const finder::IndexFigures after_touch = figures(*store, root);
                note_compactions(after_touch);
                std::printf("  touched the root; the next search %.1f ms, %zu folders listed\n",
                            t.seconds * 1e3, after_touch.listed_last);
                check(term, hits, "after touching the root");
            }
        }
        // Besides the regular rows, the last stretch gets one however the loop ends, so a run of
        // 50,500 changes with a row every 5,000 closes with one for the last 500.
        if (done % report_every == 0 || done == changes || g_interrupted || disabled) {
            const finder::IndexFigures now = figures(*store, root);
            const double worst =
                stretch_times.empty() ? 0 : *std::max_element(stretch_times.begin(), stretch_times.end());
            const double most_listed =
                stretch_listed.empty() ? 0 : *std::max_element(stretch_listed.begin(), stretch_listed.end());
            std::printf("%9lld %10.1f %10.1f %10.1f %9zu %9zu %9.0f %9zu %10.1f %10.1f %8.0f %8.0f %9zu %8zu "
                        "%9.1f\n",
                        done, mib(resident_bytes()), mib(now.live_bytes), mib(now.bytes), now.watches, now.stamped,
                        median(stretch_checked), stretch_times.size(), median(stretch_times) * 1e3, worst * 1e3,
                        median(stretch_listed), most_listed, stretch_fallbacks, stretch_compactions,
                        stretch_longest);
            std::fflush(stdout);
            stretch_times.clear();
            stretch_listed.clear();
            stretch_checked.clear();
            stretch_fallbacks = 0;
            stretch_compactions = 0;
            stretch_longest = 0;
        }
    }
    if (g_interrupted)
        std::printf("interrupted after %lld changes\n", done);
    // Before the walks and the undoing, so that their memory is not counted as the index's.
    const std::uint64_t resident_end = resident_bytes();
    std::printf("\n%s\n", churn.describe().c_str());

    const double walk_end = median_walk(root, 3);
    // The faster walk makes the checks stricter. With walks of 500 and 400 ms a median search may
    // take 20 ms; measured against the slower one 25 ms would pass.
    const double walk = std::min(walk_start, walk_end);
    const double median_search = median(all_times);
    const double worst_touch =
        touch_times.empty() ? 0 : *std::max_element(touch_times.begin(), touch_times.end());
    const double worst_search = all_times.empty() ? 0 : *std::max_element(all_times.begin(), all_times.end());
    std::printf("walk without the index, median of 3: %s at the start, %s at the end; the ratios take the "
                "faster\n",
                bench::seconds_text(walk_start).c_str(), bench::seconds_text(walk_end).c_str());
    std::printf("searches %lld: median %.1f ms, worst %.1f ms", searched, median_search * 1e3,
                worst_search * 1e3);
    // Still -1 when the run ended before the move or was too short to have one.
    if (after_move >= 0)
        std::printf("; the one after the move %.1f ms", after_move * 1e3);
    std::printf("\n");
    if (compactions)
        std::printf("compactions %zu: the longest %.1f ms, the last %.1f ms\n", compactions,
                    longest_compaction, last_compaction);
    else
        std::printf("compactions: none (listing again never left enough behind to call for one)\n");

    std::printf("\nchecks\n");
    const double grown = static_cast<double>(resident_end) / static_cast<double>(resident_built);
    std::printf("  resident at the end / after the first build: %.1f / %.1f MiB = %.2fx (<= 1.5)  %s\n",
                mib(resident_end), mib(resident_built), grown, verdict(grown <= 1.5));
    // Needs at least one search besides no walks and no fallbacks, so a run that never got to
    // searching does not pass. The checks below ask for something measured in the same way, or say
    // that they were not run.
    std::printf("  searches answered from the index: %lld of %lld, %zu fallback lines  %s\n",
                searched - walked, searched, fallback_lines,
                verdict(walked == 0 && fallback_lines == 0 && searched > 0));
    std::printf("  median search / walk: %.1f ms / %s = %s (<= 0.05)  %s\n", median_search * 1e3,
                bench::seconds_text(walk).c_str(), bench::ratio_text(median_search, walk).c_str(),
                verdict(searched > 0 && median_search <= 0.05 * walk));
    std::printf(
        "  after touching the root, %zu times: worst next search / walk: %.1f ms / %s = %s (<= 0.1)  %s\n",
        touch_times.size(), worst_touch * 1e3, bench::seconds_text(walk).c_str(),
        bench::ratio_text(worst_touch, walk).c_str(),
        touch_times.empty() ? "not run" : verdict(worst_touch <= 0.1 * walk));
    std::printf("  same hits in the same order as a walk: %lld checked, %lld mismatches  %s\n", checked,
                mismatches, verdict(checked > 0 && mismatches == 0));

    // What the index holds at the end and what its watches hold in the
    // kernel: the caches emptied with the index held, then again once it is
    // dropped, before the changes are undone, so both see the same tree.
    {
        const finder::IndexFigures end_figures = figures(*store, root);
        const bench::KernelCaches with = bench::kernel_caches_after_drop(root);
        // The watches go first, so undoing the changes queues no events.
        store.reset();
        // When the first measurement was not possible the second is not tried, and its copy stands
        // in so that the report below gets two values either way.
        const bench::KernelCaches without =
            with.measured ? bench::kernel_caches_after_drop(root) : bench::KernelCaches{with};
        std::printf("\nat the end, ");
        bench::print_index_and_watch_memory(end_figures, with, without, "once it is dropped");
    }
    // Last, after everything that looks at the changed tree, and before the temporary copy is
    // deleted.
    churn.undo();
    if (!temp.empty())
        fs::remove_all(temp);
    std::printf("\nload average %s at the end\n", bench::load_average().c_str());
    // The verdicts are only printed: the status is 0 for a run that got to its end, also with a
    // FAIL among the checks, so whoever runs this from a script has to read the text.
    return 0;
}
