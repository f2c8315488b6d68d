// One click on each of a set of large ordinary files through the real window,
// offscreen: how long the click held the interface thread, split into reading
// the file, decoding or extracting it, and filling the pane, then how long
// the first paint of the result took. For the PDF, MuPDF's own text
// extraction of the same file (mutool draw -F txt) runs beside it.
//
// Then the large files again, each clicked in the result list of a search that
// has indexed their folder, in child processes of this program: some with
// glibc's allocator as it comes, some with the process-wide mapping threshold
// of 1 MiB the index once set, taking turns, so one run shows what the setting
// cost a preview.

#include "benchsupport.h"

#include "app/mainwindow.h"
#include "preview/previewtimes.h"
#include "results/draggablelistwidget.h"
#include "search/searchthread.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidgetItem>
#include <QProcess>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <unistd.h>
#include <zip.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// A 64-bit type, so sizes multiplied from it stay in 64 bits: 2048 * kMiB is 2,147,483,648, one
// more than a 32-bit int can hold.
constexpr qint64 kMiB = qint64(1) << 20;

// splitmix64: the same bytes on every machine.
struct Random {
    // Seed and position in one. Each maker of a file starts its own generator from its own fixed
    // seed, so one file's content doesn't change when another file's maker draws more or fewer
    // numbers.
    std::uint64_t state;
    // The state moves on by a constant, and a copy of it is mixed by shifts and multiplications.
    // The sums and products wrap modulo 2^64, which unsigned arithmetic defines. Callers take a
    // remainder or the low bits of the result.
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
};

// Opening for writing alone truncates, so a file left by an earlier run in a kept folder is
// replaced and no old tail survives. A write that takes fewer bytes than it was given counts as
// failure; empty content succeeds.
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
    // The last piece may run past the size, so the truncation below cuts it, perhaps in the middle
    // of a token. No line feed is ever added, which keeps the whole file one line.
    while (out.size() < size)
        out += pieces[random.next() % std::size(pieces)];
    out.truncate(size);
    return out;
}

// The line number doubles as a clock of one millisecond a line: n = 61005 gives 00:01:01.005. The
// extra 200 bytes reserved hold the one line that may overshoot the size, so the buffer need not
// grow before it is truncated.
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
        // The length is snprintf's answer, which equals the bytes in the buffer only while the
        // line fits. The longest line here is well under the 200 bytes; a longer format needs a
        // larger buffer.
        out.append(line, length);
    }
    out.truncate(size);
    return out;
}

// Lines short enough that the preview's bound of 10,000 lines, not its
// weight, ends what it shows.
QByteArray short_lines(qint64 size)
{
    QByteArray out;
    out.reserve(size + 40);
    Random random{11};
    static const char *const verbs[] = {"get", "put", "del", "ok"};
    // Here the line number counts seconds, so n = 3725 gives 01:02:05. A line is 16 or 17 bytes
    // with its line feed, which makes 10,000 of them about 170 KB.
    for (int n = 0; out.size() < size; ++n) {
        char line[40];
        const int length =
            std::snprintf(line, sizeof line, "%02d:%02d:%02d %s %03d\n", n / 3600 % 24, n / 60 % 60, n % 60,
                          verbs[random.next() % 4], int(random.next() % 600));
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
    // The size is estimated at three UTF-8 bytes per UTF-16 unit, which holds from U+0800 up in
    // the ranges used. Line feeds and lower characters take fewer, so the result can end a little
    // below the size asked for; the cut at the end only stops it from going above. Counting from 1
    // puts the first line feed after `line` characters, not before them.
    for (int n = 1; text.size() * 3 < size; ++n) {
        char32_t c = first + char32_t(random.next() % (last - first + 1));
        // Surrogates are halves of a pair and no characters by themselves, so UTF-8 has no form
        // for them. A range that spans them, such as 0x20 to 0xffff, gets a plain letter in their
        // place.
        if (c >= 0xd800 && c < 0xe000)
            c = u'x';
        text += QString::fromUcs4(&c, 1);
        if (line && n % line == 0)
            text += u'\n';
    }
    return text.toUtf8().left(size);
}

// The array starts uninitialized and is filled in whole groups of eight bytes, so the size must be
// a multiple of 8 for every byte to be set. The 16 MiB asked for in main is one.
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
        // An RGB32 image stores each pixel as one 32-bit QRgb, which is what allows the row to be
        // written through this pointer.
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            // One noise value from 0 to 31 is added to all three channels, so it varies the
            // brightness of a pixel. The mask below keeps a channel in 8 bits by wrapping: 224 +
            // 31 is still 255, but 254 + 31 = 285 becomes 29, which leaves hard speckles at the
            // bright edges.
            const int noise = int(random.next() & 31);
            line[x] = qRgb((x * 255 / size.width() + noise) & 255, (y * 255 / size.height() + noise) & 255,
                           ((x + y) / 16 + noise) & 255);
        }
    }
    return image.save(path, "JPEG", 90);
}

// Inside a PDF literal string, parentheses delimit and a backslash starts an escape, so each of
// the three gets a backslash before it: a(b becomes a\(b. Unescaped, an odd parenthesis would
// swallow the operators that follow.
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
    // An object's number is its place in this list, and other objects refer to it by that number.
    // The first three are fixed: 1 the catalog, 2 the page tree, 3 the font. Each page then adds
    // two, its content and itself, so the first page is objects 4 and 5. Inserting anything before
    // them breaks the references written as literals.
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
            // Words are added until the line has at least 90 characters, so it ends between 90 and
            // 98, the longest word having eight letters.
            while (text.size() < 90) {
                text += ' ';
                text += words[random.next() % std::size(words)];
            }
            content += "(" + pdf_escape(text) + ") Tj T*\n";
        }
        content += "ET\n";
        // The number is taken before the append, when the list's size plus one is the number the
        // new object will get. The page object below names its content by it.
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
    // Filled in last because it lists the page objects, whose numbers are known only after the
    // loop. It had its place reserved so that it could still be object 2, which the catalog and
    // each page name.
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";

    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        // The cross-reference table needs the byte offset at which each object starts, so the
        // offset is noted just before the object is appended. Nothing may be inserted into the
        // text ahead of it afterwards.
        offsets.append(pdf.size());
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    // Entry 0 is the head of the list of free objects, which the format requires; that is why the
    // count here and /Size in the trailer are one more than the number of objects. Each entry must
    // be exactly 20 bytes, since readers find entry n by multiplication: ten digits, five digits,
    // the letter, two blanks between them, and a blank and a line feed at the end.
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
    // Truncation starts an empty archive even when a file of that name is there, so nothing from
    // an earlier run in a kept folder stays in the package.
    zip_t *zip = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip)
        return false;
    for (const auto &[name, data] : entries) {
        zip_source_t *source = zip_source_buffer(zip, data.constData(), zip_uint64_t(data.size()), 0);
        // The archive takes over the source only when the add succeeds. On failure it still
        // belongs to this function, which frees it and then discards the archive, so nothing is
        // written. The buffers themselves are never the archive's: the last argument of
        // zip_source_buffer is 0, so libzip doesn't free them.
        if (!source || zip_file_add(zip, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(source);
            zip_discard(zip);
            return false;
        }
    }
    return zip_close(zip) == 0; // the buffers are read here, so they must live until now
}

