#pragma once

#include <algorithm>

#include <QString>
#include <QStringList>
#include <QStringView>
#include <QtPlugin>

// What a document reader hands back: the document's texts in order (paragraphs,
// pages or shape texts); the preview joins them. A reader never throws and never
// crashes on a hostile file: it says why it could not read it instead.
struct DocumentText {
    enum class Status {
        Ok,
        CannotOpen, // the file could not be opened or read at all
        Damaged,    // not a document of this kind, or broken inside
        Encrypted,  // protected by a password
        TooLarge,   // over the reader's bounds (a zip bomb, a huge part)
        OldFormat,  // a binary .ppt from before Office Open XML
    };
    Status status = Status::Ok;
    QStringList texts;
    // The texts are only the document's beginning: the reader stopped at its
    // bound and left the rest unread.
    bool goes_on = false;

    // Whether there is a beginning to show: a reader stopped by a bound
    // before any text says the document is too large instead.
    bool has_text() const
    {
        return std::any_of(texts.begin(), texts.end(), [](const QString &t) { return !t.isEmpty(); });
    }
};

// How much of a document the preview can show. A reader stops once its texts,
// joined by line feeds, hold more than max_lines line feeds, or weigh more than
// max_weight without their last UTF-16 unit; at the end of that paragraph, page
// or slide, or sooner. The weight is a lower bound on what the preview weighs
// the same text as (finder::preview_text_length): a unit below U+0300 weighs
// one, a line feed four, a surrogate four, any other unit eight. So the
// preview's cut always lies within what the reader took, where it would lie in
// the whole text; the last unit is left out because the preview weighs a line
// feed or a surrogate there by what follows it. Negative: no bound.
struct TextBound {
    qsizetype max_weight = -1;
    qsizetype max_lines = -1;
};

// A reader's texts counted against its bound as it takes them.
class TextTally {
public:
    explicit TextTally(const TextBound &bound) : m_bound(bound) {}

    // Starts one more text: the line feed that joins it to the one before.
    void start()
    {
        if (m_texts++ > 0)
            count(u'\n');
    }
    // More of the text started last.
    void append(QStringView text)
    {
        for (const QChar c : text)
            count(c.unicode());
    }
    void add(QStringView text)
    {
        start();
        append(text);
    }

    // Whether what is taken already fills the preview: read no further.
    bool full() const
    {
        return (m_bound.max_lines >= 0 && m_lines > m_bound.max_lines) ||
               (m_bound.max_weight >= 0 && m_weight - m_last > m_bound.max_weight);
    }

private:
    void count(char16_t c)
    {
        if (c == u'\n')
            ++m_lines;
        m_last = c == u'\n' ? 4 : c < 0x300 ? 1 : QChar::isSurrogate(c) ? 4 : 8;
        m_weight += m_last;
    }

    TextBound m_bound;
    qsizetype m_texts = 0;
    qsizetype m_lines = 0;
    qsizetype m_weight = 0;
    qsizetype m_last = 0; // the weight of the last unit
};

// Implemented by each reader plugin (docx, pdf, pptx). Reads the document at
// `path` up to `bound`.
class DocumentReader {
public:
    virtual ~DocumentReader() = default;
    virtual DocumentText read(const QString &path, const TextBound &bound) const = 0;
};

#define DocumentReader_iid "org.localfinder.DocumentReader/2"
Q_DECLARE_INTERFACE(DocumentReader, DocumentReader_iid)
