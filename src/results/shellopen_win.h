#pragma once

#include <string>

namespace finder {

// The Windows shell's default action for a path, as a double-click in the file
// manager performs it. Returns once the action has started; false if refused.
bool shell_open(const std::wstring &target);

} // namespace finder
