#pragma once

#include "preview/documentreader.h"

#include <QObject>

// The reader plugin for word-processing documents: one text per body paragraph.
class DocxReader : public QObject, public DocumentReader {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID DocumentReader_iid)
    Q_INTERFACES(DocumentReader)

public:
    DocumentText read(const QString &path, const TextBound &bound) const override;
};
