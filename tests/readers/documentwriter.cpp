/*
 * Builds small .docx, .pptx and .pdf documents in memory and writes each to a path, returning
 * false when a step on the way fails. The two office kinds are lists of named parts: the XML of
 * content types, relationships and bodies is put together first, then write_zip() packs the list.
 * write_docx() goes through docx_document() and write_docx_document(), which tests also call
 * directly to supply raw markup. write_pdf() needs no library: it numbers its objects, joins them
 * and derives the cross-reference table from their byte offsets.
 */
#include "documentwriter.h"

#include <QByteArray>
#include <QFile>

#include <zip.h>

#include <string>
#include <utility>
#include <vector>

namespace testdocs {

namespace {

using Entries = std::vector<std::pair<std::string, QByteArray>>;

// Deflated, as an office suite writes its packages, but for the entry named
// `stored`.
bool write_zip(const QString &path, const Entries &entries, const std::string &stored = {})
{
    int error = 0;
    zip_t *zip = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip)
        return false;
    for (const auto &[name, data] : entries) {
        // The last argument, 0, leaves the bytes with `entries`: libzip neither copies nor frees
        // them.
        zip_source_t *source = zip_source_buffer(zip, data.constData(), zip_uint64_t(data.size()), 0);
        const zip_int64_t index = source ? zip_file_add(zip, name.c_str(), source, ZIP_FL_OVERWRITE) : -1;
        // The archive owns a source only once it is added, so after a failure it is still ours to
        // free; a null one is accepted there.
        if (index < 0) {
            zip_source_free(source);
            zip_discard(zip);
            return false;
        }
        if (name == stored && zip_set_file_compression(zip, zip_uint64_t(index), ZIP_CM_STORE, 0) != 0) {
            zip_discard(zip);
            return false;
        }
    }
    return zip_close(zip) == 0; // the buffers are read here, so they must live until now
}

// Escaped before encoding, so an ampersand or angle bracket in a text stays text instead of
// becoming markup.
QByteArray escaped(const QString &text)
{
    return text.toHtmlEscaped().toUtf8();
}

// The UTF-16 row in the tests replaces the encoding attribute as it is spelled here; another
// spelling would leave that replacement without effect.
const QByteArray kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// `target` is relative to the package root, so it takes no leading slash.
QByteArray package_relationships(const char *target)
{
    return kXmlHead +
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"rId1\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
           "Target=\"" +
           target + "\"/></Relationships>";
}

QByteArray content_types(const QByteArray &overrides)
{
    return kXmlHead +
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" "
           "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>" +
           overrides + "</Types>";
}

} // namespace

// `content` goes in unescaped: the caller vouches for its markup.
QByteArray docx_document(const QByteArray &content)
{
    return kXmlHead +
           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
           content + "<w:sectPr/></w:body></w:document>";
}

bool write_docx_document(const QString &path, const QByteArray &document, bool stored)
{
    return write_zip(
        path,
        {{"[Content_Types].xml",
          content_types("<Override PartName=\"/word/document.xml\" "
                        "ContentType=\"application/"
                        "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>")},
         {"_rels/.rels", package_relationships("word/document.xml")},
         {"word/document.xml", document}},
        stored ? "word/document.xml" : "");
}

bool write_docx(const QString &path, const QStringList &paragraphs)
{
    QByteArray content;
    for (const QString &text : paragraphs)
        content += "<w:p><w:r><w:t xml:space=\"preserve\">" + escaped(text) + "</w:t></w:r></w:p>";
    return write_docx_document(path, docx_document(content));
}

