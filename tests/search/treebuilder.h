#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

// Builds real folder trees for the tests: every path is relative to root, and
// a trailing "/" makes a folder.
inline void make_tree(const QString &root, const QStringList &paths)
{
    for (const QString &relative : paths) {
        const QString path = root + u'/' + relative;
        if (relative.endsWith(u'/')) {
            QDir().mkpath(path);
            continue;
        }
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write("x");
    }
}

// A tree wide enough that a walk over it takes a while: folders d0..dN each
// holding files f0..fM.txt.
inline QStringList many_files(int folders, int files_per_folder)
{
    QStringList paths;
    for (int d = 0; d < folders; ++d) {
        for (int f = 0; f < files_per_folder; ++f)
            paths.append(QStringLiteral("d%1/f%2.txt").arg(d).arg(f));
    }
    return paths;
}
