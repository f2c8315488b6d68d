// The document reader plugins, loaded as the program loads them, against small
// purpose-made documents, damaged and hostile ones, and a corpus written by
// other programs; plus the zip/XML helpers under bounds small enough to hit.

#include "documentwriter.h"
#include "docxtext.h"
#include "preview/documentreader.h"
#include "relationship.h"
#include "safexmlreader.h"
#include "zippackage.h"

#include <QDir>
#include <QFile>
#include <QPluginLoader>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <tuple>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using namespace Qt::StringLiterals;
using Status = DocumentText::Status;

// Lets the two types be columns of the data tables, to be stored by addColumn() and taken out
// again by QFETCH.
Q_DECLARE_METATYPE(DocumentText::Status)
Q_DECLARE_METATYPE(TextBound)

static const char *status_name(Status status)
{
    // Indexed by the value of the enum, so the names must stay in its order, and a new status
    // needs its name here.
    static const char *const names[] = {"Ok", "CannotOpen", "Damaged", "Encrypted", "TooLarge", "OldFormat"};
    return names[int(status)];
}

namespace QTest {
// Makes a failed QCOMPARE print the name of a status instead of an unexplained mismatch. Qt Test
// frees the string with delete[], so it has to be a copy made by qstrdup(), not the literal.
template <>
char *toString(const DocumentText::Status &status)
{
    return qstrdup(status_name(status));
}
} // namespace QTest

// Qt Test runs initTestCase() first, then each test once per row that the slot of the same name
// with _data sets up. The plugins are loaded once and shared by the tests, which only call read()
// on them. Documents come from the fixtures, from a corpus if there is one, or are written into a
// temporary directory by the test. A few tests go past the plugins and call ZipPackage,
// SafeXmlReader, resolve_relationship_target() or read_docx() directly, since bounds of their own
// cannot be passed through a plugin.
class ReadersTest : public QObject {
    Q_OBJECT

private slots:
    // When this fails, Qt Test runs none of the other tests, so they can rely on the docx and pptx
    // readers being there.
    void initTestCase();

    void texts_data();
    void texts();
    void statuses_data();
    void statuses();
    void odd_paths_data();
    void odd_paths();

    void part_bounds();
    void entry_bound();
    void relationship_targets_data();
    void relationship_targets();
    void xml_refusals_data();
    void xml_refusals();

    void corpus_data();
    void corpus();

    void stops_at_bound_data();
    void stops_at_bound();
    void long_documents_data();
    void long_documents();
    void damaged_bodies_data();
    void damaged_bodies();
    void bodies_past_bounds_data();
    void bodies_past_bounds();
    void long_tokens_data();
    void long_tokens();

private:
    // Null for the PDF reader when it was not built; tests go through READER_OR_SKIP, or verify
    // the pointer, before they use it.
    const DocumentReader *reader(const QString &kind);
    // The directory is a string literal from the build, joined to the rest at compile time.
    static QString fixture(const QString &name) { return QStringLiteral(FINDER_TEST_DATA "/docs/") + name; }

    // Both arrays are indexed as `kinds` is. The readers are not owned here: each is the root
    // object of its plugin, which the loader creates and hands out.
    std::unique_ptr<QPluginLoader> m_loaders[3];
    const DocumentReader *m_readers[3] = {};
};

namespace {
// Each name serves as the plugin's file name, the extension of the documents and the corpus
// folder, so a change here reaches all three. The arrays of the test class have exactly this many
// slots.
const QString kinds[] = {u"docx"_s, u"pptx"_s, u"pdf"_s};
}

void ReadersTest::initTestCase()
{
    for (int i = 0; i < 3; ++i) {
        // The slot stays null, which READER_OR_SKIP turns into a skipped row rather than a
        // failure.
        if (kinds[i] == u"pdf" && !FINDER_HAVE_PDF_READER)
            continue;
        // No suffix is given: QPluginLoader tries those of the platform itself.
        m_loaders[i] = std::make_unique<QPluginLoader>(QStringLiteral(FINDER_PLUGIN_DIR "/") + kinds[i]);
        QObject *instance = m_loaders[i]->instance();
        QVERIFY2(instance, qPrintable(m_loaders[i]->errorString()));
        // The cast goes by the interface's identifier, so a plugin that loads but was built for
        // another interface gives null here and fails on the next line.
        m_readers[i] = qobject_cast<DocumentReader *>(instance);
        QVERIFY2(m_readers[i], qPrintable(kinds[i] + u" does not implement DocumentReader"_s));
    }
}

// Null means either a kind that is not in the list or a plugin that was not loaded. READER_OR_SKIP
// forgives this for PDF alone, so a misspelt kind in a row fails instead of being skipped.
const DocumentReader *ReadersTest::reader(const QString &kind)
{
    for (int i = 0; i < 3; ++i) {
        if (kinds[i] == kind)
            return m_readers[i];
    }
    return nullptr;
}

// Skips a PDF row when MuPDF was not there to build the plugin.
#define READER_OR_SKIP(kind)                                                                                 \
    const DocumentReader *r = reader(kind);                                                                  \
    if (!r && (kind) == u"pdf")                                                                              \
        QSKIP("the PDF reader plugin was not built (no MuPDF, or FINDER_READER_PDF off)");                   \
    QVERIFY(r)

