// A settings file's bytes through reading and applying to the form we write
// back. Whatever the file holds, the written form is one line of printable
// ASCII that reads back as exactly the choices it was written from.

#include "search/filetypes.h"
#include "settings/settingsfile.h"
#include "settings/settingsjson.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

using namespace Qt::StringLiterals;

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// The index a selector shows once the choice is applied: the chosen entry, or
// the first it started with.
qsizetype shown_index(qsizetype chosen, const QStringList &offered)
{
    return chosen >= 0 ? chosen : (offered.isEmpty() ? -1 : 0);
}

void check(const QJsonObject &settings, const QStringList &disks, const QStringList &labels)
{
    const finder::SettingsChoices choices = finder::settings_choices(settings, disks, labels);
    require(choices.disk_index >= -1 && choices.disk_index < disks.size());
    require(choices.file_type_index >= -1 && choices.file_type_index < labels.size());

    // A stored string that is offered is found, at its first place.
    const QJsonValue disk = settings.value(u"disk"_s);
    if (disk.isString() && disks.contains(disk.toString()))
        require(choices.disk_index == disks.indexOf(disk.toString()));
    if (choices.disk_index >= 0)
        require(disk.isString() && disks.at(choices.disk_index) == disk.toString());
    const QJsonValue label = settings.value(u"file_type"_s);
    if (label.isString() && labels.contains(label.toString()))
        require(choices.file_type_index == labels.indexOf(label.toString()));
    if (choices.file_type_index >= 0)
        require(label.isString() && labels.at(choices.file_type_index) == label.toString());
    const QJsonValue filter = settings.value(u"filter_system_files"_s);
    require(choices.filter_system_files == (filter.isBool() ? filter.toBool() : true));

    const qsizetype disk_shown = shown_index(choices.disk_index, disks);
    const qsizetype label_shown = shown_index(choices.file_type_index, labels);
    const QString disk_text = disk_shown >= 0 ? disks.at(disk_shown) : QString();
    const QString label_text = label_shown >= 0 ? labels.at(label_shown) : QString();
    const QByteArray written = finder::settings_json(disk_text, label_text, choices.filter_system_files);

    for (const char c : written)
        require(c >= 0x20 && c <= 0x7e);

    // Read back, it names what the window shows, and applying it again
    // changes nothing.
    const QJsonObject back = finder::settings_from_bytes(written);
    require(back.size() == 3);
    require(back.value(u"disk"_s) == QJsonValue(disk_text));
    require(back.value(u"file_type"_s) == QJsonValue(label_text));
    require(back.value(u"filter_system_files"_s) == QJsonValue(choices.filter_system_files));
    const finder::SettingsChoices again = finder::settings_choices(back, disks, labels);
    require(shown_index(again.disk_index, disks) == disk_shown);
    require(shown_index(again.file_type_index, labels) == label_shown);
    require(again.filter_system_files == choices.filter_system_files);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const QJsonObject settings = finder::settings_from_bytes(bytes);

    // As the window offers them; with no drive at all; and with whatever the
    // file stores offered too, so that any string it holds reaches the writer.
    const QStringList disks{u"C:/"_s, u"D:/"_s};
    const QStringList labels = finder::file_type_labels();
    check(settings, disks, labels);
    check(settings, {}, labels);

    QStringList any_disks = disks;
    QStringList any_labels = labels;
    if (const QJsonValue v = settings.value(u"disk"_s); v.isString())
        any_disks.append(v.toString());
    if (const QJsonValue v = settings.value(u"file_type"_s); v.isString())
        any_labels.append(v.toString());
    check(settings, any_disks, any_labels);
    return 0;
}
