// Reading, applying and writing the three remembered choices.

#include "app/mainwindow.h"

#include "settings/resourcepath.h"
#include "settings/settingsjson.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

using namespace Qt::StringLiterals;

namespace {

const QString kSettingsFile = u"settings.json"_s;

// Far beyond the one line we write; anything larger is not ours.
constexpr qint64 kMaxSettingsBytes = 64 * 1024;

// Reads the file's JSON object. Whatever cannot be read as one (not a regular
// file, too large, unreadable, not JSON, not an object) counts as an empty
// mapping, so the program always starts.
QJsonObject read_settings_object(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > kMaxSettingsBytes)
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.read(kMaxSettingsBytes + 1);
    file.close();
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    return document.isObject() ? document.object() : QJsonObject{};
}

// A member of another type than the one we write counts as absent.
QString string_member(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

void select_text(QComboBox *selector, const QString &text)
{
    const int index = selector->findText(text);
    if (index >= 0)
        selector->setCurrentIndex(index);
}

} // namespace

QJsonObject MainWindow::load_settings() const
{
    const QString path = resource_path(kSettingsFile);
    if (!QFileInfo::exists(path))
        return QJsonObject{{u"filter_system_files"_s, true}};
    return read_settings_object(path);
}

void MainWindow::apply_settings()
{
    select_text(disk_selector, string_member(settings, u"disk"_s));
    select_text(file_type_selector, string_member(settings, u"file_type"_s));
    const QJsonValue filter = settings.value(u"filter_system_files"_s);
    filter_system_files_checkbox->setChecked(filter.isBool() ? filter.toBool() : true);
}

void MainWindow::save_settings() const
{
    const QByteArray content =
        finder::settings_json(disk_selector->currentText(), file_type_selector->currentText(),
                              filter_system_files_checkbox->isChecked());
    // Written aside and renamed over the old file, so a crash or a full disk
    // leaves the previous file whole. A failed write changes nothing else.
    QSaveFile file(resource_path(kSettingsFile));
    if (file.open(QIODevice::WriteOnly) && file.write(content) == content.size())
        file.commit();
}
