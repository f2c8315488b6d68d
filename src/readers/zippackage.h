#pragma once

#include "preview/documentreader.h"
#include "ziplimits.h"

#include <QByteArray>
#include <QHash>
#include <QString>

typedef struct zip zip_t;

// An Office Open XML package, opened read-only, whose parts are handed out
// within ZipLimits. Part names are the zip's entry names ("word/document.xml"),
// matched exactly first and then without regard to case, as OPC names are.
class ZipPackage {
public:
    using Status = DocumentText::Status;

    ZipPackage();
    explicit ZipPackage(const ZipLimits &limits);
    ~ZipPackage();
    ZipPackage(const ZipPackage &) = delete;
    ZipPackage &operator=(const ZipPackage &) = delete;

    // Ok, CannotOpen, Damaged, TooLarge; an OLE compound file (a legacy binary
    // document or a password-protected OOXML one) gives OldFormat or Encrypted.
    Status open(const QString &path);

    bool contains(const QString &name) const;

    // Reads a whole part. A missing part is Damaged; callers for whom a part
    // is optional ask contains() first.
    Status read(const QString &name, QByteArray *data);

private:
    qint64 locate(const QString &name) const;

    zip_t *m_zip = nullptr;
    // Entry names folded to lower case, built on the first lookup that needs
    // them: libzip's own case-blind lookup scans every entry, and a hostile
    // package can ask it once per relationship.
    mutable QHash<QByteArray, qint64> m_folded_names;
    mutable bool m_folded = false;
    ZipLimits m_limits;
    qint64 m_total = 0;
};
