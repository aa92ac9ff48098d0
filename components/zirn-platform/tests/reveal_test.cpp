// Revealing a file: the checks and the order of the roads with stand-in
// roads, then the real roads on a private session bus of their own, with a
// stand-in file manager on the bus and a stand-in folder application as the
// desktop's default for folders.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "zirn/reveal.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

struct Folder {
    fs::path root;
    explicit Folder(const std::string& tag) {
        char t[] = "/tmp/zirn-reveal-XXXXXX";
        root = mkdtemp(t);
        root /= tag;
        fs::create_directories(root);
    }
    ~Folder() { fs::remove_all(root.parent_path()); }
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(Reveal, ThePathIsCheckedBeforeAnyRoadAndTheRoadsRunInOrderUntilOneStarts) {
    Folder dir("checks");
    fs::path doc = dir.root / "May report.pdf";
    std::ofstream(doc) << "%PDF-1.7\n";
    fs::path gone = dir.root / "gone.pdf";

    struct Row {
        std::string what, path;
        std::vector<bool> starts;   // what each road answers
        std::vector<int> tried;     // the roads run, in order
        std::optional<std::string> answer;
    } rows[] = {
        {"relative path", "May report.pdf", {true}, {}, zirn::kRevealNoLocation},
        {"empty path", "", {true}, {}, zirn::kRevealNoLocation},
        {"file gone", gone, {true}, {}, zirn::kRevealGone},
        {"folder gone", (dir.root / "no-such/x.pdf").string(), {true}, {}, zirn::kRevealGone},
        {"first road starts", doc, {true, true}, {0}, std::nullopt},
        {"second road starts", doc, {false, true}, {0, 1}, std::nullopt},
        {"none starts", doc, {false, false}, {0, 1},
         "The folder could not be opened (road one and road two did not run)."},
    };
    for (const Row& r : rows) {
        std::vector<int> tried;
        std::vector<std::string> paths;
        std::vector<zirn::RevealRoad> roads;
        const char* names[] = {"road one", "road two"};
        for (size_t i = 0; i < r.starts.size(); ++i)
            roads.push_back({names[i], [&, i](const std::string& p) {
                                 tried.push_back(static_cast<int>(i));
                                 paths.push_back(p);
                                 return static_cast<bool>(r.starts[i]);
                             }});
        EXPECT_EQ(zirn::reveal_with(r.path, roads), r.answer) << r.what;
        EXPECT_EQ(tried, r.tried) << r.what;
        for (const std::string& p : paths) EXPECT_EQ(p, r.path) << r.what;  // whole, spaces and all
    }
    std::vector<std::string> order;
    for (const auto& road : zirn::desktop_reveal_roads()) order.push_back(road.name);
    EXPECT_EQ(order, (std::vector<std::string>{"the file manager", "the default folder application"}));
}

// --- the real roads --------------------------------------------------------
//
// This program runs itself again inside dbus-run-session: the child does one
// reveal on that private bus, prints what happened and exits before any test
// runs, so the bus and GLib's folders are its own from the first call.

namespace {

constexpr const char* kChildVar = "ZIRN_REVEAL_CHILD";

// A stand-in org.freedesktop.FileManager1 on its own connection and thread.
struct FakeFileManager {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    std::vector<std::string> calls;  // "<method>:<uris joined by space>|<startup id>"
    GMainLoop* loop = nullptr;
    std::thread thread;

    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<FakeFileManager*>(self_ptr);
        std::string seen = std::string(method) + ":";
        GVariantIter* it = nullptr;
        const char* startup = "";
        const char* uri = nullptr;
        g_variant_get(params, "(as&s)", &it, &startup);
        for (bool first = true; g_variant_iter_next(it, "&s", &uri); first = false) seen += (first ? "" : " ") + std::string(uri);
        g_variant_iter_free(it);
        seen += "|" + std::string(startup);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        std::lock_guard l(self->mu);
        self->calls.push_back(seen);
        self->cv.notify_all();
    }

