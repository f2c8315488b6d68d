// Whole .docx files through read_docx, as the preview hands them over.

#include "documentcheck.h"
#include "docxtext.h"
#include "inputfile.h"
#include "packagemutator.h"

#include <array>

namespace {

// Matching is by prefix and case-sensitive: word/document2.xml passes, WORD/DOCUMENT.XML does not,
// and a .rels part passes in any folder.
bool is_read_part(std::string_view name)
{
    return name.ends_with(".rels") || name.starts_with("word/document") || name.starts_with("word/main");
}

constexpr std::array<std::string_view, 4> kPartNames = {"word/document.xml", "_rels/.rels", "word/main.xml",
                                                        "WORD/DOCUMENT.XML"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Static, so one temporary folder serves all runs of the process; write replaces the contents
    // before each reading.
    static InputFile file("input.docx");
    const QString &path = file.write(data, size);
    const DocumentText text = read_docx(path, TextBound(), fuzz_zip_limits());
    check_document_text(text);
    // The file is not written again in between, so both readings see the same bytes and differ
    // only in their text bound.
    const DocumentText beginning = read_docx(path, fuzz_text_bound(), fuzz_zip_limits());
    check_document_text(beginning);
    check_beginning(beginning, text);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    static const PackageMutator mutator{is_read_part, kPartNames.data(), kPartNames.size()};
    return mutator.mutate(data, size, max_size, seed);
}
