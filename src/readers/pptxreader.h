#pragma once

#include "preview/documentreader.h"

#include <QObject>

// The reader plugin for presentations (.pptx, and .ppt handed to it): one text per shape text.
class PptxReader : public QObject, public DocumentReader {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID DocumentReader_iid)
    Q_INTERFACES(DocumentReader)

public:
    DocumentText read(const QString &path, const TextBound &bound) const override;
};
