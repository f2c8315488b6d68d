/*
 * Turns one fuzzing input into the next by treating it as a zip: the entries are pulled out with
 * libzip in their stored form, one random change is made to the list, and a new archive is written
 * from it by hand. Writing the headers here rather than through libzip lets an entry carry a size
 * that is false. Entries left alone keep their compressed bytes, so only a part whose content
 * changes is inflated and packed again. Whatever cannot be opened, unpacked, changed or fitted
 * into the buffer falls back to plain byte mutation, so each call still goes through some
 * mutation.
 */
#include "packagemutator.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

// Supplied by libFuzzer's runtime: mutates the buffer in place and returns the new size, at most
// max_size.
extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace {

// Parts larger than this are copied as they are, never inflated for mutation.
constexpr zip_uint64_t kMaxMutatedPart = 1 << 20;

// One archive member in the form pack() writes it; crc and size describe the inflated content,
// while the compressed size is taken from raw.
struct Entry {
    std::string name;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t size = 0; // as the headers state it, which need not be true
    std::string raw;   // the stored bytes, compressed or not
    // Position in the opened archive, which libzip needs to inflate the part later; it does not
    // follow the entry's place in the vector.
    zip_uint64_t index = 0;
};

// Appends until the end of the entry. A total of exactly limit passes and one byte more fails, so
// memory stays bounded by what really comes out, not by what a header claims.
bool read_whole(zip_file_t *file, std::string *out, zip_uint64_t limit)
{
    char chunk[16384];
    while (true) {
        const zip_int64_t n = zip_fread(file, chunk, sizeof chunk);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (out->size() + size_t(n) > limit)
            return false;
        out->append(chunk, size_t(n));
    }
}

std::optional<std::vector<Entry>> unpack(zip_t *zip)
{
    std::vector<Entry> entries;
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    // An empty package is refused because the choices made later take a remainder by the number of
    // entries. The upper bound also keeps the count within the 16-bit fields pack() writes.
    if (count <= 0 || count > 4096)
        return std::nullopt;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(zip, zip_uint64_t(i), ZIP_FL_ENC_RAW, &stat) != 0)
            return std::nullopt;
        const zip_uint64_t needed =
            ZIP_STAT_NAME | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE;
        // A field without its valid bit would be read as if it had been set, so an entry lacking
        // one of these rejects the whole package, as does one stored in more than 64 MiB or
        // encrypted.
        if ((stat.valid & needed) != needed || stat.comp_size > (64u << 20) ||
            ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE))
            return std::nullopt;
        Entry e;
        e.name = stat.name;
        e.method = uint16_t(stat.comp_method);
        e.crc = stat.crc;
        e.size = stat.size;
        e.index = zip_uint64_t(i);
        // ZIP_FL_COMPRESSED hands out the stored bytes without inflating them, so their length is
        // held against comp_size.
        zip_file_t *file = zip_fopen_index(zip, zip_uint64_t(i), ZIP_FL_COMPRESSED);
        if (!file)
            return std::nullopt;
        const bool ok = read_whole(file, &e.raw, stat.comp_size);
        zip_fclose(file);
        if (!ok)
            return std::nullopt;
        entries.push_back(std::move(e));
    }
    return entries;
}

bool deflate_raw(const std::string &in, std::string *out)
{
    z_stream z{};
    // Negative window bits give a bare deflate stream without zlib's header and trailer, which is
    // the form a zip entry holds.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // deflateBound() gives room for the worst case, so a single Z_FINISH call can complete the
    // stream; the string is cut to the real length afterwards.
    out->resize(deflateBound(&z, uLong(in.size())));
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef *>(out->data());
    z.avail_out = uInt(out->size());
    const int result = deflate(&z, Z_FINISH);
    out->resize(z.total_out);
    deflateEnd(&z);
    return result == Z_STREAM_END;
}

// Gives an entry new content, honestly described, in the given method.
bool set_content(Entry *e, const std::string &content, uint16_t method)
{
    e->crc = uint32_t(crc32(0, reinterpret_cast<const Bytef *>(content.data()), uInt(content.size())));
    e->size = content.size();
    if (method == ZIP_CM_DEFLATE) {
        e->method = ZIP_CM_DEFLATE;
        // On failure the entry is already half rewritten, so the caller must not pack it.
        return deflate_raw(content, &e->raw);
    }
    e->method = ZIP_CM_STORE;
    e->raw = content;
    return true;
}

// Low byte first, as zip stores its numbers: 0x4b50 goes out as 50 4b, the letters PK.
void put16(std::string &out, uint32_t v)
{
    out.push_back(char(v & 0xff));
    out.push_back(char((v >> 8) & 0xff));
}

void put32(std::string &out, uint32_t v)
{
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// A plain zip: local headers with the sizes, then the central directory.
std::string pack(const std::vector<Entry> &entries)
{
    std::string out;
    std::vector<uint32_t> offsets;
    for (const Entry &e : entries) {
        // Taken before the header is appended, since the central directory must point at each
        // local header's first byte.
        offsets.push_back(uint32_t(out.size()));
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, 0);
        put16(out, e.method);
        put16(out, 0);      // time
        put16(out, 0x5821); // 2024-01-01
        put32(out, e.crc);
        put32(out, uint32_t(e.raw.size()));
        put32(out, uint32_t(e.size));
        put16(out, uint32_t(e.name.size()));
        put16(out, 0);
        out += e.name;
        out += e.raw;
    }
    const uint32_t directory = uint32_t(out.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry &e = entries[i];
        put32(out, 0x02014b50);
        put16(out, 20);
        put16(out, 20);
        put16(out, 0);
        put16(out, e.method);
        put16(out, 0);
        put16(out, 0x5821);
        put32(out, e.crc);
        put32(out, uint32_t(e.raw.size()));
        put32(out, uint32_t(e.size));
        put16(out, uint32_t(e.name.size()));
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put32(out, 0);
        put32(out, offsets[i]);
        out += e.name;
    }
    // Measured before the end record is appended, so it covers the directory's entries alone.
    const uint32_t directory_size = uint32_t(out.size()) - directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, uint32_t(entries.size()));
    put16(out, uint32_t(entries.size()));
    put32(out, directory_size);
    put32(out, directory);
    put16(out, 0);
    return out;
}

