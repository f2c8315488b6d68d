#include "pptxtext.h"

#include "relationship.h"
#include "safexmlreader.h"
#include "zippackage.h"

#include <QHash>

using namespace Qt::StringLiterals;
using Status = DocumentText::Status;

namespace {

constexpr OoxmlNamespace A = OoxmlNamespace::Drawing;
constexpr OoxmlNamespace P = OoxmlNamespace::Presentation;

// From the start of an a:p: the text of its runs and fields, a:br as a line feed.
QString read_paragraph(SafeXmlReader &xml)
{
    QString text;
    const int depth = xml.depth();
    int text_depth = -1;
    while (xml.next_within(depth)) {
        if (xml.is_characters()) {
            if (xml.depth() == text_depth)
                text += xml.text();
        } else if (xml.is_start()) {
            if (xml.is_start(A, "t"_L1))
                text_depth = xml.depth();
            else if (xml.is_start(A, "br"_L1))
                text += u'\n';
            else if (xml.is_start(A, "pPr"_L1) || xml.is_start(A, "rPr"_L1) ||
                     xml.is_start(A, "endParaRPr"_L1))
                xml.skip_element();
        } else if (xml.depth() < text_depth) {
            text_depth = -1;
        }
    }
    return text;
}

// From the start of a p:txBody or a:txBody: its paragraphs.
QStringList read_text_body(SafeXmlReader &xml)
{
    QStringList paragraphs;
    const int depth = xml.depth();
    while (xml.next_within(depth)) {
        if (xml.is_start(A, "p"_L1))
            paragraphs.append(read_paragraph(xml));
        else if (xml.is_start())
            xml.skip_element();
    }
    return paragraphs;
}

// From the start of an a:tbl: rows by LF, cells by TAB, a cell's paragraphs by a blank.
QString read_table(SafeXmlReader &xml)
{
    QStringList rows;
    const int depth = xml.depth();
    while (xml.next_within(depth)) {
        if (!xml.is_start())
            continue;
        if (!xml.is_start(A, "tr"_L1)) {
            xml.skip_element();
            continue;
        }
        QStringList cells;
        const int row_depth = xml.depth();
        while (xml.next_within(row_depth)) {
            if (!xml.is_start())
                continue;
            if (!xml.is_start(A, "tc"_L1)) {
                xml.skip_element();
                continue;
            }
            QStringList paragraphs;
            const int cell_depth = xml.depth();
            while (xml.next_within(cell_depth)) {
                if (xml.is_start(A, "txBody"_L1))
                    paragraphs += read_text_body(xml);
                else if (xml.is_start())
                    xml.skip_element();
            }
            cells.append(paragraphs.join(u' '));
        }
        rows.append(cells.join(u'\t'));
    }
    return rows.join(u'\n');
}

// From the start of a p:sp: its text frame's paragraphs, if it has one.
void read_shape(SafeXmlReader &xml, QStringList *texts)
{
    const int depth = xml.depth();
    bool has_text = false;
    QStringList paragraphs;
    while (xml.next_within(depth)) {
        if (xml.is_start(P, "txBody"_L1) && !has_text) {
            has_text = true;
            paragraphs = read_text_body(xml);
        } else if (xml.is_start()) {
            xml.skip_element();
        }
    }
    if (has_text)
        texts->append(paragraphs.join(u'\n'));
}

// From the start of a p:graphicFrame: a table has a text value; a chart,
// diagram or embedded object has none.
void read_graphic_frame(SafeXmlReader &xml, QStringList *texts)
{
    const int depth = xml.depth();
    bool has_table = false;
    while (xml.next_within(depth)) {
        if (xml.is_start(A, "tbl"_L1) && !has_table) {
            has_table = true;
            texts->append(read_table(xml));
        }
    }
}

// From the start of a p:spTree or p:grpSp: its shapes in tree order.
void read_shape_tree(SafeXmlReader &xml, QStringList *texts)
{
    const int depth = xml.depth();
    while (xml.next_within(depth)) {
        if (!xml.is_start())
            continue;
        if (xml.is_start(P, "sp"_L1))
            read_shape(xml, texts);
        else if (xml.is_start(P, "grpSp"_L1))
            read_shape_tree(xml, texts);
        else if (xml.is_start(P, "graphicFrame"_L1))
            read_graphic_frame(xml, texts);
        else
            xml.skip_element();
    }
}

// A slide part's texts; false if the part is broken. A part that is no slide
// gives nothing.
bool read_slide(const QByteArray &data, QStringList *texts)
{
    SafeXmlReader xml(data);
    if (xml.next_root() && xml.is_start(P, "sld"_L1)) {
        const int slide_depth = xml.depth();
        bool seen_tree = false;
        while (xml.next_within(slide_depth)) {
            if (!xml.is_start())
                continue;
            if (!xml.is_start(P, "cSld"_L1)) {
                xml.skip_element();
                continue;
            }
            const int common_depth = xml.depth();
            while (xml.next_within(common_depth)) {
                if (xml.is_start(P, "spTree"_L1) && !seen_tree) {
                    seen_tree = true;
                    read_shape_tree(xml, texts);
                } else if (xml.is_start()) {
                    xml.skip_element();
                }
            }
        }
    }
    xml.drain();
    return !xml.failed();
}

// The relationship ids of p:sldIdLst, in the presentation's order.
bool read_slide_ids(const QByteArray &data, QStringList *ids)
{
    SafeXmlReader xml(data);
    if (!xml.next_root() || !xml.is_start(P, "presentation"_L1))
        return false;
    const int depth = xml.depth();
    while (xml.next_within(depth)) {
        if (!xml.is_start())
            continue;
        if (!xml.is_start(P, "sldIdLst"_L1)) {
            xml.skip_element();
            continue;
        }
        const int list_depth = xml.depth();
        while (xml.next_within(list_depth)) {
            if (xml.is_start(P, "sldId"_L1))
                ids->append(xml.attribute(OoxmlNamespace::OfficeRelationships, "id"_L1));
            if (xml.is_start())
                xml.skip_element();
        }
    }
    xml.drain();
    return !xml.failed();
}

} // namespace

