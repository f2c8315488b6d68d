// The preview pane on a real window: which branch a hit takes, how pictures
// are scaled at a click and at a resize, how plain text is decoded and bounded,
// and documents through the real reader plugins, present and absent.

#include "app/mainwindow.h"
#include "documentwriter.h"
#include "paths/utf8.h"
#include "preview/documentreader.h"
#include "preview/readerloader.h"
#include "preview/textdecode.h"
#include "results/draggablelistwidget.h"
#include "search/driveroots.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QListWidgetItem>
#include <QPixmap>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTextEdit>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace {

// The preview's bounds on a text file: bytes read, lines shown, and the weight
// of one line and of all (a plain character weighs 1, a control character 4,
// a character from U+0300 on 8, a change of script 32 more, a line break 4).
constexpr qsizetype kMaxTextBytes = 1024 * 1024;
constexpr qsizetype kMaxLines = 10000;
constexpr qsizetype kMaxLineWeight = 65536;
constexpr qsizetype kMaxWeight = 262144;
const QString kNotice = u"\n\n（文件较大，仅显示开头部分）"_s;

const QString kDocs = QStringLiteral(FINDER_TEST_DATA "/docs");

// A byte string from a literal, embedded NULs included.
template <std::size_t N>
QByteArray bytes(const char (&literal)[N])
{
    return QByteArray(literal, qsizetype(N - 1));
}

bool write_file(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Left half dark, right half light: smooth scaling leaves grey in between.
QImage two_tone(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::black);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = size.width() / 2; x < size.width(); ++x)
            image.setPixel(x, y, qRgb(255, 255, 255));
    }
    return image;
}

// A 1x1 GIF of two frames, red then blue; the LZW data is the minimal stream
// for a single pixel of colour index 0 or 1.
QByteArray two_frame_gif()
{
    QByteArray gif = bytes("GIF89a\x01\x00\x01\x00\x80\x00\x00"
                           "\xff\x00\x00"
                           "\x00\x00\xff");
    const QByteArray frame_head = bytes("\x21\xf9\x04\x00\x0a\x00\x00\x00"
                                        "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00");
    gif += frame_head + bytes("\x02\x02\x44\x01\x00");
    gif += frame_head + bytes("\x02\x02\x4c\x01\x00");
    gif += ';';
    return gif;
}