// The generator comes from the caller and goes on from call to call, so paragraphs differ from
// each other while the whole document stays the same from run to run. The Chinese words have two
// characters but six bytes in UTF-8, so the text has more bytes than characters.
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

// A .docx as LibreOffice writes it: every part of the paragraphs fixture
// (styles, fonts, settings, properties) kept, and its body replaced by
// `paragraphs` paragraphs of `words` words each, in the fixture's own markup.
bool write_fixture_docx(const QString &path, int paragraphs, int words)
{
    // The fixture's folder is a string literal supplied by the build, which is what
    // QByteArrayLiteral needs. The file is opened read-only; the result goes to another path.
    const QByteArray fixture = QByteArrayLiteral(FINDER_TEST_DATA) + "/docs/paragraphs.docx";
    int error = 0;
    zip_t *in = zip_open(fixture.constData(), ZIP_RDONLY, &error);
    if (!in) {
        std::fprintf(stderr, "cannot open %s\n", fixture.constData());
        return false;
    }
    std::vector<std::pair<std::string, QByteArray>> entries;
    const zip_int64_t count = zip_get_num_entries(in, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_file_t *file = zip_stat_index(in, zip_uint64_t(i), 0, &st) == 0
                               ? zip_fopen_index(in, zip_uint64_t(i), 0)
                               : nullptr;
        if (!file) {
            zip_discard(in);
            return false;
        }
        // The size is that of the entry once inflated, so the array holds all of it and one read
        // is expected to fill it. A shorter read, or an error, fails the whole file: a package
        // with a damaged part would measure something else.
        QByteArray data(qsizetype(st.size), Qt::Uninitialized);
        const bool whole = zip_fread(file, data.data(), st.size) == zip_int64_t(st.size);
        zip_fclose(file);
        if (!whole) {
            zip_discard(in);
            return false;
        }
        // The name is copied into a std::string here. The pointer in the stat record belongs to
        // the archive, which is discarded after the loop.
        entries.push_back({st.name, data});
    }
    zip_discard(in);

    for (auto &[name, data] : entries) {
        if (name != "word/document.xml")
            continue;
        const qsizetype body = data.indexOf("<w:body>");
        const qsizetype section = data.indexOf("<w:sectPr>");
        // The second test also covers a section mark that wasn't found: its index is then -1,
        // which is below any body index that passed the first test.
        if (body < 0 || section < body)
            return false;
        // The 8 is the length of the opening body tag, so the new paragraphs go directly behind
        // it. What stood between that tag and the section properties is dropped, and the tail from
        // the section properties on is added after the loop with the closing tags.
        QByteArray document = data.left(body + 8);
        // Room for the new text in one allocation, so that millions of bytes are not copied again
        // as it grows. For 20,000 paragraphs of 50 words it is 20,000 * 500, or 10,000,000 bytes,
        // plus the old part.
        document.reserve(qsizetype(paragraphs) * (words * 6 + 200) + data.size());
        Random random{10};
        for (int n = 0; n < paragraphs; ++n) {
            document += "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/><w:bidi w:val=\"0\"/><w:jc w:val=\"left\"/>"
                        "<w:rPr></w:rPr></w:pPr><w:r><w:rPr></w:rPr><w:t xml:space=\"preserve\">" +
                        QByteArray::number(n + 1) + ". " + prose(random, words) + "</w:t></w:r></w:p>";
        }
        document += data.mid(section);
        data = document;
    }
    return write_zip(path, entries);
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
    // One shape with a text body around the paragraphs it is given. The ids must differ within a
    // slide: the group at the root of each slide has 1, the title shape 2 and the body shape 3.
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
        // The slide's number ties four places together: the entry's name here, the slide list's
        // relationship id, the relationship's target and the content type's part name. They must
        // agree, or a reader following them from the presentation won't reach the slide.
        entries.push_back({"ppt/slides/slide" + number.toStdString() + ".xml", slide});
        // Slide ids in this format start at 256, so slide 1 gets 255 + 1. They are separate from
        // the relationship ids, which start at rId1.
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
    // These parts are added after the loop, when their lists of slides are complete, but are put
    // at the front, so the content types are the package's first entry.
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

// The held time is taken here, from outside the handler; the read, extract and fill times are the
// preview code's own account of the same click. All of them are in milliseconds. When a field is
// added, take_times, sample_fields and parse_sample have to change together.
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
    // The loop is run more than once because handling one event can queue another, as a new layout
    // queues a repaint. The second round picks up what the first left behind.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    return ms(clock.nsecsElapsed());
}

// To be called right after the handler returns, with the elapsed time as its argument: the clock
// is read before this body runs, so nothing done here counts as held.
Sample take_times(qint64 held_ns)
{
    Sample s;
    s.held = ms(held_ns);
    // Read before any event is handled. The record is that of the latest preview, so an event that
    // started another one would replace the figures of this click.
    const finder::PreviewTimes t = finder::last_preview_times();
    s.read = ms(t.read_ns);
    s.extract = ms(t.extract_ns);
    s.fill = ms(t.fill_ns);
    s.paint = drain_ms();
    QElapsedTimer quarter;
    quarter.start();
    // The loop polls without sleeping, so work a timer starts within the 250 ms is timed as a pass
    // of its own. The longest single pass is kept, not the sum, since that is the longest stretch
    // in which the window could not answer. A pass begun before the limit is timed to its end.
    while (!quarter.hasExpired(250))
        s.later = std::max(s.later, drain_ms());
    return s;
}