size_t mutate_bytes(uint8_t *data, size_t size, size_t max_size)
{
    return LLVMFuzzerMutate(data, size, max_size);
}

} // namespace

size_t PackageMutator::mutate(uint8_t *data, size_t size, size_t max_size, unsigned int seed) const
{
    // All choices come from the seed, so the same input and seed make the same choices here.
    std::minstd_rand rng(seed);
    // n must not be zero.
    auto below = [&rng](size_t n) { return size_t(rng() % n); };
    if (below(8) == 0)
        return mutate_bytes(data, size, max_size);

    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer with the caller, and libzip reads from it in place, so data must not
    // be overwritten while the archive is open.
    zip_source_t *source = zip_source_buffer_create(data, size, 0, &error);
    if (!source)
        return mutate_bytes(data, size, max_size);
    zip_t *zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!zip) {
        // A failed open leaves the source with the caller; after a successful one the archive owns
        // it and zip_discard() frees it.
        zip_source_free(source);
        zip_error_fini(&error);
        return mutate_bytes(data, size, max_size);
    }
    std::optional<std::vector<Entry>> unpacked = unpack(zip);
    if (!unpacked) {
        zip_discard(zip);
        return mutate_bytes(data, size, max_size);
    }
    std::vector<Entry> &entries = *unpacked;

    std::vector<size_t> read_parts;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (is_read_part(entries[i].name))
            read_parts.push_back(i);
    }
    // Seven times in eight a part the reader looks at, if there are any, otherwise any entry at
    // all.
    auto pick = [&]() {
        return !read_parts.empty() && below(8) != 0 ? read_parts[below(read_parts.size())]
                                                    : below(entries.size());
    };

    bool changed = false;
    const size_t action = below(16);
    // Eleven of sixteen rolls land here. A roll of 11 or 12 on a single-entry package, or 13
    // without names, drops through to the size claim at the end.
    if (action < 11) {
        // The content of one part, inflated, mutated, packed again.
        Entry &e = entries[pick()];
        std::string content;
        zip_file_t *file = zip_fopen_index(zip, e.index, 0);
        // The stated size only spares pointless work; read_whole() enforces the limit on the real
        // content.
        bool ok = file && e.size <= kMaxMutatedPart;
        if (ok)
            ok = read_whole(file, &content, kMaxMutatedPart);
        if (file)
            zip_fclose(file);
        if (ok) {
            const size_t used = content.size();
            // Room to grow: 100 bytes get 4196, 10000 get 20000, and 700000 are held to the 1 MiB
            // limit.
            const size_t room = std::min<size_t>(std::max<size_t>(content.size() * 2, content.size() + 4096),
                                                 kMaxMutatedPart);
            content.resize(room);
            const size_t n =
                LLVMFuzzerMutate(reinterpret_cast<uint8_t *>(content.data()), used, content.size());
            content.resize(n);
            // Mostly in the part's own method; sometimes the other one, so that
            // stored and deflated parts both keep turning up.
            uint16_t method = e.method == ZIP_CM_STORE ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
            if (below(8) == 0)
                method = method == ZIP_CM_STORE ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
            changed = set_content(&e, content, method);
        }
    } else if (action == 11 && entries.size() > 1) {
        // The size check above keeps at least one entry in the package.
        entries.erase(entries.begin() + std::ptrdiff_t(pick()));
        changed = true;
    } else if (action == 12 && entries.size() > 1) {
        // Both picks may be the same entry; the package is then repacked in its old order.
        std::swap(entries[below(entries.size())], entries[below(entries.size())]);
        changed = true;
    } else if (action == 13 && part_name_count > 0) {
        // A part under a name the reader asks for, copied or renamed.
        const size_t from = pick();
        Entry copy = entries[from];
        // The name may already be taken, which leaves two entries of the same name.
        copy.name = std::string(part_names[below(part_name_count)]);
        if (below(2) == 0)
            entries[from] = std::move(copy);
        else
            entries.insert(entries.begin() + std::ptrdiff_t(below(entries.size() + 1)), std::move(copy));
        changed = true;
    } else if (action == 14) {
        // A name's case or spelling: the reader matches names exactly, then
        // without regard to case.
        Entry &e = entries[pick()];
        if (!e.name.empty()) {
            char &c = e.name[below(e.name.size())];
            // Flips an ASCII letter's case, W (0x57) to w (0x77); other characters turn into
            // different ones, such as a dot (0x2e) into 0x0e.
            c = char(c ^ 0x20);
            changed = true;
        }
    } else {
        // A part's size claim that is not true: the reader must count for itself.
        Entry &e = entries[pick()];
        // pack() writes this claim into both the local header and the directory, while the
        // checksum and stored bytes stay as they were.
        e.size = below(2) == 0 ? rng() : e.size / 2;
        changed = true;
    }
    // Closed before data is written to, as the archive still reads from it; the entries hold their
    // own copies.
    zip_discard(zip);
    if (!changed)
        return mutate_bytes(data, size, max_size);
    const std::string packed = pack(entries);
    if (packed.size() > max_size)
        return mutate_bytes(data, size, max_size);
    std::memcpy(data, packed.data(), packed.size());
    return packed.size();
}