quint32 crc32(const QByteArray &data)
{
    quint32 crc = 0xffffffffu;
    for (const char c : data) {
        crc ^= quint8(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Standard output while it lives, redirected into a file.
class StdoutCapture {
public:
    StdoutCapture()
    {
        file_.open();
        std::fflush(stdout);
#ifdef Q_OS_WIN
        saved_ = _dup(_fileno(stdout));
        _dup2(file_.handle(), _fileno(stdout));
#else
        saved_ = dup(STDOUT_FILENO);
        dup2(file_.handle(), STDOUT_FILENO);
#endif
    }
    ~StdoutCapture()
    {
        restore();
    }

    QByteArray take()
    {
        restore();
        QFile written(file_.fileName());
        if (!written.open(QIODevice::ReadOnly))
            return "(capture lost)";
        return written.readAll();
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stdout);
#ifdef Q_OS_WIN
        _dup2(saved_, _fileno(stdout));
        _close(saved_);
#else
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
#endif
        saved_ = -1;
    }

    QTemporaryFile file_;
    int saved_ = -1;
};

#ifndef Q_OS_WIN
// Should the preview open a FIFO after all, however often, this writer lets
// each open return and hands it end-of-file: the test then fails, it does not
// hang.
class FifoWriter {
public:
    explicit FifoWriter(const QByteArray &path) : path_(path), thread_([this] { run(); }) {}
    ~FifoWriter()
    {
        done_ = true;
        // While this reader is open, the writer's pending open returns and it
        // sees that it is done.
        const int fd = ::open(path_.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        thread_.join();
        if (fd >= 0)
            ::close(fd);
    }

private:
    void run()
    {
        while (!done_) {
            const int fd = ::open(path_.constData(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
    }

    const QByteArray path_;
    std::atomic<bool> done_ = false;
    std::thread thread_;
};
#else
class FifoWriter {
public:
    explicit FifoWriter(const QByteArray &) {}
};
#endif

QString plugin_file(const QString &base_name)
{
    const QStringList found =
        QDir(QStringLiteral(FINDER_PLUGIN_DIR)).entryList({base_name + u".*"_s}, QDir::Files);
    return found.isEmpty() ? QString() : QStringLiteral(FINDER_PLUGIN_DIR) + u'/' + found.first();
}

} // namespace

class PreviewTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void decode_data();
    void decode();

    void branch_data();
    void branch();
    void real_click_previews();
    void click_without_path_changes_nothing();

    void is_image_file_data();
    void is_image_file();
    void picture_fits_share_of_container_data();
    void picture_fits_share_of_container();
    void small_picture_enlarged_smoothly();
    void animated_gif_shows_first_frame();
    void resize_fills_label();
    void resize_uses_current_item();
    void resize_while_text_shown_changes_nothing();
    void resize_after_picture_deleted();
    void splitter_drag_does_not_rescale();

    void large_text_shows_beginning_data();
    void large_text_shows_beginning();
    void large_files_show_beginning_data();
    void large_files_show_beginning();
    void mixed_scripts_cut_sooner();
    void picture_size_as_before_data();
    void picture_size_as_before();
    void long_unbroken_line_breaks_anywhere();
    void special_files_data();
    void special_files();
    void raw_names_data();
    void raw_names();

    // Before any test below fills the reader handles, which stay filled.
    void absent_reader_data();
    void absent_reader();
    void documents_data();
    void documents();
    void unreadable_documents_data();
    void unreadable_documents();
    void long_documents_show_beginning_data();
    void long_documents_show_beginning();
    void raw_document_names_data();
    void raw_document_names();
    void every_hostile_file_previews_safely();

private:
    QListWidgetItem *hit(const QString &path);
    // What a click does: the item becomes current, then it is previewed.
    void click(QListWidgetItem *item);
    QString file(const QString &name) const { return files_->filePath(name); }
    QString write_picture(const QString &name, QSize size);
    void verify_text_shown(const QString &expected);
    void verify_picture_shown();
    void resize_window(QSize size);

    QString original_cwd_;
    QTemporaryDir cwd_;
    std::unique_ptr<QTemporaryDir> files_;
    std::unique_ptr<MainWindow> window_;
};

void PreviewTest::initTestCase()
{
    QVERIFY(cwd_.isValid());
    original_cwd_ = QDir::currentPath();
    // The window reads and writes settings.json in the working directory.
    QVERIFY(QDir::setCurrent(cwd_.path()));
}

void PreviewTest::init()
{
    files_ = std::make_unique<QTemporaryDir>();
    QVERIFY(files_->isValid());
    // The window builds its first root's index once shown: let that be
    // this test's own folder, not a whole drive.
    finder::override_drive_roots(QStringList{files_->path()});
    window_ = std::make_unique<MainWindow>();
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

void PreviewTest::cleanup()
{
    window_.reset();
    files_.reset();
    finder::set_reader_folder({});
}

void PreviewTest::cleanupTestCase()
{
    finder::override_drive_roots(std::nullopt);
    QDir::setCurrent(original_cwd_);
}

// Every fixture, the documents other programs wrote, and files made to hurt:
// each preview ends, shows text, a picture or one of our messages, and leaves
// the file as it was. A hang is caught by the test's own watchdog.
void PreviewTest::every_hostile_file_previews_safely()
{
    QStringList paths;
    for (const QFileInfo &info : QDir(kDocs).entryInfoList(QDir::Files, QDir::Name))
        paths.append(info.filePath());
    const QString corpus = QDir::cleanPath(kDocs + u"/../../../../shared/corpus"_s);
    for (const QString &kind : {u"docx"_s, u"pptx"_s}) {
        for (const QFileInfo &info : QDir(corpus + u'/' + kind).entryInfoList({u"*."_s + kind}, QDir::Files))
            paths.append(info.filePath());
    }

    // A sparse 2 GiB text file, empty files of every kind, a picture whose
    // header lies, a FIFO and a device under document names.
    {
        QFile sparse(file(u"huge.txt"_s));
        QVERIFY(sparse.open(QIODevice::WriteOnly));
        QVERIFY(sparse.resize(qint64(2) << 30));
    }
    for (const QString &name :
         {u"empty.txt"_s, u"empty.docx"_s, u"empty.pptx"_s, u"empty.pdf"_s, u"empty.png"_s}) {
        QFile empty(file(name));
        QVERIFY(empty.open(QIODevice::WriteOnly));
    }
    {
        QFile lying(file(u"lying.png"_s));
        QVERIFY(lying.open(QIODevice::WriteOnly));
        lying.write(QByteArray::fromHex("89504e470d0a1a0a0000000d49484452") + QByteArray(8, '\xff') + "junk");
    }
    QCOMPARE(mkfifo(QFile::encodeName(file(u"fifo.docx"_s)).constData(), 0644), 0);
    QVERIFY(QFile::link(u"/dev/zero"_s, file(u"zero.pdf"_s)));
    QVERIFY(QFile::link(u"/dev/urandom"_s, file(u"random.txt"_s)));
    for (const QString &name :
         {u"huge.txt"_s, u"empty.txt"_s, u"empty.docx"_s, u"empty.pptx"_s, u"empty.pdf"_s, u"empty.png"_s,
          u"lying.png"_s, u"fifo.docx"_s, u"zero.pdf"_s, u"random.txt"_s})
        paths.append(file(name));

    // What a file is before and after: kind, size, time and the first MiB.
    const auto fingerprint = [](const QString &path) {
        const QFileInfo info(path);
        QByteArray head;
        if (info.isFile()) {
            QFile f(path);
            if (f.open(QIODevice::ReadOnly))
                head = f.read(1 << 20);
        }
        return QStringList{
            QString::number(info.isFile()), QString::number(info.size()),
            info.lastModified().toString(Qt::ISODateWithMs),
            QString::fromLatin1(QCryptographicHash::hash(head, QCryptographicHash::Sha256).toHex())};
    };

    const QString help = u"无法"_s;
    for (const QString &path : paths) {
        const QStringList before = fingerprint(path);
        click(hit(path));
        const bool picture = window_->image_preview->isVisible() && !window_->text_preview->isVisible();
        const bool text = window_->text_preview->isVisible() && !window_->image_preview->isVisible();
        QVERIFY2(picture || text, qPrintable(path));
        if (path.endsWith(u".png"_s) && !path.contains(u"docs/"_s))
            QVERIFY2(picture, qPrintable(path)); // a broken picture is an empty label
        QCOMPARE(fingerprint(path), before);
    }
    // The damaged fixtures each got one of our messages, never a blank pane.
    for (const QString &name : {u"truncated.docx"_s, u"not-a-zip.docx"_s, u"bomb.docx"_s, u"deep.docx"_s,
                                u"laughs.pptx"_s, u"truncated.pdf"_s, u"encrypted.pdf"_s}) {
        click(hit(kDocs + u'/' + name));
        QVERIFY2(window_->text_preview->toPlainText().startsWith(help), qPrintable(name));
    }
}

QListWidgetItem *PreviewTest::hit(const QString &path)
{
    window_->add_result(path);
    return window_->result_list->item(window_->result_list->count() - 1);
}

void PreviewTest::click(QListWidgetItem *item)
{
    window_->result_list->setCurrentItem(item);
    window_->preview_file(item);
}

QString PreviewTest::write_picture(const QString &name, QSize size)
{
    const QString path = file(name);
    if (!two_tone(size).save(path))
        return {};
    return path;
}

void PreviewTest::verify_text_shown(const QString &expected)
{
    QCOMPARE(window_->text_preview->toPlainText(), expected);
    QVERIFY(window_->text_preview->isVisible());
    QVERIFY(!window_->image_preview->isVisible());
    QVERIFY(window_->image_preview->pixmap().isNull());
}

void PreviewTest::verify_picture_shown()
{
    QVERIFY(window_->image_preview->isVisible());
    QVERIFY(!window_->image_preview->pixmap().isNull());
    QVERIFY(!window_->text_preview->isVisible());
    QVERIFY(window_->text_preview->toPlainText().isEmpty());
}

void PreviewTest::resize_window(QSize size)
{
    window_->resize(size);
    QTRY_COMPARE(window_->size(), size);
}

void PreviewTest::decode_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("expected");

    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("ascii with NUL") << bytes("a\0b") << u"a\0b"_s;
    QTest::newRow("two, three and four bytes") << bytes("\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80") << u"é中😀"_s;
    QTest::newRow("highest code point") << bytes("\xf4\x8f\xbf\xbf") << u"\U0010FFFF"_s;
    QTest::newRow("real U+FFFD kept") << bytes("a\xef\xbf\xbd"
                                               "b")
                                      << u"a\uFFFDb"_s;
    QTest::newRow("noncharacter U+FFFF kept") << bytes("\xef\xbf\xbf") << u"\uFFFF"_s;
    QTest::newRow("overlong two bytes") << bytes("a\xc0\xaf"
                                                 "b")
                                        << u"ab"_s;
    QTest::newRow("overlong three bytes") << bytes("a\xe0\x80\xaf"
                                                   "b")
                                          << u"ab"_s;
    QTest::newRow("overlong four bytes") << bytes("a\xf0\x80\x80\xaf"
                                                  "b")
                                         << u"ab"_s;
    QTest::newRow("high surrogate") << bytes("a\xed\xa0\x80"
                                             "b")
                                    << u"ab"_s;
    QTest::newRow("low surrogate") << bytes("a\xed\xbf\xbf"
                                            "b")
                                   << u"ab"_s;
    QTest::newRow("beyond U+10FFFF") << bytes("a\xf4\x90\x80\x80\xf5\x80\x80\x80"
                                              "b")
                                     << u"ab"_s;
    QTest::newRow("lone continuation bytes") << bytes("a\x80\xbf"
                                                      "b")
                                             << u"ab"_s;
    QTest::newRow("bytes that never occur") << bytes("a\xfe\xff"
                                                     "b")
                                            << u"ab"_s;
    QTest::newRow("truncated at end") << bytes("ab\xe4\xb8") << u"ab"_s;
    QTest::newRow("truncated four bytes at end") << bytes("ab\xf0\x9f\x98") << u"ab"_s;
    // The byte that breaks a sequence is not swallowed with it.
    QTest::newRow("truncated before ascii") << bytes("\xe4\xb8"
                                                     "x")
                                            << u"x"_s;
    QTest::newRow("truncated before a character") << bytes("\xe4\xe4\xb8\xad") << u"中"_s;
    QTest::newRow("lead byte alone before a character") << bytes("\xc3\xc3\xa9") << u"é"_s;
    QTest::newRow("CR LF") << bytes("a\r\nb\r\n") << u"a\nb\n"_s;
    QTest::newRow("lone CR") << bytes("a\rb\r") << u"a\nb\n"_s;
    QTest::newRow("CR CR LF") << bytes("a\r\r\nb") << u"a\n\nb"_s;
    QTest::newRow("LF CR") << bytes("a\n\rb") << u"a\n\nb"_s;
    QTest::newRow("invalid between CR and LF") << bytes("a\r\xff\nb") << u"a\n\nb"_s;
}

void PreviewTest::decode()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, expected);
    QCOMPARE(finder::decode_text(input), expected);
}

void PreviewTest::branch_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content"); // empty: a picture is written
    QTest::addColumn<QString>("expected");   // null: a picture is shown

    const QString unsupported = u"不支持预览的文件类型"_s;
    const QByteArray html = "<html><body><h1>标题</h1><b>bold</b> &amp; more</body></html>";

    QTest::newRow("picture in capitals") << u"photo.JPG"_s << QByteArray() << QString();
    QTest::newRow("png") << u"shot.png"_s << QByteArray() << QString();
    QTest::newRow("jpeg") << u"shot.jpeg"_s << QByteArray() << QString();
    QTest::newRow("bmp") << u"shot.Bmp"_s << QByteArray() << QString();
    QTest::newRow("gif") << u"anim.gif"_s << two_frame_gif() << QString();
    QTest::newRow("text in capitals")
        << u"NOTES.TXT"_s << QByteArray("第一行\r\n第二行") << u"第一行\n第二行"_s;
    QTest::newRow("markdown") << u"readme.md"_s << QByteArray("# Title\n\n*text*") << u"# Title\n\n*text*"_s;
    QTest::newRow("python") << u"tool.py"_s << QByteArray("print('hi')\n") << u"print('hi')\n"_s;
    QTest::newRow("html shown as source") << u"page.html"_s << html << QString::fromUtf8(html);
    QTest::newRow("css") << u"site.css"_s << QByteArray("b { color: red; }") << u"b { color: red; }"_s;
    QTest::newRow("js") << u"app.js"_s << QByteArray("alert('<b>x</b>');") << u"alert('<b>x</b>');"_s;
    QTest::newRow("invalid bytes left out") << u"mixed.txt"_s << bytes("ok\xff\xc0\xafok") << u"okok"_s;
    QTest::newRow("doc") << u"letter.doc"_s << QByteArray("old word") << unsupported;
    QTest::newRow("no extension") << u"Makefile"_s << QByteArray("all:") << unsupported;
    QTest::newRow("name is only .png") << u".png"_s << QByteArray() << unsupported;
    QTest::newRow("dots and .jpg") << u"..jpg"_s << QByteArray() << unsupported;
    QTest::newRow("trailing dot") << u"notes."_s << QByteArray("text") << unsupported;
    QTest::newRow("last extension counts") << u"pack.txt.gz"_s << QByteArray("text") << unsupported;
    QTest::newRow("dot in folder only") << u"shots.png/readme"_s << QByteArray("text") << unsupported;
}

void PreviewTest::branch()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);

    const QString path = file(name);
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    if (content.isEmpty())
        QVERIFY(two_tone({40, 30}).save(path, QFileInfo(name).suffix().toUpper().toLatin1().constData()));
    else
        QVERIFY(write_file(path, content));

    // Something shown before, so that clearing is seen.
    window_->text_preview->setPlainText(u"earlier"_s);
    window_->image_preview->setPixmap(QPixmap::fromImage(two_tone({5, 5})));

    click(hit(path));

    if (expected.isNull())
        verify_picture_shown();
    else
        verify_text_shown(expected);
}

