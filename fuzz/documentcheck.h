#pragma once

#include "preview/documentreader.h"
#include "ziplimits.h"

#include <algorithm>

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
    if (text.status != Status::Ok && (!text.texts.isEmpty() || text.goes_on))
        __builtin_trap();
    qint64 units = 0;
    for (const QString &t : text.texts)
        units += t.size();
    if (units > max_units)
        __builtin_trap();
}

// A bound small enough that most inputs with any text are cut by it.
inline TextBound fuzz_text_bound()
{
    return TextBound{64, 4};
}

// What a reader takes up to a bound is the beginning of what it takes without
// one: the same texts in the same order, the last of them perhaps cut short.
// Only where both read: past the bound nothing is checked, so a document
// broken there reads with the bound and not without it.
inline void check_beginning(const DocumentText &beginning, const DocumentText &whole)
{
    using Status = DocumentText::Status;
    if (beginning.status != Status::Ok || whole.status != Status::Ok)
        return;
    const qsizetype common = std::min(beginning.texts.size(), whole.texts.size());
    for (qsizetype i = 0; i < common; ++i) {
        const bool last = i + 1 == beginning.texts.size();
        if (last ? !whole.texts[i].startsWith(beginning.texts[i]) : beginning.texts[i] != whole.texts[i])
            __builtin_trap();
    }
    // Unbounded, a reader stops only at its own limits, never sooner than bounded.
    if (!whole.goes_on && beginning.texts.size() > whole.texts.size())
        __builtin_trap();
}
