// Arbitrary labels through extensions_of_label: every word it gives is an
// extension the walk can compare with a file's, a dot and then lower case.

#include "search/filetypes.h"

#include <QString>

using namespace Qt::StringLiterals;

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void check(const QString &label)
{
    const std::optional<QStringList> extensions = finder::extensions_of_label(label);
    if (label == finder::file_type_labels().constFirst()) {
        require(!extensions.has_value());
        return;
    }
    require(extensions.has_value());
    // Each word came from a "*." in the label.
    require(extensions->size() <= label.count(u"*."_s));
    for (const QString &word : *extensions) {
        require(word.startsWith(u'.'));
        require(word == word.toLower());
        for (const QChar c : word)
            require(!c.isSpace());
    }

    // A label made of these words names them again, in the same order.
    QString rebuilt = u"x ("_s;
    for (const QString &word : *extensions)
        rebuilt += u" *"_s + word;
    rebuilt += u')';
    if (!extensions->isEmpty() && !extensions->constLast().endsWith(u')')) {
        const std::optional<QStringList> again = finder::extensions_of_label(rebuilt);
        require(again.has_value() && *again == *extensions);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check(QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size)));
    return 0;
}
