/*
 * Turns the settings file's bytes into a JSON object, and that object into selector indexes and a
 * checkbox state, with a default in place of an error.
 */
#include "settings/settingsfile.h"

#include <QJsonDocument>
#include <QJsonValue>

using namespace Qt::StringLiterals;

namespace finder {

namespace {

QString string_member(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

} // namespace

QJsonObject settings_from_bytes(const QByteArray &bytes)
{
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    return document.isObject() ? document.object() : QJsonObject{};
}

SettingsChoices settings_choices(const QJsonObject &settings, const QStringList &disks,
                                 const QStringList &file_types)
{
    SettingsChoices choices;
    // An absent member is looked up as an empty text, which gives -1 unless an entry is itself
    // empty.
    choices.disk_index = disks.indexOf(string_member(settings, u"disk"_s));
    choices.file_type_index = file_types.indexOf(string_member(settings, u"file_type"_s));
    const QJsonValue filter = settings.value(u"filter_system_files"_s);
    // A stored "false" or 0 is not a bool, so the box stays ticked.
    choices.filter_system_files = filter.isBool() ? filter.toBool() : true;
    return choices;
}

} // namespace finder
