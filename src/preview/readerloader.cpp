#include "preview/readerloader.h"

#include "preview/documentreader.h"

#include <QCoreApplication>
#include <QDir>
#include <QPluginLoader>
#include <QStringList>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

// Filled once and then kept: the plugins are never unloaded, so the readers
// live as long as the process.
DocumentReader *docx_handle = nullptr;
DocumentReader *fitz_handle = nullptr;
DocumentReader *pptx_handle = nullptr;

QString &folder_override()
{
    static QString folder;
    return folder;
}

QStringList reader_folders()
{
    if (!folder_override().isEmpty())
        return {folder_override()};
    const QString app_dir = QCoreApplication::applicationDirPath();
    return {app_dir + u"/readers"_s, app_dir + u"/../lib/localfinder/readers"_s};
}

// base_name is given without suffix: QPluginLoader adds the platform's own
// (.so, .dylib, .dll).
DocumentReader *load_reader(const QString &base_name)
{
    for (const QString &folder : reader_folders()) {
        // A fresh loader per attempt: once it is gone, Qt forgets a library it
        // could not load, so a plugin put in place later is found next time.
        QPluginLoader loader(QDir(folder).filePath(base_name));
        if (auto *reader = qobject_cast<DocumentReader *>(loader.instance()))
            return reader;
        // Loaded, but not one of our readers: let it go, or Qt would hand the
        // same stale instance back even after the file is replaced.
        if (loader.isLoaded())
            loader.unload();
    }
    return nullptr;
}

void print_line(const char *utf8)
{
    std::fputs(utf8, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

bool import_docx()
{
    if (docx_handle)
        return true;
    docx_handle = load_reader(u"docx"_s);
    if (!docx_handle)
        print_line("无法导入 docx 模块");
    return docx_handle != nullptr;
}

void import_fitz()
{
    if (fitz_handle)
        return;
    fitz_handle = load_reader(u"pdf"_s);
    if (!fitz_handle)
        print_line("无法导入 fitz 模块");
}

void import_pptx()
{
    if (pptx_handle)
        return;
    pptx_handle = load_reader(u"pptx"_s);
    if (!pptx_handle)
        print_line("无法导入 pptx 模块");
}

namespace finder {

DocumentReader *docx_reader()
{
    return docx_handle;
}

DocumentReader *fitz_reader()
{
    return fitz_handle;
}

DocumentReader *pptx_reader()
{
    return pptx_handle;
}

void set_reader_folder(const QString &folder)
{
    folder_override() = folder;
}

} // namespace finder
