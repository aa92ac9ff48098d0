// Byte fixtures for the document tests, made here rather than stored: ZIP and
// ZIP64 archives, Mobipocket headers and small PDFs.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_files.h"

namespace docs_test {

using tomel::testing::names_in;
using tomel::testing::read_file;
using tomel::testing::TempDir;
using tomel::testing::write_file;

// Low byte first, as ZIP stores its numbers: 0x0403 is written as 03 04. The wider versions below
// build on this one, so 0x12345678 comes out as 78 56 34 12.
inline void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
inline void put32(std::string& s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v));
    put16(s, static_cast<uint16_t>(v >> 16));
}
inline void put64(std::string& s, uint64_t v) {
    put32(s, static_cast<uint32_t>(v));
    put32(s, static_cast<uint32_t>(v >> 32));
}

// A claimed size lets a test describe a huge file while storing only a few bytes.
struct ZipItem {
    ZipItem(std::string n, std::string d, std::optional<uint64_t> claimed = std::nullopt)
        : name(std::move(n)), data(std::move(d)), claimed_size(claimed) {}
    std::string name;
    std::string data;
    // The uncompressed size the directory claims; the data's length when unset.
    std::optional<uint64_t> claimed_size;
};

struct ZipOptions {
    bool zip64 = false;        // sizes in ZIP64 extra fields, counts in the ZIP64 end record
    size_t comment = 0;        // bytes of archive comment
};

// The CRC-32 that ZIP uses, worked out bit by bit without a table. It starts from all ones, shifts
// right, mixes in the constant whenever a one falls out, and inverts the result at the end.
inline uint32_t crc32(const std::string& data) {
    uint32_t c = 0xFFFFFFFF;
    for (unsigned char b : data) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320 ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

// A stored (uncompressed) archive as real tools write it.
inline std::string make_zip(const std::vector<ZipItem>& items, const ZipOptions& o = {}) {
    // Local entries go to out while the directory grows in dir on the side, because the directory
    // has to follow the last entry and needs every entry's offset.
    std::string out, dir;
    for (const ZipItem& it : items) {
        uint64_t offset = out.size();
        out += "PK\x03\x04";
        put16(out, 20), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0);
        uint32_t crc = crc32(it.data);
        // The local header gives the real length twice, as a stored file has equal packed and
        // unpacked sizes. A claimed size appears only in the directory.
        put32(out, crc), put32(out, static_cast<uint32_t>(it.data.size())), put32(out, static_cast<uint32_t>(it.data.size()));
        put16(out, static_cast<uint16_t>(it.name.size())), put16(out, 0);
        out += it.name + it.data;

        uint64_t size = it.claimed_size.value_or(it.data.size());
        // 0xFFFFFFFF in a 32-bit size field means "see the extra field", so a size of exactly that
        // value needs ZIP64 too.
        bool big = o.zip64 || size >= 0xFFFFFFFFull;
        std::string extra;
        if (big) {
            // Tag 1 with 16 bytes of content: the uncompressed size first, then the compressed
            // one. The plain fields below come in the opposite order.
            put16(extra, 1), put16(extra, 16), put64(extra, size), put64(extra, it.data.size());
        }
        dir += "PK\x01\x02";
        put16(dir, 45), put16(dir, 45), put16(dir, 0), put16(dir, 0), put16(dir, 0), put16(dir, 0);
        put32(dir, crc);
        put32(dir, big ? 0xFFFFFFFF : static_cast<uint32_t>(it.data.size()));
        put32(dir, big ? 0xFFFFFFFF : static_cast<uint32_t>(size));
        put16(dir, static_cast<uint16_t>(it.name.size())), put16(dir, static_cast<uint16_t>(extra.size())), put16(dir, 0);
        put16(dir, 0), put16(dir, 0), put32(dir, 0), put32(dir, static_cast<uint32_t>(offset));
        dir += it.name + extra;
    }
    uint64_t dir_offset = out.size();
    out += dir;
    if (o.zip64) {
        uint64_t record_at = out.size();
        out += "PK\x06\x06";
        // 44 is the length of what follows this size field: 2 + 2 + 4 + 4 bytes and four 8-byte
        // numbers.
        put64(out, 44), put16(out, 45), put16(out, 45), put32(out, 0), put32(out, 0);
        put64(out, items.size()), put64(out, items.size()), put64(out, dir.size()), put64(out, dir_offset);
        // The locator gives the position of the record just written, so a reader coming from the
        // end of the file can find it.
        out += "PK\x06\x07";
        put32(out, 0), put64(out, record_at), put32(out, 1);
    }
    // The classic end record is written in either case. With zip64 its counts, size and offset are
    // all ones, which sends the reader to the ZIP64 record.
    out += "PK\x05\x06";
    put16(out, 0), put16(out, 0);
    put16(out, o.zip64 ? 0xFFFF : static_cast<uint16_t>(items.size()));
    put16(out, o.zip64 ? 0xFFFF : static_cast<uint16_t>(items.size()));
    put32(out, o.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(dir.size()));
    put32(out, o.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(dir_offset));
    // The length must match the bytes appended next, so comment may be at most 65535.
    put16(out, static_cast<uint16_t>(o.comment));
    out += std::string(o.comment, 'c');
    return out;
}

// A Palm database header naming BOOKMOBI, with record 0 at its offset and
// the PalmDOC encryption type in record 0.
inline std::string make_mobi(uint16_t encryption, size_t record0_bytes = 16) {
    // The fixed part is 78 bytes. The two replacements below put in exactly as many characters as
    // they take out, so the length and the later offsets hold.
    std::string s(78, '\0');
    s.replace(0, 9, "Book.mobi");
    s.replace(60, 8, "BOOKMOBI");
    uint32_t record0 = 90;
    // Palm numbers are stored high byte first, so 90 becomes 00 00 00 5A. These 4 bytes end at 82,
    // and the resize fills up to 90, where record 0 begins.
    for (int i = 3; i >= 0; --i) s += static_cast<char>((record0 >> (8 * i)) & 0xFF);
    s.resize(record0, '\0');
    std::string rec(record0_bytes, '\0');
    // A record shorter than 14 bytes cannot hold the field at offsets 12 and 13, so a small
    // record0_bytes gives a cut-off file and encryption is ignored.
    if (record0_bytes >= 14) {
        rec[12] = static_cast<char>(encryption >> 8);
        rec[13] = static_cast<char>(encryption & 0xFF);
    }
    return s + rec;
}

// A PDF with a correct cross-reference table; objects[i] is object i + 1.
inline std::string make_pdf(const std::vector<std::string>& objects) {
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Noted before the object's text is added, since the table must point at the object's
        // number. The first object is at 15, after a 9-byte and a 6-byte header line.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        // Entries must be exactly 20 bytes, hence the space before the line end: 10 digits, "
        // 00000", " n", a space and a newline. With the closing zero that makes 21, which fits in
        // 24.
        char line[24];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        out += line;
    }
    // The size counts the free entry 0 as well, so two objects give 3. The root is fixed, so
    // objects[0] has to be the catalogue.
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

}  // namespace docs_test
