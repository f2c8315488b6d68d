#include "safexmlreader.h"

SafeXmlReader::SafeXmlReader(const QByteArray &data, int max_depth) : m_xml(data), m_max_depth(max_depth)
{
}

SafeXmlReader::SafeXmlReader(QIODevice *device, int max_depth) : m_xml(device), m_max_depth(max_depth)
{
}

bool SafeXmlReader::advance()
{
    if (m_done)
        return false;
    const QXmlStreamReader::TokenType token = m_xml.readNext();
    switch (token) {
    case QXmlStreamReader::Invalid:
    case QXmlStreamReader::DTD:
    case QXmlStreamReader::EntityReference:
        m_failed = true;
        m_done = true;
        return false;
    case QXmlStreamReader::EndDocument: m_done = true; return false;
    case QXmlStreamReader::StartElement:
        if (++m_raw_depth > m_max_depth) {
            m_failed = true;
            m_done = true;
            return false;
        }
        return true;
    case QXmlStreamReader::EndElement: --m_raw_depth; return true;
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
    for (const QXmlStreamAttribute &a : m_xml.attributes()) {
        if (a.name() == name && ooxml_namespace(a.namespaceUri()) == ns)
            return a.value().toString();
    }
    return {};
}

QString SafeXmlReader::attribute(QLatin1StringView name) const
{
    for (const QXmlStreamAttribute &a : m_xml.attributes()) {
        if (a.name() == name && a.namespaceUri().isEmpty())
            return a.value().toString();
    }
    return {};
}
