#include "results/desktopopener.h"

#include "results/shellopen_win.h"

#include <QDir>

namespace finder {

bool open_with_desktop(const QString &target)
{
    // Hits read like C:/Users\Public\notes.txt; the shell is handed the
    // plain Windows form of the same path.
    return shell_open(QDir::toNativeSeparators(target).toStdWString());
}

} // namespace finder
