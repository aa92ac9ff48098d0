// Opens argv[1] through the desktop's default handler, in a fresh process so
// the test can point GLib's folders at its own handler first.
#include <cstdio>

#include "zirn/browser.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto failure = zirn::open_web_address(argv[1]);
    std::printf("%s", failure ? failure->c_str() : "");
    return failure ? 1 : 0;
}
