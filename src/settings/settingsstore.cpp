// Reading, applying and writing the three remembered choices.

#include "app/mainwindow.h"

#include "settings/resourcepath.h"
#include "settings/settingsfile.h"
#include "settings/settingsjson.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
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
    return finder::settings_from_bytes(bytes);
}

QStringList item_texts(const QComboBox *selector)
{
    QStringList texts;
    texts.reserve(selector->count());
    for (int i = 0; i < selector->count(); ++i)
        texts.append(selector->itemText(i));
    return texts;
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
    // The lists are taken before any change: the handlers that a change fires
    // write the file but never touch the selectors' entries.
    const finder::SettingsChoices choices =
        finder::settings_choices(settings, item_texts(disk_selector), item_texts(file_type_selector));
    if (choices.disk_index >= 0)
        disk_selector->setCurrentIndex(int(choices.disk_index));
    if (choices.file_type_index >= 0)
        file_type_selector->setCurrentIndex(int(choices.file_type_index));
    filter_system_files_checkbox->setChecked(choices.filter_system_files);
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
