#pragma once

#include "ooxmlnamespace.h"

#include <QByteArray>
#include <QList>
#include <QXmlStreamReader>

// A QXmlStreamReader for parts of untrusted packages: a document type
// declaration (and with it any entity declaration) fails the part, and so does
// nesting deeper than max_depth.
//
// Markup-compatibility blocks are resolved here, so callers never see them: of an
// mc:AlternateContent only the first mc:Choice is reported (or, without one, the
// mc:Fallback), as if its children stood in the AlternateContent's place. The
// branches carry the same content in different dialects; reading one of them
// keeps a text from being taken twice.
class SafeXmlReader {
public:
    explicit SafeXmlReader(const QByteArray &data, int max_depth = 512);
    // Reads the part as it goes, so that a caller who stops early has not
    // inflated the rest; a device that fails fails the part.
    explicit SafeXmlReader(QIODevice *device, int max_depth = 512);

    // Moves to the next token; false at the end of the document or on failure.
    bool next();
    // Moves to the root element; false if the part has none.
    bool next_root();
    // Like next(), but also false once the element that was current when `depth`
    // was taken from depth() has ended.
    bool next_within(int depth);
    // From a start element: skips to its end element.
    void skip_element();
    // Reads to the end so that a part broken after the interesting bits still
    // counts as broken.
    void drain();

    bool failed() const { return m_failed; }
    // Elements open at the current token, the current start element included;
    // compatibility elements do not count.
    int depth() const { return m_depth; }

    bool is_start(OoxmlNamespace ns, QLatin1StringView name) const;
    bool is_start() const { return m_xml.tokenType() == QXmlStreamReader::StartElement; }
    bool is_characters() const { return m_xml.tokenType() == QXmlStreamReader::Characters; }
    QStringView text() const { return m_xml.text(); }
    // The value of an attribute of the current start element.
    QString attribute(OoxmlNamespace ns, QLatin1StringView name) const;
    QString attribute(QLatin1StringView name) const;

private:
    bool advance();
    bool skip_raw_subtree();

    QXmlStreamReader m_xml;
    int m_max_depth;
    int m_raw_depth = 0;
    int m_depth = 0;
    // Of the current start element, looked up once: callers ask about the
    // same element under many names.
    OoxmlNamespace m_element_ns = OoxmlNamespace::Other;
    bool m_failed = false;
    bool m_done = false;
    struct Alternate {
        int raw_depth;
        bool taken;
    };
    QList<Alternate> m_alternates;
    QList<int> m_branches; // raw depths of the open chosen branches
};
