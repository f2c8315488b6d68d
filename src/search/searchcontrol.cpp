// The window's side of a search: selectors, debounce, starting, replacing and
// finishing searches, and the live result list.

#include "app/mainwindow.h"

#include "index/nameindex.h"
#include "results/draggablelistwidget.h"
#include "results/resultitem.h"
#include "search/driveroots.h"
#include "search/filetypes.h"
#include "search/indexprebuild.h"
#include "search/searchthread.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QTimer>

namespace {

constexpr int kDebounceMs = 300;

// The most hits one delivery brings. The list lays itself out again, all of
// its rows, once per pass of the event loop that added rows, so a flood must
// come in few, large deliveries; this bounds the appending in one pass to a
// few milliseconds, so input and painting keep their turn.
constexpr int kMaxHitsPerDelivery = 8192;

// Ends a worker of either kind: asked to stop (nothing to one that has
// ended), waited for, its index handed back to the store.
template <typename Worker>
void retire(std::unique_ptr<Worker> &worker, finder::IndexStore *store)
{
    if (!worker)
        return;
    worker->stop();
    worker->wait();
    if (store)
        store->give_back(worker->take_index());
    worker.reset();
}

} // namespace

void MainWindow::populate_disk_selector()
{
    disk_selector->addItems(finder::drive_roots());
}

void MainWindow::populate_file_type_selector()
{
    file_type_selector->addItems(finder::file_type_labels());
    file_type_selector->setCurrentIndex(0);
}

void MainWindow::on_search_text_changed()
{
    search_timer->start(kDebounceMs);
}

void MainWindow::on_filter_changed()
{
    save_settings();
    start_search();
}

void MainWindow::on_selector_changed()
{
    save_settings();
    if (!search_box->text().isEmpty())
        start_search();
    else
        prebuild_chosen_root();
}

void MainWindow::start_search()
{
    const QString term = search_box->text();
    if (term.isEmpty()) {
        result_list->clear();
        // An emptied box ends a running search too, so no hit lands in the
        // list the user just emptied, and the bar stops showing busy.
        const bool busy = progress_bar->minimum() == 0 && progress_bar->maximum() == 0;
        if (busy) {
            stop_search();
            progress_bar->setRange(0, 100);
            progress_bar->reset();
            progress_bar->setAccessibleDescription(QString());
        }
        return;
    }

    result_list->clear();
    // A busy bar shows no figure, so a screen reader has nothing to read from
    // it: the bar says in words what it shows. Turning busy resets a full bar,
    // and a reset repaints there and then, which can take longer than an
    // answer from memory: it is painted with the window instead.
    progress_bar->setUpdatesEnabled(false);
    progress_bar->setRange(0, 0);
    progress_bar->setUpdatesEnabled(true);
    progress_bar->setAccessibleDescription(tr("正在搜索"));

    const QString root = disk_selector->currentText();
    std::optional<QStringList> extensions = parse_file_type(file_type_selector->currentText());
    worked_root_ = root;

    // A build of the index under way ends here too; the search goes on from
    // what it listed.
    stop_search();

    const bool filter = filter_system_files_checkbox->isChecked();
    search_thread = std::make_unique<SearchThread>(term, root, std::move(extensions), filter);
    search_thread->deliver_in_batches(kMaxHitsPerDelivery);
    if (!index_store_)
        index_store_ = std::make_unique<finder::IndexStore>();
    search_thread->use_index(index_store_->lend(root.toStdString()));

    // Only the current worker's hits count, also those it queued before a
    // newer search replaced it. The worker hands them over in batches; each
    // still becomes one item appended at the end, in the order found.
    const quint64 generation = search_generation_;
    connect(search_thread.get(), &SearchThread::hitsFound, this,
            [this, generation](const SearchThread::Hits &hits) {
                if (generation != search_generation_)
                    return;
                for (const SearchThread::Hit &hit : hits)
                    result_list->addItem(new ResultItem(hit.folder, hit.name));
                search_thread->hits_delivered();
            });
    connect(search_thread.get(), &SearchThread::finished, this, [this, generation] {
        if (generation == search_generation_)
            search_finished();
    });
    search_thread->start();
}

void MainWindow::stop_search()
{
    // Whatever the current worker still has queued for us is stale from here on.
    ++search_generation_;
    retire(search_thread, index_store_.get());
    retire(index_prebuild_, index_store_.get());
}

void MainWindow::prebuild_chosen_root()
{
    // A search builds as it goes, so none may run; one still to come after
    // the pause stops the build and goes on from what it listed.
    const bool busy = progress_bar->minimum() == 0 && progress_bar->maximum() == 0;
    if (!isVisible() || busy)
        return;
    // The root the last worker was given is built, or on its way, already:
    // nothing walks again while the window sits idle.
    const QString root = disk_selector->currentText();
    if (root == worked_root_)
        return;
    worked_root_ = root;

    stop_search();
    if (!index_store_)
        index_store_ = std::make_unique<finder::IndexStore>();
    // A root walked without an index has nothing to build ahead.
    finder::RootIndexPtr index = index_store_->lend(root.toStdString());
    if (!index)
        return;
    index_prebuild_ = std::make_unique<IndexPrebuild>(root);
    index_prebuild_->use_index(std::move(index));
    const quint64 generation = search_generation_;
    connect(index_prebuild_.get(), &IndexPrebuild::built, this, [this, generation] {
        if (generation == search_generation_)
            prebuild_ended();
    });
    index_prebuild_->start();
}

void MainWindow::prebuild_ended()
{
    // Its thread is at its last step; the index goes back to the store, which
    // keeps it up to date until the first search.
    retire(index_prebuild_, index_store_.get());
}

std::optional<QStringList> MainWindow::parse_file_type(const QString &file_type) const
{
    return finder::extensions_of_label(file_type);
}

void MainWindow::add_result(const QString &file_path)
{
    result_list->addItem(new ResultItem(file_path));
}

void MainWindow::search_finished()
{
    progress_bar->setRange(0, 1);
    progress_bar->setValue(1);
    progress_bar->setAccessibleDescription(tr("搜索完成"));
}
