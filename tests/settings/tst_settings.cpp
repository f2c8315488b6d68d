// The remembered choices: the file's exact form, start-up, and every write.

#include "app/mainwindow.h"
#include "results/draggablelistwidget.h"
#include "search/driveroots.h"
#include "search/filetypes.h"
#include "settings/resourcepath.h"
#include "settings/settingsjson.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Checks how the main window's choices are turned into JSON bytes, read back at start-up and
// written on change or close. Each test runs in a new temporary folder made the working directory,
// since that is where the settings path resolves. A typical test plants a file there, builds a
// MainWindow, then compares the controls, the bytes on disk and sometimes the number of writes.
// The drive roots are replaced for the whole run by the fixed list below, so selector index 1
// means D:/ on whatever machine runs the tests.
const QStringList kRoots{u"C:/"_s, u"D:/"_s, u"E:/"_s};

// A missing or unreadable file gives an empty array, the same as an empty file. The tests still
// notice, because they compare with text that is not empty.
QByteArray read_all(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The checks return only from this helper, so after a failure the calling test still runs on. The
// file is flushed and closed when the local object goes out of scope, before a window can read it.
void write_all(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Counts the times settings.json is written in a folder: a write replaces the
// file whole, so each one ends with a file of that name linked or renamed in.
class WriteCounter {
public:
    explicit WriteCounter(const QString &folder)
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // IN_CREATE covers a new name, made by linking or by plain creation, and IN_MOVED_TO a
        // rename onto the name. A plant by write_all() can raise IN_CREATE too, so tests build the
        // counter after planting their file.
        inotify_add_watch(fd_, QFile::encodeName(folder).constData(), IN_MOVED_TO | IN_CREATE);
    }
    ~WriteCounter() { close(fd_); }

    // Drains the queued events and returns the running total since construction, not the number
    // since the last call. The kernel queues events as the changes happen, so no event loop has to
    // run first.
    int count()
    {
        alignas(inotify_event) char buffer[8192];
        // The descriptor is non-blocking, so an empty queue makes read() return -1 and ends the
        // loop instead of hanging the test.
        for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char *p = buffer; p < buffer + n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(p);
                if (event->len > 0 && qstrcmp(event->name, "settings.json") == 0)
                    ++count_;
                // Records vary in size: len counts the name with its padding and is 0 when there
                // is no name. Stepping by the header alone would land inside the name.
                p += sizeof(inotify_event) + event->len;
            }
        }
        return count_;
    }

private:
    int fd_ = -1;
    int count_ = 0;
};

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in order of declaration. A
// slot ending in _data supplies the rows for the slot it is named after, and init() runs again
// before each row.
class SettingsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void written_form_data();
    void written_form();
    void json_strings_data();
    void json_strings();
    void resource_path_is_in_the_working_directory();

    void first_start_creates_the_file();
    void stored_choices_are_restored_with_three_writes();
    void choices_equal_to_the_start_write_nothing();
    void choices_not_offered_are_passed_over();
    void empty_object_behaves_like_a_missing_file();
    void broken_file_starts_cleanly_data();
    void broken_file_starts_cleanly();
    void closing_rewrites_the_file();
    void failed_write_is_harmless();
    void fifo_in_place_of_the_file();
    void link_in_place_of_the_file();
    void selector_change_writes_before_searching();

private:
    QString settings_path() const { return cwd_->filePath(u"settings.json"_s); }
    // Builds the bytes with the same function the program offers for it, so tests using this check
    // which choices were stored. The exact format is pinned separately by the literals in
    // written_form_data(). An index out of range gives an empty string, not a crash.
    QByteArray expected(int root, int label, bool filter) const
    {
        return finder::settings_json(kRoots.value(root), finder::file_type_labels().value(label), filter);
    }

    // Null until the first init(), so settings_path() can be used only from then on.
    std::unique_ptr<QTemporaryDir> cwd_;
};

void SettingsTest::initTestCase()
{
    finder::override_drive_roots(kRoots);
}

void SettingsTest::cleanupTestCase()
{
    finder::override_drive_roots(std::nullopt);
}

