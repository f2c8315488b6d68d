#include "results/desktopopener.h"

#include <QProcess>

using namespace Qt::StringLiterals;

namespace finder {

bool open_with_desktop(const QString &target)
{
    // Started directly, never through a shell, so blanks and quotes in the
    // target stay one argument. The command shares our standard streams.
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.start(u"open"_s, {target});
    if (!process.waitForStarted(-1))
        return false;
    // Its exit status is the desktop's business; only a failure to start is ours.
    process.waitForFinished(-1);
    return true;
}

} // namespace finder
