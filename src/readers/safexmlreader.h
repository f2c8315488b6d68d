#pragma once

#include "ooxmlnamespace.h"

#include <QByteArray>
#include <QList>
#include <QXmlStreamReader>

#include <memory>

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
    // inflated the rest; a device that fails fails the part. The parser hands
    // over a text, a tag or a comment only once it has it whole: past
    // max_token_bytes read into one token (if not negative) the part ends
    // there, and fails as cut_short().
    explicit SafeXmlReader(QIODevice *device, int max_depth = 512, qint64 max_token_bytes = -1);
    ~SafeXmlReader();
    SafeXmlReader(const SafeXmlReader &) = delete;
    SafeXmlReader &operator=(const SafeXmlReader &) = delete;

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
    // Failed because one token went on past max_token_bytes: what came
    // before it is the part's beginning.
    bool cut_short() const;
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
    class TokenBoundedDevice;

    bool advance();
    bool skip_raw_subtree();

    std::unique_ptr<TokenBoundedDevice> m_device;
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
