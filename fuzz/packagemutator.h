#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Mutations for whole .docx/.pptx files. Flipping bytes of a zip mostly breaks
// its deflate streams and CRCs, so the readers would never get past libzip. This
// unpacks the package, mutates one part (preferring those the reader looks at)
// or the package's make-up, and packs it again with correct sizes and CRCs; now
// and then it mutates the raw bytes too, so that libzip's side is fuzzed as well.
struct PackageMutator {
    // Whether the reader looks at a part of this name; such parts are mutated
    // most often.
    bool (*is_read_part)(std::string_view name);
    // Names a copied or renamed part may take: those the reader asks for.
    const std::string_view *part_names;
    size_t part_name_count;

    size_t mutate(uint8_t *data, size_t size, size_t max_size, unsigned int seed) const;
};