// The samples are ordered by held time and one is returned whole, so its read, extract, fill and
// paint times belong to the same click. With an even number it is the upper of the middle two: of
// four samples, the third. There must be at least one, which main ensures by raising --runs to 1.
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
    // It stays at -1 for files that are not PDFs, and when no mutool run succeeded; the table then
    // leaves the cell empty.
    double peer = -1; // mutool, ms
    std::string shown;
};

// One decimal from 1 MiB up, none below, so 3 MiB gives "3.0 MiB" and 1,048,575 bytes still gives
// "1024 KiB". Callers pass the file's length, so the sparse file counts as 2.0 GiB whatever it
// occupies on disk.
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

// The large rows: each file clicked in the result list of a search, as a user
// meets it, in a child process of its own per allocator setting and run.
struct LargeFile {
    const char *name;
    const char *what;
};
// The names must match files that main makes: access.txt and report.docx in its block for the
// large rows, the others through its table, where --large-only uses this list to choose. They must
// not hold blanks, because the child prints the name in a line the parent splits at blanks.
constexpr LargeFile kLargeFiles[] = {
    {"minified.js", "3 MiB, one line"},
    {"server.txt", "8 MiB log, 120,000 lines"},
    {"access.txt", "8 MiB log, 490,000 short lines"},
    {"sparse.txt", "2 GiB sparse"},
    {"report.docx", "20,000 long paragraphs"},
    {"book.pdf", "1,005 text pages"},
    {"paragraphs.docx", "20,000 paragraphs"},
    {"slides.pptx", "400 slides"},
};
// Clicked before and between the timed clicks, so each of those replaces a
// shown preview and none pays for the pane's first use.
constexpr const char *kSmallName = "hello.txt";
// In the name of every file clicked, not in the filler's.
constexpr const char *kSearchTerm = ".";
// The folder the index holds besides the files: 100 folders of 100 names.
constexpr int kFillerFolders = 100, kFillerFiles = 100;

// Both names travel as text. The parent passes them after --allocator=, main compares that
// argument with literals of its own, and the child prints them in its row. A name changed here
// must be changed in main too, or the child ends with the usage message, and it must not hold a
// blank.
constexpr const char *kGlibc = "glibc";
constexpr const char *kThreshold = "threshold-1mib";

// Makes 10,000 empty files in 100 folders, with numbers padded to three digits, as in
// filler/d007/f042. Files already there are left alone, so a second run on a kept folder only
// checks that they exist.
bool make_filler(const QDir &dir)
{
    for (int d = 0; d < kFillerFolders; ++d) {
        const QString folder = dir.filePath(QStringLiteral("filler/d%1").arg(d, 3, 10, QLatin1Char('0')));
        if (!QDir().mkpath(folder))
            return false;
        for (int f = 0; f < kFillerFiles; ++f) {
            QFile file(folder + QStringLiteral("/f%1").arg(f, 3, 10, QLatin1Char('0')));
            if (!file.exists() && !file.open(QIODevice::WriteOnly))
                return false;
        }
    }
    return true;
}

// Folders the process's inotify instances watch: the index has listed the
// folder and keeps it up to date.
int inotify_watches()
{
    int watches = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // The System filter is needed because the links for inotify instances, pipes and the like
    // point to no path that exists, and Qt lists such links only when asked for. Where there is no
    // /proc the list is empty and the count is 0.
    for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[64] = {};
        const QByteArray link = QFile::encodeName(fds.filePath(fd));
        // readlink doesn't end its result with a zero byte. The array starts as zeros and the last
        // byte is held back, so the comparison always sees a terminated string. A longer target is
        // cut at 63 bytes and can't equal the name looked for.
        if (::readlink(link.constData(), target, sizeof target - 1) <= 0 ||
            std::strcmp(target, "anon_inode:inotify") != 0)
            continue;
        QFile info(QStringLiteral("/proc/self/fdinfo/") + fd);
        if (!info.open(QIODevice::ReadOnly))
            continue;
        // The kernel prints one such line for each watch of the instance, so counting lines counts
        // watches, summed over all instances the process holds.
        for (const QByteArray &line : info.readAll().split('\n'))
            watches += line.startsWith("inotify wd:") ? 1 : 0;
    }
    return watches;
}

// Whether a 2 MiB block, freed and asked for again, is mapped afresh: so it
// is while a fixed threshold holds; glibc's own moves up past a freed block.
bool large_blocks_mapped_afresh()
{
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 33)
    // The volatile pointers keep the compiler from dropping an allocation whose result is
    // otherwise hardly used, which would leave nothing to measure.
    void *volatile first = std::malloc(std::size_t(2 * kMiB));
    std::memset(first, 1, 4096);
    std::free(first);
    // This counter is the number of bytes in blocks that malloc mapped singly. With the threshold
    // fixed at 1 MiB, the second block is mapped again and the counter rises by at least 2 MiB, so
    // the answer is true. With glibc's moving threshold, freeing a mapped 2 MiB block lifts the
    // threshold past it, the second comes from the heap, the counter stays and the answer is
    // false.
    const std::size_t before = mallinfo2().hblkhd;
    void *volatile second = std::malloc(std::size_t(2 * kMiB));
    const bool mapped = mallinfo2().hblkhd >= before + std::size_t(2 * kMiB);
    std::free(second);
    return mapped;
#else
    return false;
#endif
}

// A search of `root` through the window, waited for to its end: the bar full
// and the worker done watching what it listed, so no click shares the
// machine with that pass.
bool search_folder(MainWindow &window, const QString &root, const QString &term)
{
    window.disk_selector->addItem(root);
    window.disk_selector->setCurrentIndex(window.disk_selector->count() - 1);
    window.file_type_selector->setCurrentIndex(0);
    window.filter_system_files_checkbox->setChecked(false);
    QCoreApplication::processEvents();
    window.search_box->setText(term);
    // The timer is stopped after the text is set, so it can't start a search of its own; the one
    // search is the direct call below, made after the signal is connected.
    window.search_timer->stop();
    QEventLoop loop;
    bool full = false;
    // The connection is made before the search starts, so an end reached inside start_search is
    // noticed as well. The loop serves as the context object: when it goes at the end of this
    // function the connection goes with it, and the lambda's references can't outlive the
    // variables they name.
    QObject::connect(window.progress_bar, &QProgressBar::valueChanged, &loop, [&](int value) {
        if (window.progress_bar->maximum() == 1 && value == 1) {
            full = true;
            loop.quit();
        }
    });
    // Two minutes are the limit. If it passes, the loop ends with `full` still false, and the
    // caller treats the search as failed.
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    window.start_search();
    // Entered only if the bar isn't full yet. A quit sent before the loop runs has no effect, so
    // after a search that had already ended this would wait out the two minutes.
    if (!full)
        loop.exec();
    if (window.search_thread)
        window.search_thread->wait();
    drain_ms();
    return full;
}

