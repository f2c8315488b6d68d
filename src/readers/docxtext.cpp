#include "docxtext.h"

#include "relationship.h"
#include "safexmlreader.h"
#include "zippackage.h"

using namespace Qt::StringLiterals;
using Status = DocumentText::Status;

namespace {

constexpr OoxmlNamespace W = OoxmlNamespace::Word;

// The parser hands over a text whole, so the tally sees a run only once it
// has read to its end, however long. A token is read no further than this
// many bytes for each unit of the bound's weight: text spends fewer on each
// (an escape such as &amp; five for a unit of one), so a run cut there still
// fills the bound; the slack is for the parser reading ahead.
constexpr qint64 kMaxBytesPerWeight = 8;
constexpr qint64 kTokenSlack = 64 * 1024;

qint64 max_token_bytes(const TextBound &bound)
{
    return bound.max_weight < 0 ? -1 : qint64(bound.max_weight) * kMaxBytesPerWeight + kTokenSlack;
}

// Content inside a paragraph that is not its text: properties (whose w:tabs
// hold tab stops, not tabs), deleted and moved-away runs, ruby annotations, and
// drawings, whose text boxes are paragraphs of their own.
bool is_outside_paragraph_text(const SafeXmlReader &xml)
{
    static constexpr QLatin1StringView skipped[] = {
        "pPr"_L1,  "rPr"_L1,    "del"_L1,         "moveFrom"_L1, "rt"_L1,       "drawing"_L1,
        "pict"_L1, "object"_L1, "txbxContent"_L1, "sdtPr"_L1,    "sdtEndPr"_L1,
    };
    for (QLatin1StringView name : skipped) {
        if (xml.is_start(W, name))
            return true;
    }
    return false;
}

// From the start of a w:p to its end, or only as far as fills the tally: a
// paragraph of megabytes shows no more than its beginning either.
QString read_paragraph(SafeXmlReader &xml, TextTally &tally)
{
    QString text;
    const auto take = [&](QStringView piece) {
        text += piece;
        tally.append(piece);
    };
    tally.start();
    const int depth = xml.depth();
    int text_depth = -1; // depth of the open w:t, if any
    while (!tally.full() && xml.next_within(depth)) {
        if (xml.is_characters()) {
            if (xml.depth() == text_depth)
                take(xml.text());
        } else if (xml.is_start()) {
            if (is_outside_paragraph_text(xml))
                xml.skip_element();
            else if (xml.is_start(W, "t"_L1))
                text_depth = xml.depth();
            else if (xml.is_start(W, "tab"_L1))
                take(u"\t");
            else if (xml.is_start(W, "br"_L1) || xml.is_start(W, "cr"_L1))
                take(u"\n");
        } else if (xml.depth() < text_depth) {
            text_depth = -1;
        }
    }
    return text;
}

// The paragraphs of the body, up to the bound; false if they were cut there.
// Every paragraph below the body counts, however deep in tables and content
// controls; text boxes are skipped inside read_paragraph, and a stray one
// outside a paragraph is skipped here.
bool read_body(SafeXmlReader &xml, TextTally &tally, QStringList *texts)
{
    const int body_depth = xml.depth();
    while (xml.next_within(body_depth)) {
        if (xml.is_start(W, "p"_L1)) {
            // Kept if the part's end broke it off: a part cut at a bound
            // shows its beginning, a broken one nothing.
            texts->append(read_paragraph(xml, tally));
            if (xml.failed())
                return true;
            if (tally.full())
                return false;
        } else if (xml.is_start(W, "txbxContent"_L1) || xml.is_start(W, "sectPr"_L1)) {
            xml.skip_element();
        }
    }
    return true;
}

} // namespace

DocumentText read_docx(const QString &path, const TextBound &bound, const ZipLimits &limits)
{
    DocumentText result;
    ZipPackage package(limits);
    result.status = package.open(path);
    if (result.status != Status::Ok)
        return result;

    QString main_part;
    result.status = find_main_part(package, u"word/document.xml"_s, &main_part);
    if (result.status != Status::Ok)
        return result;
    if (main_part.isEmpty()) {
        result.status = Status::Damaged;
        return result;
    }
    // Inflated only as far as it is parsed: the beginning of a long document
    // costs no more than a short one.
    ZipPartStream part;
    result.status = package.open_part(main_part, &part);
    if (result.status != Status::Ok)
        return result;

    SafeXmlReader xml(&part, 512, max_token_bytes(bound));
    TextTally tally(bound);
    if (xml.next_root() && xml.is_start(W, "document"_L1)) {
        const int document_depth = xml.depth();
        while (!result.goes_on && xml.next_within(document_depth)) {
            if (!xml.is_start())
                continue;
            if (!xml.is_start(W, "body"_L1)) {
                xml.skip_element();
                continue;
            }
            result.goes_on = !read_body(xml, tally, &result.texts);
        }
        // What follows the bound is left unread, and unchecked.
        if (result.goes_on)
            return result;
        xml.drain();
    } else if (!xml.failed()) {
        result.status = Status::Damaged;
        return result;
    }
    // The part decides, not the parser's end of input: one that ends damaged
    // or past its bounds after well-formed XML is not the document.
    const Status end = xml.failed() ? part.status() : part.finish();
    if (!xml.failed() && end == Status::Ok)
        return result;
    // A part cut at a bound still shows the paragraphs before it; one broken
    // anywhere shows nothing.
    const bool cut = end == Status::TooLarge || xml.cut_short();
    if (cut && result.has_text()) {
        result.goes_on = true;
        return result;
    }
    result.status = cut || part.stated_too_large() ? Status::TooLarge : Status::Damaged;
    result.texts.clear();
    return result;
}
