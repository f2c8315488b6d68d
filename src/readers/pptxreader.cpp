#include "pptxreader.h"

#include "pptxtext.h"

#include <new>

DocumentText PptxReader::read(const QString &path, const TextBound &bound) const
{
    // Nothing may unwind into the caller's event loop; running out of memory
    // is the one thing that can throw here.
    try {
        return read_pptx(path, bound);
    } catch (const std::bad_alloc &) {
        return {DocumentText::Status::TooLarge, {}};
    }
}