void SettingsTest::init()
{
    // Assigning the new folder destroys the previous QTemporaryDir, which deletes its contents.
    // Nothing one test wrote can reach the next.
    cwd_ = std::make_unique<QTemporaryDir>();
    QVERIFY(cwd_->isValid());
    QVERIFY(QDir::setCurrent(cwd_->path()));
}

void SettingsTest::written_form_data()
{
    QTest::addColumn<QString>("disk");
    QTest::addColumn<QString>("file_type");
    QTest::addColumn<bool>("filter");
    QTest::addColumn<QByteArray>("bytes");

    // The raw strings need the j delimiter because the text itself contains a parenthesis followed
    // by a quote, which would end a plain raw string early.
    QTest::newRow("the 91-byte example")
        << u"C:/"_s << u"所有文件 (*.*)"_s << true
        << QByteArray(
               R"j({"disk": "C:/", "file_type": "\u6240\u6709\u6587\u4ef6 (*.*)", "filter_system_files": true})j");
    QTest::newRow("no drive, pictures, off")
        << QString() << u"图片 (*.jpg *.jpeg *.png *.gif *.bmp)"_s << false
        << QByteArray(R"j({"disk": "", "file_type": "\u56fe\u7247 (*.jpg *.jpeg *.png *.gif *.bmp)", )j"
                      R"j("filter_system_files": false})j");
}

void SettingsTest::written_form()
{
    QFETCH(QString, disk);
    QFETCH(QString, file_type);
    QFETCH(bool, filter);
    QFETCH(QByteArray, bytes);
    // The pictures row passes a null QString as the disk, which must come out as an empty string,
    // not as null or a missing key.
    const QByteArray written = finder::settings_json(disk, file_type, filter);
    QCOMPARE(written, bytes);
    if (QByteArray(QTest::currentDataTag()) == "the 91-byte example")
        QCOMPARE(written.size(), 91);
}

void SettingsTest::json_strings_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("plain") << u"C:/"_s << QByteArray(R"j("C:/")j");
    QTest::newRow("quote and backslash") << u"a\"b\\c"_s << QByteArray(R"j("a\"b\\c")j");
    QTest::newRow("short escapes") << u"\b\f\n\r\t"_s << QByteArray(R"j("\b\f\n\r\t")j");
    QTest::newRow("other control characters")
        << QString(QChar(0x01)) + QChar(0x1f) + QChar(0x7f) << QByteArray(R"j("\u0001\u001f\u007f")j");
    QTest::newRow("latin") << u"é"_s << QByteArray(R"j("\u00e9")j");
    QTest::newRow("chinese") << u"中文"_s << QByteArray(R"j("\u4e2d\u6587")j");
    // Characters above U+FFFF become a surrogate pair. For U+1F600, 0x1F600 - 0x10000 = 0xF600;
    // its top ten bits, 0x3D, give d83d and its low ten, 0x200, give de00.
    QTest::newRow("outside the BMP") << u"😀"_s << QByteArray(R"j("\ud83d\ude00")j");
    QTest::newRow("empty") << QString() << QByteArray(R"j("")j");
}

void SettingsTest::json_strings()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, json);
    QByteArray out;
    finder::append_json_string(out, text);
    QCOMPARE(out, json);
    // Whatever we write reads back as the same text.
    const QJsonDocument back = QJsonDocument::fromJson("[" + out + "]");
    QCOMPARE(back.array().at(0).toString(), text);
}

void SettingsTest::resource_path_is_in_the_working_directory()
{
    QCOMPARE(QDir::fromNativeSeparators(resource_path(u"settings.json"_s)),
             QDir(QDir::currentPath()).filePath(u"settings.json"_s));
    QVERIFY(QFileInfo(resource_path(u"x"_s)).isAbsolute());
}

void SettingsTest::first_start_creates_the_file()
{
    WriteCounter writes(cwd_->path());
    MainWindow w;
    QCOMPARE(writes.count(), 1);
    QCOMPARE(read_all(settings_path()), expected(0, 0, true));
    QVERIFY(w.filter_system_files_checkbox->isChecked());
    QCOMPARE(w.disk_selector->currentText(), kRoots[0]);
    QVERIFY(!w.search_thread);
    // The file now holds all three keys, yet the settings object in memory keeps just the filter
    // default.
    QCOMPARE(w.settings, (QJsonObject{{u"filter_system_files"_s, true}}));
}

