/*
 * Supplies the selector's labels and reads the extensions back out of a label's text, so the
 * patterns shown in parentheses are the filter itself.
 */
#include "search/filetypes.h"

#include <QCoreApplication>

using namespace Qt::StringLiterals;

namespace finder {

QStringList file_type_labels()
{
    return {
        QCoreApplication::translate("MainWindow", "所有文件 (*.*)"),
        QCoreApplication::translate("MainWindow", "文档 (*.doc *.docx *.pdf *.txt *.md)"),
        QCoreApplication::translate("MainWindow", "图片 (*.jpg *.jpeg *.png *.gif *.bmp)"),
        QCoreApplication::translate("MainWindow", "音频 (*.mp3 *.wav *.ogg)"),
        QCoreApplication::translate("MainWindow", "视频 (*.mp4 *.avi *.mov)"),
    };
}

std::optional<QStringList> extensions_of_label(const QString &label)
{
    // The whole label is matched before any parsing, because "*.*" would otherwise come out as the
    // extension ".*".
    if (label == file_type_labels().constFirst())
        return std::nullopt;

    // Between the first "(" and the next "(" or the end; a label without one
    // names no extension.
    QStringView text;
    if (const qsizetype open = label.indexOf(u'('); open >= 0) {
        text = QStringView(label).mid(open + 1);
        if (const qsizetype next = text.indexOf(u'('); next >= 0)
            text = text.left(next);
    }
    while (text.startsWith(u')'))
        text = text.mid(1);
    // The closing parenthesis clings to the last pattern: "*.md)" must become "*.md".
    while (text.endsWith(u')'))
        text.chop(1);

    QStringList extensions;
    qsizetype i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i].isSpace())
            ++i;
        const qsizetype start = i;
        while (i < text.size() && !text[i].isSpace())
            ++i;
        const QStringView word = text.mid(start, i - start);
        if (!word.startsWith(u"*."))
            continue;
        // The word begins with "*.", so one asterisk is counted and the dot stays: "*.PDF" gives
        // ".pdf".
        qsizetype stars = 0;
        while (stars < word.size() && word[stars] == u'*')
            ++stars;
        extensions.append(word.mid(stars).toString().toLower());
    }
    // A label without patterns gives an empty list, which differs from nullopt: it names no type,
    // rather than lifting the filter.
    return extensions;
}

} // namespace finder
