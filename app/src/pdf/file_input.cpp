#include "pdf/file_input.h"

#include <qpdf/InputSource.hh>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tomel {

size_t FileBytes::read_into(char* to, uint64_t at, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd_, to + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    if (got < n) cut_short_ = true;
    return got;
}

std::string FileBytes::read(uint64_t at, size_t n) {
    std::string out(n, '\0');
    out.resize(read_into(out.data(), at, n));
    return out;
}

namespace {

class BlockInput final : public InputSource {
public:
    explicit BlockInput(FileBytes& file) : file_(file), end_(static_cast<qpdf_offset_t>(file.size())) {}

    qpdf_offset_t findAndSkipNextEOL() override {
        if (at_ >= end_) return last_offset = at_ = end_;
        char c = 0;
        while (at_ < end_ && byte(at_, c) && c != '\r' && c != '\n') ++at_;
        if (at_ >= end_) return at_ = end_;
        const qpdf_offset_t eol = at_++;
        while (at_ < end_ && byte(at_, c) && (c == '\r' || c == '\n')) ++at_;
        return eol;
    }
    std::string const& getName() const override { return name_; }
    qpdf_offset_t tell() override { return at_; }
    void seek(qpdf_offset_t offset, int whence) override {
        const qpdf_offset_t base = whence == SEEK_END ? end_ : whence == SEEK_CUR ? at_ : 0;
        qpdf_offset_t to = 0;
        if (__builtin_add_overflow(base, offset, &to) || to < 0)
            throw std::runtime_error(name_ + ": seek before beginning of file");
        at_ = to;
    }
    void rewind() override { at_ = 0; }
    size_t read(char* buffer, size_t length) override {
        if (at_ >= end_) {
            last_offset = end_;
            return 0;
        }
        last_offset = at_;
        size_t n = static_cast<size_t>(std::min<qpdf_offset_t>(end_ - at_, static_cast<qpdf_offset_t>(length)));
        if (n >= kBlock) {
            n = file_.read_into(buffer, static_cast<uint64_t>(at_), n);
        } else {
            size_t done = 0;
            while (done < n) {
                const std::string* b = block(at_ + static_cast<qpdf_offset_t>(done));
                const size_t within = static_cast<size_t>((at_ + static_cast<qpdf_offset_t>(done)) % kBlock);
                if (!b || within >= b->size()) break;
                const size_t take = std::min(n - done, b->size() - within);
                std::memcpy(buffer + done, b->data() + within, take);
                done += take;
            }
            n = done;
        }
        at_ += static_cast<qpdf_offset_t>(n);
        return n;
    }
    void unreadCh(char) override {
        if (at_ > 0) --at_;
    }

private:
    static constexpr size_t kBlock = 64 * 1024;
    static constexpr size_t kBlocks = 8;

    bool byte(qpdf_offset_t at, char& c) {
        const std::string* b = block(at);
        const size_t within = static_cast<size_t>(at % kBlock);
        if (!b || within >= b->size()) return false;
        c = (*b)[within];
        return true;
    }
    // The block holding `at`, read on first use; the least recently used goes.
    const std::string* block(qpdf_offset_t at) {
        const uint64_t index = static_cast<uint64_t>(at) / kBlock;
        for (size_t i = 0; i < cached_.size(); ++i) {
            if (cached_[i].first != index) continue;
            if (i) std::rotate(cached_.begin(), cached_.begin() + static_cast<std::ptrdiff_t>(i),
                               cached_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return &cached_.front().second;
        }
        if (cached_.size() == kBlocks) cached_.pop_back();
        const uint64_t from = index * kBlock;
        std::string bytes(static_cast<size_t>(std::min<uint64_t>(kBlock, file_.size() - from)), '\0');
        bytes.resize(file_.read_into(bytes.data(), from, bytes.size()));
        cached_.insert(cached_.begin(), {index, std::move(bytes)});
        return &cached_.front().second;
    }

    FileBytes& file_;
    const qpdf_offset_t end_;
    qpdf_offset_t at_ = 0;
    const std::string name_ = "document";
    std::vector<std::pair<uint64_t, std::string>> cached_;
};

}  // namespace

std::shared_ptr<InputSource> qpdf_input(FileBytes& file) { return std::make_shared<BlockInput>(file); }

}  // namespace tomel