void SettingsTest::stored_choices_are_restored_with_three_writes()
{
    // All three values differ from the controls' starting state of index 0, index 0 and unchecked,
    // which fits the three writes expected below. The last must leave the complete set, not a
    // half-restored one.
    const QByteArray stored = expected(1, 1, true);
    write_all(settings_path(), stored);
    WriteCounter writes(cwd_->path());
    MainWindow w;
    QCOMPARE(writes.count(), 3);
    QCOMPARE(read_all(settings_path()), stored);
    QCOMPARE(w.disk_selector->currentIndex(), 1);
    QCOMPARE(w.file_type_selector->currentIndex(), 1);
    QVERIFY(w.filter_system_files_checkbox->isChecked());
    QVERIFY(!w.search_thread);
}

void SettingsTest::choices_equal_to_the_start_write_nothing()
{
    // Another layout and a key of its own survive, since nothing changes.
    const QByteArray stored = "{\n    \"disk\": \"C:/\",\n    \"extra\": [1, 2],\n"
                              "    \"file_type\": \"\\u6240\\u6709\\u6587\\u4ef6 (*.*)\",\n"
                              "    \"filter_system_files\": false\n}\n";
    write_all(settings_path(), stored);
    WriteCounter writes(cwd_->path());
    MainWindow w;
    QCOMPARE(writes.count(), 0);
    QCOMPARE(read_all(settings_path()), stored);
    QVERIFY(!w.filter_system_files_checkbox->isChecked());
    QVERIFY(w.settings.contains(u"extra"_s)); // read as it stands
}

void SettingsTest::choices_not_offered_are_passed_over()
{
    // Q:/ is not among the roots, and the label differs from the offered one only in the capitals
    // of DOC, so matching must be case-sensitive.
    write_all(settings_path(),
              finder::settings_json(u"Q:/"_s, u"文档 (*.DOC *.docx *.pdf *.txt *.md)"_s, true));
    MainWindow w;
    QCOMPARE(w.disk_selector->currentIndex(), 0);
    QCOMPARE(w.file_type_selector->currentIndex(), 0);
    QCOMPARE(read_all(settings_path()), expected(0, 0, true));

    // Other spacing is another label too.
    write_all(settings_path(),
              finder::settings_json(u"D:/"_s, u"图片 (*.jpg  *.jpeg *.png *.gif *.bmp)"_s, false));
    MainWindow again;
    QCOMPARE(again.disk_selector->currentIndex(), 1);
    QCOMPARE(again.file_type_selector->currentIndex(), 0);
    // The good disk is kept although its neighbour was passed over, and the file then shows the
    // type actually selected.
    QCOMPARE(read_all(settings_path()), expected(1, 0, false));
}

void SettingsTest::empty_object_behaves_like_a_missing_file()
{
    write_all(settings_path(), "{}");
    WriteCounter writes(cwd_->path());
    MainWindow w;
    QCOMPARE(writes.count(), 1);
    QCOMPARE(read_all(settings_path()), expected(0, 0, true));
    QVERIFY(w.filter_system_files_checkbox->isChecked());
}

void SettingsTest::broken_file_starts_cleanly_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("not json") << QByteArray("{\"disk\": ");
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("an array") << QByteArray(R"j(["D:/", true])j");
    // The length is given because the data begins with a zero byte, at which a plain C string
    // would end.
    QTest::newRow("binary") << QByteArray("\x00\xff\xfe{\x01", 5);
    QTest::newRow("wrong types") << QByteArray(
        R"j({"disk": 1, "file_type": null, "filter_system_files": "false"})j");
    // Valid JSON behind 8 MiB of spaces (8 << 20 bytes). The test expects index 0, not the D:/ it
    // names, so a file this large must be ignored.
    QTest::newRow("huge") << QByteArray(8 << 20, ' ') + QByteArray(R"j({"disk": "D:/"})j");
}

