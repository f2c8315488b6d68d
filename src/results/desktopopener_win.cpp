#include "results/desktopopener.h"

#include "results/shellopen_win.h"

#include <algorithm>

namespace finder {

bool open_with_desktop(const NativePath &target)
{
    // Hits read like C:/Users\Public\notes.txt; the shell is handed the
    // plain Windows form of the same path.
    NativePath native = target;
    std::replace(native.begin(), native.end(), L'/', L'\\');
    return shell_open(native);
}

} // namespace finder
