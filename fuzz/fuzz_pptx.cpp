// Whole .pptx files through read_pptx, as the preview hands them over.

#include "documentcheck.h"
#include "inputfile.h"
#include "packagemutator.h"
#include "pptxtext.h"

#include <array>

namespace {

// Everything under ppt/slides/ passes, while ppt/_rels/presentation.xml.rels matches neither
// prefix and passes by its ending.
bool is_read_part(std::string_view name)
{
    return name.ends_with(".rels") || name.starts_with("ppt/presentation") || name.starts_with("ppt/slides/");
}

constexpr std::array<std::string_view, 5> kPartNames = {"ppt/presentation.xml", "_rels/.rels",
                                                        "ppt/_rels/presentation.xml.rels",
                                                        "ppt/slides/slide1.xml", "ppt/slides/slide2.xml"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static InputFile file("input.pptx");
    const QString &path = file.write(data, size);
    const DocumentText text = read_pptx(path, TextBound(), fuzz_zip_limits());
    check_document_text(text);
    const DocumentText beginning = read_pptx(path, fuzz_text_bound(), fuzz_zip_limits());
    check_document_text(beginning);
    // The order of arguments matters: a beginning of "ab", "c" agrees with a whole of "ab", "cd",
    // but swapped it would trap, since "c" does not start with "cd".
    check_beginning(beginning, text);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    // The mutator gets a pointer and a count, not the array; kPartNames has static storage, so the
    // pointer stays good for as long as this object lives.
    static const PackageMutator mutator{is_read_part, kPartNames.data(), kPartNames.size()};
    return mutator.mutate(data, size, max_size, seed);
}
