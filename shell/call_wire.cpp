#include "call_wire.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

namespace shell::wire {

namespace {

template <class T>
void put(std::string& out, T value) {
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    out.append(raw, sizeof(T));
}

template <class T>
T take(const std::string& in, size_t at) {
    T value;
    std::memcpy(&value, in.data() + at, sizeof(T));
    return value;
}

// The body as it travels: inline, or attached in a new memory file.
bool place_body(std::string& frame, std::string_view body, int& attach) {
    attach = -1;
    if (body.size() <= kInlineMax) {
        frame.append(body);
        return true;
    }
    attach = memory_file(body.data(), body.size());
    return attach >= 0;
}

// Whether the file holds at least `size` bytes.
bool holds(int fd, uint64_t size) {
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_size >= 0 && static_cast<uint64_t>(st.st_size) >= size;
}

}  // namespace

Message::Message(Message&& other) noexcept : data(std::move(other.data)), fd(other.fd) { other.fd = -1; }

Message& Message::operator=(Message&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) close(fd);
        data = std::move(other.data);
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

Message::~Message() {
    if (fd >= 0) close(fd);
}

int memory_file(const char* data, size_t size) {
    int fd = memfd_create("zirn-call", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

bool read_file_into(int fd, char* out, uint64_t size) {
    if (!holds(fd, size)) return false;
    uint64_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, out + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

bool send_frame(int socket, std::string_view frame, int fd) {
    iovec io{const_cast<char*>(frame.data()), frame.size()};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    for (;;) {
        ssize_t n = sendmsg(socket, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        return static_cast<size_t>(n) == frame.size();
    }
}

int receive_frame(int socket, Message& out, bool wait) {
    out = Message{};
    out.data.resize(kFrameMax);
    iovec io{out.data.data(), out.data.size()};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    // Room for more than one descriptor: any beyond the first are closed.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
    } while (n < 0 && errno == EINTR);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (out.fd < 0)
                out.fd = fd;
            else
                close(fd);
        }
    }
    if (n < 0) return -1;
    if (n == 0) return 0;
    if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
        errno = EMSGSIZE;
        return -1;
    }
    out.data.resize(static_cast<size_t>(n));
    return 1;
}

std::optional<std::string> call_frame(uint32_t id, std::string_view secret, std::string_view name,
                                      std::string_view args, int& attach) {
    attach = -1;
    if (secret.size() > kSecretMax || name.size() > kNameMax) return std::nullopt;
    std::string frame;
    frame.reserve(kCallHead + secret.size() + name.size() + std::min(args.size(), kInlineMax));
    put<uint32_t>(frame, id);
    put<uint32_t>(frame, static_cast<uint32_t>(secret.size()));
    put<uint32_t>(frame, static_cast<uint32_t>(name.size()));
    put<uint64_t>(frame, args.size());
    put<uint8_t>(frame, args.size() > kInlineMax ? 1 : 0);
    frame.append(secret);
    frame.append(name);
    if (!place_body(frame, args, attach)) return std::nullopt;
    return frame;
}

std::optional<Call> read_call(const Message& m, std::string& error) {
    const std::string& d = m.data;
    if (d.size() < kCallHead) {
        error = "the call was cut short";
        return std::nullopt;
    }
    Call call;
    call.id = take<uint32_t>(d, 0);
    uint32_t secret_size = take<uint32_t>(d, 4);
    uint32_t name_size = take<uint32_t>(d, 8);
    uint64_t args_size = take<uint64_t>(d, 12);
    bool attached = take<uint8_t>(d, 20) != 0;
    size_t at = kCallHead;
    if (secret_size > kSecretMax || name_size > kNameMax || d.size() - at < secret_size + name_size) {
        error = "the call was cut short";
        return std::nullopt;
    }
    call.secret.assign(d, at, secret_size);
    at += secret_size;
    call.name.assign(d, at, name_size);
    at += name_size;
    if (!attached) {
        if (args_size > kInlineMax || d.size() - at != args_size) {
            error = "the call's arguments were cut short";
            return std::nullopt;
        }
        call.args.assign(d, at, args_size);
        return call;
    }
    if (m.fd < 0 || d.size() != at) {
        error = "the call's arguments were missing";
        return std::nullopt;
    }
    // Nothing is allocated for a size the attached file does not hold.
    if (!holds(m.fd, args_size)) {
        error = "the call's arguments were cut short";
        return std::nullopt;
    }
    try {
        call.args.resize(args_size);
    } catch (const std::exception&) {
        error = "the call's arguments did not fit in memory";
        return std::nullopt;
    }
    if (!read_file_into(m.fd, call.args.data(), args_size)) {
        error = "the call's arguments were cut short";
        return std::nullopt;
    }
    return call;
}

std::optional<std::string> reply_frame(uint32_t id, Kind kind, std::string_view body, int& attach) {
    std::string frame;
    frame.reserve(kReplyHead + std::min(body.size(), kInlineMax));
    put<uint32_t>(frame, id);
    put<uint8_t>(frame, static_cast<uint8_t>(kind));
    put<uint8_t>(frame, body.size() > kInlineMax ? 1 : 0);
    put<uint64_t>(frame, body.size());
    if (!place_body(frame, body, attach)) return std::nullopt;
    return frame;
}

std::optional<ReplyHead> read_reply_head(const Message& m, std::string& error) {
    const std::string& d = m.data;
    if (d.size() < kReplyHead) {
        error = "the answer was cut short";
        return std::nullopt;
    }
    ReplyHead h;
    h.id = take<uint32_t>(d, 0);
    uint8_t kind = take<uint8_t>(d, 4);
    h.attached = take<uint8_t>(d, 5) != 0;
    h.size = take<uint64_t>(d, 6);
    if (kind > static_cast<uint8_t>(Kind::Error)) {
        error = "the call got an answer of an unknown kind";
        return std::nullopt;
    }
    h.kind = static_cast<Kind>(kind);
    bool fits = h.attached ? (m.fd >= 0 && d.size() == kReplyHead) : (d.size() - kReplyHead == h.size);
    if (!fits) {
        error = h.attached ? "the answer's bytes were missing" : "the answer was cut short";
        return std::nullopt;
    }
    return h;
}

}  // namespace shell::wire
