#include "save/identity.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "base/config.h"
#include "settings/settings_cmds.h"
#include "zirn/recent.h"
#include "zirn/profile_json.h"
#include "zirn/software_agent.h"
#include "zirn/text.h"

namespace tomel {

namespace {

constexpr size_t kNameLimit = 255;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::optional<std::string> usable(std::string_view text) {
    std::string_view trimmed = zirn::trim_unicode_space(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> account_gecos() {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (!found || !found->pw_gecos) return std::nullopt;
    return std::string(found->pw_gecos);
}

}  // namespace

std::optional<std::string> sanitize_author_name(std::string_view text) {
    std::u32string chars = zirn::utf8_decode_lossy(text);
    std::u32string joined;
    bool gap = false;
    for (char32_t c : chars) {
        if (zirn::is_unicode_white_space(c) || is_control(c)) {
            gap = !joined.empty();
            continue;
        }
        if (gap) joined += U' ';
        gap = false;
        joined += c;
    }
    if (joined.size() > kNameLimit) joined.resize(kNameLimit);
    while (!joined.empty() && joined.back() == U' ') joined.pop_back();
    if (joined.empty()) return std::nullopt;
    std::string out;
    for (char32_t c : joined) zirn::append_utf8(out, c);
    return out;
}

std::optional<std::string> os_display_name() {
    std::optional<std::string> gecos = account_gecos();
    if (!gecos) return std::nullopt;
    // The later comma-separated parts are office and telephone.
    return usable(zirn::utf8_lossy(std::string_view(*gecos).substr(0, gecos->find(','))));
}

std::optional<std::string> login_name_from_env(const std::function<const char*(const char*)>& env) {
    for (const char* var : {"USER", "LOGNAME", "USERNAME"}) {
        const char* v = env ? env(var) : std::getenv(var);
        if (!v || !zirn::is_valid_utf8(v)) continue;
        return usable(v);
    }
    return std::nullopt;
}

SystemNames system_names() { return {os_display_name(), login_name_from_env()}; }

std::optional<std::string> document_author_name(bool on, const std::optional<std::string>& account_name,
                                                const SystemNames& system) {
    if (!on) return std::nullopt;
    if (account_name)
        if (auto name = sanitize_author_name(*account_name)) return name;
    if (system.display) return sanitize_author_name(*system.display);
    if (system.login) return sanitize_author_name(*system.login);
    return std::nullopt;
}

Result<std::string> prefs_path() {
    std::optional<std::string> folder = zirn::kestrune_folder();
    if (!folder) return Result<std::string>::fail(kNoPrefsFolder);
    return Result<std::string>::ok(*folder + "/prefs.json");
}

bool read_name_in_documents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return true;
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json prefs = zirn::parse_profile_json(text.str());
    if (!prefs.is_object()) return true;
    auto it = prefs.find("nameInDocuments");
    return it == prefs.end() || !it->is_boolean() || it->get<bool>();
}

bool read_name_in_documents() {
    Result<std::string> path = prefs_path();
    return !path || read_name_in_documents(*path);
}

std::optional<std::string> write_name_in_documents(const std::string& path, bool on) {
    nlohmann::json prefs = nlohmann::json::object();
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            nlohmann::json old = zirn::parse_profile_json(text.str());
            if (old.is_object()) prefs = std::move(old);
        }
    }
    prefs["nameInDocuments"] = on;
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::filesystem::create_directories(folder, ec);
    if (ec) return ec.message();
    std::string text = prefs.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string temp = path + "." + std::to_string(getpid()) + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::string(std::strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            close(fd);
            unlink(temp.c_str());
            return std::string(std::strerror(err));
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(temp.c_str());
        return std::string(std::strerror(err));
    }
    return std::nullopt;
}

std::optional<std::string> write_name_in_documents(bool on) {
    Result<std::string> path = prefs_path();
    if (!path) return path.error();
    return write_name_in_documents(*path, on);
}

namespace {

// The settings without asking the keyring for the token: a save must not
// wait on the Secret Service (or its unlock prompt) for a name it never uses.
struct NoToken final : zirn::TokenStore {
    std::optional<std::string> get() override { return std::nullopt; }
    void put(const std::string&) override {}
    void erase() override {}
};

std::optional<std::string> account_name(App& app) {
    Expected<std::string> path = settings_path(app);
    if (!path) return std::nullopt;
    NoToken none;
    return zirn::account_display_name(zirn::read_settings_file(*path, none));
}

}  // namespace

SaveIdentity identity_for_save(App& app, std::string_view app_name) {
    return {zirn::software_agent(app_name, Identity{}.version),
            document_author_name(read_name_in_documents(), account_name(app))};
}

bool name_in_documents_get() { return read_name_in_documents(); }

std::optional<std::string> name_in_documents_set(bool on) { return write_name_in_documents(on); }

std::optional<std::string> name_in_documents_preview(App& app) {
    return document_author_name(true, account_name(app));
}

}  // namespace tomel