// What counts as one text depends on the kind: a paragraph in a .docx, a shape or a whole table in
// a .pptx, a page in a .pdf. The expected lists are in reading order and hold empty texts too,
// because an empty paragraph or shape still takes its place.
void ReadersTest::texts_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("expected");

    // The empty paragraph stays as an empty text, while a tab and a line break within a paragraph
    // stay inside its text and do not split it.
    QTest::newRow("docx written by LibreOffice") << u"docx"_s << u"paragraphs.docx"_s
                                                 << QStringList{u"本地硬盘资料快速搜索工具"_s,
                                                                u""_s,
                                                                u"名称\t说明"_s,
                                                                u"第一行\n第二行"_s,
                                                                u"甲"_s,
                                                                u"乙"_s,
                                                                u"丙"_s,
                                                                u"丁 ding"_s,
                                                                u"Last paragraph."_s};
    // A sound document with nothing in it is Ok with an empty list; it must not be mistaken for a
    // damaged one.
    QTest::newRow("docx without paragraphs") << u"docx"_s << u"no-paragraphs.docx"_s << QStringList{};
    // Content controls, revisions, fields, text boxes, compatibility branches,
    // nested tables, tabs and breaks, in a main part that only the package
    // relationship names.
    QTest::newRow("docx paragraph rules")
        << u"docx"_s << u"features.docx"_s << QStringList{u"前缀不是 w"_s,
                                                          u"内容控件里的段落"_s,
                                                          u"保留 插入的"_s,
                                                          u"7 链接 共9页"_s,
                                                          u"文本框前文本框后"_s,
                                                          u"选择分支"_s,
                                                          u"只有后备分支"_s,
                                                          u"外层"_s,
                                                          u"内层"_s,
                                                          u""_s,
                                                          u"第二格"_s,
                                                          u"a\tb\nc\nd"_s,
                                                          u"  两端空格  "_s};

    // Slide 2: an empty rectangle, a group of two, a picture, a connector, a text box.
    const QStringList first_slide{u"产品介绍"_s, u"快速搜索\n预览\n文档"_s};
    // A table is a single text, with a tab between the cells of a row and a line feed between
    // rows.
    const QStringList table_slide{u"名称\t数量\n苹果 红色\t3"_s};
    // The slides are expected in the order of the presentation, whatever order the package has its
    // parts in. Of the second slide's five items the picture and the connector give no text, while
    // the empty rectangle gives an empty one.
    QTest::newRow("pptx written by LibreOffice, parts out of order")
        << u"pptx"_s << u"slides.pptx"_s
        << first_slide + QStringList{u""_s, u"组内一"_s, u"组内二"_s, u"图片下方"_s} + table_slide;
    // Texts are not trimmed: a line feed at the end of a shape stays, and so does the tab beside a
    // cell that gives nothing.
    QTest::newRow("pptx shape rules")
        << u"pptx"_s << u"features.pptx"_s
        << QStringList{u"第4页\n换行后\n"_s, u""_s, u"新版形状"_s, u"组中组"_s, u"合并\t\n左 下\t"_s};
    // The second slide is passed over and the other two still read as Ok. Only when no slide at
    // all can be reached is the file Damaged, as a row of statuses_data() has it.
    QTest::newRow("pptx with links out of the package and to missing slides")
        << u"pptx"_s << u"broken-links.pptx"_s << first_slide + table_slide;
    QTest::newRow("pptx without slides") << u"pptx"_s << u"no-slides.pptx"_s << QStringList{};

    // Each page's text ends in an empty line, which belongs to the expected text. The file with
    // only an owner password must give the same pages, since it opens without asking for one.
    const QStringList pages{u"第一页：本地硬盘资料快速搜索工具\nFirst page, second line.\n\n"_s,
                            u"第二页的文字\n\n"_s};
    QTest::newRow("pdf written by LibreOffice") << u"pdf"_s << u"pages.pdf"_s << pages;
    QTest::newRow("pdf with only an owner password") << u"pdf"_s << u"owner-only.pdf"_s << pages;
    QTest::newRow("pdf without pages") << u"pdf"_s << u"no-pages.pdf"_s << QStringList{};
}

void ReadersTest::texts()
{
    QFETCH(QString, kind);
    QFETCH(QString, file);
    QFETCH(QStringList, expected);
    READER_OR_SKIP(kind);

    // A default TextBound sets no limit, so the whole document is compared. The status comes
    // first: if the read failed, its name says more than two lists that differ.
    const DocumentText text = r->read(fixture(file), TextBound());
    QCOMPARE(text.status, Status::Ok);
    QCOMPARE(text.texts, expected);
}

// The rows hold failures only, which is what lets statuses() demand an empty list of texts for
// each of them.
void ReadersTest::statuses_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("file");
    QTest::addColumn<Status>("expected");

    // Nothing of the format matters yet when the path cannot be opened as a file, so the three
    // readers must agree here.
    for (const QString &kind : kinds) {
        QTest::addRow("%s: missing file", qPrintable(kind))
            << kind << u"no-such-file."_s + kind << Status::CannotOpen;
        QTest::addRow("%s: a folder", qPrintable(kind)) << kind << u"sources"_s << Status::CannotOpen;
    }

    // Damaged covers more than broken bytes: a sound package of another kind has no main part that
    // this reader can use, so a presentation given to the .docx reader ends up here as well.
    QTest::newRow("docx: truncated") << u"docx"_s << u"truncated.docx"_s << Status::Damaged;
    QTest::newRow("docx: a text file") << u"docx"_s << u"not-a-zip.docx"_s << Status::Damaged;
    QTest::newRow("docx: no main part") << u"docx"_s << u"no-main-part.docx"_s << Status::Damaged;
    QTest::newRow("docx: a presentation") << u"docx"_s << u"slides.pptx"_s << Status::Damaged;
    // These two are TooLarge because no text came before the bound. A body that gives paragraphs
    // first is Ok with goes_on set, as bodies_past_bounds() checks.
    QTest::newRow("docx: 1 GiB part") << u"docx"_s << u"bomb.docx"_s << Status::TooLarge;
    QTest::newRow("docx: headers understate the size")
        << u"docx"_s << u"lying-sizes.docx"_s << Status::TooLarge;
    QTest::newRow("docx: 100000 levels deep") << u"docx"_s << u"deep.docx"_s << Status::Damaged;
    QTest::newRow("docx: entity expansion") << u"docx"_s << u"laughs.docx"_s << Status::Damaged;
    // Neither of these two is a zip: Office keeps a protected document in the same kind of
    // container as its old binary files. The reader has to look into it to tell Encrypted from
    // OldFormat, and both from Damaged.
    QTest::newRow("docx: password protected") << u"docx"_s << u"encrypted.docx"_s << Status::Encrypted;
    QTest::newRow("docx: Word 97 binary") << u"docx"_s << u"word97.docx"_s << Status::OldFormat;

    QTest::newRow("pptx: truncated") << u"pptx"_s << u"truncated.pptx"_s << Status::Damaged;
    QTest::newRow("pptx: a text file") << u"pptx"_s << u"not-a-zip.docx"_s << Status::Damaged;
    QTest::newRow("pptx: a word document") << u"pptx"_s << u"paragraphs.docx"_s << Status::Damaged;
    QTest::newRow("pptx: entity expansion in a slide") << u"pptx"_s << u"laughs.pptx"_s << Status::Damaged;
    QTest::newRow("pptx: binary ppt") << u"pptx"_s << u"legacy.ppt"_s << Status::OldFormat;
    // Not a slide of it left: one out of the package, the others missing.
    QTest::newRow("pptx: every slide outside or missing")
        << u"pptx"_s << u"outside-slides.pptx"_s << Status::Damaged;
    // The .docx fixture serves here too: encryption hides which kind of document is inside, so the
    // answer must be the same.
    QTest::newRow("pptx: password protected") << u"pptx"_s << u"encrypted.docx"_s << Status::Encrypted;

    QTest::newRow("pdf: truncated") << u"pdf"_s << u"truncated.pdf"_s << Status::Damaged;
    QTest::newRow("pdf: a text file") << u"pdf"_s << u"not-a-pdf.pdf"_s << Status::Damaged;
    QTest::newRow("pdf: a zip") << u"pdf"_s << u"paragraphs.docx"_s << Status::Damaged;
    // This password is needed to open the file at all, unlike the owner password in texts_data(),
    // which leaves the text readable.
    QTest::newRow("pdf: user password") << u"pdf"_s << u"encrypted.pdf"_s << Status::Encrypted;
    // Found by fuzzing: a page tree whose kids repeat makes MuPDF walk it over
    // and over, until our memory bound stops it.
    QTest::newRow("pdf: looping page tree") << u"pdf"_s << u"looping-page-tree.pdf"_s << Status::TooLarge;
    // Found by fuzzing: thousands of relationships to parts that are not there.
    QTest::newRow("docx: many missing relationship targets")
        << u"docx"_s << u"many-relationships.docx"_s << Status::Damaged;
}

