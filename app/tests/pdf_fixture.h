// Small PDFs written by hand for the saving tests, with offsets computed here
// so each fixture is exactly the shape its name says, and the outside judges
// (qpdf, pdfinfo) run as programs on files in a private folder.
#pragma once

#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_files.h"

namespace fixture {

struct Obj {
    int num;
    std::string body;  // the object's value (and stream), without "n 0 obj"
};

// The four bytes above 7F in the comment mark the file as binary. The head is 15 bytes long, so
// the first object placed after it has offset 15.
inline std::string head() { return "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n"; }

inline void place(std::string& out, const Obj& o, std::map<int, std::size_t>& offsets) {
    // Must be taken before the object is appended, because the table needs the position of its
    // number. The generation written is always 0.
    offsets[o.num] = out.size();
    out += std::to_string(o.num) + " 0 obj\n" + o.body + "\nendobj\n";
}

// Writes one subsection for each run of consecutive numbers. With_zero and objects 1, 2, 3 and 5
// give "0 4" and then "5 1". The map keeps the numbers ascending, which the runs depend on.
inline std::string table(const std::map<int, std::size_t>& offsets, bool with_zero) {
    std::string out = "xref\n";
    std::vector<int> nums;
    if (with_zero) nums.push_back(0);
    for (auto& [n, o] : offsets) nums.push_back(n);
    for (std::size_t i = 0; i < nums.size();) {
        std::size_t j = i;
        while (j + 1 < nums.size() && nums[j + 1] == nums[j] + 1) ++j;
        out += std::to_string(nums[i]) + " " + std::to_string(j - i + 1) + "\n";
        for (std::size_t k = i; k <= j; ++k) {
            // A row is exactly 20 bytes with its CR LF, as readers find rows by multiplication;
            // the buffer also has room for the closing zero.
            char line[24];
            if (nums[k] == 0) std::snprintf(line, sizeof line, "0000000000 65535 f\r\n");
            else std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", offsets.at(nums[k]));
            out += line;
        }
        i = j + 1;
    }
    return out;
}

// One revision with a classic cross-reference table. `trailer` holds the
// entries besides /Size.
inline std::string classic_pdf(const std::vector<Obj>& objs, const std::string& trailer) {
    std::string out = head();
    std::map<int, std::size_t> offsets;
    // One above the highest number, so a file with only the free object 0 would have size 1.
    int size = 1;
    for (const Obj& o : objs) place(out, o, offsets), size = std::max(size, o.num + 1);
    // Taken before the table is appended, as startxref has to name its first byte.
    const std::size_t xref = out.size();
    out += table(offsets, true);
    out += "trailer\n<</Size " + std::to_string(size) + " " + trailer + ">>\nstartxref\n" + std::to_string(xref) +
           "\n%%EOF\n";
    return out;
}

inline std::size_t last_startxref(const std::string& pdf) {
    auto at = pdf.rfind("startxref");
    // Skips the keyword and one line ending, then reads digits up to the first other character.
    // The text must contain a startxref; the last one wins.
    return std::stoull(pdf.substr(at + 10));
}

// One more revision with a classic table, as a page's own incremental save
// writes it.
inline std::string append_classic(std::string base, const std::vector<Obj>& objs, int size, const std::string& trailer) {
    // Read before anything is appended: the old start becomes /Prev of the new section.
    const std::size_t prev = last_startxref(base);
    std::map<int, std::size_t> offsets;
    for (const Obj& o : objs) place(base, o, offsets);
    const std::size_t xref = base.size();
    // Lists only the objects of this revision and no free entry 0. The size comes from the caller
    // because the older objects are not counted here.
    base += table(offsets, false);
    base += "trailer\n<</Size " + std::to_string(size) + " " + trailer + " /Prev " + std::to_string(prev) +
            ">>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return base;
}

inline std::string deflate(const std::string& data) {
    Pl_Buffer sink("sink");
    Pl_Flate flate("flate", &sink, Pl_Flate::a_deflate);
    flate.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // Without finish the compressor may still hold data back and the buffer would be incomplete.
    flate.finish();
    auto buf = sink.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

// One revision with a cross-reference stream; the `packed` objects live in a
// compressed object stream, the `plain` ones in the file.
inline std::string xref_stream_pdf(const std::vector<Obj>& plain, const std::vector<Obj>& packed,
                                   const std::string& trailer) {
    std::string out = head();
    std::map<int, std::size_t> offsets;
    int highest = 0;
    for (const Obj& o : plain) place(out, o, offsets), highest = std::max(highest, o.num);
    for (const Obj& o : packed) highest = std::max(highest, o.num);
    // The two helper objects take the numbers after the highest one given, so they cannot collide
    // with it.
    const int objstm = highest + 1, xrefstm = highest + 2;

    std::string index, bodies;
    for (const Obj& o : packed) {
        // Each pair is an object number and its offset within the bodies. A 31-byte object 1
        // followed by object 2 gives "1 0 2 32 ", counting the line feed between them.
        index += std::to_string(o.num) + " " + std::to_string(bodies.size()) + " ";
        bodies += o.body + "\n";
    }
    const std::string content = deflate(index + bodies);
    // /First is the length of the index before compression, /Length that of the compressed data.
    // Since place records its offset, the container gets an ordinary row in the section below.
    place(out,
          {objstm, "<</Type /ObjStm /N " + std::to_string(packed.size()) + " /First " + std::to_string(index.size()) +
                       " /Filter /FlateDecode /Length " + std::to_string(content.size()) + ">>\nstream\n" + content +
                       "\nendstream"},
          offsets);

    const std::size_t xref = out.size();
    std::string rows;
    // One byte, four bytes with the highest first, one byte, matching /W [1 4 1]: an offset of 300
    // is stored as 00 00 01 2C. The last field holds at most 255, which limits the number of
    // packed objects.
    auto row = [&](int type, std::size_t a, int b) {
        rows += static_cast<char>(type);
        for (int i = 3; i >= 0; --i) rows += static_cast<char>((a >> (8 * i)) & 0xFF);
        rows += static_cast<char>(b);
    };
    std::map<int, std::size_t> packed_index;
    for (std::size_t i = 0; i < packed.size(); ++i) packed_index[packed[i].num] = i;
    // No /Index is written, so there must be a row for each number from 0 to /Size - 1; gaps are
    // filled as free. A packed object's row names its container and its position there, and the
    // stream lists itself.
    for (int n = 0; n <= xrefstm; ++n) {
        if (n == 0) row(0, 0, 255);
        else if (n == xrefstm) row(1, xref, 0);
        else if (offsets.count(n)) row(1, offsets[n], 0);
        else if (packed_index.count(n)) row(2, objstm, static_cast<int>(packed_index[n]));
        else row(0, 0, 0);
    }
    out += std::to_string(xrefstm) + " 0 obj\n<</Type /XRef /Size " + std::to_string(xrefstm + 1) +
           " /W [1 4 1] " + trailer + " /Length " + std::to_string(rows.size()) + ">>\nstream\n" + rows +
           "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

inline const std::vector<Obj>& page_objects() {
    // Callers pick these by position, so the order matters; the third is the content stream. Its
    // /Length of 18 counts the 17 drawing bytes and the line feed before endstream.
    static const std::vector<Obj> objs = {
        {2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"},
        {3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R>>"},
        {4, "<</Length 18>>\nstream\n0 0 m 100 100 l S\nendstream"},
    };
    return objs;
}

// Object 1 the catalog, then the one-page tree, then `more`.
inline std::vector<Obj> document(const std::string& catalog, std::vector<Obj> more = {}) {
    // The catalog must point to /Pages 2 0 R, and numbers in `more` should start at 5, as 2 to 4
    // are taken by the page tree.
    std::vector<Obj> objs{{1, catalog}};
    for (const Obj& o : page_objects()) objs.push_back(o);
    for (Obj& o : more) objs.push_back(std::move(o));
    return objs;
}

struct Ran {
    // The program's exit code, or -1 if it could not be started or did not exit normally.
    int status;
    std::string output;
};

inline Ran run(const std::string& command) {
    Ran r{-1, {}};
    // The command goes through the shell, so paths in it need quoting. Error output is merged in
    // for the test's failure message.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    // Reads to the end before closing, so a program with much output is not stuck on a full pipe.
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A private folder for the files the judges read, removed at the end.
class Folder {
public:
    std::string write(const std::string& name, const std::string& bytes) const {
        const std::string p = dir_ / name;
        tomel::testing::write_file(p, bytes);
        return p;
    }
    const std::string& path() const { return dir_.path(); }

private:
    // Owns the directory, so paths returned by write are good only as long as this object lives.
    tomel::testing::TempDir dir_{"tomel-pdf"};
};

// Protects spaces and other shell characters, on condition that the path has no single quote
// itself.
inline std::string quoted(const std::string& path) { return "'" + path + "'"; }

// The values of /Prev from the newest cross-reference section back to the
// first, read with plain text searches rather than with the code under test.
inline std::vector<std::size_t> section_chain(const std::string& pdf) {
    std::vector<std::size_t> chain{last_startxref(pdf)};
    const std::regex prev("/Prev\\s+(\\d+)");
    // Bounds the walk, so a /Prev that points back into the chain cannot loop forever.
    for (int guard = 0; guard < 64; ++guard) {
        const std::size_t at = chain.back();
        // A table's section runs to its startxref, a stream's only to the end of its dictionary,
        // which keeps binary rows out of the search.
        std::size_t end = pdf.compare(at, 4, "xref") == 0 ? pdf.find("startxref", at) : pdf.find("stream", at);
        std::smatch m;
        std::string section = pdf.substr(at, end - at);
        if (pdf.compare(at, 4, "xref") == 0) section = section.substr(section.find("trailer"));
        // A section without /Prev is the oldest one and ends the chain.
        if (!std::regex_search(section, m, prev)) break;
        chain.push_back(std::stoull(m[1]));
    }
    return chain;
}

// The objects the newest cross-reference section lists: number → (generation,
// offset), read independently of the writer.
struct Entry {
    int gen;
    std::size_t offset;
    bool operator==(const Entry&) const = default;
};
inline std::map<int, Entry> newest_section(const std::string& pdf) {
    std::map<int, Entry> out;
    const std::size_t at = last_startxref(pdf);
    if (pdf.compare(at, 4, "xref") == 0) {
        std::istringstream in(pdf.substr(at + 4, pdf.find("trailer", at) - at - 4));
        // Each header gives the first number and the count of rows that follow. Free rows are read
        // past but not listed.
        for (int first, count; in >> first >> count;)
            for (int i = 0; i < count; ++i) {
                std::size_t offset;
                int gen;
                std::string kind;
                in >> offset >> gen >> kind;
                if (kind == "n") out[first + i] = {gen, offset};
            }
        return out;
    }
    const std::size_t data_at = pdf.find("stream\n", at) + 7;
    const std::string dict = pdf.substr(at, data_at - at);
    std::smatch w, index, length;
    // A stream section has to spell out /W, /Index and /Length; otherwise the result is empty. The
    // rows are read as they stand, so the stream must not be compressed.
    if (!std::regex_search(dict, w, std::regex("/W\\s*\\[(\\d+) (\\d+) (\\d+)\\]")) ||
        !std::regex_search(dict, index, std::regex("/Index\\s*\\[([0-9 ]*)\\]")) ||
        !std::regex_search(dict, length, std::regex("/Length (\\d+)")))
        return out;
    const int w1 = std::stoi(w[1]), w2 = std::stoi(w[2]), w3 = std::stoi(w[3]);
    std::istringstream runs(index[1].str());
    std::size_t pos = data_at;
    // Reads a big-endian number and moves pos on, so the fields have to be taken in the order they
    // are stored.
    auto field = [&](int width) {
        std::size_t v = 0;
        for (int i = 0; i < width; ++i) v = v << 8 | static_cast<unsigned char>(pdf[pos++]);
        return v;
    };
    for (int first, count; runs >> first >> count;)
        for (int i = 0; i < count; ++i) {
            const std::size_t type = field(w1), a = field(w2), b = field(w3);
            // Only objects with an offset of their own are listed. The fields of other types are
            // read all the same, to keep pos at the start of a row.
            if (type == 1) out[first + i] = {static_cast<int>(b), a};
        }
    return out;
}

}  // namespace fixture
