// An open PDF read where it lies, in pieces, for qpdf's parser and for our
// own reads: a large document is never copied whole to be looked into.
//
// Ownership: FileBytes borrows the descriptor (the caller closes it) and
// takes the file's size once, when made; qpdf_input borrows the FileBytes,
// which must outlive the QPDF that reads through it. Failure: a read past
// what the file now holds gives fewer bytes and marks the file cut short,
// which callers turn into their own error; nothing faults, as a mapping of
// a file cut short underneath would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class InputSource;

namespace tomel {

class FileBytes {
public:
    FileBytes(int fd, uint64_t size) : fd_(fd), size_(size) {}
    uint64_t size() const { return size_; }
    bool cut_short() const { return cut_short_; }
    // Reads [at, at + n) into `to`; the count read.
    size_t read_into(char* to, uint64_t at, size_t n);
    std::string read(uint64_t at, size_t n);

private:
    int fd_;
    uint64_t size_;
    bool cut_short_ = false;
};

// qpdf's view of the file, through a few cached blocks: its parser seeks
// back and forth within small spans, which through a stdio stream costs a
// refilled buffer at every seek (several times the in-memory parse).
std::shared_ptr<InputSource> qpdf_input(FileBytes& file);

}  // namespace tomel
