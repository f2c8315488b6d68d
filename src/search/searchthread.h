#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QThread>

#include "index/nameindex.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace finder {
// Full Unicode lower-casing of UTF-8 text, appended to out; the walk's LowerFn.
void lower_utf8(std::string_view utf8, std::string &out);
} // namespace finder

// Walks one folder tree on a thread of its own and reports each hit while the
// walk goes on: by resultFound, one signal per hit, and, when asked for, in
// batches by hitsFound. The worker holds copies of all it needs and shares
// nothing with the window.
class SearchThread : public QThread {
    Q_OBJECT

public:
    SearchThread(const QString &search_term, const QString &search_path,
                 std::optional<QStringList> file_extensions = std::nullopt, bool filter_system_files = false);
    ~SearchThread() override;

    // Asks a running walk to end. Nothing more is emitted once this returns,
    // and wait() then returns promptly.
    void stop();
    bool stop_requested() const;

    // Flow control for a flood of hits: once max hits wait undelivered in the
    // receiver's event queue, the walk pauses until half of them have been
    // taken in, so the queue stays short and the receiver's own events (input,
    // painting, timers) keep their turn. The receiver reports each hit it takes
    // with hit_delivered(). Off unless set, before start().
    void limit_undelivered_hits(int max);
    void hit_delivered();

    // A hit as the walk found it: the path's bytes (not UTF-8 where the name
    // is not), split after the last separator. Consecutive hits of one folder
    // share its bytes, so a list of many hits holds each folder once.
    struct Hit {
        QByteArray folder; // up to and including the last separator
        QByteArray name;
    };
    using Hits = QList<Hit>;

    // Hands hits over in batches through hitsFound, for a receiver that
    // cannot afford one event per hit. A batch leaves as soon as the receiver
    // has taken the previous one (it says so with hits_delivered()), so a
    // batch holds what the walk found meanwhile and its size follows the
    // receiver's pace. A batch of max_hits waits for the receiver, and so
    // does the walk. Off unless set, before start().
    void deliver_in_batches(int max_hits);
    void hits_delivered();

    // Answers from the root's name index, bringing it up to date first,
    // instead of walking; before start(). The worker is the index's only user
    // until it has ended and take_index() hands it back.
    void use_index(finder::RootIndexPtr index);
    finder::RootIndexPtr take_index();

    const QString search_term; // lower-cased
    const QString search_path;
    const std::optional<QStringList> file_extensions;
    const bool filter_system_files;
    const QStringList allowed_extensions;

signals:
    // One per hit, in the order found, whenever connected.
    void resultFound(const QString &file_path);
    // The hits of one batch, in the order found; see deliver_in_batches().
    void hitsFound(const SearchThread::Hits &hits);
    // The walk ran to its end. Hides QThread::finished, which also follows a
    // stopped walk and is left unconnected.
    void finished();

protected:
    void run() override;

private:
    // Emits unless a stop came first; an emission under way finishes before
    // stop() returns.
    template <typename Emit>
    void emit_unless_stopped(Emit &&emit_signal);

    void wait_for_room();

    class BatchingLister;
    void add_to_batch(std::string_view path);
    // Sends the batch if the receiver has taken the last one, or waits for
    // that first when the batch is full. The last batch of a walk goes at
    // once (last), ahead of finished.
    void send_batch(bool last);

    std::atomic<bool> stop_requested_{false};
    std::mutex emit_mutex_;

    int max_undelivered_ = 0; // 0: no limit
    std::atomic<int> undelivered_{0};
    std::mutex flow_mutex_;
    std::condition_variable room_;

    int batch_max_hits_ = 0; // 0: no batches
    Hits batch_;
    QByteArray last_folder_; // shared by the hits of the folder being examined
    std::atomic<bool> batch_in_flight_{false};

    finder::RootIndexPtr index_;
};
