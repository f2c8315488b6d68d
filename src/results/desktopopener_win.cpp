#include "results/desktopopener.h"

#include "results/shellopen_win.h"

namespace finder {

bool open_with_desktop(const QString &target)
{
    return shell_open(target.toStdWString());
}

} // namespace finder
