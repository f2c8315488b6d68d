// Whole .pdf files through read_pdf: our calls into MuPDF, its error handling
// across setjmp/longjmp, our allocator budget and the text bounds.

#include "documentcheck.h"
#include "inputfile.h"
#include "pdftext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static InputFile file("input.pdf");
    const PdfLimits limits;
    const QString &path = file.write(data, size);
    const DocumentText text = read_pdf(path, TextBound(), limits);
    check_document_text(text, limits.max_text);
    if (text.texts.size() > limits.max_pages)
        __builtin_trap();
    const DocumentText beginning = read_pdf(path, fuzz_text_bound(), limits);
    check_document_text(beginning, limits.max_text);
    check_beginning(beginning, text);
    return 0;
}
