#include "search/searchthread.h"

#include "index/nameindex.h"
#include "paths/pathrules.h"
#include "paths/utf8.h"
#include "walk/walker.h"

#include <QMetaMethod>

#include <utility>

using namespace Qt::StringLiterals;

namespace {

// The system-file filter lets through documents, pictures, audio and video only.
QStringList system_filter_whitelist()
{
    return {u".txt"_s, u".doc"_s, u".docx"_s, u".pdf"_s, u".md"_s,  u".jpg"_s, u".jpeg"_s,
            u".png"_s, u".gif"_s, u".bmp"_s,  u".mp3"_s, u".wav"_s, u".ogg"_s, u".flac"_s,
            u".mp4"_s, u".avi"_s, u".mov"_s,  u".mkv"_s, u".wmv"_s};
}

std::vector<std::string> to_utf8(const QStringList &list)
{
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(list.size()));
    for (const QString &s : list)
        out.push_back(s.toStdString());
    return out;
}

} // namespace

void finder::lower_utf8(std::string_view utf8, std::string &out)
{
    const QByteArray lowered =
        QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())).toLower().toUtf8();
    out.append(lowered.constData(), static_cast<std::size_t>(lowered.size()));
}

SearchThread::SearchThread(const QString &search_term, const QString &search_path,
                           std::optional<QStringList> file_extensions, bool filter_system_files)
    : QThread(nullptr), search_term(search_term.toLower()), search_path(search_path),
      file_extensions(std::move(file_extensions)), filter_system_files(filter_system_files),
      allowed_extensions(system_filter_whitelist())
{
}

SearchThread::~SearchThread()
{
    stop();
    wait();
}

void SearchThread::use_index(finder::RootIndexPtr index)
{
    index_ = std::move(index);
}

finder::RootIndexPtr SearchThread::take_index()
{
    return std::move(index_);
}

void SearchThread::stop()
{
    stop_requested_.store(true, std::memory_order_relaxed);
    {
        // A walk paused for room must wake up to see the stop.
        const std::lock_guard lock(flow_mutex_);
        room_.notify_all();
    }
    // Waits for an emission under way; every later one sees the flag.
    const std::lock_guard lock(emit_mutex_);
}

bool SearchThread::stop_requested() const
{
    return stop_requested_.load(std::memory_order_relaxed);
}

void SearchThread::limit_undelivered_hits(int max)
{
    max_undelivered_ = max;
}

void SearchThread::hit_delivered()
{
    if (max_undelivered_ > 0 && undelivered_.fetch_sub(1) - 1 == max_undelivered_ / 2) {
        const std::lock_guard lock(flow_mutex_);
        room_.notify_one();
    }
}

void SearchThread::wait_for_room()
{
    if (max_undelivered_ <= 0)
        return;
    // Only this thread adds to the count, so a full queue stays full until
    // the receiver takes hits in and, at half, wakes us.
    if (undelivered_.load() >= max_undelivered_) {
        std::unique_lock lock(flow_mutex_);
        room_.wait(lock, [this] {
            return undelivered_.load() <= max_undelivered_ / 2 ||
                   stop_requested_.load(std::memory_order_relaxed);
        });
    }
    undelivered_.fetch_add(1);
}

// Gives a waiting batch its chance before each folder listing, so hits found
// just before a long stretch without hits do not wait for the next hit.
class SearchThread::BatchingLister : public finder::DirLister {
public:
    BatchingLister(SearchThread &worker, finder::DirLister &inner) : worker_(worker), inner_(inner) {}

    bool list(const std::string &path, finder::DirListing &out) override
    {
        worker_.send_batch(false);
        if (worker_.stop_requested())
            return false; // the walk sees the stop next
        return inner_.list(path, out);
    }
    std::optional<finder::FolderAccess> access(const std::string &path) override
    {
        return inner_.access(path);
    }
    finder::EntryNow entry_now(const std::string &folder, std::string_view name) override
    {
        return inner_.entry_now(folder, name);
    }

private:
    SearchThread &worker_;
    finder::DirLister &inner_;
};