DocumentText read_pptx(const QString &path, const TextBound &bound, const ZipLimits &limits)
{
    DocumentText result;
    ZipPackage package(limits);
    result.status = package.open(path);
    if (result.status != Status::Ok)
        return result;

    QString presentation;
    result.status = find_main_part(package, u"ppt/presentation.xml"_s, &presentation);
    if (result.status != Status::Ok)
        return result;
    if (presentation.isEmpty()) {
        result.status = Status::Damaged;
        return result;
    }
    QByteArray data;
    result.status = package.read(presentation, &data);
    if (result.status != Status::Ok)
        return result;
    QStringList slide_ids;
    if (!read_slide_ids(data, &slide_ids)) {
        result.status = Status::Damaged;
        return result;
    }
    // Listing the same slide again and again would only re-read it: as many
    // slides as the package may hold entries is plenty.
    if (slide_ids.size() > limits.max_entries) {
        result.status = Status::TooLarge;
        return result;
    }

    QList<Relationship> relationships;
    result.status = read_relationships(package, presentation, &relationships);
    if (result.status != Status::Ok)
        return result;
    QHash<QString, QString> slide_parts;
    for (const Relationship &r : relationships) {
        if (!slide_parts.contains(r.id))
            slide_parts.insert(r.id, r.part);
    }

    TextTally tally(bound);
    qsizetype slides_found = 0;
    for (const QString &id : std::as_const(slide_ids)) {
        const QString part = slide_parts.value(id);
        // A slide that is not there is left out; the others still show.
        if (part.isEmpty() || !package.contains(part))
            continue;
        ++slides_found;
        const qsizetype taken = result.texts.size();
        result.status = package.read(part, &data);
        if (result.status == Status::Ok && !read_slide(data, &result.texts))
            result.status = Status::Damaged;
        // Slides past the package's bounds leave those before them to show.
        if (result.status == Status::TooLarge && result.has_text()) {
            result.status = Status::Ok;
            result.texts.resize(taken);
            result.goes_on = true;
            return result;
        }
        if (result.status != Status::Ok) {
            result.texts.clear();
            return result;
        }
        for (qsizetype i = taken; i < result.texts.size(); ++i)
            tally.add(result.texts[i]);
        if (tally.full()) {
            result.goes_on = true;
            return result;
        }
    }
    // Slides listed, and not one of them there: nothing of the presentation
    // is left to show, which is not the same as a presentation without text.
    if (!slide_ids.isEmpty() && slides_found == 0)
        result.status = Status::Damaged;
    return result;
}
