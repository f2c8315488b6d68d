// File-name bytes through decode_path, as the walk reports them. Valid UTF-8
// gives the name Qt would give; each byte of an invalid part becomes one lone
// surrogate of its own, so the bytes can be told back exactly and two different
// names never give the same path.

#include "paths/utf8.h"
#include "utf8oracle.h"

#include <QByteArray>
#include <QString>

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// The bytes a decoded name stands for: escaped bytes as they were, the rest as
// UTF-8.
QByteArray encode_path(const QString &path)
{
    QByteArray bytes;
    qsizetype run = 0;
    auto flush = [&](qsizetype end) { bytes += QStringView(path).sliced(run, end - run).toUtf8(); };
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t c = path.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < path.size() && path.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        if (QChar::isSurrogate(c)) {
            require(c >= 0xDC80 && c <= 0xDCFF);
            flush(i);
            bytes += char(c - 0xDC00);
            run = i + 1;
        }
    }
    flush(path.size());
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString path = finder::decode_path(bytes);

    require(path.size() <= bytes.size());
    require(encode_path(path) == bytes);

    const bool valid = is_valid_utf8(bytes);
    require(finder::is_reachable_path(path) == valid);
    if (valid)
        require(path == qt_utf8(bytes));
    return 0;
}