// Paths are compared as exact strings, so the caller must spell the path as the list does; the
// child builds it from the same folder it had searched. The item stays the list's own, and the
// answer is null when there is no such hit.
QListWidgetItem *find_hit(const MainWindow &window, const QString &path)
{
    for (int i = 0; i < window.result_list->count(); ++i) {
        if (window.result_list->item(i)->data(Qt::UserRole).toString() == path)
            return window.result_list->item(i);
    }
    return nullptr;
}

// A left click on the hit, through the list's own mouse handling; answers
// false when it did not make the hit current.
bool click_hit(MainWindow &window, QListWidgetItem *item, Sample &sample)
{
    // The hit is scrolled into view and the events are handled before its rectangle is read,
    // because the rectangle is in viewport coordinates and changes with scrolling. This happens
    // before the clock starts, so it isn't part of the held time.
    window.result_list->scrollToItem(item);
    drain_ms();
    const QPoint at = window.result_list->visualItemRect(item).center();
    QElapsedTimer clock;
    clock.start();
    // The press and release are delivered directly, not queued, so by the time this returns the
    // list and whatever the click set off synchronously have finished.
    QTest::mouseClick(window.result_list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    sample = take_times(clock.nsecsElapsed());
    return window.result_list->currentItem() == item;
}

// Six numbers separated by blanks, in the order in which parse_sample reads them back. No field
// may be empty or hold a blank, since the parent finds values by position.
std::string sample_fields(const Sample &s)
{
    char text[160];
    std::snprintf(text, sizeof text, "%.3f %.3f %.3f %.3f %.3f %.3f", s.held, s.read, s.extract, s.fill,
                  s.paint, s.later);
    return text;
}

// The child: one window, one search of the folder, then the file clicked
// twice (the small file clicked before each). One line on stdout, "@row ...".
int run_click_child(const QString &files, const QString &name, const char *allocator, char **argv)
{
    // Qt is shown only the program's name, so it doesn't look at this program's own options.
    // QApplication keeps a reference to the count, which is why it is a variable declared before
    // the application.
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    QTemporaryDir workdir; // for the window's settings.json
    if (!workdir.isValid() || !QDir::setCurrent(workdir.path())) {
        std::fprintf(stderr, "cannot make a working folder\n");
        return 1;
    }
    // The working folder has changed by now, so the path must be absolute; the parent passes its
    // own absolute one. The temporary folder is declared before the window, so the window is
    // destroyed first and can still write there.
    const QDir dir(files);
    MainWindow window;
    window.resize(1280, 800);
    window.show();
    drain_ms();
    if (!search_folder(window, dir.path(), QString::fromLatin1(kSearchTerm))) {
        std::fprintf(stderr, "the search of %s did not end\n", qPrintable(dir.path()));
        return 1;
    }
    QListWidgetItem *small = find_hit(window, dir.filePath(QString::fromLatin1(kSmallName)));
    QListWidgetItem *large = find_hit(window, dir.filePath(name));
    if (!small || !large) {
        std::fprintf(stderr, "the search of %s did not list %s and %s\n", qPrintable(dir.path()), kSmallName,
                     qPrintable(name));
        return 1;
    }
    // The clicks on the small file all write to `between`, which is never reported. The chain
    // stops at the first click that misses its hit, and then no row is printed, since a click on
    // the wrong line would time another preview.
    Sample first, second, between;
    const bool clicked = click_hit(window, small, between) && click_hit(window, large, first) &&
                         click_hit(window, small, between) && click_hit(window, large, second);
    if (!clicked) {
        std::fprintf(stderr, "a click did not reach the hit\n");
        return 1;
    }
    const qsizetype chars = window.text_preview->toPlainText().size();
    const int lines = window.text_preview->document()->blockCount();
    std::printf("@row %s %s first %s second %s chars %lld lines %d hits %d watches %d mapped %d\n",
                qPrintable(name), allocator, sample_fields(first).c_str(), sample_fields(second).c_str(),
                static_cast<long long>(chars), lines, window.result_list->count(), inotify_watches(),
                large_blocks_mapped_afresh() ? 1 : 0);
    return 0;
}

struct ChildResult {
    Sample first, second;
    long long chars = 0;
    int lines = 0, hits = 0, watches = 0, mapped = 0;
};

// Reads six fields from position `at`, in the order sample_fields writes them. The length is
// checked first, so a short line is refused instead of being read past its end. Text that is no
// number comes out as 0.
bool parse_sample(const QList<QByteArray> &fields, qsizetype at, Sample &s)
{
    if (fields.size() < at + 6)
        return false;
    double *const into[] = {&s.held, &s.read, &s.extract, &s.fill, &s.paint, &s.later};
    for (int i = 0; i < 6; ++i)
        *into[i] = fields[at + i].toDouble();
    return true;
}

bool run_click(const QString &self, const QString &files, const char *name, const char *allocator,
               ChildResult &out)
{
    QProcess child;
    child.start(self,
                {QStringLiteral("--child"), QStringLiteral("--allocator=") + QString::fromLatin1(allocator),
                 QStringLiteral("--files"), files, QStringLiteral("--file"), QString::fromLatin1(name)});
    // Ten minutes, well above the two minutes the child allows its search. The wait also fails if
    // the child couldn't be started, so a missing program, a crash, a timeout and a nonzero exit
    // all end here with what the child wrote to its error output.
    if (!child.waitForFinished(600000) || child.exitStatus() != QProcess::NormalExit ||
        child.exitCode() != 0) {
        std::fprintf(stderr, "the child for %s (%s) failed:\n%s\n", name, allocator,
                     child.readAllStandardError().constData());
        return false;
    }
    // Its stderr is Qt's chatter about the offscreen platform, unless it failed.
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        // The child's libraries may print to standard output as well, so only the marked line is
        // parsed and other text is passed on to the error output. The first row ends the search,
        // and a child that printed none counts as failed.
        if (!line.startsWith("@row ")) {
            if (!line.isEmpty())
                std::fprintf(stderr, "child: %s\n", line.constData());
            continue;
        }
        // @row NAME MODE first 6 second 6 chars N lines N hits N watches N mapped N
        const QList<QByteArray> f = line.split(' ');
        // Split at blanks, the row has 27 fields: the mark, the name and the mode are 0 to 2,
        // "first" is 3 with its numbers at 4 to 9, "second" is 10 with its numbers at 11 to 16,
        // and then labels and values alternate, the values at 18, 20, 22, 24 and 26. A field added
        // to the child's line moves these positions.
        if (f.size() != 27 || !parse_sample(f, 4, out.first) || !parse_sample(f, 11, out.second))
            return false;
        out.chars = f[18].toLongLong();
        out.lines = f[20].toInt();
        out.hits = f[22].toInt();
        out.watches = f[24].toInt();
        out.mapped = f[26].toInt();
        return true;
    }
    return false;
}

