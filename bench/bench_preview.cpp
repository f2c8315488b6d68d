// One click on each of a set of large ordinary files through the real window,
// offscreen: how long the click held the interface thread, split into reading
// the file, decoding or extracting it, and filling the pane, then how long
// the first paint of the result took. For the PDF, MuPDF's own text
// extraction of the same file (mutool draw -F txt) runs beside it.

#include "benchsupport.h"

#include "app/mainwindow.h"
#include "preview/previewtimes.h"
#include "results/draggablelistwidget.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QListWidgetItem>
#include <QTemporaryDir>
#include <QTextEdit>

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr qint64 kMiB = qint64(1) << 20;

// splitmix64: the same bytes on every machine.
struct Random {
    std::uint64_t state;
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
};

bool write_file(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Minified code: one line, few blanks, many short tokens.
QByteArray minified_js(qint64 size)
{
    static const char *const pieces[] = {
        "function(a,b){return a+b}",
        "var n=0;",
        "for(var i=0;i<e.length;i++){n+=e[i]|0}",
        "if(t&&t.x){t.x=null}",
        "a.prototype.get=function(k){return this.m[k]};",
        "e=[1,2,3,4,5];",
        "return typeof x===\"object\"?x:{};",
        "catch(err){console.log(err)}",
    };
    QByteArray out;
    out.reserve(size);
    Random random{1};
    while (out.size() < size)
        out += pieces[random.next() % std::size(pieces)];
    out.truncate(size);
    return out;
}

QByteArray log_text(qint64 size)
{
    QByteArray out;
    out.reserve(size + 200);
    Random random{2};
    static const char *const levels[] = {"INFO", "DEBUG", "WARN", "ERROR"};
    for (int n = 0; out.size() < size; ++n) {
        char line[200];
        const int length = std::snprintf(
            line, sizeof line, "2026-12-16 %02d:%02d:%02d.%03d %-5s [worker-%d] request %d served in %d ms\n",
            n / 3600000 % 24, n / 60000 % 60, n / 1000 % 60, n % 1000, levels[random.next() % 4],
            int(random.next() % 8), n, int(random.next() % 500));
        out.append(line, length);
    }
    out.truncate(size);
    return out;
}

// Text that is dear to lay out: characters from a range of code points, in
// lines of `line` characters (0: one line).
QByteArray code_points(qint64 size, char32_t first, char32_t last, int line, std::uint64_t seed)
{
    QString text;
    Random random{seed};
    for (int n = 1; text.size() * 3 < size; ++n) {
        char32_t c = first + char32_t(random.next() % (last - first + 1));
        if (c >= 0xd800 && c < 0xe000)
            c = u'x';
        text += QString::fromUcs4(&c, 1);
        if (line && n % line == 0)
            text += u'\n';
    }
    return text.toUtf8().left(size);
}

QByteArray random_bytes(qint64 size)
{
    QByteArray out(size, Qt::Uninitialized);
    Random random{3};
    for (qint64 i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t v = random.next();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

// A photograph-like picture: smooth gradients with noise, so JPEG has work to do.
bool write_photo(const QString &path, QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    Random random{4};
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const int noise = int(random.next() & 31);
            line[x] = qRgb((x * 255 / size.width() + noise) & 255, (y * 255 / size.height() + noise) & 255,
                           ((x + y) / 16 + noise) & 255);
        }
    }
    return image.save(path, "JPEG", 90);
}

QByteArray pdf_escape(const QByteArray &text)
{
    QByteArray out;
    for (const char c : text) {
        if (c == '(' || c == ')' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// A text PDF written by hand: one standard font, each page 50 lines of prose.
bool write_pdf(const QString &path, int pages)
{
    QList<QByteArray> objects; // object n is objects[n - 1]
    objects.append("<< /Type /Catalog /Pages 2 0 R >>");
    objects.append(QByteArray()); // the page tree, once the kids are known
    objects.append("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    QByteArray kids;
    Random random{5};
    static const char *const words[] = {"the",     "file",   "finder", "preview",  "shows",
                                        "text",    "of",     "a",      "document", "page",
                                        "quickly", "search", "disk",   "local",    "result"};
    for (int page = 0; page < pages; ++page) {
        QByteArray content = "BT /F1 10 Tf 12 TL 50 790 Td\n";
        for (int line = 0; line < 50; ++line) {
            QByteArray text =
                "Page " + QByteArray::number(page + 1) + " line " + QByteArray::number(line + 1) + ":";
            while (text.size() < 90) {
                text += ' ';
                text += words[random.next() % std::size(words)];
            }
            content += "(" + pdf_escape(text) + ") Tj T*\n";
        }
        content += "ET\n";
        const int content_number = int(objects.size()) + 1;
        objects.append("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content +
                       "endstream");
        const int page_number = int(objects.size()) + 1;
        objects.append(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R "
            ">> >> /Contents " +
            QByteArray::number(content_number) + " 0 R >>");
        kids += QByteArray::number(page_number) + " 0 R ";
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";

    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        offsets.append(pdf.size());
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(xref) + "\n%%EOF\n";
    return write_file(path, pdf);
}

// An Office Open XML package, deflated as an office suite writes it.
bool write_zip(const QString &path, const std::vector<std::pair<std::string, QByteArray>> &entries)
{
    int error = 0;
    zip_t *zip = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip)
        return false;
    for (const auto &[name, data] : entries) {
        zip_source_t *source = zip_source_buffer(zip, data.constData(), zip_uint64_t(data.size()), 0);
        if (!source || zip_file_add(zip, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(source);
            zip_discard(zip);
            return false;
        }
    }
    return zip_close(zip) == 0; // the buffers are read here, so they must live until now
}

QByteArray prose(Random &random, int words_wanted)
{
    static const char *const words[] = {"本地", "硬盘", "资料",     "快速",      "搜索", "工具", "preview",
                                        "of",   "the",  "document", "paragraph", "with", "some", "words"};
    QByteArray out;
    for (int i = 0; i < words_wanted; ++i) {
        if (i)
            out += ' ';
        out += words[random.next() % std::size(words)];
    }
    return out;
}

bool write_docx(const QString &path, int paragraphs)
{
    QByteArray document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:body>";
    Random random{6};
    for (int n = 0; n < paragraphs; ++n) {
        // Two runs with properties per paragraph, as a word processor writes them.
        document +=
            "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/><w:spacing w:after=\"120\"/></w:pPr>"
            "<w:r><w:rPr><w:b/><w:lang w:val=\"zh-CN\"/></w:rPr><w:t>" +
            QByteArray::number(n + 1) +
            ". </w:t></w:r><w:r><w:rPr><w:lang w:val=\"zh-CN\"/></w:rPr><w:t xml:space=\"preserve\">" +
            prose(random, 12) + "</w:t></w:r></w:p>";
    }
    document += "<w:sectPr/></w:body></w:document>";
    return write_zip(
        path,
        {{"[Content_Types].xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
                                 "xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                                 "content-types\"><Default Extension=\"rels\" "
                                 "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/"
                                 "><Default Extension=\"xml\" "
                                 "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
                                 "ContentType=\"application/"
                                 "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></"
                                 "Types>"},
         {"_rels/.rels",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
          "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
          "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
          "Target=\"word/document.xml\"/></Relationships>"},
         {"word/document.xml", document}});
}

bool write_pptx(const QString &path, int slides)
{
    const QByteArray ns = "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                          "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
                          "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";
    QByteArray presentation =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><p:presentation " + ns + "><p:sldIdLst>";
    QByteArray relationships = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
                               "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    QByteArray types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
        "Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
    std::vector<std::pair<std::string, QByteArray>> entries;
    Random random{7};
    const auto shape = [](int id, const QByteArray &paragraphs) {
        return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + QByteArray::number(id) +
               "\" name=\"Shape\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"0\" "
               "y=\"0\"/><a:ext "
               "cx=\"100\" cy=\"100\"/></a:xfrm></p:spPr><p:txBody><a:bodyPr/><a:lstStyle/>" +
               paragraphs + "</p:txBody></p:sp>";
    };
    for (int n = 1; n <= slides; ++n) {
        const QByteArray number = QByteArray::number(n);
        QByteArray body;
        for (int p = 0; p < 6; ++p)
            body += "<a:p><a:pPr lvl=\"1\"/><a:r><a:rPr lang=\"zh-CN\" sz=\"2000\"/><a:t>" +
                    prose(random, 8) + "</a:t></a:r></a:p>";
        const QByteArray slide =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><p:sld " + ns +
            "><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" "
            "name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
            "<p:grpSpPr/>" +
            shape(2, "<a:p><a:r><a:rPr lang=\"zh-CN\"/><a:t>幻灯片 " + number + "</a:t></a:r></a:p>") +
            shape(3, body) + "</p:spTree></p:cSld></p:sld>";
        entries.push_back({"ppt/slides/slide" + number.toStdString() + ".xml", slide});
        presentation += "<p:sldId id=\"" + QByteArray::number(255 + n) + "\" r:id=\"rId" + number + "\"/>";
        relationships +=
            "<Relationship Id=\"rId" + number +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide\" "
            "Target=\"slides/slide" +
            number + ".xml\"/>";
        types +=
            "<Override PartName=\"/ppt/slides/slide" + number +
            ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.slide+xml\"/>";
    }
    presentation += "</p:sldIdLst></p:presentation>";
    relationships += "</Relationships>";
    types += "<Override PartName=\"/ppt/presentation.xml\" "
             "ContentType=\"application/"
             "vnd.openxmlformats-officedocument.presentationml.presentation.main+xml\"/></Types>";
    entries.insert(
        entries.begin(),
        {{"[Content_Types].xml", types},
         {"_rels/.rels",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
          "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
          "Id=\"rId1\" "
          "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
          "Target=\"ppt/presentation.xml\"/></Relationships>"},
         {"ppt/presentation.xml", presentation},
         {"ppt/_rels/presentation.xml.rels", relationships}});
    return write_zip(path, entries);
}

struct Sample {
    double held = 0; // the handler, from the click's start to its end
    double read = 0, extract = 0, fill = 0;
    double paint = 0; // the event-loop pass right after it: the pane's first paint
    double later = 0; // the longest pass in the quarter second after that (deferred layout)
};

double ms(qint64 ns)
{
    return double(ns) * 1e-6;
}

// One pass of the event loop with whatever the handler left queued (the
// repaint, deferred layout); its length is part of the freeze.
double drain_ms()
{
    QElapsedTimer clock;
    clock.start();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    return ms(clock.nsecsElapsed());
}

Sample take_times(qint64 held_ns)
{
    Sample s;
    s.held = ms(held_ns);
    const finder::PreviewTimes t = finder::last_preview_times();
    s.read = ms(t.read_ns);
    s.extract = ms(t.extract_ns);
    s.fill = ms(t.fill_ns);
    s.paint = drain_ms();
    QElapsedTimer quarter;
    quarter.start();
    while (!quarter.hasExpired(250))
        s.later = std::max(s.later, drain_ms());
    return s;
}

Sample median(std::vector<Sample> samples)
{
    std::sort(samples.begin(), samples.end(),
              [](const Sample &a, const Sample &b) { return a.held < b.held; });
    return samples[samples.size() / 2];
}

struct Row {
    std::string name;
    std::string what;
    qint64 bytes = 0;
    Sample sample;
    double peer = -1; // mutool, ms
    std::string shown;
};

std::string size_text(qint64 bytes)
{
    char text[32];
    if (bytes >= 1024 * kMiB)
        std::snprintf(text, sizeof text, "%.1f GiB", double(bytes) / double(1024 * kMiB));
    else if (bytes >= kMiB)
        std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / double(kMiB));
    else
        std::snprintf(text, sizeof text, "%.0f KiB", double(bytes) / 1024.0);
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int runs = 5;
    QString keep; // a folder to leave the files in, to look at them or time other tools on them
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc) {
            keep = QString::fromLocal8Bit(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--runs N] [--keep FOLDER]\n", argv[0]);
            return 2;
        }
    }

    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    // The window reads and writes settings.json in the working folder; the
    // large files are made there too and go with it.
    QTemporaryDir workdir;
    if (!workdir.isValid() || !QDir::setCurrent(workdir.path())) {
        std::fprintf(stderr, "cannot make a working folder\n");
        return 1;
    }
    if (!keep.isEmpty() && !QDir().mkpath(keep)) {
        std::fprintf(stderr, "cannot make %s\n", qPrintable(keep));
        return 1;
    }
    const QDir dir(keep.isEmpty() ? workdir.path() : QDir(keep).absolutePath());

    struct Made {
        const char *name;
        const char *what;
        std::function<bool(const QString &)> make;
    };
    const std::vector<Made> made = {
        {"minified.js", "3 MiB, one line",
         [](const QString &p) { return write_file(p, minified_js(3 * kMiB)); }},
        {"server.txt", "8 MiB log", [](const QString &p) { return write_file(p, log_text(8 * kMiB)); }},
        {"sparse.txt", "2 GiB sparse",
         [](const QString &p) {
             QFile f(p);
             return f.open(QIODevice::WriteOnly) && f.resize(qint64(2) << 30);
         }},
        {"random.txt", "16 MiB random bytes",
         [](const QString &p) { return write_file(p, random_bytes(16 * kMiB)); }},
        {"photo.jpg", "6000x4000 JPEG",
         [](const QString &p) {
             return write_photo(p, {6000, 4000});
         }},
        {"pages.pdf", "1,000 text pages", [](const QString &p) { return write_pdf(p, 1000); }},
        {"paragraphs.docx", "20,000 paragraphs", [](const QString &p) { return write_docx(p, 20000); }},
        {"slides.pptx", "400 slides", [](const QString &p) { return write_pptx(p, 400); }},
        // Not ordinary, but shapes that cost the text pane most per character.
        {"hangul.txt", "1 MiB Hangul, 100 a line",
         [](const QString &p) { return write_file(p, code_points(kMiB, 0xac00, 0xd7a3, 100, 8)); }},
        {"scripts.txt", "1 MiB of any script, one line",
         [](const QString &p) { return write_file(p, code_points(kMiB, 0x20, 0xffff, 0, 9)); }},
        {"newlines.txt", "4 MiB of line feeds",
         [](const QString &p) { return write_file(p, QByteArray(4 * kMiB, '\n')); }},
    };
    std::printf("building the files in %s ...\n", qPrintable(dir.path()));
    std::fflush(stdout);
    for (const Made &m : made) {
        if (!m.make(dir.filePath(QString::fromLatin1(m.name)))) {
            std::fprintf(stderr, "cannot write %s\n", m.name);
            return 1;
        }
    }

    MainWindow window;
    window.resize(1280, 800);
    window.show();
    drain_ms();
    std::printf("load average %s at the start; window %dx%d, preview container %dx%d, platform %s, %d runs, "
                "median shown\n",
                bench::load_average().c_str(), window.width(), window.height(),
                window.preview_widget->width(), window.preview_widget->height(),
                qPrintable(QApplication::platformName()), runs);

    // Readers are loaded on their first use; that is not what is measured.
    for (const char *warm : {"pages.pdf", "paragraphs.docx", "slides.pptx"}) {
        window.add_result(dir.filePath(QString::fromLatin1(warm)));
        window.preview_file(window.result_list->item(window.result_list->count() - 1));
        drain_ms();
    }

    std::vector<Row> rows;
    for (const Made &m : made) {
        const QString path = dir.filePath(QString::fromLatin1(m.name));
        window.add_result(path);
        QListWidgetItem *item = window.result_list->item(window.result_list->count() - 1);
        window.result_list->setCurrentItem(item);
        std::vector<Sample> samples;
        std::vector<double> peer;
        const bool is_pdf = path.endsWith(QLatin1String(".pdf"));
        for (int run = 0; run < runs; ++run) {
            // Something else first, so each click replaces a shown preview.
            window.text_preview->setPlainText(QStringLiteral("x"));
            drain_ms();
            QElapsedTimer clock;
            clock.start();
            window.preview_file(item);
            samples.push_back(take_times(clock.nsecsElapsed()));
            if (is_pdf) {
                bench::Cost cost;
                if (bench::run_child({"mutool", "draw", "-F", "txt", "-o", "/dev/null", path.toStdString()},
                                     cost))
                    peer.push_back(cost.wall * 1e3);
            }
        }
        Row row{m.name, m.what, QFileInfo(path).size(), median(samples), -1, {}};
        if (!peer.empty()) {
            std::sort(peer.begin(), peer.end());
            row.peer = peer[peer.size() / 2];
        }
        if (window.image_preview->isVisible()) {
            const QSize s = window.image_preview->pixmap().size();
            row.shown = "picture " + std::to_string(s.width()) + "x" + std::to_string(s.height());
        } else {
            row.shown = std::to_string(window.text_preview->toPlainText().size()) + " chars";
        }
        rows.push_back(row);

        if (window.image_preview->isVisible()) {
            // Resizes of the window reload the picture at the label's new size.
            std::vector<Sample> resized;
            for (int run = 0; run < runs; ++run) {
                const QSize to = run % 2 ? QSize(1280, 800) : QSize(1240, 780);
                QElapsedTimer clock;
                clock.start();
                window.resize(to);
                QCoreApplication::sendPostedEvents();
                resized.push_back(take_times(clock.nsecsElapsed()));
            }
            Row resize_row{
                std::string(m.name) + " (resize)", "window resized", row.bytes, median(resized), -1, {}};
            const QSize s = window.image_preview->pixmap().size();
            resize_row.shown = "picture " + std::to_string(s.width()) + "x" + std::to_string(s.height());
            rows.push_back(resize_row);
        }
    }

    std::printf(
        "\n| file | what | size | held ms | read | decode/extract | fill pane | then paint ms | later max ms "
        "| mutool ms | shown |\n|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
    for (const Row &r : rows) {
        char peer[32] = "";
        if (r.peer >= 0)
            std::snprintf(peer, sizeof peer, "%.0f (x%.2f)", r.peer, r.sample.held / r.peer);
        std::printf("| %s | %s | %s | %.0f | %.1f | %.1f | %.1f | %.0f | %.0f | %s | %s |\n", r.name.c_str(),
                    r.what.c_str(), size_text(r.bytes).c_str(), r.sample.held, r.sample.read,
                    r.sample.extract, r.sample.fill, r.sample.paint, r.sample.later, peer, r.shown.c_str());
    }
    std::printf("load average %s at the end\n", bench::load_average().c_str());
    return 0;
}
