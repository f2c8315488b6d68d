// The preview pane: pictures, plain text and documents of the clicked hit.

#include "app/mainwindow.h"

#include "preview/documentreader.h"
#include "preview/readerloader.h"
#include "preview/textdecode.h"
#include "results/draggablelistwidget.h"
#include "results/resultitem.h"
#include "paths/extension.h"
#include "paths/utf8.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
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

// The preview reads a text file on the interface thread; beyond this only the
// beginning is shown, so a huge log cannot freeze the window.
constexpr qint64 kMaxTextBytes = 4 * 1024 * 1024;

constexpr double kPictureShare = 0.8;

// Longer runs without white space are laid out breaking anywhere.
constexpr qsizetype kLongestUnbrokenRun = 2000;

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

// Opening a FIFO blocks until a writer appears, and a device may never end:
// only regular files (links followed) are opened. A path with a name Qt
// cannot pass on is not opened either: it would reach another file.
bool is_regular_file(const QString &path)
{
    return finder::is_reachable_path(path) && QFileInfo(path).isFile();
}

// Read from disk every time: QPixmap's own loading would answer from the
// pixmap cache.
QPixmap load_picture(const QString &path)
{
    if (!is_regular_file(path))
        return {};
    QImageReader reader(path);
    const QImage image = reader.read();
    if (image.isNull())
        return {};
    return QPixmap::fromImage(image);
}

QString read_text_file(const QString &path)
{
    if (!is_regular_file(path))
        return message::cannot_open();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return message::cannot_open();
    // One byte more than is shown tells whether the file goes on.
    QByteArray bytes = file.read(kMaxTextBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return message::cannot_open();
    file.close();
    if (bytes.size() <= kMaxTextBytes)
        return finder::decode_text(bytes);
    bytes.truncate(kMaxTextBytes);
    // A sequence cut in two by the limit is invalid and simply dropped.
    return finder::decode_text(bytes) + message::text_cut();
}

QString document_text(const DocumentReader &reader, const QString &path)
{
    if (!is_regular_file(path))
        return message::cannot_open();
    const DocumentText document = reader.read(path);
    if (document.status != DocumentText::Status::Ok)
        return message::unreadable_document(document.status);
    return document.texts.join(u'\n');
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

    image_preview->clear();
    text_preview->clear();

    const QString extension = extension_of(file_path);

    if (contains(kImageExtensions, extension)) {
        const QPixmap picture = load_picture(file_path);
        const QSize target(qRound(preview_widget->width() * kPictureShare),
                           qRound(preview_widget->height() * kPictureShare));
        // A picture that did not load leaves the label empty, without a message.
        image_preview->setPixmap(picture.isNull()
                                     ? picture
                                     : picture.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        image_preview->show();
        text_preview->hide();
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
    // Qt's line breaking slows down sharply on a long stretch with no break
    // opportunity (base64, minified code, binary junk): a megabyte of it takes
    // minutes. Such text may break anywhere; other text wraps at words as usual.
    text_preview->setWordWrapMode(has_long_unbroken_run(text) ? QTextOption::WrapAnywhere
                                                              : QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Plain text always: markup in an .html file is shown, not rendered.
    text_preview->setPlainText(text);
    image_preview->hide();
    text_preview->show();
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
    const QPixmap picture = load_picture(file_path);
    if (picture.isNull()) {
        text_preview->setPlainText(message::cannot_load_picture());
        image_preview->clear();
        image_preview->hide();
        text_preview->show();
        return;
    }
    image_preview->setPixmap(
        picture.scaled(image_preview->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    text_preview->clear();
}
