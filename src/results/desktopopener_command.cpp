#include "results/desktopopener.h"

#include <QProcess>

// The desktop's command for opening a file or folder, named by the build:
// `open` on macOS, `xdg-open` on the other desktops.
#ifndef FINDER_DESKTOP_OPENER
#error "FINDER_DESKTOP_OPENER names the command"
#endif

namespace finder {

bool open_with_desktop(const QString &target)
{
    // Started directly, never through a shell, so blanks and quotes in the
    // target stay one argument. The command shares our standard streams.
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.start(QStringLiteral(FINDER_DESKTOP_OPENER), {target});
    if (!process.waitForStarted(-1))
        return false;
    // Its exit status is the desktop's business; only a failure to start is ours.
    process.waitForFinished(-1);
    return true;
}

} // namespace finder
