#pragma once

#include <QJsonObject>
#include <QMainWindow>
#include <QStringList>

#include <memory>
#include <optional>

class DraggableListWidget;
class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidgetItem;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTextEdit;
class QTimer;
class QVBoxLayout;
class IndexPrebuild;
class SearchThread;
namespace finder {
class IndexStore;
}

// The program's one window. Its handlers are spread over the subsystem folders:
// search/searchcontrol.cpp, preview/previewpane.cpp, results/resultactions.cpp
// and settings/settingsstore.cpp.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    MainWindow();
    ~MainWindow() override;

    void populate_disk_selector();
    void populate_file_type_selector();
    void on_search_text_changed();
    void on_filter_changed();
    void start_search();
    std::optional<QStringList> parse_file_type(const QString &file_type) const;
    void add_result(const QString &file_path);
    void search_finished();
    void preview_file(QListWidgetItem *item);
    void open_file(QListWidgetItem *item);
    QJsonObject load_settings() const;
    void save_settings() const;
    void apply_settings();

protected:
    void closeEvent(QCloseEvent *event) override;

public:
    void on_selector_changed();
    void show_context_menu(const QPoint &position);
    void open_containing_folder(const QString &file_path);
    void delete_file(const QString &file_path);
    void copy_file(const QString &file_path);

protected:
    void resizeEvent(QResizeEvent *event) override;
    // The first show starts building the chosen root's index once the window is painted.
    void showEvent(QShowEvent *event) override;

public:
    bool is_image_file(const QString &file_path) const;
    void load_image_preview(const QString &file_path);

    // Widgets, owned through Qt's parent chain.
    QWidget *central_widget = nullptr;
    QVBoxLayout *main_layout = nullptr;
    QHBoxLayout *search_layout = nullptr;
    QComboBox *disk_selector = nullptr;
    QComboBox *file_type_selector = nullptr;
    QLineEdit *search_box = nullptr;
    QPushButton *search_button = nullptr;
    QCheckBox *filter_system_files_checkbox = nullptr;
    QSplitter *h_splitter = nullptr;
    DraggableListWidget *result_list = nullptr;
    QWidget *preview_widget = nullptr;
    QVBoxLayout *preview_layout = nullptr;
    QLabel *image_preview = nullptr;
    QTextEdit *text_preview = nullptr;
    QProgressBar *progress_bar = nullptr;
    QTimer *search_timer = nullptr;

    // The current worker; none until the first search.
    std::unique_ptr<SearchThread> search_thread;
    // The choices read at start.
    QJsonObject settings;

    // The worker building the chosen root's index before any search, while
    // it runs; the store of the roots' indexes, once there is one. For tests.
    const IndexPrebuild *index_prebuild() const { return index_prebuild_.get(); }
    finder::IndexStore *index_store() const { return index_store_.get(); }

private:
    // Stops the current worker of either kind, waits for it and takes its index back.
    void stop_search();
    // Builds the chosen root's index unseen, unless a search runs or a
    // worker was given that root already.
    void prebuild_chosen_root();
    void prebuild_ended();

    // Counts searches, so deliveries of a replaced worker, even those already
    // queued, are recognised and dropped. A worker's address cannot serve: a
    // successor may be allocated where its predecessor was.
    quint64 search_generation_ = 0;

    // The names of the roots searched so far, kept up to date, so a repeat
    // search answers from memory; lent to each worker while it runs.
    std::unique_ptr<finder::IndexStore> index_store_;

    // At most one worker runs, of either kind: this one only while no search
    // does, from the first show on.
    std::unique_ptr<IndexPrebuild> index_prebuild_;
    bool shown_ = false;
    // The root the last worker of either kind was given, so a change of the
    // file type alone builds nothing.
    QString worked_root_;

    // The keyboard's ways to what the mouse reaches: focus keys and
    // tab order here, the current hit's actions in results/resultactions.cpp.
    void connect_keys();
    void connect_result_keys();
};
