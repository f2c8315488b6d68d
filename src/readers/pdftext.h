#pragma once

#include "preview/documentreader.h"

#include <QString>

// Bounds that keep a hostile PDF from taking the machine with it.
// Past one of them after some pages, those pages show as the document's
// beginning.
struct PdfLimits {
    int max_pages = 5000; // read, of any length of document
    int max_failed_pages_in_a_row = 8;
    qint64 max_milliseconds = 4000;           // for the text of all pages
    size_t store_size = size_t(48) << 20;     // MuPDF's cache of fonts and images
    size_t max_memory = size_t(128) << 20;    // everything MuPDF allocates at once
    qsizetype max_text = qsizetype(64) << 20; // UTF-16 units over all pages
};

// One plain text per page, in page order, up to the page that takes them past
// `bound`. A document that needs a password other than the empty one is
// Encrypted.
DocumentText read_pdf(const QString &path, const TextBound &bound = TextBound(),
                      const PdfLimits &limits = PdfLimits());
