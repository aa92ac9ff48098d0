// Holders for the vault's secrets that overwrite their bytes with zeros when
// they are replaced, moved from or dropped, so no copy of a key, a recovery
// key or a decrypted item outlives its use in freed memory.
//
// They guard only what they hold: a copy taken out through bytes() or view()
// is the taker's to wipe (wipe_bytes).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace zirn::vault {

// Overwrites the bytes with zeros in a way the compiler keeps.
void wipe_bytes(void* p, size_t n);
// The whole buffer of the text, also what a shorter text or a move left
// beyond its size, then empties it.
void wipe_string(std::string& s);

// A 32-byte key: the vault key or a key-encryption key. The same type the
// certificate store takes (std::array<unsigned char, 32>) sits inside.
class Key32 {
public:
    using Bytes = std::array<unsigned char, 32>;
    Key32() = default;
    explicit Key32(const Bytes& b) : b_(b) {}
    Key32(const Key32& o) = default;
    Key32& operator=(const Key32& o) {
        if (this != &o) b_ = o.b_;
        return *this;
    }
    Key32(Key32&& o) noexcept : b_(o.b_) { o.wipe(); }
    Key32& operator=(Key32&& o) noexcept {
        if (this != &o) {
            b_ = o.b_;
            o.wipe();
        }
        return *this;
    }
    ~Key32() { wipe(); }

    const Bytes& bytes() const { return b_; }
    unsigned char* data() { return b_.data(); }
    const unsigned char* data() const { return b_.data(); }
    static constexpr size_t size() { return 32; }
    void wipe() { wipe_bytes(b_.data(), b_.size()); }
    bool operator==(const Key32& o) const;  // constant time

private:
    Bytes b_{};
};

// Secret bytes or text of any length (a decrypted item, a recovery key's
// text). Move-only, so every copy is made on purpose.
class Secret {
public:
    Secret() = default;
    // Takes the text over and wipes what the source kept.
    explicit Secret(std::string&& s) : s_(std::move(s)) { wipe_string(s); }
    Secret(Secret&& o) noexcept : s_(std::move(o.s_)) { wipe_string(o.s_); }
    Secret& operator=(Secret&& o) noexcept {
        if (this != &o) {
            wipe_string(s_);
            s_ = std::move(o.s_);
            wipe_string(o.s_);
        }
        return *this;
    }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { wipe_string(s_); }

    std::string_view view() const { return s_; }
    const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(s_.data()); }
    size_t size() const { return s_.size(); }
    bool empty() const { return s_.empty(); }
    // Writable storage for a filler that knows the length up front; the
    // buffer is sized once so no reallocation leaves a copy behind.
    static Secret of_size(size_t n) {
        Secret s;
        s.s_.resize(n);
        return s;
    }
    unsigned char* writable() { return reinterpret_cast<unsigned char*>(s_.data()); }
    // Keeps the first n bytes; the rest is zeroed first.
    void truncate(size_t n) {
        if (n >= s_.size()) return;
        wipe_bytes(s_.data() + n, s_.size() - n);
        s_.resize(n);
    }

private:
    std::string s_;
};

}  // namespace zirn::vault
