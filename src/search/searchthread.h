#pragma once

#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace finder {
// Full Unicode lower-casing of UTF-8 text, appended to out; the walk's LowerFn.
void lower_utf8(std::string_view utf8, std::string &out);
} // namespace finder

// Walks one folder tree on a thread of its own and reports each hit by
// resultFound while the walk goes on. The worker holds copies of all it needs
// and shares nothing with the window.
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

    const QString search_term; // lower-cased
    const QString search_path;
    const std::optional<QStringList> file_extensions;
    const bool filter_system_files;
    const QStringList allowed_extensions;

signals:
    void resultFound(const QString &file_path);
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

    std::atomic<bool> stop_requested_{false};
    std::mutex emit_mutex_;

    int max_undelivered_ = 0; // 0: no limit
    std::atomic<int> undelivered_{0};
    std::mutex flow_mutex_;
    std::condition_variable room_;
};
