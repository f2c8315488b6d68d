#pragma once

#include <QString>
#include <QThread>

#include "index/nameindex.h"

#include <atomic>
#include <cstddef>
#include <functional>

// Builds the chosen root's name index on a thread of its own before any
// search, so the first search answers from memory: it lists the root as a
// search would, reporting nothing, then watches what it listed. The window
// holds it in place of a search worker and stops it like one; the index is
// lent to it when it is created and handed back when it has ended.
class IndexPrebuild : public QThread {
    Q_OBJECT

public:
    explicit IndexPrebuild(const QString &root);
    ~IndexPrebuild() override;

    // Before start(); the worker is the index's only user until it has ended
    // and take_index() hands it back.
    void use_index(finder::RootIndexPtr index);
    finder::RootIndexPtr take_index();

    // Asks the build to end; it checks before each folder and each entry, so
    // wait() then returns promptly. What it listed stays in the index, and
    // the next search walks on from there.
    void stop();
    bool stop_requested() const;

    const QString root;

    // Tests hold a build at a moment of their choosing: called on the
    // worker's thread after each folder it lists from disk (all_listed
    // false), and once when everything is listed, before the watches are set
    // (all_listed true). Taken by each build when it is created; empty: none.
    using ListingHook =
        std::function<void(std::size_t listed, bool all_listed, const std::atomic<bool> &stop)>;
    static void set_listing_hook(ListingHook hook);

signals:
    // Everything is listed and watched: the index can be handed back. Not
    // emitted by a stopped build, whose index the stopper takes back.
    void built();

protected:
    void run() override;

private:
    class HookedLister;

    std::atomic<bool> stop_requested_{false};
    finder::RootIndexPtr index_;
    const ListingHook hook_;
};
