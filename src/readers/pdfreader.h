#pragma once

#include "preview/documentreader.h"

#include <QObject>

// The reader plugin for PDF documents: one text per page (MuPDF).
class PdfReader : public QObject, public DocumentReader {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID DocumentReader_iid)
    Q_INTERFACES(DocumentReader)

public:
    DocumentText read(const QString &path, const TextBound &bound) const override;
};
