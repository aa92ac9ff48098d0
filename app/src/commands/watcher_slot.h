// The file watcher is the state object commands name `watch`.
#pragma once

#include <zirn/watcher.h>

namespace tomel {

using Watcher = zirn::Watcher;

}  // namespace tomel