void ReadersTest::statuses()
{
    QFETCH(QString, kind);
    QFETCH(QString, file);
    QFETCH(Status, expected);
    READER_OR_SKIP(kind);

    const DocumentText text = r->read(fixture(file), TextBound());
    QCOMPARE(text.status, expected);
    // A failed read must not leave part of a document behind for a caller to show.
    QVERIFY(text.texts.isEmpty());
}

void ReadersTest::odd_paths_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("good");
    QTest::newRow("docx") << u"docx"_s << u"paragraphs.docx"_s;
    QTest::newRow("pptx") << u"pptx"_s << u"slides.pptx"_s;
    QTest::newRow("pdf") << u"pdf"_s << u"pages.pdf"_s;
}

// Paths as a search finds them: names the libraries must get in the right
// encoding, links, and special files that would block whoever opens them.
void ReadersTest::odd_paths()
{
    QFETCH(QString, kind);
    QFETCH(QString, good);
    READER_OR_SKIP(kind);
    // Read from its plain path first, so that a difference further down can only come from the
    // path and not from the document.
    const DocumentText expected = r->read(fixture(good), TextBound());
    QCOMPARE(expected.status, Status::Ok);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The Chinese characters and the ü need the right file name encoding. The # and the %20 would
    // be cut off or decoded by code that treats the path as a URL, and would then name a file that
    // does not exist.
    const QString odd = dir.filePath(u"资料 副本 #1%20 ü."_s + kind);
    QVERIFY(QFile::copy(fixture(good), odd));
    DocumentText text = r->read(odd, TextBound());
    QCOMPARE(text.status, Status::Ok);
    QCOMPARE(text.texts, expected.texts);

#ifdef Q_OS_UNIX
    const QString link = dir.filePath(u"link."_s + kind);
    QVERIFY(QFile::link(odd, link));
    text = r->read(link, TextBound());
    QCOMPARE(text.status, Status::Ok);
    QCOMPARE(text.texts, expected.texts);

    // Nobody writes to it: opening it for reading would wait forever.
    const QString fifo = dir.filePath(u"pipe."_s + kind);
    // Mode 0600 lets the owner open the pipe, so CannotOpen below cannot be due to missing
    // permission; the reader has to notice that it is no regular file.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QCOMPARE(r->read(fifo, TextBound()).status, Status::CannotOpen);
#endif
}

// The per-part and total bounds hold exactly at their value, both from the
// stated sizes and while inflating.
void ReadersTest::part_bounds()
{
    const QString path = fixture(u"slides.pptx"_s);
    const QString first = u"ppt/presentation.xml"_s;
    const QString second = u"ppt/slides/slide1.xml"_s;
    // Measured from the fixture rather than written down, so the bounds below stay exact if the
    // file is made anew.
    qint64 first_size = 0;
    qint64 second_size = 0;
    {
        ZipPackage package;
        QCOMPARE(package.open(path), Status::Ok);
        QByteArray data;
        QCOMPARE(package.read(first, &data), Status::Ok);
        first_size = data.size();
        QCOMPARE(package.read(second, &data), Status::Ok);
        second_size = data.size();
        QVERIFY(first_size > 0 && second_size > 0);
    }

    // Each call opens a package of its own, because the total adds up over the parts read from one
    // package. A failure to open is reported as Damaged, which none of the comparisons below
    // expects, so it cannot pass unnoticed.
    const auto read_both = [&](qint64 max_part, qint64 max_total) {
        ZipLimits limits;
        limits.max_part_size = max_part;
        limits.max_total_size = max_total;
        ZipPackage package(limits);
        if (package.open(path) != Status::Ok)
            return Status::Damaged;
        QByteArray data;
        const Status status = package.read(first, &data);
        return status == Status::Ok ? package.read(second, &data) : status;
    };
    // Suppose the parts have 3000 and 5000 bytes. Bounds of 5000 and 8000 let both through, 4999
    // refuses the larger one, and a total of 7999 lets the first through and refuses the second.
    const qint64 largest = std::max(first_size, second_size);
    QCOMPARE(read_both(largest, first_size + second_size), Status::Ok);
    QCOMPARE(read_both(largest - 1, first_size + second_size), Status::TooLarge);
    QCOMPARE(read_both(largest, first_size + second_size - 1), Status::TooLarge);

    // The lying header says 1000 bytes: only inflating finds out.
    ZipLimits limits;
    // Above the 1000 bytes stated, so that the check of the stated size passes, and below what the
    // part really holds.
    limits.max_part_size = 2000;
    ZipPackage lying(limits);
    QCOMPARE(lying.open(fixture(u"lying-sizes.docx"_s)), Status::Ok);
    QByteArray data;
    QCOMPARE(lying.read(u"word/document.xml"_s, &data), Status::TooLarge);
    // The bytes inflated before the bound was hit must not be left in the caller's buffer.
    QVERIFY(data.isEmpty());

    // Streamed, it hands over the bytes up to what it states, and then fails.
    ZipPartStream stream;
    QCOMPARE(lying.open_part(u"word/document.xml"_s, &stream), Status::Ok);
    QByteArray streamed;
    char chunk[4096];
    // Ends on 0 as well as on a negative result; status() afterwards tells a regular end from a
    // failure.
    for (qint64 n; (n = stream.read(chunk, sizeof chunk)) > 0;)
        streamed.append(chunk, qsizetype(n));
    // Exactly the stated size, although the chunk has room for 4096: the stream must not hand over
    // a byte beyond what the header promised.
    QCOMPARE(streamed.size(), 1000);
    QVERIFY(streamed.startsWith("<w:document"));
    QCOMPARE(stream.status(), Status::TooLarge);
}

