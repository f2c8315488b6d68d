#pragma once

#include "preview/documentreader.h"
#include "ziplimits.h"

#include <QByteArray>
#include <QHash>
#include <QIODevice>
#include <QString>

typedef struct zip zip_t;
typedef struct zip_file zip_file_t;

// One part of a package, inflated as it is read, within the package's bounds:
// for a reader that may stop long before the part ends. Sequential and
// unbuffered; a read past a bound or into damage fails and says which.
class ZipPartStream : public QIODevice {
public:
    using Status = DocumentText::Status;

    ZipPartStream() = default;
    ~ZipPartStream() override;

    // Ok while reading goes well and once the part has ended intact (its CRC
    // checked); TooLarge past a bound; Damaged otherwise.
    Status status() const { return m_status; }
    // Whether the part's header states a size over the bounds: a reader that
    // found nothing to show in it says it is too large, as read() would have.
    bool stated_too_large() const { return m_stated_too_large; }
    // Reads what is left of the part, unparsed, and gives the status at its
    // end: a parser's end of input may come before the part's, and a part
    // that ends damaged ends the same way to it.
    Status finish();
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 max_size) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    friend class ZipPackage;
    zip_file_t *m_file = nullptr;
    qint64 m_allowed = 0;
    qint64 m_read = 0;
    qint64 *m_total = nullptr; // the package's count over all parts
    Status m_status = Status::Ok;
    bool m_stated_too_large = false;
};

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
    // is optional ask contains() first. A part whose header states more than
    // the bounds allow is TooLarge at once.
    Status read(const QString &name, QByteArray *data);

    // Opens a part for reading as a stream, within the same bounds as read(),
    // counted as it is inflated; a stated size over them is no reason to
    // refuse it, since the reader may stop long before them. The stream ends
    // at the bounds or at the stated size, whichever is less, after the bytes
    // up to there. The stream must not outlive the package.
    Status open_part(const QString &name, ZipPartStream *stream);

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
