// Stand-in for the file watcher's state object until the watcher lands: the
// command table looks `watch` up by this type. Nothing registers it yet, so
// commands that take `watch` answer that it is not registered. The watcher's
// own header replaces this definition (and this file).
#pragma once

namespace tomel {

struct Watcher {};

}  // namespace tomel
