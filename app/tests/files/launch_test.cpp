// launch_pdfs hands the start-up documents out once per process. The flag is
// process-wide, so this is the only test in this program that may call it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "command_harness.h"
#include "test_files.h"

using namespace tomel;
using namespace tomel::testing;
namespace fs = std::filesystem;

TEST(LaunchPdfs, OnceAProcessAndOnlyTheArgumentsThatAreFiles) {
    TempDir temp("tomel-launch");
    const fs::path dir = temp.path();
    fs::create_directories(dir / "folder");
    const char* pdf = "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\n"
                      "trailer<</Root 1 0 R>>\n%%EOF\n";
    std::ofstream(dir / "one.pdf") << pdf;
    std::ofstream(dir / "two.pdf") << pdf;

    // Without the registry the call fails and the documents stay to be taken.
    Harness bare(false);
    EXPECT_EQ(error_of(bare.call("launch_pdfs")), err("the state object `files` of command `launch_pdfs` is not registered"));

    Harness h;
    h.app.launch_args = {(dir / "one.pdf").string(), (dir / "folder").string(), (dir / "missing.pdf").string(),
                         (dir / "two.pdf").string()};
    // Two calls at the same moment: exactly one gets the documents.
    std::string answers[2];
    std::thread racers[2];
    for (int i = 0; i < 2; ++i) racers[i] = std::thread([&, i] { answers[i] = h.call("launch_pdfs").body; });
    for (auto& t : racers) t.join();
    const std::string empty = R"({"opened":[],"refused":[]})";
    ASSERT_TRUE((answers[0] == empty) != (answers[1] == empty)) << answers[0] << " / " << answers[1];
    auto choice = nlohmann::json::parse(answers[0] == empty ? answers[1] : answers[0]);
    ASSERT_EQ(choice["opened"].size(), 2u) << choice.dump();
    EXPECT_EQ(choice["opened"][0]["name"], "one.pdf");
    EXPECT_EQ(choice["opened"][1]["name"], "two.pdf");
    EXPECT_EQ(choice["refused"], nlohmann::json::array());
    Files& files = *h.app.state.find<Files>();
    EXPECT_EQ(files.map.size(), 2u);
    EXPECT_EQ(files.map.count(choice["opened"][0]["id"].get<std::string>()), 1u);
    // Reloading the page does not give them again.
    EXPECT_EQ(h.call("launch_pdfs").body, empty);
}
