#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// Documents of any length written by the tests themselves, as small as their
// kind allows: what the readers must find in them is exactly what was put in.
namespace testdocs {

// One body paragraph per text, each a single run.
bool write_docx(const QString &path, const QStringList &paragraphs);

// A .docx body part: `content` is the markup inside w:body, UTF-8.
QByteArray docx_document(const QByteArray &content);
// A .docx whose body part is `document` as it is, stored rather than
// deflated if asked.
bool write_docx_document(const QString &path, const QByteArray &document, bool stored = false);

// One slide per list, one text box per text on it, each a single paragraph.
bool write_pptx(const QString &path, const QList<QStringList> &slides);

// One page per list, one line of Helvetica per text; printable ASCII only.
bool write_pdf(const QString &path, const QList<QStringList> &pages);

} // namespace testdocs
