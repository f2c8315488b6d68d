#pragma once

#include "preview/documentreader.h"
#include "ziplimits.h"

// Bounds an eighth of the readers' own: a bomb is refused after milliseconds
// rather than seconds, through the same code.
inline ZipLimits fuzz_zip_limits()
{
    ZipLimits limits;
    limits.max_part_size = qint64(8) << 20;
    limits.max_total_size = qint64(32) << 20;
    return limits;
}

// What every reader promises whatever the file: texts only with Ok, and never
// more text than the XML it has inflated could hold.
inline void check_document_text(const DocumentText &text, qint64 max_units = fuzz_zip_limits().max_total_size)
{
    using Status = DocumentText::Status;
    switch (text.status) {
    case Status::Ok:
    case Status::CannotOpen:
    case Status::Damaged:
    case Status::Encrypted:
    case Status::TooLarge:
    case Status::OldFormat: break;
    default: __builtin_trap();
    }
    if (text.status != Status::Ok && !text.texts.isEmpty())
        __builtin_trap();
    qint64 units = 0;
    for (const QString &t : text.texts)
        units += t.size();
    if (units > max_units)
        __builtin_trap();
}
