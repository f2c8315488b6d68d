#pragma once

#include "index/changewatcher.h"
#include "search/searchthread.h"
#include "walk/dirlister.h"
#include "walk/walker.h"

#include <QStringList>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The platform's lister as the index tests use it: it refuses folders without
// read permission as it would for anybody but root, so the tests show
// unlistable folders even when they run as root. It can also stop a search
// after some listings, fail the listing the stop lands in as the worker's
// lister does, or make changes part way through a search.
class TestLister : public finder::DirLister {
public:
    explicit TestLister(const std::string &root) : inner_(finder::make_platform_lister(root)) {}

    bool list(const std::string &path, finder::DirListing &out) override
    {
        ++listings;
        if (during && listings == during_after) {
            auto run = std::move(during);
            during = nullptr;
            run();
        }
        if (stop_after > 0 && listings >= stop_after && stop)
            *stop = true;
        if ((fail_when_stopped && stop && *stop) || unreadable(path)) {
            out.clear();
            return false;
        }
        return inner_->list(path, out);
    }

    std::optional<finder::FolderAccess> access(const std::string &path) override
    {
        std::optional<finder::FolderAccess> access = inner_->access(path);
        if (access && unreadable(path))
            access->list = false;
        return access;
    }
    finder::EntryNow entry_now(const std::string &folder, std::string_view name) override
    {
        return inner_->entry_now(folder, name);
    }

    int listings = 0;
    int stop_after = 0;
    bool fail_when_stopped = false;
    std::atomic<bool> *stop = nullptr;
    std::function<void()> during;
    int during_after = 0;

private:
    static bool unreadable(const std::string &path)
    {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IRUSR) == 0;
    }

    std::unique_ptr<finder::DirLister> inner_;
};

// The platform's watcher, with a hook run as each watch is about to be set.
class HookedWatcher final : public finder::ChangeWatcher {
public:
    explicit HookedWatcher(std::function<void(const std::string &path)> *hook)
        : inner_(finder::make_change_watcher()), hook_(hook)
    {
    }
    int watch(const std::string &path, bool root, bool &limit) override
    {
        if (*hook_)
            (*hook_)(path);
        return inner_->watch(path, root, limit);
    }
    void unwatch(int id) override { inner_->unwatch(id); }
    std::intptr_t handle() const override { return inner_->handle(); }
    void read(std::vector<finder::Change> &into) override { inner_->read(into); }

private:
    std::unique_ptr<finder::ChangeWatcher> inner_;
    std::function<void(const std::string &path)> *hook_;
};

// The hits of a walk of root with no index, through a TestLister.
inline QStringList walked_hits(const std::string &root, const finder::WalkQuery &query)
{
    TestLister lister(root);
    finder::Walker walker(query, &finder::lower_utf8, lister);
    std::atomic<bool> stop{false};
    QStringList hits;
    walker.run(root, stop,
               [&](std::string_view path) { hits.append(QString::fromStdString(std::string(path))); });
    return hits;
}
