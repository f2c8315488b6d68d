#include "safexmlreader.h"

#include <algorithm>

using namespace Qt::StringLiterals;

SafeXmlReader::SafeXmlReader(const QByteArray &data, int max_depth) : m_xml(data), m_max_depth(max_depth)
{
}

namespace {

// Where `data` may be cut so that neither a UTF-8 sequence nor a reference
// (no longer than "&#x10FFFF;") is cut in two: before the last of them if it
// is incomplete. One begun before `data` cannot be helped, and is left to
// fail the parser.
qint64 text_cut(const char *data, qint64 size)
{
    for (qint64 i = size - 1; i >= 0 && i >= size - 10; --i) {
        if (data[i] == ';')
            break;
        if (data[i] == '&')
            return i;
    }
    qint64 lead = size;
    int continuations = 0;
    while (lead > 0 && continuations < 3 && (uchar(data[lead - 1]) & 0xC0) == 0x80) {
        --lead;
        ++continuations;
    }
    if (lead == 0)
        return size;
    const uchar first = uchar(data[lead - 1]);
    const int length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    return continuations + 1 < length ? lead - 1 : size;
}

} // namespace

// Between the parser and the part: counts what the parser has read since its
// last token, and tells a part that failed from one that ended, which the
// parser takes alike.
//
// Past max_token_bytes the input ends, and in UTF-8 with a '<': a text that
// went on past it is then handed over up to there, the beginning of the
// document's text as it is. Anywhere else a '<' is an error or more of the
// same token, and the part fails as cut short; so does a cut inside a
// reference.
class SafeXmlReader::TokenBoundedDevice : public QIODevice {
public:
    TokenBoundedDevice(QIODevice *source, qint64 max_token_bytes)
        : m_source(source), m_max_token_bytes(max_token_bytes)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }

    void token_seen() { m_since_token = 0; }
    void not_utf8() { m_utf8 = false; }
    bool source_failed() const { return m_source_failed; }
    bool cut_short() const { return m_cut_short; }

protected:
    qint64 readData(char *data, qint64 max_size) override
    {
        if (max_size <= 0)
            return 0;
        if (m_cut_short || m_source_failed) {
            if (!m_end_pending)
                return 0;
            m_end_pending = false;
            data[0] = '<';
            return 1;
        }
        const qint64 wanted =
            m_max_token_bytes < 0 ? max_size : std::min(max_size, m_max_token_bytes - m_since_token);
        const qint64 n = wanted > 0 ? m_source->read(data, wanted) : 0;
        if (n < 0) {
            m_source_failed = true;
            return 0;
        }
        if (m_first) {
            // UTF-8 for sure only if it starts with '<' or UTF-8's byte order
            // mark; a declared encoding other than UTF-8 says otherwise.
            m_first = false;
            m_utf8 = (n > 0 && data[0] == '<' && (n < 2 || data[1] != 0)) ||
                     QByteArrayView(data, n).startsWith("\xEF\xBB\xBF");
        }
        m_since_token += n;
        if (m_max_token_bytes < 0 || m_since_token < m_max_token_bytes)
            return n;
        m_cut_short = true;
        if (!m_utf8)
            return n;
        const qint64 cut = text_cut(data, n);
        if (cut < max_size) {
            data[cut] = '<';
            return cut + 1;
        }
        m_end_pending = true;
        return cut;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QIODevice *m_source;
    qint64 m_max_token_bytes;
    qint64 m_since_token = 0;
    bool m_first = true;
    bool m_utf8 = false;
    bool m_end_pending = false;
    bool m_source_failed = false;
    bool m_cut_short = false;
};

SafeXmlReader::SafeXmlReader(QIODevice *device, int max_depth, qint64 max_token_bytes)
    : m_device(std::make_unique<TokenBoundedDevice>(device, max_token_bytes)), m_xml(m_device.get()),
      m_max_depth(max_depth)
{
}

SafeXmlReader::~SafeXmlReader() = default;

bool SafeXmlReader::cut_short() const
{
    return m_failed && m_device && m_device->cut_short();
}