struct Spread {
    double median = 0, low = 0, high = 0;
};

// Takes a copy, so sorting leaves the caller's order alone. Unlike median above, it averages the
// middle two of an even number: 10, 12, 14 and 20 give a median of 13 with a range of 10 to 20. An
// empty list gives zeros.
Spread spread(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    if (values.empty())
        return {};
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

std::string spread_text(const Spread &s)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.0f (%.0f-%.0f)", s.median, s.low, s.high);
    return text;
}

// Every large file under both settings, `runs` child processes each, the two
// settings taking turns (which goes first alternates), then the table.
bool compare_allocators(const QDir &dir, int runs)
{
    const QString self = QCoreApplication::applicationFilePath();
    // The key joins name and mode with a blank, and the mode is later recognized by that ending.
    // Each list holds one result per run, in the order of the runs.
    std::map<std::string, std::vector<ChildResult>> results; // "name mode"
    std::printf("\nlarge files, clicked in the window: %d child processes per file and setting, the settings "
                "in turns ...\n",
                runs);
    // Standard output is buffered when it goes to a file or pipe, and the children can take
    // minutes, so the line is pushed out now.
    std::fflush(stdout);
    for (int run = 0; run < runs; ++run) {
        for (std::size_t f = 0; f < std::size(kLargeFiles); ++f) {
            // The sum of run and file decides the order: in run 0 the first file starts with glibc
            // and the second with the threshold, and in run 1 it is the other way round. A machine
            // that slows down, or a file already in the page cache, therefore doesn't favour one
            // setting throughout.
            const bool glibc_first = (run + f) % 2 == 0;
            for (const char *allocator :
                 {glibc_first ? kGlibc : kThreshold, glibc_first ? kThreshold : kGlibc}) {
                ChildResult result;
                if (!run_click(self, dir.path(), kLargeFiles[f].name, allocator, result))
                    return false;
                results[std::string(kLargeFiles[f].name) + " " + allocator].push_back(result);
            }
        }
    }

    // Stands for all children in the printed description, as they search the same folder. It needs
    // at least one result, so this function must not be called with zero runs; main returns before
    // the call in that case.
    const ChildResult &any = results.begin()->second.front();
    int glibc_mapped = 0, glibc_children = 0, threshold_mapped = 0, threshold_children = 0;
    for (const auto &[key, list] : results) {
        const bool glibc = key.ends_with(std::string(" ") + kGlibc);
        for (const ChildResult &r : list) {
            (glibc ? glibc_mapped : threshold_mapped) += r.mapped;
            ++(glibc ? glibc_children : threshold_children);
        }
    }
    std::printf(
        "\nEach child: the window (1280x800, %s), a search for \"%s\" in %s (%d hits; the index then watches "
        "%d folders), a click on %s, then on the file, on %s again, and on the file again; a click is a "
        "mouse "
        "press and release on the hit (QTest::mouseClick), \"held\" its handling to the end, median and "
        "range "
        "over %d children.\n"
        "  %s: the allocator as glibc sets it up. The program itself no longer touches it, so this IS the "
        "program as shipped.\n"
        "  %s: mallopt(M_MMAP_THRESHOLD, 1 << 20) at the start, before the window is made, as the program "
        "used to (IndexStore's constructor): every block of 1 MiB or more mapped afresh and unmapped when "
        "freed.\n"
        "Check, after the clicks: a freed 2 MiB block asked for again was mapped afresh in %d of %d %s "
        "children and %d of %d %s children.\n",
        qPrintable(QApplication::platformName()), kSearchTerm, qPrintable(dir.path()), any.hits, any.watches,
        kSmallName, kSmallName, runs, kGlibc, kThreshold, glibc_mapped, glibc_children, kGlibc,
        threshold_mapped, threshold_children, kThreshold);
    if (glibc_mapped)
        std::printf("WARNING: the program still fixes the threshold itself (IndexStore's mallopt), so the %s "
                    "rows are not the program as shipped: both columns measure the old setting.\n",
                    kGlibc);

    std::printf("\n| file | what | shown | click | %s (as shipped) held ms | %s held ms | %s / %s |\n"
                "|---|---|---|---|---:|---:|---:|\n",
                kGlibc, kThreshold, kThreshold, kGlibc);
    // Picks one field, given as a pointer to member, from the first or second click of each child.
    // Each field is sorted separately, so the medians in one row may come from different children
    // and need not add up to the median held time.
    const auto column = [](const std::vector<ChildResult> &list, bool second, double Sample::*field) {
        std::vector<double> values;
        for (const ChildResult &r : list)
            values.push_back((second ? r.second : r.first).*field);
        return spread(values);
    };
    for (const LargeFile &file : kLargeFiles) {
        const auto &glibc = results[std::string(file.name) + " " + kGlibc];
        const auto &threshold = results[std::string(file.name) + " " + kThreshold];
        // Taken from the first child with glibc's allocator; the other children's counts are not
        // compared with it.
        const std::string shown =
            std::to_string(glibc.front().chars) + " chars, " + std::to_string(glibc.front().lines) + " lines";
        for (const bool second : {false, true}) {
            const Spread g = column(glibc, second, &Sample::held);
            const Spread t = column(threshold, second, &Sample::held);
            // The last column is the threshold's median over glibc's, so 30 ms against 20 ms
            // prints x1.50 and a value above 1 means the fixed threshold made the click slower. A
            // median of 0 for glibc prints x0.00 instead of dividing by it.
            std::printf("| %s | %s | %s | %s | %s | %s | x%.2f |\n", file.name, file.what, shown.c_str(),
                        second ? "second" : "first", spread_text(g).c_str(), spread_text(t).c_str(),
                        g.median > 0 ? t.median / g.median : 0.0);
        }
    }

    std::printf("\nWhere the held time went, medians, %s / %s:\n\n| file | click | read | decode/extract | "
                "fill pane | then paint ms | later max ms |\n|---|---|---:|---:|---:|---:|---:|\n",
                kGlibc, kThreshold);
    for (const LargeFile &file : kLargeFiles) {
        const auto &glibc = results[std::string(file.name) + " " + kGlibc];
        const auto &threshold = results[std::string(file.name) + " " + kThreshold];
        for (const bool second : {false, true}) {
            std::printf("| %s | %s |", file.name, second ? "second" : "first");
            for (double Sample::*field :
                 {&Sample::read, &Sample::extract, &Sample::fill, &Sample::paint, &Sample::later})
                std::printf(" %.1f / %.1f |", column(glibc, second, field).median,
                            column(threshold, second, field).median);
            std::printf("\n");
        }
    }
    return true;
}