void SearchThread::deliver_in_batches(int max_hits)
{
    batch_max_hits_ = max_hits;
}

void SearchThread::hits_delivered()
{
    const std::lock_guard lock(flow_mutex_);
    batch_in_flight_.store(false);
    room_.notify_one();
}

void SearchThread::add_to_batch(std::string_view path)
{
    std::size_t cut = path.size();
    while (cut > 0 && !finder::is_separator(path[cut - 1]))
        --cut;
    const std::string_view folder = path.substr(0, cut);
    if (std::string_view(last_folder_.constData(), std::size_t(last_folder_.size())) != folder)
        last_folder_ = QByteArray(folder.data(), qsizetype(folder.size()));
    const std::string_view name = path.substr(cut);
    batch_.append({last_folder_, QByteArray(name.data(), qsizetype(name.size()))});
    send_batch(false);
}

void SearchThread::send_batch(bool last)
{
    if (batch_.isEmpty())
        return;
    if (!last && batch_in_flight_.load()) {
        if (batch_.size() < batch_max_hits_)
            return; // more for the next one
        std::unique_lock lock(flow_mutex_);
        room_.wait(lock, [this] { return !batch_in_flight_.load() || stop_requested(); });
        if (stop_requested())
            return;
    }
    batch_in_flight_.store(true);
    const Hits hits = std::exchange(batch_, Hits());
    emit_unless_stopped([&] { emit hitsFound(hits); });
}

template <typename Emit>
void SearchThread::emit_unless_stopped(Emit &&emit_signal)
{
    const std::lock_guard lock(emit_mutex_);
    if (!stop_requested_.load(std::memory_order_relaxed))
        emit_signal();
}

void SearchThread::run()
{
    finder::WalkQuery query;
    query.term = search_term.toStdString();
    if (file_extensions)
        query.file_extensions = to_utf8(*file_extensions);
    if (filter_system_files)
        query.allowed_extensions = to_utf8(allowed_extensions);

    const std::string root = search_path.toStdString();
    const auto platform_lister = finder::make_platform_lister(root);
    BatchingLister batching_lister(*this, *platform_lister);
    const bool batches = batch_max_hits_ > 0;
    finder::DirLister &lister =
        batches ? static_cast<finder::DirLister &>(batching_lister) : *platform_lister;
    finder::Walker walker(std::move(query), &finder::lower_utf8, lister);

    // A path becomes a QString only for a receiver of single hits; the check
    // is a bit test, and a listener may connect while the walk runs.
    const QMetaMethod single_hit = QMetaMethod::fromSignal(&SearchThread::resultFound);
    const finder::Walker::HitFn on_hit = [&](std::string_view path) {
        if (batches)
            add_to_batch(path);
        if (isSignalConnected(single_hit)) {
            const QString file_path =
                finder::decode_path(QByteArrayView(path.data(), qsizetype(path.size())));
            wait_for_room();
            emit_unless_stopped([&] { emit resultFound(file_path); });
        }
    };
    bool completed;
    if (index_) {
        // Answering from memory lists little or nothing, so a waiting batch
        // gets its chance at each folder instead.
        const auto next_folder = [&] {
            if (batches)
                send_batch(false);
        };
        completed = finder::search_index(*index_, walker, lister, stop_requested_, on_hit, next_folder);
    } else {
        completed = walker.run(root, stop_requested_, on_hit);
    }
    if (completed) {
        send_batch(true);
        emit_unless_stopped([this] { emit finished(); });
        // Past finished the window hears nothing more: the folders the search
        // listed are watched now, where that could wait, until the next
        // search or the window's closing stops it.
        if (index_)
            finder::watch_listed_folders(*index_, walker, *platform_lister, stop_requested_);
    }
}