void ReadersTest::entry_bound()
{
    // paragraphs.docx holds 9 entries.
    for (const auto &[max_entries, expected] :
         {std::pair{qint64(9), Status::Ok}, {qint64(8), Status::TooLarge}}) {
        // The bound includes its own value: 9 entries pass a bound of 9 and not one of 8. It is
        // checked while opening, before a part is asked for.
        ZipLimits limits;
        limits.max_entries = max_entries;
        ZipPackage package(limits);
        QCOMPARE(package.open(fixture(u"paragraphs.docx"_s)), expected);
    }
}

// `source` is the part that holds the relationship; its folder is where a relative target starts,
// and a source without a name stands for the package itself. The result is the name of an entry in
// the zip, without a leading slash. An empty result means the target is refused.
void ReadersTest::relationship_targets_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("expected");

    QTest::newRow("package root") << u""_s << u"word/document.xml"_s << u"word/document.xml"_s;
    QTest::newRow("beside the source")
        << u"ppt/presentation.xml"_s << u"slides/slide1.xml"_s << u"ppt/slides/slide1.xml"_s;
    // From ppt/slides/ one step up gives ppt/, and so ppt/media/a.png.
    QTest::newRow("up a folder") << u"ppt/slides/slide1.xml"_s << u"../media/a.png"_s << u"ppt/media/a.png"_s;
    QTest::newRow("absolute") << u"ppt/presentation.xml"_s << u"/ppt/slides/slide2.xml"_s
                              << u"ppt/slides/slide2.xml"_s;
    QTest::newRow("dot segments") << u"ppt/presentation.xml"_s << u"./slides/../slides/s.xml"_s
                                  << u"ppt/slides/s.xml"_s;
    // Targets are URIs while the zip has plain names, so escapes are decoded and, in the next row,
    // the fragment is dropped.
    QTest::newRow("percent-encoded") << u"word/document.xml"_s << u"media/a%20b.png"_s
                                     << u"word/media/a b.png"_s;
    QTest::newRow("fragment") << u"word/document.xml"_s << u"glossary.xml#top"_s << u"word/glossary.xml"_s;
    // The source lies in ppt/, so the first step up reaches the root of the package and the second
    // leaves it. The next row takes the same way with backslashes, which must count as separators
    // too.
    QTest::newRow("out of the package") << u"ppt/presentation.xml"_s << u"../../x.xml"_s << u""_s;
    QTest::newRow("out by backslashes") << u"ppt/presentation.xml"_s << u"..\\..\\x.xml"_s << u""_s;
    // A scheme or a drive letter must not be taken for a folder inside the package.
    QTest::newRow("a file URI") << u"word/document.xml"_s << u"file:///etc/passwd"_s << u""_s;
    QTest::newRow("a drive path") << u"word/document.xml"_s << u"C:/Windows/win.ini"_s << u""_s;
}

void ReadersTest::relationship_targets()
{
    QFETCH(QString, source);
    QFETCH(QString, target);
    QFETCH(QString, expected);
    QCOMPARE(resolve_relationship_target(source, target), expected);
}

void ReadersTest::xml_refusals_data()
{
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<bool>("refused");

    // xml_refusals() allows 8 levels. The innermost element counts although it closes itself, so
    // seven open elements around it still pass and eight do not.
    QTest::newRow("8 levels") << QByteArray("<a><a><a><a><a><a><a><a/></a></a></a></a></a></a></a>") << false;
    QTest::newRow("9 levels") << QByteArray("<a><a><a><a><a><a><a><a><a/></a></a></a></a></a></a></a></a>")
                              << true;
    // Compatibility wrappers count towards the nesting too.
    QTest::newRow("9 levels with a branch")
        << QByteArray(
               "<a xmlns:mc='http://schemas.openxmlformats.org/markup-compatibility/2006'><a><a><a><a><a>"
               "<mc:AlternateContent><mc:Choice><a/></mc:Choice></mc:AlternateContent></a></a></a></a></a></"
               "a>")
        << true;
    // A DTD is refused even when it declares nothing, which rules out entity expansion before an
    // entity is ever looked at.
    QTest::newRow("a bare DTD") << QByteArray("<!DOCTYPE a><a/>") << true;
    QTest::newRow("an internal entity") << QByteArray("<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>") << true;
    QTest::newRow("not well-formed") << QByteArray("<a><b></a>") << true;
    QTest::newRow("cut short") << QByteArray("<a><b>") << true;
}

void ReadersTest::xml_refusals()
{
    QFETCH(QByteArray, xml);
    QFETCH(bool, refused);
    // Nesting, DTDs and malformed XML all end in the same failed() state. Some of them show only
    // late, such as elements left open at the end, so the input is drained before asking.
    SafeXmlReader reader(xml, 8);
    reader.drain();
    QCOMPARE(reader.failed(), refused);
}

void ReadersTest::corpus_data()
{
    // There is no row for PDF: the corpus comes from Word and PowerPoint. That is why corpus() can
    // demand a reader instead of skipping.
    QTest::addColumn<QString>("kind");
    for (const QString &kind : {u"docx"_s, u"pptx"_s})
        QTest::newRow(qPrintable(kind)) << kind;
}

// Real documents from Word and PowerPoint: each must read without a crash or a
// hang. Anything but Ok is printed, not failed: they are not ours to tune to.
void ReadersTest::corpus()
{
    QFETCH(QString, kind);
    const QDir dir(QStringLiteral(FINDER_CORPUS_DIR "/") + kind);
    if (!dir.exists())
        QSKIP("no corpus of documents from other programs");
    const DocumentReader *r = reader(kind);
    QVERIFY(r);

    const QStringList files = dir.entryList({u"*."_s + kind}, QDir::Files, QDir::Name);
    // A folder that is there but has no matching files fails; otherwise the test would pass
    // without reading anything.
    QVERIFY(!files.isEmpty());
    int ok = 0;
    for (const QString &name : files) {
        const DocumentText text = r->read(dir.filePath(name), TextBound());
        if (text.status == Status::Ok)
            ++ok;
        else
            qInfo("%s: %s", qPrintable(name), status_name(text.status));
    }
    qInfo("%s: %d of %d Ok", qPrintable(kind), ok, int(files.size()));
}