void PreviewTest::real_click_previews()
{
    const QString path = file(u"clicked.txt"_s);
    QVERIFY(write_file(path, "clicked text"));
    hit(file(u"other.txt"_s));
    QListWidgetItem *item = hit(path);

    QSignalSpy clicked(window_->result_list, &QListWidget::itemClicked);
    const QRect rect = window_->result_list->visualItemRect(item);
    QTest::mouseClick(window_->result_list->viewport(), Qt::LeftButton, {}, rect.center());

    QCOMPARE(clicked.count(), 1);
    verify_text_shown(u"clicked text"_s);
}

void PreviewTest::click_without_path_changes_nothing()
{
    const QString path = file(u"shown.txt"_s);
    QVERIFY(write_file(path, "shown"));
    click(hit(path));

    auto *bare = new QListWidgetItem(u"no path"_s, window_->result_list);
    click(bare);
    auto *empty = new QListWidgetItem(u"empty path"_s, window_->result_list);
    empty->setData(Qt::UserRole, QString());
    click(empty);

    verify_text_shown(u"shown"_s);
}

void PreviewTest::is_image_file_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("expected");

    QTest::newRow("capitals") << u"/pics/PHOTO.JPEG"_s << true;
    QTest::newRow("gif") << u"/pics/a.gif"_s << true;
    // Unlike the extension at a click, the whole path's ending counts.
    QTest::newRow("name only .png") << u"/pics/.png"_s << true;
    QTest::newRow("dots and .jpg") << u"/pics/..jpg"_s << true;
    QTest::newRow("text") << u"/pics/a.txt"_s << false;
    QTest::newRow("picture ending not last") << u"/pics/a.png.txt"_s << false;
    QTest::newRow("no dot") << u"/pics/apng"_s << false;
}

void PreviewTest::is_image_file()
{
    QFETCH(QString, path);
    QFETCH(bool, expected);
    QCOMPARE(window_->is_image_file(path), expected);
}

void PreviewTest::picture_fits_share_of_container_data()
{
    QTest::addColumn<QSize>("picture");

    QTest::newRow("small, enlarged") << QSize(16, 16);
    QTest::newRow("wide") << QSize(1600, 100);
    QTest::newRow("tall") << QSize(60, 2000);
    QTest::newRow("large, reduced") << QSize(3000, 2000);
}

void PreviewTest::picture_fits_share_of_container()
{
    QFETCH(QSize, picture);
    const QString path = write_picture(u"picture.png"_s, picture);
    QVERIFY(!path.isEmpty());

    click(hit(path));

    verify_picture_shown();
    const QSize container = window_->preview_widget->size();
    const QSize target(qRound(container.width() * 0.8), qRound(container.height() * 0.8));
    const QSize shown = window_->image_preview->pixmap().size();
    // Inside the target, touching it on one side, the aspect ratio kept.
    QVERIFY2(shown.width() <= target.width() && shown.height() <= target.height(),
             qPrintable(u"%1x%2 in %3x%4"_s.arg(shown.width())
                            .arg(shown.height())
                            .arg(target.width())
                            .arg(target.height())));
    QVERIFY(shown.width() == target.width() || shown.height() == target.height());
    QCOMPARE(shown, picture.scaled(target, Qt::KeepAspectRatio));
}

