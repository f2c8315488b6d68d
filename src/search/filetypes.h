#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace finder {

// The five file-type labels in selector order; the first stands for all files.
QStringList file_type_labels();

// The extensions a label names: the words of its first parenthesis that begin
// with "*.", lower-cased, without their asterisks, in order, duplicates kept.
// Absent for the all-files label: no type filter.
std::optional<QStringList> extensions_of_label(const QString &label);

} // namespace finder