namespace {

// Writes `texts` as a document of `kind`: one paragraph, one slide of one
// text box, or one page of one line per text.
bool write_document(const QString &kind, const QString &path, const QStringList &texts)
{
    // Any kind other than docx and pptx is written as a PDF, so callers must pass one of the
    // three.
    if (kind == u"docx")
        return testdocs::write_docx(path, texts);
    QList<QStringList> parts;
    for (const QString &text : texts)
        parts.append(QStringList{text});
    return kind == u"pptx" ? testdocs::write_pptx(path, parts) : testdocs::write_pdf(path, parts);
}

} // namespace

void ReadersTest::stops_at_bound_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<qsizetype>("max_weight");
    QTest::addColumn<qsizetype>("max_lines");
    QTest::addColumn<qsizetype>("taken");
    QTest::addColumn<bool>("goes_on");

    const QStringList four{u"aaaa"_s, u"bbbb"_s, u"cccc"_s, u"dddd"_s};
    // Joined: 4 + 4 (the line feed) + 4 + 4 + 4 + 4 + 4 weigh 28; the last
    // unit does not count. A .docx paragraph is cut short where the bound is
    // passed, so its last text can be only its beginning, even an empty one.
    for (const QString &kind : {u"docx"_s, u"pptx"_s}) {
        const char *k = kind == u"docx" ? "docx" : "pptx";
        QTest::addRow("%s: no bound", k)
            << kind << four << qsizetype(-1) << qsizetype(-1) << qsizetype(4) << false;
        QTest::addRow("%s: the weight of all but the last unit", k)
            << kind << four << qsizetype(27) << qsizetype(-1) << qsizetype(4) << false;
        QTest::addRow("%s: one less", k)
            << kind << four << qsizetype(26) << qsizetype(-1) << qsizetype(4) << true;
        // The first text and its line feed weigh 8, and the second brings it to 12, past 10. The
        // reader therefore stops with two texts taken.
        QTest::addRow("%s: passed with the second", k)
            << kind << four << qsizetype(10) << qsizetype(-1) << qsizetype(2) << true;
        // Four texts are joined by three line feeds, so a bound of 3 is just met. In the next row
        // a bound of 1 is passed by the line feed before the third text, which is thus the last
        // one taken.
        QTest::addRow("%s: as many line feeds as allowed", k)
            << kind << four << qsizetype(-1) << qsizetype(3) << qsizetype(4) << false;
        QTest::addRow("%s: one line feed more than allowed", k)
            << kind << four << qsizetype(-1) << qsizetype(1) << qsizetype(3) << true;
        // Eight a character from U+0300 on, four a surrogate: 中 passes 7 alone.
        QTest::addRow("%s: Chinese weighs eight", k)
            << kind << QStringList{u"中a"_s, u"b"_s} << qsizetype(7) << qsizetype(-1) << qsizetype(1) << true;
        // The emoji is two surrogates and weighs 8, then come 1 for the a, 4 for the line feed and
        // 1 for the b. That makes 14, or 13 without the last unit.
        QTest::addRow("%s: emoji weigh eight", k) << kind << QStringList{u"😀a"_s, u"b"_s} << qsizetype(13)
                                                  << qsizetype(-1) << qsizetype(2) << false;
        QTest::addRow("%s: emoji weigh eight, one less", k)
            << kind << QStringList{u"😀a"_s, u"b"_s} << qsizetype(12) << qsizetype(-1) << qsizetype(2) << true;
        // Empty texts are line feeds only; a line feed at the end is the last
        // unit and does not count either.
        QTest::addRow("%s: empty texts", k) << kind << QStringList{u""_s, u""_s, u""_s, u"x"_s}
                                            << qsizetype(12) << qsizetype(-1) << qsizetype(4) << false;
        QTest::addRow("%s: empty texts, one less", k)
            << kind << QStringList{u""_s, u""_s, u""_s, u"x"_s} << qsizetype(11) << qsizetype(-1)
            << qsizetype(4) << true;
        // The a weighs 1 and the two line feeds 4 each, 9 in all. Without the last line feed it is
        // 5, so 5 reads to the end and 4 does not.
        QTest::addRow("%s: ending in a line feed", k)
            << kind << QStringList{u"a"_s, u""_s, u""_s} << qsizetype(5) << qsizetype(-1) << qsizetype(3)
            << false;
        QTest::addRow("%s: ending in a line feed, one less", k)
            << kind << QStringList{u"a"_s, u""_s, u""_s} << qsizetype(4) << qsizetype(-1) << qsizetype(3)
            << true;
    }
    // A paragraph is cut short once it alone passes the bound.
    QTest::newRow("docx: one long paragraph") << u"docx"_s << QStringList{QString(100000, u'x'), u"next"_s}
                                              << qsizetype(100) << qsizetype(-1) << qsizetype(1) << true;
}

// Where a reader stops, exactly: at the text that takes the joined texts past
// their bound, and no sooner.
void ReadersTest::stops_at_bound()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, texts);
    QFETCH(qsizetype, max_weight);
    QFETCH(qsizetype, max_lines);
    QFETCH(qsizetype, taken);
    QFETCH(bool, goes_on);
    READER_OR_SKIP(kind);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(u"bounded."_s + kind);
    QVERIFY(write_document(kind, path, texts));

    const DocumentText text = r->read(path, TextBound{max_weight, max_lines});
    QCOMPARE(text.status, Status::Ok);
    QCOMPARE(text.goes_on, goes_on);
    // Checked before the loop, which takes `taken` as the number of texts it may index.
    QCOMPARE(text.texts.size(), taken);
    for (qsizetype i = 0; i < taken; ++i) {
        // The texts before the last must be whole. The last one may be only a beginning, and that
        // only in a .docx where the bound was passed.
        if (i + 1 < taken || !goes_on || kind != u"docx")
            QCOMPARE(text.texts[i], texts[i]);
        else
            QVERIFY(texts[i].startsWith(text.texts[i]));
    }
}

// `script` picks the texts that long_documents() writes, so that different bounds end the reading.
// The short ones pass 10,000 lines while their weight is still far below the bound. The Latin
// ones, at over 70 each with the line feed, pass the weight first, and the Chinese ones do so
// after some 330 texts.
void ReadersTest::long_documents_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("script");

    QTest::newRow("docx: 20,000 paragraphs") << u"docx"_s << 20000 << u"latin"_s;
    QTest::newRow("docx: 20,000 paragraphs of Chinese") << u"docx"_s << 20000 << u"han"_s;
    QTest::newRow("docx: 30,000 short paragraphs") << u"docx"_s << 30000 << u"short"_s;
    QTest::newRow("pptx: 400 slides") << u"pptx"_s << 400 << u"latin"_s;
    QTest::newRow("pptx: 400 slides of Chinese") << u"pptx"_s << 400 << u"han"_s;
    QTest::newRow("pdf: 1,005 pages") << u"pdf"_s << 1005 << u"latin"_s;
}

