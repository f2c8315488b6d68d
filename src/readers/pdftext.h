#pragma once

#include "preview/documentreader.h"

#include <QString>

// Bounds that keep a hostile PDF from taking the machine with it.
struct PdfLimits {
    int max_pages = 5000;
    size_t store_size = size_t(64) << 20;     // MuPDF's cache of fonts and images
    size_t max_memory = size_t(1) << 30;      // everything MuPDF allocates at once
    qsizetype max_text = qsizetype(64) << 20; // UTF-16 units over all pages
};

// One plain text per page, in page order. A document that needs a password
// other than the empty one is Encrypted.
DocumentText read_pdf(const QString &path, const PdfLimits &limits = PdfLimits());