void SettingsTest::broken_file_starts_cleanly()
{
    QFETCH(QByteArray, content);
    write_all(settings_path(), content);
    {
        MainWindow w;
        QCOMPARE(w.disk_selector->currentIndex(), 0);
        QCOMPARE(w.file_type_selector->currentIndex(), 0);
        QVERIFY(w.filter_system_files_checkbox->isChecked());
        QVERIFY(w.close());
    }
    QCOMPARE(read_all(settings_path()), expected(0, 0, true));
}

void SettingsTest::closing_rewrites_the_file()
{
    write_all(settings_path(), expected(2, 3, true));
    MainWindow w;
    w.show();
    // Created after the window, so the start-up writes are left out and the single write counted
    // comes from close(), with no choice changed.
    WriteCounter writes(cwd_->path());
    QVERIFY(w.close());
    QCOMPARE(writes.count(), 1);
    const QByteArray written = read_all(settings_path());
    QCOMPARE(written, expected(2, 3, true));
    // The cast matters where char is signed: a byte such as 0xE6 would be negative there and pass
    // the comparison with 0x80.
    for (const char byte : written)
        QVERIFY(static_cast<unsigned char>(byte) < 0x80 && byte != '\n' && byte != '\r');
}

void SettingsTest::failed_write_is_harmless()
{
    // A folder where the file should be: nothing can be written there.
    QVERIFY(QDir().mkdir(settings_path()));
    {
        MainWindow w;
        w.show();
        QVERIFY(w.filter_system_files_checkbox->isChecked());
        // Changing a selector and then closing gives two occasions to write, and neither may stop
        // the window or replace the folder.
        w.file_type_selector->setCurrentIndex(2);
        QVERIFY(w.close());
    }
    QVERIFY(QFileInfo(settings_path()).isDir());
}

void SettingsTest::fifo_in_place_of_the_file()
{
    // Opening a FIFO to read would wait for a writer forever.
    QCOMPARE(mkfifo(QFile::encodeName(settings_path()).constData(), 0644), 0);
    {
        MainWindow w;
        QVERIFY(w.filter_system_files_checkbox->isChecked());
        QVERIFY(w.close());
    }
    // The path must end up as a regular file, so the pipe is replaced and not written into.
    QVERIFY(QFileInfo(settings_path()).isFile());
    QCOMPARE(read_all(settings_path()), expected(0, 0, true));
}

void SettingsTest::link_in_place_of_the_file()
{
    const QString target = cwd_->filePath(u"kept-elsewhere.json"_s);
    write_all(target, expected(1, 2, false));
    QVERIFY(QFile::link(target, settings_path()));
    {
        MainWindow w;
        QCOMPARE(w.disk_selector->currentIndex(), 1);
        QCOMPARE(w.file_type_selector->currentIndex(), 2);
        // The stored value is false, so this is a real change and the new value has to reach the
        // target file.
        w.filter_system_files_checkbox->setChecked(true);
    }
    // Written through the link, which stays a link.
    QVERIFY(QFileInfo(settings_path()).isSymLink());
    QCOMPARE(read_all(target), expected(1, 2, true));
}

void SettingsTest::selector_change_writes_before_searching()
{
    MainWindow w;
    w.search_box->setText(u"x"_s);
    // Stops any search pending from the text change, so that the one observed below comes from the
    // selector.
    w.search_timer->stop();
    QByteArray at_search;
    // Reads the file at the moment the result list is reset, which shows the order of the two
    // steps. If no reset happens, at_search stays empty and the comparison fails.
    connect(w.result_list->model(), &QAbstractItemModel::modelReset, this,
            [&] { at_search = read_all(settings_path()); });
    w.disk_selector->setCurrentIndex(2);
    QCOMPARE(at_search, expected(2, 0, true));
    QVERIFY(w.search_thread);
}

// The class with Q_OBJECT lives in a .cpp file, so its generated moc code has to be included here,
// after the declaration.
QTEST_MAIN(SettingsTest)
#include "tst_settings.moc"