// Long documents read with the preview's bound: the beginning of what they
// read without one, and not much more than the preview can show.
void ReadersTest::long_documents()
{
    QFETCH(QString, kind);
    QFETCH(int, count);
    QFETCH(QString, script);
    READER_OR_SKIP(kind);

    const auto text_of = [&](int n) {
        // The running number makes each text unique, so one that was lost, doubled or moved shows
        // up in the comparison.
        const QString number = QString::number(n + 1);
        if (script == u"short")
            return number;
        if (script == u"han")
            return u"第"_s + number + u"段"_s + u"本地硬盘资料快速搜索工具"_s.repeated(8);
        return u"Part "_s + number + u": the quick brown fox jumps over the lazy dog, again and again."_s;
    };
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(u"long."_s + kind);
    if (kind == u"pdf") {
        // 40 lines to a page, which write_pdf() fits well above the lower edge.
        QList<QStringList> pages;
        for (int page = 0; page < count; ++page) {
            QStringList lines;
            for (int line = 0; line < 40; ++line)
                lines.append(text_of(page * 40 + line));
            pages.append(lines);
        }
        QVERIFY(testdocs::write_pdf(path, pages));
    } else if (kind == u"pptx") {
        QList<QStringList> slides;
        for (int slide = 0; slide < count; ++slide) {
            QStringList texts;
            for (int n = 0; n < 10; ++n)
                texts.append(text_of(slide * 10 + n));
            slides.append(texts);
        }
        QVERIFY(testdocs::write_pptx(path, slides));
    } else {
        QStringList paragraphs;
        for (int n = 0; n < count; ++n)
            paragraphs.append(text_of(n));
        QVERIFY(testdocs::write_docx(path, paragraphs));
    }

    const DocumentText whole = r->read(path, TextBound());
    QCOMPARE(whole.status, Status::Ok);
    QVERIFY(!whole.goes_on);
    // One text per page or paragraph, but ten per slide, one for each of its text boxes.
    QCOMPARE(whole.texts.size(), kind == u"pptx" ? count * 10 : count);

    // The preview's bound: as much as a text file shows.
    const DocumentText beginning = r->read(path, TextBound{262144, 10000});
    QCOMPARE(beginning.status, Status::Ok);
    QVERIFY(beginning.goes_on);
    QVERIFY(!beginning.texts.isEmpty());
    // A .docx paragraph may be cut short where the bound is passed.
    const qsizetype taken = beginning.texts.size();
    QCOMPARE(beginning.texts.first(taken - 1), whole.texts.first(taken - 1));
    if (kind == u"docx")
        QVERIFY(whole.texts[taken - 1].startsWith(beginning.texts.back()));
    else
        QCOMPARE(beginning.texts.back(), whole.texts[taken - 1]);
    // Read past the bound by one paragraph, page or slide at most: what came
    // before it was still within it.
    const qsizetype before_last = taken - (kind == u"pptx" ? 10 : 1);
    // Counts UTF-16 units, not weight. A unit weighs at least 1, so the count cannot exceed the
    // weight, and the check holds for Chinese text too, only less tightly.
    qsizetype units = 0;
    qsizetype lines = 0;
    for (qsizetype i = 0; i < before_last; ++i) {
        units += beginning.texts[i].size() + 1;
        lines += beginning.texts[i].count(u'\n') + 1;
    }
    // The one on top allows for the last unit, which the bound leaves out of its count.
    QVERIFY2(units <= 262144 + 1 && lines <= 10000 + 1,
             qPrintable(u"%1 texts, %2 units, %3 lines before the last"_s.arg(taken).arg(units).arg(lines)));
}

namespace {

// Looked for as raw bytes in the zip, so it must match the entry name that write_docx_document()
// uses.
const QByteArray kBodyPart = "word/document.xml";

// Rewrites a field of the body part's headers, in the local header at
// `local_offset` and in the central directory at `central_offset`, as a
// damaged or lying zip has it.
bool patch_body_headers(const QString &path, int local_offset, int central_offset,
                        const std::function<void(char *)> &patch)
{
    // The offsets count from the signature of each header. Both headers are changed because a zip
    // states these fields twice and the two would otherwise contradict each other.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray zip = file.readAll();
    file.close();
    int patched = 0;
    // The file name starts 30 bytes into a local header and 46 into an entry of the central
    // directory. Comparing it picks the body among the parts, and also rules out a signature that
    // merely turns up inside compressed data.
    for (const auto &[signature, offset, name_at] : {std::tuple{QByteArray("PK\x03\x04"), local_offset, 30},
                                                     {QByteArray("PK\x01\x02"), central_offset, 46}}) {
        for (qsizetype at = zip.indexOf(signature); at >= 0; at = zip.indexOf(signature, at + 4)) {
            if (zip.mid(at + name_at, kBodyPart.size()) == kBodyPart) {
                patch(zip.data() + at + offset);
                ++patched;
            }
        }
    }
    // Exactly one header of each sort is expected. With any other count the file is left as it was
    // and the caller's QVERIFY fails, rather than the test going on with an undamaged document.
    return patched == 2 && file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(zip) == zip.size();
}

// Zip fields have their lowest byte first, whatever the order of the machine: 3000, or 0xBB8,
// becomes B8 0B 00 00.
void set_le32(char *at, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = char((value >> (8 * i)) & 0xFF);
}

// Takes UTF-8 that is already escaped; long_documents() and others that start from plain texts use
// write_docx() instead.
QByteArray paragraph_xml(const QByteArray &text)
{
    return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>";
}

} // namespace

void ReadersTest::damaged_bodies_data()
{
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QString>("damage");

    // Text can only be found and changed in a stored part, where it is in the file as it is. In a
    // deflated one the damage goes to the checksum.
    QTest::newRow("stored, a byte of text changed") << true << u"text"_s;
    QTest::newRow("stored, the checksum changed") << true << u"checksum"_s;
    QTest::newRow("deflated, the checksum changed") << false << u"checksum"_s;
}

