#pragma once

#include "paths/nativepath.h"

namespace finder {

// Hands a file or folder to the desktop's default application: the shell's
// default action on Windows, `open` on macOS, `xdg-open` elsewhere. Commands run
// without a shell, with the target's exact name as their one argument, and are
// waited for. Answers false when the hand-over could not even be started.
bool open_with_desktop(const NativePath &target);

} // namespace finder