void PreviewTest::small_picture_enlarged_smoothly()
{
    const QString path = write_picture(u"tiny.png"_s, {16, 16});
    QVERIFY(!path.isEmpty());
    click(hit(path));

    const QImage shown = window_->image_preview->pixmap().toImage();
    QVERIFY(shown.width() > 100);
    // Nearest-neighbour scaling would keep only black and white.
    bool grey = false;
    const int y = shown.height() / 2;
    for (int x = 0; x < shown.width() && !grey; ++x) {
        const int level = qGray(shown.pixel(x, y));
        grey = level > 20 && level < 235;
    }
    QVERIFY(grey);
}

void PreviewTest::animated_gif_shows_first_frame()
{
    const QString path = file(u"frames.gif"_s);
    QVERIFY(write_file(path, two_frame_gif()));
    click(hit(path));

    verify_picture_shown();
    const QImage shown = window_->image_preview->pixmap().toImage();
    QCOMPARE(QColor(shown.pixel(shown.width() / 2, shown.height() / 2)), QColor(Qt::red));
}

void PreviewTest::resize_fills_label()
{
    const QString path = write_picture(u"wide.png"_s, {400, 100});
    QVERIFY(!path.isEmpty());
    click(hit(path));
    const QSize before = window_->image_preview->pixmap().size();

    resize_window({1300, 800});

    QTRY_COMPARE(window_->image_preview->pixmap().size(),
                 QSize(400, 100).scaled(window_->image_preview->size(), Qt::KeepAspectRatio));
    QCOMPARE_GT(window_->image_preview->pixmap().width(), before.width());
    verify_picture_shown();
}

void PreviewTest::resize_uses_current_item()
{
    const QString wide = write_picture(u"wide.png"_s, {400, 100});
    const QString tall = write_picture(u"tall.png"_s, {100, 400});
    QVERIFY(!wide.isEmpty() && !tall.isEmpty());
    click(hit(wide));
    hit(tall);
    const qint64 shown = window_->image_preview->pixmap().cacheKey();

    // The keyboard moves the current item but previews nothing.
    window_->result_list->setFocus();
    QTest::keyClick(window_->result_list, Qt::Key_Down);
    QCOMPARE(window_->result_list->currentItem()->data(Qt::UserRole).toString(), tall);
    QCOMPARE(window_->image_preview->pixmap().cacheKey(), shown);

    // A resize loads the current item, not the one last clicked.
    resize_window({1200, 750});
    QTRY_COMPARE(window_->image_preview->pixmap().size(),
                 QSize(100, 400).scaled(window_->image_preview->size(), Qt::KeepAspectRatio));
}

void PreviewTest::resize_while_text_shown_changes_nothing()
{
    const QString picture = write_picture(u"shot.png"_s, {50, 50});
    const QString text = file(u"notes.txt"_s);
    QVERIFY(!picture.isEmpty());
    QVERIFY(write_file(text, "notes"));
    click(hit(text));
    // The current item becomes a picture, but the label holds none.
    window_->result_list->setCurrentItem(hit(picture));

    resize_window({1250, 700});
    QCoreApplication::processEvents();

    verify_text_shown(u"notes"_s);
}

void PreviewTest::resize_after_picture_deleted()
{
    const QString path = write_picture(u"doomed.png"_s, {50, 40});
    QVERIFY(!path.isEmpty());
    click(hit(path));
    verify_picture_shown();

    QVERIFY(QFile::remove(path));
    resize_window({1100, 650});
    QTRY_VERIFY(window_->text_preview->isVisible());
    verify_text_shown(u"无法加载图片"_s);

    // The label is empty now, so later resizes leave the message alone.
    resize_window({1150, 680});
    QCoreApplication::processEvents();
    verify_text_shown(u"无法加载图片"_s);
}

void PreviewTest::splitter_drag_does_not_rescale()
{
    const QString path = write_picture(u"shot.png"_s, {300, 200});
    QVERIFY(!path.isEmpty());
    click(hit(path));
    const qint64 shown = window_->image_preview->pixmap().cacheKey();
    const int width = window_->preview_widget->width();

    QSplitterHandle *handle = window_->h_splitter->handle(1);
    const QPoint grip = handle->rect().center();
    QTest::mousePress(handle, Qt::LeftButton, {}, grip);
    // Towards the list: the label's picture keeps the container from shrinking.
    QTest::mouseMove(handle, grip - QPoint(80, 0));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, grip - QPoint(80, 0));

    QTRY_VERIFY(window_->preview_widget->width() > width);
    QCoreApplication::processEvents();
    QCOMPARE(window_->image_preview->pixmap().cacheKey(), shown);
}

void PreviewTest::picture_size_as_before_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("stored");    // as the file holds it, before any EXIF rotation
    QTest::addColumn<int>("orientation"); // EXIF orientation; 0: none written

    QTest::newRow("tiny") << u"tiny.png"_s << QSize(3, 2) << 0;
    QTest::newRow("tiny JPEG") << u"tiny.jpg"_s << QSize(5, 7) << 0;
    QTest::newRow("huge JPEG") << u"huge.jpg"_s << QSize(6000, 4000) << 0;
    QTest::newRow("huge JPEG, odd size") << u"odd.jpeg"_s << QSize(5999, 4001) << 0;
    QTest::newRow("very wide JPEG") << u"wide.jpg"_s << QSize(8000, 60) << 0;
    QTest::newRow("very tall JPEG") << u"tall.jpg"_s << QSize(50, 7000) << 0;
    QTest::newRow("very wide PNG") << u"wide.png"_s << QSize(4000, 9) << 0;
    QTest::newRow("very tall BMP") << u"tall.bmp"_s << QSize(12, 3000) << 0;
    // Turned a quarter by its EXIF tag: shown as stored, as before.
    QTest::newRow("EXIF-rotated JPEG") << u"rotated.jpg"_s << QSize(4800, 1200) << 6;
    QTest::newRow("EXIF-mirrored JPEG") << u"mirrored.jpg"_s << QSize(1200, 3600) << 5;
}

