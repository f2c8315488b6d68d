// Where the settings live: the working directory for a build run from its
// tree, the user's configuration folder for an installed build, which starts
// from the settings file the installation ships.

#include "settings/resourcepath.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// A raw string, so the backslash escapes stay in the file as plain ASCII characters. The tests
// compare these bytes exactly, so a copy that parsed and rewrote the JSON could fail them.
const QByteArray kShipped =
    R"json({"disk": "/", "file_type": "\u6240\u6709\u6587\u4ef6 (*.*)", "filter_system_files": true})json";

// Creates the parent folders first, since opening a QFile for writing does not. The result of
// mkpath is not checked: if it fails, the open fails too and the caller gets false.
bool write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A missing or unreadable file gives the same empty array as an empty one, so comparing with
// non-empty content also proves that the file exists.
QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class ResourcePathTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void installed_rule_data();
    void installed_rule();
    void build_tree_keeps_the_working_directory();
    void first_use_copies_the_shipped_file();
    void existing_settings_are_kept();

private:
    std::unique_ptr<QTemporaryDir> tmp_;
    // Only a path: init does not create this folder, so a test can tell from its existence whether
    // the code under test wrote there.
    QString config_home_;
    QString app_config_;
};

// The application name becomes the last part of AppConfigLocation. It is set here because Qt Test
// runs this before the first init, which checks the resulting path.
void ResourcePathTest::initTestCase()
{
    QCoreApplication::setApplicationName(u"localfinder"_s);
}

void ResourcePathTest::init()
{
    tmp_ = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp_->isValid());
    config_home_ = tmp_->filePath(u"config"_s);
    // QStandardPaths looks this variable up at each call, so the tests write below the temporary
    // folder and leave the real user's configuration alone.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_home_));
    app_config_ = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    QCOMPARE(app_config_, config_home_ + u"/localfinder"_s);
}

void ResourcePathTest::cleanup()
{
    qunsetenv("XDG_CONFIG_HOME");
    tmp_.reset();
}

// Both paths are relative to the temporary folder, and an empty shipped path means that no file is
// written. Each failing row breaks one condition.
void ResourcePathTest::installed_rule_data()
{
    QTest::addColumn<QString>("executable_folder");
    QTest::addColumn<QString>("shipped");
    QTest::addColumn<bool>("installed");

    QTest::newRow("prefix/bin with the shipped file")
        << u"usr/bin"_s << u"usr/share/localfinder/settings.json"_s << true;
    QTest::newRow("a build tree's bin") << u"build/bin"_s << QString() << false;
    QTest::newRow("shipped file elsewhere") << u"usr/bin"_s << u"usr/share/other/settings.json"_s << false;
    // The file is where it belongs relative to the executable, opt/tools/../share, so only the
    // folder's name decides this row.
    QTest::newRow("not a bin folder") << u"opt/tools"_s << u"opt/share/localfinder/settings.json"_s << false;
    QTest::newRow("shipped file inside bin")
        << u"usr/bin"_s << u"usr/bin/share/localfinder/settings.json"_s << false;
}

void ResourcePathTest::installed_rule()
{
    QFETCH(QString, executable_folder);
    QFETCH(QString, shipped);
    QFETCH(bool, installed);

    const QString exe_dir = tmp_->filePath(executable_folder);
    QVERIFY(QDir().mkpath(exe_dir));
    if (!shipped.isEmpty())
        QVERIFY(write_file(tmp_->filePath(shipped), kShipped));

    const QString found = finder::shipped_settings_file(exe_dir);
    QCOMPARE(!found.isEmpty(), installed);
    // Canonical paths, because the two may spell one file differently, through ".." or a symbolic
    // link.
    if (installed)
        QCOMPARE(QFileInfo(found).canonicalFilePath(),
                 QFileInfo(tmp_->filePath(shipped)).canonicalFilePath());
}

void ResourcePathTest::build_tree_keeps_the_working_directory()
{
    // A folder where the shipped file would be, but it is not a file.
    const QString exe_dir = tmp_->filePath(u"build/bin"_s);
    QVERIFY(QDir().mkpath(exe_dir));
    QVERIFY(QDir().mkpath(tmp_->filePath(u"build/share/localfinder/settings.json"_s)));

    QCOMPARE(finder::resource_folder(exe_dir), QDir::currentPath());
    // Asking for the folder must not create the user's configuration folder as a side effect.
    QVERIFY(!QFileInfo::exists(app_config_));
    // This test runs from the build tree: so does resource_path.
    QCOMPARE(QDir::fromNativeSeparators(resource_path(u"settings.json"_s)),
             QDir(QDir::currentPath()).filePath(u"settings.json"_s));
}

void ResourcePathTest::first_use_copies_the_shipped_file()
{
    const QString exe_dir = tmp_->filePath(u"prefix/bin"_s);
    QVERIFY(QDir().mkpath(exe_dir));
    const QString shipped = tmp_->filePath(u"prefix/share/localfinder/settings.json"_s);
    QVERIFY(write_file(shipped, kShipped));
    // Installed files are often read-only.
    QVERIFY(QFile::setPermissions(shipped,
                                  QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));

    QCOMPARE(finder::resource_folder(exe_dir), app_config_);
    const QString settings = app_config_ + u"/settings.json"_s;
    QCOMPARE(read_file(settings), kShipped);
    // QFile::copy carries the source's permissions over, so a plain copy of the read-only file
    // could not be saved to later.
    QVERIFY(QFile::permissions(settings) & QFileDevice::WriteOwner);
    // The shipped file itself is left alone.
    QCOMPARE(read_file(shipped), kShipped);
}

void ResourcePathTest::existing_settings_are_kept()
{
    const QString exe_dir = tmp_->filePath(u"prefix/bin"_s);
    QVERIFY(QDir().mkpath(exe_dir));
    QVERIFY(write_file(tmp_->filePath(u"prefix/share/localfinder/settings.json"_s), kShipped));
    // All three values differ from the shipped ones, so a merge would show as well as an
    // overwrite.
    const QByteArray mine = R"({"disk": "/home", "file_type": "x", "filter_system_files": false})";
    QVERIFY(write_file(app_config_ + u"/settings.json"_s, mine));

    QCOMPARE(finder::resource_folder(exe_dir), app_config_);
    QCOMPARE(read_file(app_config_ + u"/settings.json"_s), mine);
}

// Creates a QCoreApplication only, so the test needs no display.
QTEST_GUILESS_MAIN(ResourcePathTest)
#include "tst_resourcepath.moc"
