#pragma once

#include <QString>
#include <QStringList>
#include <QtPlugin>

// What a document reader hands back: the document's texts in order (paragraphs,
// pages or shape texts); the preview joins them. A reader never throws and never
// crashes on a hostile file: it says why it could not read it instead.
struct DocumentText {
    enum class Status {
        Ok,
        CannotOpen, // the file could not be opened or read at all
        Damaged,    // not a document of this kind, or broken inside
        Encrypted,  // protected by a password
        TooLarge,   // over the reader's bounds (a zip bomb, a huge part)
        OldFormat,  // a binary .ppt from before Office Open XML
    };
    Status status = Status::Ok;
    QStringList texts;
};

// Implemented by each reader plugin (docx, pdf, pptx).
class DocumentReader {
public:
    virtual ~DocumentReader() = default;
    virtual DocumentText read(const QString &path) const = 0;
};

#define DocumentReader_iid "org.localfinder.DocumentReader/1"
Q_DECLARE_INTERFACE(DocumentReader, DocumentReader_iid)