// A body whose XML is still well-formed but whose part fails its checksum at
// its end is damaged, read whole or up to a bound it ends within.
void ReadersTest::damaged_bodies()
{
    QFETCH(bool, stored);
    QFETCH(QString, damage);
    READER_OR_SKIP(u"docx"_s);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(u"damaged.docx"_s);
    const QByteArray content = paragraph_xml("Total: 100 yuan") + paragraph_xml("Paid in full");
    QVERIFY(testdocs::write_docx_document(path, testdocs::docx_document(content), stored));
    // Shows that the document is sound before it is damaged, so the Damaged further down can only
    // come from the change.
    QCOMPARE(r->read(path, TextBound()).status, Status::Ok);

    if (damage == u"text") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray zip = file.readAll();
        const qsizetype at = zip.indexOf("Total: 100");
        QVERIFY(at >= 0);
        // Turns 100 into 900: the digit is 7 bytes after the start of the match. The length stays
        // the same, so the offsets in the zip remain right and only the checksum gives the change
        // away.
        zip[at + 7] = '9';
        // readAll() left the position at the end; without going back the changed zip would be
        // appended to the old one.
        QVERIFY(file.seek(0));
        QCOMPARE(file.write(zip), zip.size());
    } else {
        // The checksum is at offset 14 of the local header and 16 of the central one. Flipping the
        // bits of a byte changes it whatever it was.
        QVERIFY(patch_body_headers(path, 14, 16, [](char *crc) { crc[0] = char(crc[0] ^ 0xFF); }));
    }

    // The second bound is far larger than this body, so that reading reaches the end of the part,
    // where the checksum is compared, as well.
    for (const TextBound &bound : {TextBound(), TextBound{262144, 10000}}) {
        const DocumentText text = r->read(path, bound);
        QCOMPARE(text.status, Status::Damaged);
        QVERIFY(text.texts.isEmpty());
        QVERIFY(!text.goes_on);
    }
    ZipPackage package;
    QCOMPARE(package.open(path), Status::Ok);
    QByteArray data;
    QCOMPARE(package.read(QString::fromLatin1(kBodyPart), &data), Status::Damaged);
}

// A row sets either a small bound for the part or a false stated size; `whole` is the default
// bound and leaves only the stated size to matter. The expected status hangs on whether a
// paragraph comes before the limit. The 4000 empty runs take 6 bytes each, so 24,000 bytes pass
// without text where 16,384 are allowed.
void ReadersTest::bodies_past_bounds_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("max_part_size");
    QTest::addColumn<qint64>("stated_size"); // negative: as written
    QTest::addColumn<TextBound>("bound");
    QTest::addColumn<Status>("expected");

    QByteArray paragraphs;
    // Each paragraph takes at least 40 bytes, so the body has more than 80,000, several times the
    // 16 KiB allowed below.
    for (int n = 0; n < 2000; ++n)
        paragraphs += paragraph_xml(u"段落%1"_s.arg(n).toUtf8());
    const qint64 whole = ZipLimits().max_part_size;
    QTest::newRow("over the part bound, read whole")
        << paragraphs << qint64(16 * 1024) << qint64(-1) << TextBound() << Status::Ok;
    // The first ten paragraphs weigh 21 each with their line feed, so 200 is passed in the tenth,
    // long before 16 KiB are read.
    QTest::newRow("over the part bound, a bound ends it first")
        << paragraphs << qint64(16 * 1024) << qint64(-1) << TextBound{200, -1} << Status::Ok;
    QTest::newRow("stating less than it holds")
        << paragraphs << whole << qint64(3000) << TextBound() << Status::Ok;
    QTest::newRow("stating less than it holds, a bound ends it first")
        << paragraphs << whole << qint64(3000) << TextBound{100, -1} << Status::Ok;
    // Nothing to show before the bound: too large, as before.
    QTest::newRow("markup over the part bound before any text")
        << QByteArray("<w:p>") + QByteArray("<w:r/>").repeated(4000) + QByteArray("</w:p>") + paragraphs
        << qint64(16 * 1024) << qint64(-1) << TextBound() << Status::TooLarge;
    // The first 100 bytes end inside the opening tag of the document, so no paragraph can have
    // been seen.
    QTest::newRow("stating less than it holds before any text")
        << paragraphs << whole << qint64(100) << TextBound() << Status::TooLarge;
}