// The shown size after a click and after a resize, worked out from the rule:
// the largest size inside the target with the aspect ratio kept, each side at
// least one pixel; the target is 0.8 of the container at a click, the label at
// a resize.
void PreviewTest::picture_size_as_before()
{
    QFETCH(QString, name);
    QFETCH(QSize, stored);
    QFETCH(int, orientation);

    const QImage image = two_tone(stored);
    QByteArray encoded;
    {
        QBuffer buffer(&encoded);
        QVERIFY(buffer.open(QIODevice::WriteOnly));
        QVERIFY(image.save(&buffer, QFileInfo(name).suffix().toUpper().toLatin1().replace("JPG", "JPEG")));
    }
    if (orientation) {
        // An APP1 segment right after SOI: "Exif", a little-endian TIFF
        // header and one IFD entry, Orientation (0x0112), SHORT.
        QByteArray tiff = bytes("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0");
        tiff += char(orientation);
        tiff += bytes("\0\0\0\0\0\0\0");
        const QByteArray app1 = bytes("Exif\0\0") + tiff;
        const int length = int(app1.size()) + 2;
        encoded.insert(2, bytes("\xff\xe1") + char(length >> 8) + char(length & 0xff) + app1);
    }
    const QString path = file(name);
    QVERIFY(write_file(path, encoded));

    const auto fit = [](QSize picture, QSize target) {
        const qint64 width_at_full_height = qint64(target.height()) * picture.width() / picture.height();
        QSize size =
            width_at_full_height <= target.width()
                ? QSize(int(width_at_full_height), target.height())
                : QSize(target.width(), int(qint64(target.width()) * picture.height() / picture.width()));
        return QSize(std::max(size.width(), 1), std::max(size.height(), 1));
    };

    click(hit(path));
    verify_picture_shown();
    const QSize container = window_->preview_widget->size();
    const QSize share(int(std::lround(container.width() * 0.8)), int(std::lround(container.height() * 0.8)));
    QCOMPARE(window_->image_preview->pixmap().size(), fit(stored, share));
    // Dark on the left, light on the right, as stored: not turned, not
    // stretched from a picture of another shape.
    const QImage shown = window_->image_preview->pixmap().toImage();
    if (shown.width() >= 8) {
        QCOMPARE_LT(qGray(shown.pixel(0, shown.height() / 2)), 60);
        QCOMPARE_GT(qGray(shown.pixel(shown.width() - 1, shown.height() / 2)), 195);
    }

    resize_window(window_->size() + QSize(90, 40));
    QTRY_COMPARE(window_->image_preview->pixmap().size(), fit(stored, window_->image_preview->size()));
    verify_picture_shown();
}

void PreviewTest::large_text_shows_beginning_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");

    const QString notice = kNotice;
    // Bytes that are not UTF-8 are read and dropped: only such a file
    // reaches the byte limit before any other.
    const QByteArray junk(kMaxTextBytes - 4, '\xff');
    QTest::newRow("exactly the limit") << junk + "tail" << u"tail"_s;
    QTest::newRow("one byte over") << junk + "tail!" << u"tail"_s + notice;
    // The last character straddles the limit: its first byte is cut off with
    // the rest and dropped.
    QTest::newRow("character cut by the limit") << junk + "abc中tail" << u"abc"_s + notice;

    const QByteArray short_lines = QByteArray("x\n").repeated(kMaxLines);
    QTest::newRow("as many lines as shown") << short_lines << QString::fromLatin1(short_lines);
    QTest::newRow("one line more") << short_lines + "y"
                                   << QString::fromLatin1(short_lines.chopped(1)) + notice;
    QTest::newRow("CR LF lines, one more") << QByteArray("x\r\n").repeated(kMaxLines + 1)
                                           << QString::fromLatin1(short_lines.chopped(1)) + notice;

    QTest::newRow("line of the largest weight")
        << QByteArray(kMaxLineWeight, 'a') << QString(kMaxLineWeight, u'a');
    QTest::newRow("longer line") << QByteArray(kMaxLineWeight + 1, 'a') + "\nnext"
                                 << QString(kMaxLineWeight, u'a') + notice;
    QTest::newRow("line of zeros") << QByteArray(kMaxLineWeight, '\0')
                                   << QString(kMaxLineWeight / 4, QChar(0)) + notice;
    QTest::newRow("tabs weigh as letters")
        << QByteArray(kMaxLineWeight, '\t') << QString(kMaxLineWeight, u'\t');
    QTest::newRow("long line of Chinese")
        << QByteArray("中").repeated(kMaxLineWeight / 8 + 1) << u"中"_s.repeated(kMaxLineWeight / 8) + notice;
    // Four bytes, two UTF-16 units each: the cut falls between two of them.
    QTest::newRow("long line of emoji") << QByteArray("\xf0\x9f\x98\x80").repeated(kMaxLineWeight / 8 + 1)
                                        << u"😀"_s.repeated(kMaxLineWeight / 8) + notice;
    // Line breaks weigh too, and the whole text has a weight of its own.
    const qsizetype whole_lines = kMaxWeight / 1004;
    const qsizetype rest = kMaxWeight - whole_lines * 1004;
    QTest::newRow("weight of all lines")
        << (QByteArray(1000, 'a') + '\n').repeated(whole_lines + 20)
        << (QString(1000, u'a') + u'\n').repeated(whole_lines) + QString(rest, u'a') + notice;
    // The weight of a line counts per line: the next line starts afresh.
    const QByteArray heavy = QByteArray("中").repeated(kMaxLineWeight / 8);
    QTest::newRow("each line within the weight")
        << heavy + '\n' + heavy
        << u"中"_s.repeated(kMaxLineWeight / 8) + u'\n' + u"中"_s.repeated(kMaxLineWeight / 8);
}

void PreviewTest::large_text_shows_beginning()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);
    const QString path = file(u"big.txt"_s);
    QVERIFY(write_file(path, content));

    click(hit(path));

    // Compared here, not by QCOMPARE, which would print megabytes on failure.
    const QString shown = window_->text_preview->toPlainText();
    QCOMPARE(shown.size(), expected.size());
    QVERIFY(shown == expected);
    QVERIFY(!window_->image_preview->isVisible());
}

void PreviewTest::long_unbroken_line_breaks_anywhere()
{
    // Base64 or minified code: wrapped at word boundaries, Qt needs minutes
    // to lay out a megabyte of it.
    const QByteArray token(60 * 1024, 'x');
    const QString long_line = file(u"data.txt"_s);
    const QString prose = file(u"prose.txt"_s);
    QVERIFY(write_file(long_line, token));
    QVERIFY(write_file(prose, QByteArray("some words ").repeated(5000)));

    click(hit(long_line));
    QCOMPARE(window_->text_preview->toPlainText().size(), token.size());
    QCOMPARE(window_->text_preview->wordWrapMode(), QTextOption::WrapAnywhere);

    click(hit(prose));
    QCOMPARE(window_->text_preview->wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
}

void PreviewTest::large_files_show_beginning_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");

    QTest::newRow("3 MiB minified script, one line") << u"app.min.js"_s << u"minified"_s;
    QTest::newRow("8 MiB log") << u"server.txt"_s << u"log"_s;
    QTest::newRow("2 GiB sparse file") << u"sparse.txt"_s << u"sparse"_s;
    QTest::newRow("16 MiB random bytes") << u"random.txt"_s << u"random"_s;
}