bool SafeXmlReader::advance()
{
    if (m_done)
        return false;
    const QXmlStreamReader::TokenType token = m_xml.readNext();
    if (m_device)
        m_device->token_seen();
    switch (token) {
    case QXmlStreamReader::Invalid:
    case QXmlStreamReader::DTD:
    case QXmlStreamReader::EntityReference:
        m_failed = true;
        m_done = true;
        return false;
    case QXmlStreamReader::EndDocument:
        // The parser ends a part that failed as it ends one that ended.
        m_failed = m_device && m_device->source_failed();
        m_done = true;
        return false;
    case QXmlStreamReader::StartElement:
        if (++m_raw_depth > m_max_depth) {
            m_failed = true;
            m_done = true;
            return false;
        }
        return true;
    case QXmlStreamReader::EndElement: --m_raw_depth; return true;
    case QXmlStreamReader::StartDocument:
        if (m_device && !m_xml.documentEncoding().isEmpty() &&
            m_xml.documentEncoding().compare("UTF-8"_L1, Qt::CaseInsensitive) != 0)
            m_device->not_utf8();
        return true;
    default: return true;
    }
}

bool SafeXmlReader::skip_raw_subtree()
{
    const int depth = m_raw_depth;
    while (advance()) {
        if (m_xml.tokenType() == QXmlStreamReader::EndElement && m_raw_depth < depth)
            return true;
    }
    return false;
}

bool SafeXmlReader::next()
{
    while (advance()) {
        const QXmlStreamReader::TokenType token = m_xml.tokenType();
        if (token == QXmlStreamReader::StartElement) {
            m_element_ns = ooxml_namespace(m_xml.namespaceUri());
            if (m_element_ns == OoxmlNamespace::MarkupCompatibility) {
                const QStringView name = m_xml.name();
                if (name == u"AlternateContent") {
                    m_alternates.append({m_raw_depth, false});
                    continue;
                }
                const bool branch = name == u"Choice" || name == u"Fallback";
                if (branch && !m_alternates.isEmpty() && m_alternates.last().raw_depth == m_raw_depth - 1) {
                    if (m_alternates.last().taken) {
                        if (!skip_raw_subtree())
                            return false;
                        continue;
                    }
                    m_alternates.last().taken = true;
                    m_branches.append(m_raw_depth);
                    continue;
                }
            }
            ++m_depth;
            return true;
        }
        if (token == QXmlStreamReader::EndElement) {
            // advance() has already counted the end: the element stood one deeper.
            const int ended = m_raw_depth + 1;
            if (!m_branches.isEmpty() && m_branches.last() == ended) {
                m_branches.removeLast();
                continue;
            }
            if (!m_alternates.isEmpty() && m_alternates.last().raw_depth == ended) {
                m_alternates.removeLast();
                continue;
            }
            --m_depth;
            return true;
        }
        return true;
    }
    return false;
}

bool SafeXmlReader::next_root()
{
    while (next()) {
        if (is_start())
            return true;
    }
    return false;
}

bool SafeXmlReader::next_within(int depth)
{
    if (!next())
        return false;
    return !(m_xml.tokenType() == QXmlStreamReader::EndElement && m_depth < depth);
}

void SafeXmlReader::skip_element()
{
    const int depth = m_depth;
    while (next_within(depth)) {
    }
}

void SafeXmlReader::drain()
{
    while (next()) {
    }
}

bool SafeXmlReader::is_start(OoxmlNamespace ns, QLatin1StringView name) const
{
    return m_xml.tokenType() == QXmlStreamReader::StartElement && m_element_ns == ns && m_xml.name() == name;
}

QString SafeXmlReader::attribute(OoxmlNamespace ns, QLatin1StringView name) const
{
    // Iterated as const: a loop over the returned list itself would copy
    // every attribute on each call.
    const QXmlStreamAttributes attributes = m_xml.attributes();
    for (const QXmlStreamAttribute &a : attributes) {
        if (a.name() == name && ooxml_namespace(a.namespaceUri()) == ns)
            return a.value().toString();
    }
    return {};
}

QString SafeXmlReader::attribute(QLatin1StringView name) const
{
    const QXmlStreamAttributes attributes = m_xml.attributes();
    for (const QXmlStreamAttribute &a : attributes) {
        if (a.name() == name && a.namespaceUri().isEmpty())
            return a.value().toString();
    }
    return {};
}
