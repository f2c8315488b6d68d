#include "results/desktopopener.h"

#include <QProcess>

using namespace Qt::StringLiterals;

namespace finder {

bool open_with_desktop(const QString &target)
{
    // execute() forwards the standard streams and waits; its exit status is
    // the desktop's business, only a failure to start is ours (-2).
    return QProcess::execute(u"open"_s, {target}) != -2;
}

} // namespace finder