// Files far over every bound: the pane shows their beginning and the notice.
void PreviewTest::large_files_show_beginning()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    const QString path = file(name);
    QString expected; // null: only known to be a beginning of the file's text
    if (kind == u"minified") {
        const QByteArray code =
            QByteArray("function(a,b){return a+b};var n=0;").repeated(3 * 1024 * 1024 / 35 + 1);
        QVERIFY(write_file(path, code));
        expected = QString::fromLatin1(code.left(kMaxLineWeight));
    } else if (kind == u"log") {
        QByteArray log;
        for (int n = 0; log.size() < 8 * 1024 * 1024; ++n)
            log += "2026-12-16 10:00:00 INFO request " + QByteArray::number(n) + " served\n";
        QVERIFY(write_file(path, log));
    } else if (kind == u"sparse") {
        QFile sparse(path);
        QVERIFY(sparse.open(QIODevice::WriteOnly));
        QVERIFY(sparse.resize(qint64(2) << 30));
        expected = QString(kMaxLineWeight / 4, QChar(0));
    } else {
        QByteArray noise(16 * 1024 * 1024, Qt::Uninitialized);
        quint64 state = 1;
        for (char &c : noise) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            c = char(state >> 56);
        }
        QVERIFY(write_file(path, noise));
    }

    click(hit(path));

    QVERIFY(window_->text_preview->isVisible());
    QVERIFY(!window_->image_preview->isVisible());
    const QString shown = window_->text_preview->toPlainText();
    QVERIFY(shown.endsWith(kNotice));
    const QString beginning = shown.chopped(kNotice.size());
    if (expected.isNull()) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QString text = finder::decode_text(f.read(kMaxTextBytes));
        // What the pane's document gives back for the few characters it
        // stores differently.
        for (QChar &c : text) {
            if (c == QChar::Nbsp)
                c = u' ';
            else if (c == QChar::LineSeparator || c == QChar::ParagraphSeparator || c == QChar(0xfdd0) ||
                     c == QChar(0xfdd1))
                c = u'\n';
        }
        QVERIFY(beginning.size() > 1000);
        QVERIFY(text.startsWith(beginning));
    } else {
        QCOMPARE(beginning.size(), expected.size());
        QVERIFY(beginning == expected);
    }
}

// Changes of script are what makes a line dear to lay out: a line that
// alternates two scripts is cut far sooner than one in a single script.
void PreviewTest::mixed_scripts_cut_sooner()
{
    QCOMPARE(finder::preview_text_length(u"中"_s.repeated(20000)), kMaxLineWeight / 8);
    const qsizetype mixed = finder::preview_text_length(u"中a"_s.repeated(20000));
    QVERIFY(mixed > 0);
    QVERIFY(mixed < kMaxLineWeight / 32);
    // Punctuation belongs to no script and changes none.
    QCOMPARE(finder::preview_text_length(u"中，"_s.repeated(20000)), kMaxLineWeight / 8);
}

void PreviewTest::special_files_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected"); // null: an empty picture label

    const QString cannot_open = u"无法打开文件"_s;
    QTest::newRow("FIFO as text") << u"pipe.txt"_s << u"fifo"_s << cannot_open;
    QTest::newRow("FIFO as picture") << u"pipe.png"_s << u"fifo"_s << QString();
    QTest::newRow("link to a device") << u"zero.txt"_s << u"device link"_s << cannot_open;
    QTest::newRow("folder named as text") << u"folder.txt"_s << u"folder"_s << cannot_open;
    QTest::newRow("file gone since the search") << u"gone.txt"_s << u"missing"_s << cannot_open;
    QTest::newRow("link to a missing file") << u"dangling.txt"_s << u"dangling link"_s << cannot_open;
    QTest::newRow("link to a text file") << u"link.txt"_s << u"file link"_s << u"linked text"_s;
    QTest::newRow("broken picture") << u"broken.png"_s << u"garbage"_s << QString();
    QTest::newRow("picture too large to decode") << u"huge.png"_s << u"huge png"_s << QString();
}

void PreviewTest::special_files()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, expected);
    const QString path = file(name);
    const QByteArray native = QFile::encodeName(path);

    std::optional<FifoWriter> writer;
    if (kind == u"fifo") {
#ifdef Q_OS_WIN
        QSKIP("no FIFOs here");
#else
        QCOMPARE(mkfifo(native.constData(), 0600), 0);
        writer.emplace(native);
#endif
    } else if (kind == u"device link") {
#ifdef Q_OS_WIN
        QSKIP("no /dev here");
#else
        QVERIFY(QFile::link(u"/dev/zero"_s, path));
#endif
    } else if (kind == u"folder") {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == u"dangling link") {
        QVERIFY(QFile::link(file(u"nowhere.txt"_s), path));
    } else if (kind == u"file link") {
        QVERIFY(write_file(file(u"target.txt"_s), "linked text"));
        QVERIFY(QFile::link(file(u"target.txt"_s), path));
    } else if (kind == u"garbage") {
        QVERIFY(write_file(path, "\x89PNG\r\n\x1a\n not really"));
    } else if (kind == u"huge png") {
        // A valid header claiming 60000x60000 pixels, far past Qt's allocation
        // limit; the reader must refuse it, not try to allocate it.
        QImage small(1, 1, QImage::Format_RGB32);
        small.fill(Qt::green);
        QByteArray png;
        {
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            QVERIFY(small.save(&buffer, "PNG"));
        }
        // IHDR follows the 8-byte signature, its length and its type; its CRC
        // covers type and data.
        png.replace(16, 8, bytes("\x00\x00\xea\x60\x00\x00\xea\x60"));
        const quint32 crc = crc32(png.mid(12, 17));
        const char crc_bytes[] = {char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
        png.replace(29, 4, QByteArray(crc_bytes, 4));
        QVERIFY(write_file(path, png));
    }

    click(hit(path));

    writer.reset();

    if (expected.isNull()) {
        QVERIFY(window_->image_preview->isVisible());
        QVERIFY(window_->image_preview->pixmap().isNull());
        QVERIFY(!window_->text_preview->isVisible());
        QVERIFY(window_->text_preview->toPlainText().isEmpty());
    } else {
        verify_text_shown(expected);
    }
}

namespace {
QList<std::pair<const char *, QByteArray>> raw_names_table()
{
    return {
        {"GBK", "rawgbk_\xc4\xea\xb6\xc8"},
        {"lone continuation byte", "raw_\x80"},
        {"overlong form", "raw_\xc0\xaf"},
        {"look-alike pair", "rawpair_\xff"},
    };
}
} // namespace

void PreviewTest::raw_names_data()
{
    QTest::addColumn<QByteArray>("name"); // with its extension
    for (const auto &[row, name] : raw_names_table()) {
        QTest::addRow("%s, text", row) << name + ".txt";
        QTest::addRow("%s, picture", row) << name + ".png";
    }
}

void PreviewTest::raw_document_names_data()
{
    QTest::addColumn<QByteArray>("name");
    for (const auto &[row, name] : raw_names_table()) {
        QTest::addRow("%s, .docx", row) << name + ".docx";
        QTest::addRow("%s, .pptx", row) << name + ".pptx";
#if FINDER_HAVE_PDF_READER
        QTest::addRow("%s, .pdf", row) << name + ".pdf";
#endif
    }
}

// A document's reader opens the hit's own file too.
void PreviewTest::raw_document_names()
{
    raw_names();
}