// A streamed body past the package's bounds, or past the size its headers
// state, shows the paragraphs up to there, as the beginning; too large only
// when there are none.
void ReadersTest::bodies_past_bounds()
{
    QFETCH(QByteArray, content);
    QFETCH(qint64, max_part_size);
    QFETCH(qint64, stated_size);
    QFETCH(TextBound, bound);
    QFETCH(Status, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The same document twice: one copy is never patched and is read with the default limits, to
    // give the texts that the other is measured against.
    const QString honest = dir.filePath(u"honest.docx"_s);
    const QString path = dir.filePath(u"bounded.docx"_s);
    const QByteArray document = testdocs::docx_document(content);
    QVERIFY(testdocs::write_docx_document(honest, document));
    QVERIFY(testdocs::write_docx_document(path, document));
    if (stated_size >= 0)
        QVERIFY(patch_body_headers(path, 22, 24, [&](char *size) { set_le32(size, quint32(stated_size)); }));
    ZipLimits limits;
    limits.max_part_size = max_part_size;
    // Called directly and not through the plugin, whose read() takes no limits.
    const DocumentText whole = read_docx(honest, TextBound());
    QCOMPARE(whole.status, Status::Ok);
    QVERIFY(!whole.goes_on);

    const DocumentText text = read_docx(path, bound, limits);
    QCOMPARE(text.status, expected);
    if (expected != Status::Ok) {
        QVERIFY(text.texts.isEmpty());
        return;
    }
    QVERIFY(text.goes_on);
    QVERIFY(text.has_text());
    const qsizetype taken = text.texts.size();
    // Together with goes_on this shows that the limit really cut something off.
    QVERIFY(taken < whole.texts.size());
    QCOMPARE(text.texts.first(taken - 1), whole.texts.first(taken - 1));
    // The last paragraph may have been cut where the limit fell, so only its beginning is
    // compared.
    QVERIFY(whole.texts[taken - 1].startsWith(text.texts.back()));
    // Where a bound ends it first, it reads as it would within the bounds.
    if (bound.max_weight >= 0)
        QCOMPARE(text.texts, read_docx(honest, bound).texts);

    // Read whole, a part that cannot be is refused.
    ZipPackage package(limits);
    // Opening works even though the body is over its limit; the refusal comes with the attempt to
    // read that part.
    QCOMPARE(package.open(path), Status::Ok);
    QByteArray data;
    QCOMPARE(package.read(QString::fromLatin1(kBodyPart), &data), Status::TooLarge);
    QVERIFY(data.isEmpty());
}

void ReadersTest::long_tokens_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<Status>("expected");
    QTest::addColumn<QStringList>("before"); // the texts that come whole
    QTest::addColumn<QString>("head");       // the cut text's beginning; null if none
    QTest::addColumn<QString>("unit");       // what the rest of the cut text is made of
    QTest::addColumn<qsizetype>("repeats");  // of unit in the document
    QTest::addColumn<qsizetype>("at_least"); // of unit, to fill the bound

    // The same weight as in the bound that long_tokens() reads with; the two must be changed
    // together.
    const qsizetype weight = 262144;
    const auto run = [](const QByteArray &piece, qsizetype repeats) {
        return "<w:r><w:t>" + piece.repeated(repeats) + "</w:t></w:r>";
    };
    const auto document = [](const QByteArray &content) { return testdocs::docx_document(content); };
    // 4,194,304 repeats, 16 times what the bound lets through even for characters that weigh 1.
    const qsizetype many = qsizetype(4) << 20;

    QTest::newRow("4 MiB of text in one run") << document("<w:p>" + run("a", many) + "</w:p>") << Status::Ok
                                              << QStringList{} << u""_s << u"a"_s << many << weight + 1;
    // Each of these characters weighs 8, so 32,768 of them fill the bound exactly and one more is
    // needed to pass it. In UTF-8 they take 3 bytes each.
    QTest::newRow("12 MiB of Chinese in one run")
        << document("<w:p>" + run("中", many) + "</w:p>") << Status::Ok << QStringList{} << u""_s << u"中"_s
        << many << weight / 8 + 1;
    // The run cut at each place within a character.
    for (const QByteArray &head : {QByteArray("x"), QByteArray("xx")}) {
        QTest::addRow("Chinese in one run after %d ASCII", int(head.size()))
            << document("<w:p><w:r><w:t>" + head + QByteArray("中").repeated(many) + "</w:t></w:r></w:p>")
            << Status::Ok << QStringList{} << QString::fromLatin1(head) << u"中"_s << many << weight / 8 + 1;
    }
    QTest::newRow("one run of escapes") << document("<w:p>" + run("&amp;", many / 4) + "</w:p>") << Status::Ok
                                        << QStringList{} << u""_s << u"&"_s << many / 4 << weight + 1;
    // An escape is 5 bytes long, so the row above and these four heads move the cut through each
    // place within it. A cut in the middle must not leave half an escape as text or as an error.
    for (const QByteArray &head :
         {QByteArray("x"), QByteArray("xx"), QByteArray("xxx"), QByteArray("xxxx")}) {
        QTest::addRow("escapes in one run after %d ASCII", int(head.size()))
            << document("<w:p><w:r><w:t>" + head + QByteArray("&amp;").repeated(many / 4) +
                        "</w:t></w:r></w:p>")
            << Status::Ok << QStringList{} << QString::fromLatin1(head) << u"&"_s << many / 4 << weight + 1;
    }
    QTest::newRow("after a paragraph and a run")
        << document(paragraph_xml("first") + "<w:p>" + run("x", 1) + run("a", many) + "</w:p>") << Status::Ok
        << QStringList{u"first"_s} << u"x"_s << u"a"_s << many << weight + 1;
    // UTF-16 text is not cut inside a run: the paragraphs before it show.
    {
        QByteArray utf8 = document(paragraph_xml("first") + "<w:p>" + run("a", many / 2) + "</w:p>");
        utf8.replace("encoding=\"UTF-8\"", "encoding=\"UTF-16\"");
        const QString text = QString::fromUtf8(utf8);
        // The mark FF FE announces little-endian, the order in which QString has its units in
        // memory on such a machine. `at_least` is 0 because the cut paragraph may come out with
        // nothing in it.
        const QByteArray utf16 = QByteArray("\xFF\xFE", 2) +
                                 QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
        QTest::newRow("a run in UTF-16")
            << utf16 << Status::Ok << QStringList{u"first"_s} << u""_s << u"a"_s << many / 2 << qsizetype(0);
    }
    // The oversized token is the tag that opens the second paragraph, so that paragraph does not
    // appear at all, not even as an empty text.
    QTest::newRow("a tag of 4 MiB after a paragraph")
        << document(paragraph_xml("first") + "<w:p w:rsidR=\"" + QByteArray("a").repeated(many) + "\">" +
                    run("second", 1) + "</w:p>")
        << Status::Ok << QStringList{u"first"_s} << QString() << QString() << qsizetype(0) << qsizetype(0);
    QTest::newRow("a comment of 4 MiB before any text")
        << document("<!--" + QByteArray("a").repeated(many) + "-->" + paragraph_xml("first"))
        << Status::TooLarge << QStringList{} << QString() << QString() << qsizetype(0) << qsizetype(0);
}

// The parser hands over a token only whole: one far longer than the preview's
// bound could need is not read to its end, and what came before it, or of a
// text the beginning, shows.
void ReadersTest::long_tokens()
{
    QFETCH(QByteArray, document);
    QFETCH(Status, expected);
    QFETCH(QStringList, before);
    QFETCH(QString, head);
    QFETCH(QString, unit);
    QFETCH(qsizetype, repeats);
    QFETCH(qsizetype, at_least);
    READER_OR_SKIP(u"docx"_s);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(u"long-token.docx"_s);
    QVERIFY(testdocs::write_docx_document(path, document));

    const DocumentText text = r->read(path, TextBound{262144, 10000});
    QCOMPARE(text.status, expected);
    if (expected != Status::Ok) {
        QVERIFY(text.texts.isEmpty());
        return;
    }
    QVERIFY(text.goes_on);
    // A head that is empty but not null still stands for a cut text, so the test asks isNull() and
    // not isEmpty().
    QCOMPARE(text.texts.size(), before.size() + (head.isNull() ? 0 : 1));
    QCOMPARE(text.texts.first(before.size()), before);
    if (head.isNull())
        return;
    const QString &cut = text.texts.back();
    QCOMPARE(cut.left(head.size()), head);
    const QStringView rest = QStringView(cut).mid(head.size());
    // The rest must consist of whole units, which the last comparison confirms; a character or
    // escape split by the cut would show in one or the other.
    QCOMPARE(rest.size() % unit.size(), 0);
    const qsizetype taken = rest.size() / unit.size();
    // Enough to pass the bound, so that nothing the preview could show is missing, yet less than
    // the document has, which proves that the token was not read to its end.
    QVERIFY2(taken >= at_least && taken < repeats, qPrintable(u"%1 of %2"_s.arg(taken).arg(repeats)));
    QCOMPARE(rest, unit.repeated(taken));
}

// Runs with a QCoreApplication, as the tests need no display. The moc output is included below
// because the class with Q_OBJECT is declared in a source file.
QTEST_GUILESS_MAIN(ReadersTest)
#include "readers_test.moc"
