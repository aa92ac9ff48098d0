// The check of bytes in memory and of the same bytes as a file on disk must
// say the same: every verdict test goes through both roads.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "test_files.h"
#include "verify/verify.h"

namespace tomel::testing {

inline Result<SignatureCheck> verify_both_roads(const std::string& pdf, const std::set<std::string>& trusted) {
    Result<SignatureCheck> in_memory = verify_all_signatures(pdf, trusted);
    TempDir dir;
    write_file(dir / "checked.pdf", pdf);
    const int fd = ::open((dir / "checked.pdf").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    Result<SignatureCheck> on_disk = verify_signatures_of_file(fd, trusted);
    ::close(fd);
    EXPECT_EQ(bool(in_memory), bool(on_disk));
    if (in_memory && on_disk)
        EXPECT_EQ(signature_check_json(*in_memory), signature_check_json(*on_disk));
    else if (!in_memory && !on_disk)
        EXPECT_EQ(in_memory.error(), on_disk.error());
    return in_memory;
}

}  // namespace tomel::testing