// A name that is not UTF-8 previews its own file, never the look-alike
// whose name is what Qt's text of it spells (each invalid part read as
// U+FFFD), at a click and at the resize after it.
void PreviewTest::raw_names()
{
#ifdef Q_OS_WIN
    QSKIP("names are UTF-16 here");
#else
    QFETCH(QByteArray, name);
    const QByteArray raw = QFile::encodeName(files_->path()) + '/' + name;
    const QByteArray look_alike = QFile::encodeName(files_->path()) + '/' + QString::fromUtf8(name).toUtf8();
    const bool picture = name.endsWith(".png");
    // The raw one dark, its look-alike light, or their texts: for a document,
    // a real one and one its reader refuses.
    QByteArray raw_content = "年度总结";
    QByteArray other_content = "look-alike";
    QString shown_start = u"年度总结"_s;
    const QList<std::pair<QByteArray, QString>> documents{
        {".docx", u"paragraphs.docx"_s}, {".pptx", u"slides.pptx"_s}, {".pdf", u"pages.pdf"_s}};
    for (const auto &[extension, fixture] : documents) {
        if (!name.endsWith(extension))
            continue;
        QFile source(kDocs + u'/' + fixture);
        QVERIFY(source.open(QIODevice::ReadOnly));
        raw_content = source.readAll();
        QFile reference(kDocs + u'/' + fixture);
        click(hit(reference.fileName()));
        shown_start = window_->text_preview->toPlainText().left(8);
        QVERIFY(shown_start.size() == 8);
    }
    if (picture) {
        for (const auto &[content, colour] :
             {std::pair{&raw_content, Qt::black}, {&other_content, Qt::white}}) {
            QImage image(8, 8, QImage::Format_RGB32);
            image.fill(colour);
            content->clear();
            QBuffer buffer(content);
            QVERIFY(buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "PNG"));
        }
    }
    // Qt cannot name the raw file, so the temporary folder cannot remove it.
    const auto cleanup = qScopeGuard([&] { ::unlink(raw.constData()); });
    for (const auto &[path, content] : {std::pair{raw, raw_content}, {look_alike, other_content}}) {
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EILSEQ)
            QSKIP("this file system only takes names in UTF-8");
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, content.constData(), size_t(content.size())), content.size());
        ::close(fd);
    }

    click(hit(finder::decode_path(raw)));

    if (!picture) {
        QVERIFY(window_->text_preview->isVisible());
        QCOMPARE(window_->text_preview->toPlainText().left(shown_start.size()), shown_start);
        return;
    }
    verify_picture_shown();
    const QImage shown = window_->image_preview->pixmap().toImage();
    QCOMPARE(shown.pixel(shown.width() / 2, shown.height() / 2), qRgb(0, 0, 0));
    resize_window(window_->size() + QSize(40, 30));
    verify_picture_shown();
    const QImage reloaded = window_->image_preview->pixmap().toImage();
    QCOMPARE(reloaded.size(), window_->image_preview->pixmap().size());
    QCOMPARE(reloaded.pixel(reloaded.width() / 2, reloaded.height() / 2), qRgb(0, 0, 0));
#endif
}

void PreviewTest::absent_reader_data()
{
    QTest::addColumn<QString>("plugin");
    QTest::addColumn<QString>("document");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("start"); // how the text begins once the reader is there

    QTest::newRow("docx") << u"docx"_s << u"paragraphs.docx"_s << QByteArray("无法导入 docx 模块\n")
                          << u"无法预览 .docx 文件：缺少 docx 模块"_s << u"本地硬盘资料快速搜索工具\n"_s;
    QTest::newRow("pptx") << u"pptx"_s << u"slides.pptx"_s << QByteArray("无法导入 pptx 模块\n")
                          << u"无法预览 PowerPoint 文件：缺少 pptx 模块"_s << u"产品介绍\n"_s;
#if FINDER_HAVE_PDF_READER
    QTest::newRow("pdf") << u"pdf"_s << u"pages.pdf"_s << QByteArray("无法导入 fitz 模块\n")
                         << u"无法预览 PDF 文件：缺少 fitz 模块"_s << u"第一页：本地硬盘资料快速搜索工具"_s;
#endif
}

void PreviewTest::absent_reader()
{
    QFETCH(QString, plugin);
    QFETCH(QString, document);
    QFETCH(QByteArray, line);
    QFETCH(QString, message);
    QFETCH(QString, start);

    const QString source = kDocs + u'/' + document;
    if (!QFile::exists(source))
        QSKIP("document fixture not present");
    const QString built = plugin_file(plugin);
    if (built.isEmpty())
        QSKIP("reader plugin not built");

    QTemporaryDir readers;
    QVERIFY(readers.isValid());
    finder::set_reader_folder(readers.path());

    // Each preview tries again, and says so again.
    QListWidgetItem *item = hit(source);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        StdoutCapture capture;
        click(item);
        QCOMPARE(capture.take(), line);
        verify_text_shown(message);
    }

    // A plugin file that does not load counts as absent, and is not held
    // against the good one that replaces it.
    const QString copy = readers.filePath(QFileInfo(built).fileName());
    QVERIFY(write_file(copy, "\x7f"
                             "ELF but not really a plugin"));
    {
        StdoutCapture capture;
        click(item);
        QCOMPARE(capture.take(), line);
        verify_text_shown(message);
    }
    QVERIFY(QFile::remove(copy));

    // Once the plugin is in place the next preview finds it, silently.
    QVERIFY(QFile::copy(built, copy));
    const DocumentReader *loaded = nullptr;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        StdoutCapture capture;
        click(item);
        QCOMPARE(capture.take(), QByteArray());
        const DocumentReader *handle = plugin == u"docx"   ? finder::docx_reader()
                                       : plugin == u"pptx" ? finder::pptx_reader()
                                                           : finder::fitz_reader();
        QVERIFY(handle);
        if (loaded)
            QCOMPARE(handle, loaded); // the filled handle is reused
        loaded = handle;
        QVERIFY2(window_->text_preview->toPlainText().startsWith(start),
                 qPrintable(window_->text_preview->toPlainText()));
        QVERIFY(window_->text_preview->isVisible());
        QVERIFY(!window_->image_preview->isVisible());
    }
}

void PreviewTest::documents_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("name"); // what the copy previewed is called
    QTest::addColumn<QString>("pattern");

    // The texts are joined with one LF, nothing before the first or after the
    // last; what a paragraph, a shape or a page holds is the readers' affair.
    const QString paragraphs = uR"(\A本地硬盘资料快速搜索工具\n\n名称.*\n丁 ding\nLast paragraph\.\z)"_s;
    const QString slides = uR"(\A产品介绍\n快速搜索\n.*\n组内一\n组内二\n.*苹果.*3\z)"_s;
    QTest::newRow("docx") << u"paragraphs.docx"_s << u"paragraphs.docx"_s << paragraphs;
    QTest::newRow("DOCX in capitals") << u"paragraphs.docx"_s << u"PARAGRAPHS.DOCX"_s << paragraphs;
    QTest::newRow("docx without paragraphs") << u"no-paragraphs.docx"_s << u"empty.docx"_s << uR"(\A\z)"_s;
    QTest::newRow("pptx") << u"slides.pptx"_s << u"slides.pptx"_s << slides;
    QTest::newRow("PPTX in capitals") << u"slides.pptx"_s << u"SLIDES.PPTX"_s << slides;
    QTest::newRow("pptx named .ppt") << u"slides.pptx"_s << u"slides.ppt"_s << slides;
    QTest::newRow("pptx without slides") << u"no-slides.pptx"_s << u"empty.pptx"_s << uR"(\A\z)"_s;
#if FINDER_HAVE_PDF_READER
    const QString pages = uR"(\A第一页：本地硬盘资料快速搜索工具\n.*\n第二页的文字\s*\z)"_s;
    QTest::newRow("pdf") << u"pages.pdf"_s << u"pages.pdf"_s << pages;
    QTest::newRow("PDF in capitals") << u"pages.pdf"_s << u"PAGES.PDF"_s << pages;
    QTest::newRow("pdf without pages") << u"no-pages.pdf"_s << u"empty.pdf"_s << uR"(\A\z)"_s;
