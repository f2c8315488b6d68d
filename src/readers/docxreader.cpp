#include "docxreader.h"

#include "docxtext.h"

#include <new>

DocumentText DocxReader::read(const QString &path, const TextBound &bound) const
{
    // Nothing may unwind into the caller's event loop; running out of memory
    // is the one thing that can throw here.
    try {
        return read_docx(path, bound);
    } catch (const std::bad_alloc &) {
        return {DocumentText::Status::TooLarge, {}};
    }
}
