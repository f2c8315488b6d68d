#pragma once

#include <QString>

class DocumentReader;

// Make a document reader available on first need. A reader that loads stays
// loaded for the rest of the run; one that does not is tried again next time,
// and each failed attempt prints its one line on standard output.
bool import_docx();
void import_fitz();
void import_pptx();

namespace finder {

// The three process-wide reader handles; null until their reader is loaded.
DocumentReader *docx_reader();
DocumentReader *fitz_reader();
DocumentReader *pptx_reader();

// Look the reader plugins up in this folder only. Empty, the default, means the
// "readers" folder next to the executable, then the installed tree's
// lib/localfinder/readers. Tests use it to make a reader absent or present.
void set_reader_folder(const QString &folder);

} // namespace finder
