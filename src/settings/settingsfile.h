#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QStringList>

namespace finder {

// The settings mapping in a settings file's bytes. Whatever is not one JSON
// object (not JSON, an array, a bare value) counts as an empty mapping, so the
// program always starts.
QJsonObject settings_from_bytes(const QByteArray &bytes);

// What applying a mapping does to the three choices: the index each selector is
// set to, -1 where it keeps its entry, and the state of the filter box.
struct SettingsChoices {
    qsizetype disk_index = -1;
    qsizetype file_type_index = -1;
    bool filter_system_files = true;
};

// The stored drive root and label looked up among those offered, an exact,
// case-sensitive match of the whole text as the selectors' own lookup does. A
// member of another type than the one we write counts as absent.
SettingsChoices settings_choices(const QJsonObject &settings, const QStringList &disks,
                                 const QStringList &file_types);

} // namespace finder