// The loop adds each slide in four places that must agree on its number. Slide 2 is the entry
// ppt/slides/slide2.xml, the slide id 257 with rId2, the relationship rId2 and the override for
// /ppt/slides/slide2.xml.
bool write_pptx(const QString &path, const QList<QStringList> &slides)
{
    const QByteArray ns = "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                          "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
                          "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";
    QByteArray presentation = kXmlHead + "<p:presentation " + ns + "><p:sldIdLst>";
    QByteArray relationships =
        kXmlHead + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    QByteArray overrides = "<Override PartName=\"/ppt/presentation.xml\" ContentType=\"application/"
                           "vnd.openxmlformats-officedocument.presentationml.presentation.main+xml\"/>";
    Entries entries;
    for (qsizetype n = 1; n <= slides.size(); ++n) {
        const QByteArray number = QByteArray::number(n);
        QByteArray tree =
            "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>";
        // Id 1 belongs to the shape tree itself; the text boxes count on from there, anew on each
        // slide.
        int id = 2;
        for (const QString &text : slides[n - 1]) {
            tree += "<p:sp><p:nvSpPr><p:cNvPr id=\"" + QByteArray::number(id++) +
                    "\" name=\"Text\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr><p:spPr/>"
                    "<p:txBody><a:bodyPr/><a:p><a:r><a:t>" +
                    escaped(text) + "</a:t></a:r></a:p></p:txBody></p:sp>";
        }
        entries.push_back(
            {"ppt/slides/slide" + number.toStdString() + ".xml",
             kXmlHead + "<p:sld " + ns + "><p:cSld><p:spTree>" + tree + "</p:spTree></p:cSld></p:sld>"});
        // PresentationML allows slide ids from 256 up, hence 255 + n.
        presentation += "<p:sldId id=\"" + QByteArray::number(255 + n) + "\" r:id=\"rId" + number + "\"/>";
        relationships +=
            "<Relationship Id=\"rId" + number +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide\" "
            "Target=\"slides/slide" +
            number + ".xml\"/>";
        overrides +=
            "<Override PartName=\"/ppt/slides/slide" + number +
            ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.slide+xml\"/>";
    }
    presentation += "</p:sldIdLst></p:presentation>";
    relationships += "</Relationships>";
    // These parts list the slides, so they are complete only after the loop, but they go to the
    // front of the package.
    entries.insert(entries.begin(), {{"[Content_Types].xml", content_types(overrides)},
                                     {"_rels/.rels", package_relationships("ppt/presentation.xml")},
                                     {"ppt/presentation.xml", presentation},
                                     {"ppt/_rels/presentation.xml.rels", relationships}});
    return write_zip(path, entries);
}

// Objects 1 to 3 are the catalog, the page tree and the font. Each page then adds its content
// stream and its page object: 4 and 5 for the first page, 6 and 7 for the second.
bool write_pdf(const QString &path, const QList<QStringList> &pages)
{
    QList<QByteArray> objects; // object n is objects[n - 1]
    objects.append("<< /Type /Catalog /Pages 2 0 R >>");
    // Holds number 2, which the catalog and the pages refer to.
    objects.append(QByteArray()); // the page tree, once the kids are known
    objects.append("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    QByteArray kids;
    for (const QStringList &lines : pages) {
        // Lines start at height 800 and go down by 12, so 67 of them begin above the lower edge of
        // the page.
        QByteArray content = "BT /F1 10 Tf 12 TL 40 800 Td\n";
        for (const QString &line : lines) {
            QByteArray text = line.toLatin1();
            // Backslashes go first: done last, this would double the ones just put before the
            // parentheses.
            text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)");
            content += "(" + text + ") Tj T*\n";
        }
        content += "ET\n";
        objects.append("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content +
                       "endstream");
        const qsizetype content_number = objects.size();
        objects.append(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R "
            ">> >> /Contents " +
            QByteArray::number(content_number) + " 0 R >>");
        kids += QByteArray::number(objects.size()) + " 0 R ";
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages.size()) + " >>";

    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it is the offset of its first byte.
        offsets.append(pdf.size());
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    // Entry 0 heads the list of free objects, hence one entry more than there are objects. An
    // entry must be exactly 20 bytes, which is why each ends in a space and a line feed.
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(xref) + "\n%%EOF\n";
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(pdf) == pdf.size();
}

} // namespace testdocs