#endif
}

void PreviewTest::documents()
{
    QFETCH(QString, fixture);
    QFETCH(QString, name);
    QFETCH(QString, pattern);
    if (!QFile::exists(kDocs + u'/' + fixture))
        QSKIP("document fixture not present");
    const QString path = file(name);
    QVERIFY(QFile::copy(kDocs + u'/' + fixture, path));

    StdoutCapture capture;
    click(hit(path));
    QCOMPARE(capture.take(), QByteArray());

    const QString shown = window_->text_preview->toPlainText();
    const QRegularExpression expected(pattern, QRegularExpression::DotMatchesEverythingOption);
    QVERIFY2(expected.match(shown).hasMatch(), qPrintable(shown));
    QVERIFY(window_->text_preview->isVisible());
    QVERIFY(!window_->image_preview->isVisible());
}

void PreviewTest::unreadable_documents_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("message");

    const QString damaged = u"无法读取文档：文件已损坏或格式不正确"_s;
    const QString encrypted = u"无法读取文档：文件已加密"_s;
    const QString old_format = u"无法读取文档：不支持旧版二进制格式"_s;
    QTest::newRow("not a zip") << u"not-a-zip.docx"_s << damaged;
    QTest::newRow("truncated docx") << u"truncated.docx"_s << damaged;
    QTest::newRow("encrypted docx") << u"encrypted.docx"_s << encrypted;
    QTest::newRow("zip bomb") << u"bomb.docx"_s << u"无法读取文档：内容过大"_s;
    QTest::newRow("Word 97 named .docx") << u"word97.docx"_s << old_format;
    QTest::newRow("truncated pptx") << u"truncated.pptx"_s << damaged;
    QTest::newRow("binary ppt") << u"legacy.ppt"_s << old_format;
    QTest::newRow("pptx whose slides are all outside or missing") << u"outside-slides.pptx"_s << damaged;
#if FINDER_HAVE_PDF_READER
    QTest::newRow("not a pdf") << u"not-a-pdf.pdf"_s << damaged;
    QTest::newRow("truncated pdf") << u"truncated.pdf"_s << damaged;
    QTest::newRow("encrypted pdf") << u"encrypted.pdf"_s << encrypted;
#endif
}

void PreviewTest::unreadable_documents()
{
    QFETCH(QString, fixture);
    QFETCH(QString, message);
    const QString path = kDocs + u'/' + fixture;
    if (!QFile::exists(path))
        QSKIP("document fixture not present");

    window_->image_preview->setPixmap(QPixmap::fromImage(two_tone({5, 5})));
    click(hit(path));

    verify_text_shown(message);
}

void PreviewTest::long_documents_show_beginning_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("texts"); // paragraphs, slides of one text, or pages of these lines
    QTest::addColumn<bool>("cut");

    // Paragraphs of 60,000 letters and one of `last`: with the four line
    // feeds between them, a weight of exactly the bound for 22,128.
    const auto at_weight = [](qsizetype last) {
        QStringList texts(4, QString(60000, u'a'));
        texts.append(QString(last, u'b'));
        return texts;
    };
    const auto numbered = [](int count, const QString &words) {
        QStringList texts;
        for (int n = 1; n <= count; ++n)
            texts.append(QString::number(n) + words);
        return texts;
    };
    const QString prose = u": the quick brown fox jumps over the lazy dog, again and again."_s;
    const QString chinese = u"：本地硬盘资料快速搜索工具，快速预览文档的开头。"_s;
    QTest::newRow("docx: 20,000 paragraphs") << u"docx"_s << numbered(20000, prose) << true;
    QTest::newRow("docx: 20,000 paragraphs of Chinese") << u"docx"_s << numbered(20000, chinese) << true;
    QTest::newRow("pptx: 4,000 slides") << u"pptx"_s << numbered(4000, prose.repeated(2)) << true;
    QTest::newRow("pptx: 4,000 slides of Chinese") << u"pptx"_s << numbered(4000, chinese) << true;
    for (const QString &kind : {u"docx"_s, u"pptx"_s}) {
        const char *k = kind == u"docx" ? "docx" : "pptx";
        QTest::addRow("%s: weight just under the bound", k) << kind << at_weight(22128) << false;
        QTest::addRow("%s: weight just over the bound", k) << kind << at_weight(22129) << true;
        QTest::addRow("%s: as many lines as shown", k) << kind << QStringList(kMaxLines, u"x"_s) << false;
        QTest::addRow("%s: one line more", k) << kind << QStringList(kMaxLines + 1, u"x"_s) << true;
        QTest::addRow("%s: two lines more", k) << kind << QStringList(kMaxLines + 2, u"x"_s) << true;
    }
#if FINDER_HAVE_PDF_READER
    // A page of one line reads as that line and a blank line.
    QStringList page(40, prose);
    QTest::newRow("pdf: 1,005 pages") << u"pdf"_s << numbered(1005, page.join(u'\n')) << true;
    QTest::newRow("pdf: lines just under the bound") << u"pdf"_s << numbered(3333, u""_s) << false;
    QTest::newRow("pdf: lines just over the bound") << u"pdf"_s << numbered(3334, u""_s) << true;
#endif
}

// A long document shows as a long text file does: its text up to the bound,
// cut exactly where the whole text would be, and the notice; one within the
// bound shows whole, without it.
void PreviewTest::long_documents_show_beginning()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, texts);
    QFETCH(bool, cut);

    const QString path = file(u"long."_s + kind);
    if (kind == u"docx") {
        QVERIFY(testdocs::write_docx(path, texts));
    } else {
        QList<QStringList> parts;
        for (const QString &text : texts)
            parts.append(kind == u"pptx" ? QStringList{text} : text.split(u'\n'));
        QVERIFY(kind == u"pptx" ? testdocs::write_pptx(path, parts) : testdocs::write_pdf(path, parts));
    }

    // The whole text, as the reader gives it without a bound.
    QString whole;
    if (kind == u"docx") {
        QVERIFY(import_docx());
        whole = finder::docx_reader()->read(path, TextBound()).texts.join(u'\n');
    } else if (kind == u"pptx") {
        import_pptx();
        QVERIFY(finder::pptx_reader());
        whole = finder::pptx_reader()->read(path, TextBound()).texts.join(u'\n');
    } else {
        import_fitz();
        QVERIFY(finder::fitz_reader());
        whole = finder::fitz_reader()->read(path, TextBound()).texts.join(u'\n');
    }
    if (kind != u"pdf")
        QCOMPARE(whole, texts.join(u'\n'));
    const qsizetype shown_length = finder::preview_text_length(whole);
    QCOMPARE(shown_length < whole.size(), cut);
    const QString expected = cut ? whole.left(shown_length) + kNotice : whole;

    click(hit(path));

    // Compared here, not by QCOMPARE, which would print megabytes on failure.
    const QString shown = window_->text_preview->toPlainText();
    QCOMPARE(shown.size(), expected.size());
    QVERIFY(shown == expected);
    QVERIFY(window_->text_preview->isVisible());
    QVERIFY(!window_->image_preview->isVisible());
}

QTEST_MAIN(PreviewTest)
#include "preview_test.moc"
