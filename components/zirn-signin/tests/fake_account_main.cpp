// The fake account service as a program for the end-to-end tests: prints
// its port on the first line and serves until stdin closes or it is killed.
#include <cstdio>
#include <iostream>
#include <thread>

#include "fake_account.h"

int main() {
    zirn_test::FakeAccount fake;
    std::printf("%d\n", fake.port());
    std::fflush(stdout);
    std::string ignored;
    while (std::getline(std::cin, ignored)) {}
    fake.stop();
    return 0;
}
