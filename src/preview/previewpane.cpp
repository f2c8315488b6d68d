// The preview pane: pictures, plain text and documents of the clicked hit.

#include "app/mainwindow.h"

#include "paths/extension.h"
#include "paths/nativepath.h"
#include "paths/utf8.h"
#include "preview/documentreader.h"
#include "preview/previewtimes.h"
#include "preview/readerloader.h"
#include "preview/textdecode.h"
#include "results/draggablelistwidget.h"
#include "results/resultitem.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QListWidgetItem>
#include <QPixmap>
#include <QResizeEvent>
#include <QStringList>
#include <QTextEdit>
#include <QTextOption>
#include <QWidget>

#include <algorithm>
#include <array>
#include <string_view>

using namespace Qt::StringLiterals;

namespace {

constexpr std::array<QStringView, 5> kImageExtensions = {u".jpg", u".jpeg", u".png", u".gif", u".bmp"};
constexpr std::array<QStringView, 6> kTextExtensions = {u".txt", u".md", u".py", u".html", u".css", u".js"};

// The preview reads a text file on the interface thread; beyond this, and
// beyond what the pane lays out at once (finder::preview_text_length), only
// the beginning is shown, so no file can freeze the window.
constexpr qint64 kMaxTextBytes = 1024 * 1024;

constexpr double kPictureShare = 0.8;

// Longer runs without white space are laid out breaking anywhere.
constexpr qsizetype kLongestUnbrokenRun = 2000;

finder::PreviewTimes times;
QElapsedTimer stage_clock;

void start_stages()
{
    times = {};
    stage_clock.start();
}

// Nanoseconds since the last stage ended.
qint64 lap()
{
    return stage_clock.nsecsElapsed() - (times.read_ns + times.extract_ns + times.fill_ns);
}

template <std::size_t N>
bool contains(const std::array<QStringView, N> &list, const QString &extension)
{
    return std::find(list.begin(), list.end(), extension) != list.end();
}

// Every message the pane can show in place of a file's content. They belong to
// the window's translation context, as its own tr() texts do.
namespace message {

QString unsupported()
{
    return QCoreApplication::translate("MainWindow", "不支持预览的文件类型");
}

QString cannot_open()
{
    return QCoreApplication::translate("MainWindow", "无法打开文件");
}

QString cannot_load_picture()
{
    return QCoreApplication::translate("MainWindow", "无法加载图片");
}

QString text_cut()
{
    return u"\n\n"_s + QCoreApplication::translate("MainWindow", "（文件较大，仅显示开头部分）");
}

QString docx_missing()
{
    return QCoreApplication::translate("MainWindow", "无法预览 .docx 文件：缺少 docx 模块");
}

QString pdf_missing()
{
    return QCoreApplication::translate("MainWindow", "无法预览 PDF 文件：缺少 fitz 模块");
}

QString pptx_missing()
{
    return QCoreApplication::translate("MainWindow", "无法预览 PowerPoint 文件：缺少 pptx 模块");
}

QString unreadable_document(DocumentText::Status status)
{
    switch (status) {
    case DocumentText::Status::Ok: break;
    case DocumentText::Status::CannotOpen: return cannot_open();
    case DocumentText::Status::Damaged:
        return QCoreApplication::translate("MainWindow", "无法读取文档：文件已损坏或格式不正确");
    case DocumentText::Status::Encrypted:
        return QCoreApplication::translate("MainWindow", "无法读取文档：文件已加密");
    case DocumentText::Status::TooLarge:
        return QCoreApplication::translate("MainWindow", "无法读取文档：内容过大");
    case DocumentText::Status::OldFormat:
        return QCoreApplication::translate("MainWindow", "无法读取文档：不支持旧版二进制格式");
    }
    return {};
}

} // namespace message

struct LoadedPicture {
    bool loaded = false;
    QPixmap shown; // null when the target is empty
};

// libjpeg decodes straight at 1/2, 1/4 or 1/8 of the full size: the largest
// such step that still leaves at least the shown size.
int jpeg_reduction(QSize full, QSize shown)
{
    for (const int step : {8, 4, 2}) {
        if (qint64(full.width()) >= qint64(shown.width()) * step &&
            qint64(full.height()) >= qint64(shown.height()) * step)
            return step;
    }
    return 1;
}

// The picture at `path`, scaled smoothly to the largest size that fits in
// `target` with its aspect ratio kept: exactly the size that scaling the whole
// decoded picture gives. A JPEG much larger than that is decoded at a fraction
// of its size first, which is most of the time a large photo costs. Read from
// disk every time, through one reader: QPixmap's own loading would answer from
// the pixmap cache.
LoadedPicture load_picture(const QString &path, QSize target)
{
    LoadedPicture result;
    // Read through the file opened by its exact name; the reader tells the
    // format from the content.
    QFile file;
    if (!finder::open_regular_file(file, path))
        return result;
    QImageReader reader(&file);
    // Shown as stored, EXIF orientation not applied, as Qt's readers read by
    // default; the sizes below are all in the stored orientation.
    reader.setAutoTransform(false);
    const QSize full = reader.size();
    if (full.isValid() && !full.isEmpty() && !target.isEmpty() && reader.format() == "jpeg") {
        const QSize shown = full.scaled(target, Qt::KeepAspectRatio).expandedTo({1, 1});
        if (const int step = jpeg_reduction(full, shown); step > 1)
            reader.setScaledSize({(full.width() + step - 1) / step, (full.height() + step - 1) / step});
    }
    QImage image = reader.read();
    times.extract_ns += lap();
    if (image.isNull())
        return result;
    result.loaded = true;
    if (target.isEmpty())
        return result;
    // The size the whole picture would have been scaled to, whatever size it
    // was decoded at.
    const QSize decoded_as = reader.scaledSize().isValid() ? full : image.size();
    const QSize shown = decoded_as.scaled(target, Qt::KeepAspectRatio).expandedTo({1, 1});
    if (image.size() != shown)
        image = image.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    result.shown = QPixmap::fromImage(std::move(image));
    return result;
}

QString read_text_file(const QString &path)
{
    QFile file;
    if (!finder::open_regular_file(file, path))
        return message::cannot_open();
    // One byte more than is shown tells whether the file goes on.
    QByteArray bytes = file.read(kMaxTextBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return message::cannot_open();
    file.close();
    times.read_ns += lap();
    const bool cut_by_size = bytes.size() > kMaxTextBytes;
    if (cut_by_size)
        bytes.truncate(kMaxTextBytes); // a sequence cut in two is invalid and simply dropped
    QString text = finder::decode_text(bytes);
    const qsizetype shown = finder::preview_text_length(text);
    if (!cut_by_size && shown == text.size())
        return text;
    text.truncate(shown);
    return text + message::text_cut();
}

// A document is bounded as a text file is: the reader stops once it has
// more than the pane shows, and the pane shows its beginning with the notice.
QString document_text(const DocumentReader &reader, const QString &path)
{
    // The reader opens it by its exact name, and only a regular file.
    times.read_ns += lap();
    const DocumentText document =
        reader.read(path, TextBound{finder::kMaxPreviewWeight, finder::kMaxPreviewLines});
    times.extract_ns += lap();
    if (document.status != DocumentText::Status::Ok)
        return message::unreadable_document(document.status);
    QString text = document.texts.join(u'\n');
    const qsizetype shown = finder::preview_text_length(text);
    if (!document.goes_on && shown == text.size())
        return text;
    text.truncate(shown);
    return text + message::text_cut();
}

// Lower-cased, of the base name only: a dot in a folder name is no extension.
QString extension_of(const QString &file_path)
{
    const QString name = ResultItem::base_name(file_path);
    const std::u16string_view view(reinterpret_cast<const char16_t *>(name.utf16()),
                                   std::size_t(name.size()));
    const std::u16string_view extension = finder::file_extension(view);
    return QStringView(extension.data(), qsizetype(extension.size())).toString().toLower();
}

bool has_long_unbroken_run(QStringView text)
{
    qsizetype run = 0;
    for (const QChar c : text) {
        run = c.isSpace() ? 0 : run + 1;
        if (run > kLongestUnbrokenRun)
            return true;
    }
    return false;
}

QString item_path(const QListWidgetItem *item)
{
    return item ? item->data(Qt::UserRole).toString() : QString();
}

} // namespace

void MainWindow::preview_file(QListWidgetItem *item)
{
    const QString file_path = item_path(item);
    if (file_path.isEmpty())
        return;

    start_stages();
    image_preview->clear();
    text_preview->clear();

    const QString extension = extension_of(file_path);

    if (contains(kImageExtensions, extension)) {
        times.read_ns += lap();
        const QSize target(qRound(preview_widget->width() * kPictureShare),
                           qRound(preview_widget->height() * kPictureShare));
        // A picture that did not load leaves the label empty, without a message.
        image_preview->setPixmap(load_picture(file_path, target).shown);
        image_preview->show();
        text_preview->hide();
        times.fill_ns += lap();
        return;
    }

    QString text;
    if (contains(kTextExtensions, extension)) {
        text = read_text_file(file_path);
    } else if (extension == u".docx") {
        text = import_docx() ? document_text(*finder::docx_reader(), file_path) : message::docx_missing();
    } else if (extension == u".pdf") {
        import_fitz();
        text =
            finder::fitz_reader() ? document_text(*finder::fitz_reader(), file_path) : message::pdf_missing();
    } else if (extension == u".ppt" || extension == u".pptx") {
        import_pptx();
        text = finder::pptx_reader() ? document_text(*finder::pptx_reader(), file_path)
                                     : message::pptx_missing();
    } else {
        text = message::unsupported();
    }
    if (times.extract_ns == 0)
        times.extract_ns += lap();
    // Qt's line breaking slows down sharply on a long stretch with no break
    // opportunity (base64, minified code, binary junk): a megabyte of it takes
    // minutes. Such text may break anywhere; other text wraps at words as usual.
    text_preview->setWordWrapMode(has_long_unbroken_run(text) ? QTextOption::WrapAnywhere
                                                              : QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Plain text always: markup in an .html file is shown, not rendered.
    text_preview->setPlainText(text);
    image_preview->hide();
    text_preview->show();
    times.fill_ns += lap();
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);

    const QListWidgetItem *current = result_list->currentItem();
    if (!current)
        return;
    if (image_preview->pixmap().isNull())
        return;
    const QString file_path = item_path(current);
    if (file_path.isEmpty())
        return;
    if (!is_image_file(file_path))
        return;
    load_image_preview(file_path);
}

bool MainWindow::is_image_file(const QString &file_path) const
{
    const QString lowered = file_path.toLower();
    return std::any_of(kImageExtensions.begin(), kImageExtensions.end(),
                       [&lowered](QStringView extension) { return lowered.endsWith(extension); });
}

void MainWindow::load_image_preview(const QString &file_path)
{
    start_stages();
    const LoadedPicture picture = load_picture(file_path, image_preview->size());
    if (!picture.loaded) {
        text_preview->setPlainText(message::cannot_load_picture());
        image_preview->clear();
        image_preview->hide();
        text_preview->show();
        times.fill_ns += lap();
        return;
    }
    image_preview->setPixmap(picture.shown);
    text_preview->clear();
    times.fill_ns += lap();
}

finder::PreviewTimes finder::last_preview_times()
{
    return times;
}
