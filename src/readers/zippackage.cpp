#include "zippackage.h"

#include "nativefilename.h"

#include <QFile>

#include <zip.h>

#include <algorithm>

namespace {

// Office writes password-protected .docx/.pptx, and PowerPoint wrote .ppt, as
// OLE compound files rather than zips.
bool has_ole_signature(const QByteArray &head)
{
    static constexpr char signature[] = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    return head.startsWith(QByteArrayView(signature, 8));
}

// An encrypted OOXML package keeps its zip in an OLE stream named
// "EncryptedPackage"; the directory entry holds the name in UTF-16LE. Read in
// chunks that overlap by the name's length so a name split across two chunks is
// still found.
bool has_encrypted_package_stream(QFile &file)
{
    QByteArray name;
    for (char c : QByteArrayView("EncryptedPackage")) {
        name.append(c);
        name.append('\0');
    }
    file.seek(0);
    QByteArray carry;
    while (true) {
        const QByteArray chunk = file.read(1 << 20);
        if (chunk.isEmpty())
            return false;
        const QByteArray window = carry + chunk;
        if (window.contains(name))
            return true;
        carry = window.right(name.size() - 1);
    }
}

} // namespace

ZipPackage::ZipPackage() = default;

ZipPackage::ZipPackage(const ZipLimits &limits) : m_limits(limits)
{
}

ZipPackage::~ZipPackage()
{
    if (m_zip)
        zip_discard(m_zip);
}

ZipPackage::Status ZipPackage::open(const QString &path)
{
    {
        QFile file;
        if (!open_regular_document(file, path))
            return Status::CannotOpen;
        if (has_ole_signature(file.read(8)))
            return has_encrypted_package_stream(file) ? Status::Encrypted : Status::OldFormat;
    }

    int error = 0;
    // By its exact name, which opened it above.
    m_zip = zip_open(native_file_name(path).value_or(QByteArray()).constData(), ZIP_RDONLY, &error);
    if (!m_zip) {
        switch (error) {
        case ZIP_ER_OPEN:
        case ZIP_ER_READ:
        case ZIP_ER_SEEK:
        case ZIP_ER_NOENT: return Status::CannotOpen;
        case ZIP_ER_MEMORY: return Status::TooLarge;
        default: return Status::Damaged;
        }
    }
    if (zip_get_num_entries(m_zip, 0) > m_limits.max_entries)
        return Status::TooLarge;
    return Status::Ok;
}

qint64 ZipPackage::locate(const QString &name) const
{
    if (!m_zip || name.isEmpty())
        return -1;
    const QByteArray utf8 = name.toUtf8();
    const qint64 index = zip_name_locate(m_zip, utf8.constData(), 0);
    if (index >= 0)
        return index;
    if (!m_folded) {
        m_folded = true;
        const zip_int64_t count = zip_get_num_entries(m_zip, 0);
        for (zip_int64_t i = 0; i < count; ++i) {
            if (const char *entry = zip_get_name(m_zip, zip_uint64_t(i), 0))
                m_folded_names.insert(QByteArray(entry).toLower(), i); // ASCII folding, as libzip does
        }
    }
    return m_folded_names.value(utf8.toLower(), -1);
}

bool ZipPackage::contains(const QString &name) const
{
    return locate(name) >= 0;
}

ZipPackage::Status ZipPackage::open_part(const QString &name, ZipPartStream *stream)
{
    const qint64 index = locate(name);
    if (index < 0)
        return Status::Damaged;

    const qint64 allowed =
        std::max<qint64>(std::min(m_limits.max_part_size, m_limits.max_total_size - m_total), 0);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(m_zip, zip_uint64_t(index), 0, &stat) != 0)
        return Status::Damaged;
    // The stated size is not trusted either way: a part that inflates past it
    // is taken for the bomb it is once it does, before a reader parsing as it
    // inflates has spent its time on the excess.
    qint64 stated_allowed = allowed;
    bool stated_too_large = false;
    if (stat.valid & ZIP_STAT_SIZE) {
        if (stat.size > zip_uint64_t(allowed))
            stated_too_large = true;
        else
            stated_allowed = qint64(stat.size);
    }

    zip_file_t *file = zip_fopen_index(m_zip, zip_uint64_t(index), 0);
    if (!file)
        return Status::Damaged;
    stream->m_file = file;
    stream->m_allowed = stated_allowed;
    stream->m_stated_too_large = stated_too_large;
    stream->m_total = &m_total;
    stream->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    return Status::Ok;
}

ZipPackage::Status ZipPackage::read(const QString &name, QByteArray *data)
{
    data->clear();
    ZipPartStream stream;
    Status status = open_part(name, &stream);
    if (status != Status::Ok)
        return status;
    // Wanted whole, so none of it is any use.
    if (stream.stated_too_large())
        return Status::TooLarge;
    char chunk[64 * 1024];
    while (true) {
        const qint64 n = stream.read(chunk, sizeof chunk);
        if (n <= 0)
            break;
        data->append(chunk, qsizetype(n));
    }
    status = stream.status();
    if (status != Status::Ok)
        data->clear();
    return status;
}

ZipPartStream::~ZipPartStream()
{
    if (m_file)
        zip_fclose(m_file);
}

ZipPartStream::Status ZipPartStream::finish()
{
    char chunk[16 * 1024];
    while (read(chunk, sizeof chunk) > 0) {
    }
    return m_status;
}

qint64 ZipPartStream::readData(char *data, qint64 max_size)
{
    if (m_status != Status::Ok)
        return -1;
    if (!m_file || max_size <= 0)
        return 0;
    // The bytes up to the bound are handed over first; at the bound one byte
    // more tells a part that goes on past it from one that ends there.
    const bool at_bound = m_read >= m_allowed;
    char probe;
    const zip_int64_t n = at_bound
                              ? zip_fread(m_file, &probe, 1)
                              : zip_fread(m_file, data, zip_uint64_t(std::min(max_size, m_allowed - m_read)));
    if (n < 0) {
        m_status = Status::Damaged;
        return -1;
    }
    if (n == 0) {
        // A CRC mismatch surfaces here once the whole entry has been read.
        const int closed = zip_fclose(m_file);
        m_file = nullptr;
        if (closed != 0) {
            m_status = Status::Damaged;
            return -1;
        }
        return 0;
    }
    if (at_bound) {
        m_status = Status::TooLarge;
        return -1;
    }
    *m_total += n;
    m_read += n;
    return n;
}
