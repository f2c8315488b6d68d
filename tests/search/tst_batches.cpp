// Result items keep their paths as bytes, and the worker hands hits over in
// batches: both must give back exactly what the walk found, in its order.

#include "app/mainwindow.h"
#include "paths/utf8.h"
#include "results/draggablelistwidget.h"
#include "results/resultitem.h"
#include "search/searchthread.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

class BatchesTest : public QObject {
    Q_OBJECT

private slots:
    void item_gives_back_its_path_data();
    void item_gives_back_its_path();
    void walked_item_matches_the_decoded_path();
    void batches_keep_order_and_pace();
    void stopped_worker_sends_no_batch();
};

void BatchesTest::item_gives_back_its_path_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("shown");
    QTest::newRow("ascii") << u"/srv/docs/notes.txt"_s << u"notes.txt"_s;
    QTest::newRow("no folder") << u"notes.txt"_s << u"notes.txt"_s;
    QTest::newRow("root file") << u"/notes.txt"_s << u"notes.txt"_s;
    QTest::newRow("trailing separator") << u"/srv/docs/"_s << QString();
    QTest::newRow("chinese") << u"/srv/我的 文件/一 二.txt"_s << u"一 二.txt"_s;
    QTest::newRow("astral") << u"/srv/\U0001F600/\U00020000.txt"_s << u"\U00020000.txt"_s;
    // Bytes that are not UTF-8, as the walk escapes them.
    QTest::newRow("escaped byte") << u"/srv/a\xDCFF"
                                     u"b/c\xDC80.txt"_s
                                  << u"c\xDC80.txt"_s;
    QTest::newRow("escaped in folder only") << u"/srv/\xDCE9t\xDCE9/x"_s << u"x"_s;
    // Texts no bytes decode to: kept as they are.
    QTest::newRow("escapes spelling utf-8") << u"/srv/\xDCC3\xDCA9.txt"_s << u"\xDCC3\xDCA9.txt"_s;
    QTest::newRow("escape after a character") << u"/srv/\u00E9\xDC80"_s << u"\u00E9\xDC80"_s;
    QTest::newRow("lone high surrogate") << u"/srv/\xD800.txt"_s << u"\xD800.txt"_s;
    QTest::newRow("lone low surrogate") << u"/srv/\xDC00/y"_s << u"y"_s;
    QTest::newRow("empty") << QString() << QString();
}

void BatchesTest::item_gives_back_its_path()
{
    QFETCH(QString, path);
    QFETCH(QString, shown);
    const ResultItem item(path);
    QCOMPARE(item.data(Qt::UserRole).toString(), path);
    QCOMPARE(item.data(Qt::ToolTipRole).toString(), path);
    QCOMPARE(item.data(Qt::DisplayRole).toString(), shown);
    QCOMPARE(ResultItem::base_name(path), shown);
}

void BatchesTest::walked_item_matches_the_decoded_path()
{
    // A real folder whose name and file name are not UTF-8.
    QTemporaryDir dir;
    const QByteArray root = QFile::encodeName(dir.path());
    const QByteArray folder = root + "/caf\xE9";
    QVERIFY(::mkdir(folder.constData(), 0755) == 0);
    const QByteArray file = folder + "/\xC3\xA9\xFF.txt";
    const int fd = ::open(file.constData(), O_CREAT | O_WRONLY, 0644);
    QVERIFY(fd >= 0);
    ::close(fd);

    auto w = std::make_unique<MainWindow>();
    w->disk_selector->addItem(dir.path());
    w->disk_selector->setCurrentText(dir.path());
    w->search_box->setText(u".txt"_s);
    w->search_timer->stop();
    w->start_search();
    QTRY_COMPARE(w->progress_bar->value(), 1);
    QCOMPARE(w->result_list->count(), 1);
    const QString expected = finder::decode_path(file);
    QCOMPARE(w->result_list->item(0)->data(Qt::UserRole).toString(), expected);
    QCOMPARE(w->result_list->item(0)->data(Qt::DisplayRole).toString(), u"\u00E9\xDCFF.txt"_s);
    // QTemporaryDir cannot name these to remove them.
    ::unlink(file.constData());
    ::rmdir(folder.constData());
}

void BatchesTest::batches_keep_order_and_pace()
{
    QTemporaryDir dir;
    for (int d = 0; d < 5; ++d) {
        QDir(dir.path()).mkdir(QString::number(d));
        for (int f = 0; f < 40; ++f) {
            QFile file(dir.path() + u"/%1/f%2.txt"_s.arg(d).arg(f));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
    }
    SearchThread reference(u".txt"_s, dir.path());
    QStringList single;
    connect(
        &reference, &SearchThread::resultFound, &reference, [&](const QString &p) { single.append(p); },
        Qt::DirectConnection);
    reference.start();
    QVERIFY(reference.wait(30000));
    QCOMPARE(single.size(), 200);

    // The receiver takes nothing in until told: the first hit goes at once,
    // the next ones fill a batch up to its limit, and then the walk waits.
    SearchThread worker(u".txt"_s, dir.path());
    worker.deliver_in_batches(16);
    QList<SearchThread::Hits> batches;
    std::atomic<int> sent{0};
    connect(
        &worker, &SearchThread::hitsFound, &worker,
        [&](const SearchThread::Hits &hits) {
            batches.append(hits);
            ++sent;
        },
        Qt::DirectConnection);
    QSignalSpy finished(&worker, &SearchThread::finished);
    worker.start();
    QTRY_COMPARE(sent.load(), 1);
    QCOMPARE(batches.at(0).size(), 1);
    QVERIFY(!worker.isFinished()); // 199 hits cannot wait in one batch of 16
    while (!worker.isFinished()) {
        worker.hits_delivered();
        QTest::qWait(1);
    }
    QCOMPARE(finished.count(), 1);
    QStringList joined;
    for (const auto &batch : batches) {
        QVERIFY(batch.size() <= 16);
        for (const SearchThread::Hit &hit : batch) {
            QVERIFY(hit.folder.endsWith('/'));
            QVERIFY(!hit.name.contains('/'));
            joined.append(finder::decode_path(hit.folder + hit.name));
        }
        // The hits of one folder share its bytes.
        for (qsizetype i = 1; i < batch.size(); ++i)
            if (batch[i].folder == batch[i - 1].folder)
                QCOMPARE(batch[i].folder.constData(), batch[i - 1].folder.constData());
    }
    QCOMPARE(joined, single);
}

void BatchesTest::stopped_worker_sends_no_batch()
{
    QTemporaryDir dir;
    for (int f = 0; f < 50; ++f) {
        QFile file(dir.path() + u"/f%1.txt"_s.arg(f));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    SearchThread worker(u".txt"_s, dir.path());
    worker.deliver_in_batches(4);
    std::atomic<int> sent{0};
    connect(
        &worker, &SearchThread::hitsFound, &worker, [&] { ++sent; }, Qt::DirectConnection);
    QSignalSpy finished(&worker, &SearchThread::finished);
    worker.start();
    QTRY_COMPARE(sent.load(), 1); // then a batch of 4 fills and the walk waits
    worker.stop();                // wakes it; it ends without sending more
    QVERIFY(worker.wait(30000));
    QCOMPARE(sent.load(), 1);
    QCOMPARE(finished.count(), 0);
}

QTEST_MAIN(BatchesTest)
#include "tst_batches.moc"