// What the pane's document gives back for the few characters it stores
// differently, applied to both sides of a comparison.
QString as_pane_keeps(QString text)
{
    // The pairs are replaced before the single characters. Otherwise the carriage return and the
    // line feed would each become a line feed, and "a\r\nb" would gain an empty line that the pane
    // doesn't show.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    for (QChar &c : text) {
        if (c == QChar::Nbsp)
            c = u' ';
        else if (c == QChar::LineSeparator || c == QChar::ParagraphSeparator || c == u'\r' ||
                 c == QChar(0xfdd0) || c == QChar(0xfdd1))
            c = u'\n';
    }
    return text;
}

// MuPDF's own text of the whole PDF, each page ended by a form feed and a
// line feed.
std::optional<QString> mutool_text(const QString &path)
{
    QProcess mutool;
    mutool.start(QStringLiteral("mutool"),
                 {QStringLiteral("draw"), QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("txt"),
                  QStringLiteral("-o"), QStringLiteral("-"), path});
    // Five minutes at most. Nothing is returned when mutool isn't installed, crashes, fails or
    // takes too long; the caller then counts the document as not checked, not as differing.
    if (!mutool.waitForFinished(300000) || mutool.exitStatus() != QProcess::NormalExit ||
        mutool.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(mutool.readAllStandardOutput());
}

// How far `shown` (pages joined by one line feed) agrees with mutool's text,
// where a page's form feed and line feed stand for the preview's one line
// feed; a page's own form feed matches itself. Answers the length of `shown`
// that agrees, and whether all of mutool's text was matched.
std::pair<qsizetype, bool> agreement(const QString &shown, const QString &mupdf)
{
    // Two positions move at different speeds. For "ab\ncd" against "ab\f\ncd\f\n", the line feed
    // after b takes one step in the first text and two in the second; after d the first text is at
    // its end, "\f\n" is left of the second, and the answer is 5 and true. The walk stops at the
    // first real difference.
    qsizetype i = 0, j = 0;
    while (i < shown.size() && j < mupdf.size()) {
        if (shown[i] == mupdf[j]) {
            ++i;
            ++j;
        } else if (shown[i] == u'\n' && mupdf[j] == u'\f' && j + 1 < mupdf.size() && mupdf[j + 1] == u'\n') {
            ++i;
            j += 2;
        } else {
            break;
        }
    }
    // The last page's own ending.
    const bool all = j == mupdf.size() || mupdf.mid(j) == QStringLiteral("\f\n");
    return {i, all};
}

// Every document under `folder` clicked once in the window, as a user going
// through a folder of manuals would: how long each click held the window, and
// for a PDF whether the pane shows the text mutool gives, whole or as its
// beginning followed by the notice.
int run_documents(const QString &folder, char **argv)
{
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    QTemporaryDir workdir;
    if (!workdir.isValid() || !QDir::setCurrent(workdir.path())) {
        std::fprintf(stderr, "cannot make a working folder\n");
        return 1;
    }
    QStringList paths;
    QDirIterator it(folder, {QStringLiteral("*.pdf"), QStringLiteral("*.docx"), QStringLiteral("*.pptx")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        paths.append(it.next());
    // The directory is listed in no particular order, so sorting makes runs click the documents in
    // the same sequence.
    paths.sort();
    if (paths.isEmpty()) {
        std::fprintf(stderr, "no documents under %s\n", qPrintable(folder));
        return 1;
    }
    MainWindow window;
    window.resize(1280, 800);
    window.show();
    drain_ms();
    std::printf("load average %s at the start; %lld documents under %s, one click each\n",
                bench::load_average().c_str(), static_cast<long long>(paths.size()), qPrintable(folder));
    std::fflush(stdout);

    // Must be the same text, blank lines included, that the pane adds to a shortened preview. By
    // this ending a preview is recognized as cut, and the notice is taken off before the
    // comparison with mutool's text.
    const QString notice = QStringLiteral("\n\n（文件较大，仅显示开头部分）");
    struct Clicked {
        QString path;
        Sample sample;
        qsizetype chars = 0;
        std::string shown; // whole, beginning, a message, or where it differs
    };
    std::vector<Clicked> clicked;
    int whole = 0, beginning = 0, messages = 0, differ = 0, unchecked = 0;
    bool warmed = false;
    for (const QString &path : std::as_const(paths)) {
        window.add_result(path);
        QListWidgetItem *item = window.result_list->item(window.result_list->count() - 1);
        window.result_list->setCurrentItem(item);
        if (!warmed) {
            // The reader is loaded on its first use; that is not what is measured.
            window.preview_file(item);
            drain_ms();
            warmed = true;
        }
        // The pane is given other content and allowed to settle before the clock starts, so the
        // click replaces a small text and doesn't pay for clearing the previous document.
        window.text_preview->setPlainText(QStringLiteral("x"));
        drain_ms();
        QElapsedTimer clock;
        clock.start();
        window.preview_file(item);
        Clicked c{path, take_times(clock.nsecsElapsed()), 0, {}};
        const QString shown = as_pane_keeps(window.text_preview->toPlainText());
        c.chars = shown.size();
        const bool cut = shown.endsWith(notice);
        std::optional<QString> expected;
        // A message starting with these characters means the preview reported that it could not
        // show the file. It is counted apart before mutool is asked, so a refusal isn't taken for
        // a difference in text.
        if (shown.startsWith(QStringLiteral("无法"))) {
            c.shown = "message: " + shown.toStdString();
            ++messages;
        } else if (!path.endsWith(QLatin1String(".pdf")) || !(expected = mutool_text(path))) {
            // Reached for a document that isn't a PDF, and for a PDF mutool gave no text for. The
            // condition above runs mutool only once the name has passed, and keeps its text in
            // `expected` for the branch below.
            c.shown = cut ? "beginning (unchecked)" : "whole (unchecked)";
            ++unchecked;
        } else {
            const QString mupdf = as_pane_keeps(*expected);
            const QString text = cut ? shown.chopped(notice.size()) : shown;
            const auto [agreed, all] = agreement(text, mupdf);
            // The whole shown text must agree in both cases. A cut preview must also leave some of
            // mutool's text over, since its notice says there is more; an uncut one must leave
            // none. A preview that claims to be cut but shows everything therefore counts as
            // differing.
            if (agreed == text.size() && (cut ? !all : all)) {
                c.shown = cut ? "beginning of mutool's" : "mutool's whole";
                ++(cut ? beginning : whole);
            } else {
                const auto code = [](const QString &t, qsizetype at) {
                    char hex[16] = "end";
                    if (at < t.size())
                        std::snprintf(hex, sizeof hex, "U+%04X", unsigned(t[at].unicode()));
                    return std::string(hex);
                };
                // The comparison gives only the position in the shown text, and page ends shift
                // mutool's. Its place is found by looking for the 20 characters before the
                // difference: with 500 agreed, characters 480 to 499 are sought, and if they are
                // found at 483 the character reported is number 503. If they aren't found, "end"
                // is printed. This serves the message only, not the verdict.
                const qsizetype in_mupdf = mupdf.indexOf(text.mid(std::max<qsizetype>(agreed - 20, 0), 20));
                c.shown = "DIFFERS from mutool's at character " + std::to_string(agreed) + " of " +
                          std::to_string(text.size()) + " (mutool " + std::to_string(mupdf.size()) +
                          "): " + code(text, agreed) + " where mutool has " +
                          code(mupdf, in_mupdf < 0 ? mupdf.size() : in_mupdf + 20);
                ++differ;
            }
        }
        clicked.push_back(c);
    }

    // Longest held first, so the 15 rows the table prints below are the slowest clicks. Rows
    // further down appear only if their text differed or the pane showed a message.
    std::sort(clicked.begin(), clicked.end(),
              [](const Clicked &a, const Clicked &b) { return a.sample.held > b.sample.held; });
    // Counts held time and first paint together, because a user sees the result only after both.
    const auto over = [&](double limit) {
        return std::count_if(clicked.begin(), clicked.end(),
                             [&](const Clicked &c) { return c.sample.held + c.sample.paint > limit; });
    };
    std::printf(
        "\n%lld documents: held plus first paint over 250 ms: %lld, over 500 ms: %lld; the pane showed "
        "mutool's whole text %d, its beginning and the notice %d, a message %d, something else %d; "
        "%d not checked (not PDF, or mutool failed)\n",
        static_cast<long long>(clicked.size()), static_cast<long long>(over(250)),
        static_cast<long long>(over(500)), whole, beginning, messages, differ, unchecked);
    std::printf("\n| document | size | held ms | extract | fill pane | then paint ms | later max ms | shown "
                "chars | shown |\n|---|---:|---:|---:|---:|---:|---:|---:|---|\n");
    for (std::size_t i = 0; i < clicked.size(); ++i) {
        const Clicked &c = clicked[i];
        const bool notable = c.shown.starts_with("DIFFERS") || c.shown.starts_with("message");
        if (i >= 15 && !notable)
            continue;
        std::printf("| %s | %s | %.0f | %.1f | %.1f | %.0f | %.0f | %lld | %s |\n",
                    qPrintable(QDir(folder).relativeFilePath(c.path)),
                    size_text(QFileInfo(c.path).size()).c_str(), c.sample.held, c.sample.extract,
                    c.sample.fill, c.sample.paint, c.sample.later, static_cast<long long>(c.chars),
                    c.shown.c_str());
    }
    std::printf("load average %s at the end\n", bench::load_average().c_str());
    // Only a difference from mutool's text makes the program fail. Messages and documents that
    // could not be checked are reported in the summary but leave the exit code at 0.
    return differ == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // Has to be set before any QApplication is made, since that is when the platform is chosen. A
    // platform already named in the environment is kept, and child processes inherit the variable
    // either way.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int runs = 5;
    int large_runs = 5;
    bool large_only = false;
    QString keep; // a folder to leave the files in, to look at them or time other tools on them
    bool child = false;
    const char *allocator = kGlibc;
    QString files, file; // the child's folder and the file it clicks
    QString documents;   // a folder of real documents to click through instead
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            // At least one run, because the median is taken from a list that must not be empty.
            // The large runs below may be 0, which leaves out those rows and the files made only
            // for them. atoi turns text that is no number into 0, so such a value gives 1 here and
            // 0 there.
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--large-runs") == 0 && i + 1 < argc) {
            large_runs = std::max(0, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--large-only") == 0) {
            large_only = true;
        } else if (std::strcmp(argv[i], "--documents") == 0 && i + 1 < argc) {
            documents = QString::fromLocal8Bit(argv[++i]);
        } else if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc) {
            keep = QString::fromLocal8Bit(argv[++i]);
        } else if (std::strcmp(argv[i], "--child") == 0) {
            child = true;
        } else if (std::strcmp(argv[i], "--allocator=glibc") == 0) {
            // The pointer is always set to one of the two constants and never to the argument
            // itself, which is what lets the test before mallopt compare pointers instead of text.
            allocator = kGlibc;
        } else if (std::strcmp(argv[i], "--allocator=threshold-1mib") == 0) {
            allocator = kThreshold;
        } else if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
            files = QString::fromLocal8Bit(argv[++i]);
        } else if (std::strcmp(argv[i], "--file") == 0 && i + 1 < argc) {
            file = QString::fromLocal8Bit(argv[++i]);
        } else {
            // An option that lacks its value also ends here, because the tests above require
            // another argument after it.
            std::fprintf(stderr,
                         "usage: %s [--runs N] [--large-runs N] [--large-only] [--keep FOLDER]\n"
                         "       %s --documents FOLDER\n"
                         "       %s --child --allocator=glibc|threshold-1mib --files FOLDER --file NAME\n",
                         argv[0], argv[0], argv[0]);
            return 2;
        }
    }
    if (child) {
#ifdef __GLIBC__
        // Before anything of size is allocated, as the index's constructor
        // did it for the whole process from the first search on.
        if (allocator == kThreshold && ::mallopt(M_MMAP_THRESHOLD, 1 << 20) == 0) {
            std::fprintf(stderr, "mallopt(M_MMAP_THRESHOLD) refused\n");
            return 1;
        }
#endif
        // The child leaves before the application below is made and creates its own, as
        // run_documents does: a process may have only one at a time.
        return run_click_child(files, file, allocator, argv);
    }
    if (!documents.isEmpty())
        return run_documents(documents, argv);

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
    // The children change their working folder before they use this path, so it is made absolute.
    const QDir dir(keep.isEmpty() ? workdir.path() : QDir(keep).absolutePath());

    // The function gets the full path and answers whether the file was written. Name and
    // description are printed as they stand in the table's row.
    struct Made {
        const char *name;
        const char *what;
        std::function<bool(const QString &)> make;
    };
    // This table drives both steps: each entry is written here and, unless only the large files
    // are wanted, clicked in its order further down. An entry of a new kind needs only a function
    // that writes it.
    const std::vector<Made> made = {
        {"minified.js", "3 MiB, one line",
         [](const QString &p) { return write_file(p, minified_js(3 * kMiB)); }},
        {"server.txt", "8 MiB log", [](const QString &p) { return write_file(p, log_text(8 * kMiB)); }},
        {"sparse.txt", "2 GiB sparse",
         [](const QString &p) {
             QFile f(p);
             // Setting the length without writing leaves a hole, so the file takes almost no disk
             // space where the file system supports that. The shift is done in 64 bits because 2
             // << 30 doesn't fit in an int.
             return f.open(QIODevice::WriteOnly) && f.resize(qint64(2) << 30);
         }},
        {"random.txt", "16 MiB random bytes",
         [](const QString &p) { return write_file(p, random_bytes(16 * kMiB)); }},
        {"photo.jpg", "6000x4000 JPEG",
         [](const QString &p) {
             return write_photo(p, {6000, 4000});
         }},
        {"pages.pdf", "1,000 text pages", [](const QString &p) { return write_pdf(p, 1000); }},
        {"book.pdf", "1,005 text pages", [](const QString &p) { return write_pdf(p, 1005); }},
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
    const auto is_large = [](const char *name) {
        return std::any_of(std::begin(kLargeFiles), std::end(kLargeFiles),
                           [&](const LargeFile &f) { return std::strcmp(f.name, name) == 0; });
    };
    for (const Made &m : made) {
        // With --large-only, just the files named in the list of large rows are made here. The two
        // it names that this table lacks are written in the next block.
        if (large_only && !is_large(m.name))
            continue;
        if (!m.make(dir.filePath(QString::fromLatin1(m.name)))) {
            std::fprintf(stderr, "cannot write %s\n", m.name);
            return 1;
        }
    }
    if (large_runs > 0) {
        // About 250 characters a paragraph, 4.9 M in all.
        if (!write_file(dir.filePath(QStringLiteral("access.txt")), short_lines(8 * kMiB)) ||
            !write_fixture_docx(dir.filePath(QStringLiteral("report.docx")), 20000, 50) ||
            !write_file(dir.filePath(QString::fromLatin1(kSmallName)), "a small file\nof two lines\n") ||
            !make_filler(dir)) {
            std::fprintf(stderr, "cannot write the files of the large rows\n");
            return 1;
        }
    }

    // The large rows in their own processes; the parent only waits for them.
    const auto large_rows = [&] {
        // Used from two places: alone with --large-only, before any window exists in this process,
        // and otherwise after the table of the other rows. The application must exist by then,
        // since the children are started from the path it reports.
        if (large_runs == 0)
            return true;
        std::printf("load average %s before the large files\n", bench::load_average().c_str());
        return compare_allocators(dir, large_runs);
    };
    if (large_only) {
        const bool done = large_rows();
        std::printf("load average %s at the end\n", bench::load_average().c_str());
        return done ? 0 : 1;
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
        // add_result appends to the list, so the item just added is the last one. These files are
        // in the table above and were written, because a run limited to the large files has
        // already returned.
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
            // mutool runs after each click, not all at once at the end, so both meet the same load
            // on the machine. Its output is discarded. Failed runs are left out, and if none
            // succeeds the row has no figure for it.
            if (is_pdf) {
                bench::Cost cost;
                // The wall time is scaled by 1,000 because the rows hold milliseconds.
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
        // Which of the two widgets is visible tells whether the preview came out as a picture or
        // as text, so a row reports what was really shown and doesn't rely on the file's name. It
        // works only while the window itself is shown.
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
                // The window starts at 1280x800, so run 0 goes to 1240x780 and run 1 back again.
                // Each run thus changes the size; setting the same size twice would cause no
                // resize and time nothing.
                const QSize to = run % 2 ? QSize(1280, 800) : QSize(1240, 780);
                QElapsedTimer clock;
                clock.start();
                window.resize(to);
                // Delivers what the resize queued, such as a new layout for the child widgets,
                // while the clock still runs, so the reload it leads to counts as held and not as
                // paint.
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
        // Empty unless mutool gave a time. The factor is the held time over mutool's, so 50 ms
        // against 100 ms prints "100 (x0.50)", and below 1 the click was faster.
        char peer[32] = "";
        if (r.peer >= 0)
            std::snprintf(peer, sizeof peer, "%.0f (x%.2f)", r.peer, r.sample.held / r.peer);
        std::printf("| %s | %s | %s | %.0f | %.1f | %.1f | %.1f | %.0f | %.0f | %s | %s |\n", r.name.c_str(),
                    r.what.c_str(), size_text(r.bytes).c_str(), r.sample.held, r.sample.read,
                    r.sample.extract, r.sample.fill, r.sample.paint, r.sample.later, peer, r.shown.c_str());
    }

    // Runs last, after the table above has been printed, so a failing child costs the large rows
    // and the exit code but not the results already shown.
    if (!large_rows())
        return 1;
    std::printf("load average %s at the end\n", bench::load_average().c_str());
    return 0;
}
