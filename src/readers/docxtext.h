#pragma once

#include "preview/documentreader.h"
#include "ziplimits.h"

#include <QString>

// The paragraphs of a .docx body in document order: those of tables (row by row,
// cell by cell) and of content controls included, text boxes left out; up to
// the paragraph that takes them past `bound`.
DocumentText read_docx(const QString &path, const TextBound &bound = TextBound(),
                       const ZipLimits &limits = ZipLimits());