    void start() {
        thread = std::thread([this] {
            GMainContext* ctx = g_main_context_new();
            g_main_context_push_thread_default(ctx);
            loop = g_main_loop_new(ctx, FALSE);
            const char* xml =
                "<node><interface name='org.freedesktop.FileManager1'>"
                "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
                "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
                "</interface></node>";
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
            char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            GDBusConnection* c = g_dbus_connection_new_for_address_sync(
                address,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(c, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
            GVariant* got = g_dbus_connection_call_sync(
                c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                nullptr);
            if (got) g_variant_unref(got);
            {
                std::lock_guard l(mu);
                ready = true;
                cv.notify_all();
            }
            g_main_loop_run(loop);
            g_object_unref(c);
            g_free(address);
            g_dbus_node_info_unref(info);
            g_main_loop_unref(loop);
            g_main_context_pop_thread_default(ctx);
            g_main_context_unref(ctx);
        });
        std::unique_lock l(mu);
        cv.wait(l, [&] { return ready; });
    }

    std::vector<std::string> wait_for_call() {
        std::unique_lock l(mu);
        cv.wait_for(l, std::chrono::seconds(10), [&] { return !calls.empty(); });
        return calls;
    }

    void stop() {
        g_main_loop_quit(loop);
        thread.join();
    }
};

// The child: one reveal of argv's path, with or without the stand-in file
// manager. Prints "answer:<failure>" and, with the file manager, each call it got.
int run_child(const char* mode, const char* path) {
    FakeFileManager fm;
    bool with_fm = std::string(mode) == "file-manager";
    if (with_fm) fm.start();
    std::optional<std::string> failed = zirn::reveal_path(path);
    std::printf("answer:%s\n", failed ? failed->c_str() : "");
    if (with_fm) {
        for (const std::string& call : fm.wait_for_call()) std::printf("call:%s\n", call.c_str());
        fm.stop();
    }
    std::fflush(stdout);
    return 0;
}

const int child_ran = [] {
    const char* mode = std::getenv(kChildVar);
    if (!mode || !*mode) return 0;
    const char* path = std::getenv("ZIRN_REVEAL_PATH");
    std::_Exit(run_child(mode, path ? path : ""));
    return 1;
}();

struct Desktop {
    Folder dir{"desktop"};
    fs::path seen = dir.root / "handler-saw.txt";

    // A default application for folders that writes its arguments down.
    void install_folder_handler() {
        fs::create_directories(dir.root / "data/applications");
        fs::create_directories(dir.root / "config");
        fs::path script = dir.root / "fake-files";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << seen.string() << ".tmp' && mv '"
                              << seen.string() << ".tmp' '" << seen.string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        std::ofstream(dir.root / "data/applications/fake-files.desktop")
            << "[Desktop Entry]\nType=Application\nName=Fake files\nExec=" << script.string()
            << " %u\nMimeType=inode/directory;\n";
        std::ofstream(dir.root / "config/mimeapps.list") << "[Default Applications]\ninode/directory=fake-files.desktop\n";
    }

    // Runs this program under a private bus in the given mode; its printed lines.
    std::vector<std::string> child(const std::string& mode, const std::string& path) {
        fs::create_directories(dir.root / "config");
        fs::create_directories(dir.root / "data");
        fs::create_directories(dir.root / "home");
        fs::path self = fs::read_symlink("/proc/self/exe");
        std::vector<std::string> env = {
            std::string(kChildVar) + "=" + mode, "ZIRN_REVEAL_PATH=" + path,
            "HOME=" + (dir.root / "home").string(), "XDG_DATA_HOME=" + (dir.root / "data").string(),
            "XDG_DATA_DIRS=" + (dir.root / "data").string(), "XDG_CONFIG_HOME=" + (dir.root / "config").string(),
            "XDG_CONFIG_DIRS=" + (dir.root / "config").string(), "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string runner = "/usr/bin/dbus-run-session";
        std::string dashes = "--";
        std::string program = self.string();
        char* argv[] = {runner.data(), dashes.data(), program.data(), nullptr};
        fs::path out = dir.root / ("child-" + mode + ".out");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, runner.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(out);
        std::vector<std::string> lines;
        std::istringstream in(read_file(out));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::string handler_saw() {
        for (int i = 0; i < 200 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return read_file(seen);
    }
};

std::string uri_of(const fs::path& p) {
    char* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string out = uri;
    g_free(uri);
    return out;
}

}  // namespace

TEST(RevealOnTheDesktop, TheFileManagerIsAskedOverTheBusToShowTheFileSelected) {
    Desktop d;
    // Characters a shell or a URI would act on travel as the file's own name.
    fs::path doc = d.dir.root / "May report #2 $(x) 100%.pdf";
    std::ofstream(doc) << "%PDF-1.7\n";
    std::vector<std::string> lines = d.child("file-manager", doc);
    EXPECT_EQ(lines, (std::vector<std::string>{"answer:", "call:ShowItems:" + uri_of(doc) + "|"}));
}

TEST(RevealOnTheDesktop, WithoutAFileManagerTheFolderGoesToTheDefaultFolderApplication) {
    Desktop d;
    d.install_folder_handler();
    fs::path folder = d.dir.root / "--help me";
    fs::create_directories(folder);
    fs::path doc = folder / "a.pdf";
    std::ofstream(doc) << "%PDF-1.7\n";
    EXPECT_EQ(d.child("no-file-manager", doc), (std::vector<std::string>{"answer:"}));
    // GIO hands a local folder over as its absolute path: one argument, never an option.
    EXPECT_EQ(d.handler_saw(), "1|" + folder.string());
}

TEST(RevealOnTheDesktop, WithNeitherTheSentenceNamesBothRoads) {
    Desktop d;
    fs::path doc = d.dir.root / "a.pdf";
    std::ofstream(doc) << "%PDF-1.7\n";
    EXPECT_EQ(d.child("no-file-manager", doc),
              (std::vector<std::string>{"answer:The folder could not be opened (the file manager and the default "
                                        "folder application did not run)."}));
    EXPECT_FALSE(fs::exists(d.seen));
}
