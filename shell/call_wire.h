// The frames of the call channel: a socket between the web process and this
// one that carries the page's calls and their answers past the main loop,
// which is busy whenever the window paints. Plain POSIX, shared by both ends.
//
// One SOCK_SEQPACKET message is one frame. A frame names its call by a number
// the web process chose; a body larger than kInlineMax travels in a sealed
// memory file attached to the frame, so no frame fills the socket's buffer.
//
// Failures: the readers answer nullopt with a sentence in `error` for a frame
// that is short, too long or whose attached file does not hold its body; the
// socket helpers answer false or -1 with errno set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shell::wire {

constexpr size_t kInlineMax = 32 * 1024;
// A call: id, secret, command name and JSON arguments.
constexpr size_t kCallHead = 4 + 4 + 4 + 8 + 1;
// An answer: id, kind, whether the body is attached, body size.
constexpr size_t kReplyHead = 4 + 1 + 1 + 8;
constexpr size_t kSecretMax = 256;
constexpr size_t kNameMax = 256;
// Room for the largest frame either end sends.
constexpr size_t kFrameMax = kCallHead + kSecretMax + kNameMax + kInlineMax;

enum class Kind : uint8_t { Json = 0, Bytes = 1, Error = 2 };

// A received message: its bytes and the file that came with it (-1 for none).
// The file is closed when the message goes.
struct Message {
    std::string data;
    int fd = -1;
    Message() = default;
    Message(Message&& other) noexcept;
    Message& operator=(Message&& other) noexcept;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message();
};

struct Call {
    uint32_t id = 0;
    std::string secret;
    std::string name;
    std::string args;
};

struct ReplyHead {
    uint32_t id = 0;
    Kind kind = Kind::Json;
    uint64_t size = 0;
    bool attached = false;  // an inline body starts at kReplyHead
};

// A sealed memory file holding `size` bytes, or -1.
int memory_file(const char* data, size_t size);
// Reads exactly `size` bytes from the start of `fd` into `out`; false when the
// file holds fewer.
bool read_file_into(int fd, char* out, uint64_t size);

// One frame out, with `fd` attached unless it is -1 (the caller keeps it).
bool send_frame(int socket, std::string_view frame, int fd);
// One frame in: 1 with `out` filled, 0 at the other end's close, -1 on an
// error (EAGAIN when `wait` is false and nothing is there). A frame larger than
// kFrameMax is an error (EMSGSIZE).
int receive_frame(int socket, Message& out, bool wait);

// The frame of a call; its arguments go in `attach` (a memory file the caller
// must close) when they are too long to travel inline. nullopt when the secret
// or the name is too long, or no memory file could be made.
std::optional<std::string> call_frame(uint32_t id, std::string_view secret, std::string_view name,
                                      std::string_view args, int& attach);
std::optional<Call> read_call(const Message& m, std::string& error);

// The frame of an answer, with the body attached in the same way.
std::optional<std::string> reply_frame(uint32_t id, Kind kind, std::string_view body, int& attach);
std::optional<ReplyHead> read_reply_head(const Message& m, std::string& error);

}  // namespace shell::wire
