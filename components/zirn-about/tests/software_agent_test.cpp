#include <gtest/gtest.h>

#include "zirn/software_agent.h"

TEST(SoftwareAgent, CleansTheNameAndTheVersion) {
    struct Row {
        const char* name;
        const char* version;
        const char* agent;
    } rows[] = {
        {"Tomel", "0.8.0", "Kestrune Tomel 0.8.0"},
        {"ZirnTomel", "0.8.0", "Kestrune Tomel 0.8.0"},
        {"  ZirnTomel\t", " 0.8.0 ", "Kestrune Tomel 0.8.0"},
        {"Zirnotes", "1", "Kestrune Zirnotes 1"},       // a lower-case letter follows
        {"Zirn Tomel", "0.8.0", "Kestrune ZirnTomel 0.8.0"},  // so does a space
        {"Zirn", "2", "Kestrune Zirn 2"},
        {"ZirnZ", "", "Kestrune Z"},
        {"Tomel", "1.2.3 beta+build-7", "Kestrune Tomel 1.2.3beta+build-7"},
        {"T\xC3\xB6mel", "0.8.0-\xCE\xB1", "Kestrune Tmel 0.8.0-"},  // non-ASCII letters dropped
        {"Tomel", "", "Kestrune Tomel"},
        {"Tomel", "(!)", "Kestrune Tomel"},
        {"--- !!", "0.8.0", "Kestrune"},
        {"", "", "Kestrune"},
        // White space of the wider kind counts for the "Zirn" rule's trim.
        {"\xC2\xA0ZirnTomel", "0.8.0", "Kestrune Tomel 0.8.0"},
    };
    for (const Row& r : rows) EXPECT_EQ(zirn::software_agent(r.name, r.version), r.agent) << r.name << " / " << r.version;
}
