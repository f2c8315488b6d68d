// The scan a repeat search runs over kept names: a lower-cased term found in
// texts whose ASCII letters may be in either case, exactly where finding it in
// the text lower-cased would.
#include "index/namescan.h"

#include <QTest>

#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>

namespace {

std::size_t reference_find(std::string_view text, std::string_view term, std::size_t from)
{
    std::string folded;
    finder::append_folded(text, folded);
    return std::string_view(folded).find(term, from);
}

} // namespace

Q_DECLARE_METATYPE(finder::FoldedFinder::Width)

class NameScanTest : public QObject {
    Q_OBJECT
private slots:
    void finds_as_in_the_folded_text_data();
    void finds_as_in_the_folded_text();
    void agrees_with_the_folded_text_at_random_data();
    void agrees_with_the_folded_text_at_random();
    void chunks_hold_every_match_at_random();
    void chunks_scan_stops();
    void reads_stay_within_the_slack_data();
    void reads_stay_within_the_slack();
    void cleanup() { finder::FoldedFinder::use_width(finder::FoldedFinder::Width::Widest); }
};

void NameScanTest::finds_as_in_the_folded_text_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("term");
    QTest::addColumn<int>("from");
    QTest::newRow("upper-case letters") << QByteArray("Report.TXT") << QByteArray("t.txt") << 0;
    QTest::newRow("no match") << QByteArray("Report.TXT") << QByteArray("txtx") << 0;
    QTest::newRow("empty term") << QByteArray("abc") << QByteArray() << 2;
    QTest::newRow("term longer than text") << QByteArray("ab") << QByteArray("abc") << 0;
    QTest::newRow("at the very end") << QByteArray(40, 'a') + "XyZ" << QByteArray("xyz") << 0;
    QTest::newRow("from past the match") << QByteArray("abcABCabc") << QByteArray("abc") << 7;
    QTest::newRow("from at the end") << QByteArray("abc") << QByteArray("c") << 3;
    // Bytes one bit away from a letter: '@' is 'a' - 0x21, '`' folds to nothing.
    QTest::newRow("bytes beside the letters") << QByteArray("@[`{^_~") << QByteArray("`{") << 0;
    QTest::newRow("a letter's neighbours are not it")
        << QByteArray("@@@@@@@@@@@@@@@@@@@@`") << QByteArray("`") << 0;
    QTest::newRow("non-ASCII bytes stay as they are")
        << QByteArray("caf\xc3\x89 caf\xc3\xa9") << QByteArray("\xc3\xa9") << 0;
    QTest::newRow("zero bytes between names") << QByteArray("abc\0ABD\0abd", 11) << QByteArray("abd") << 0;
    QTest::newRow("one byte, many places") << QByteArray(100, 'Q') << QByteArray("q") << 33;
    QTest::newRow("first and last match, middle not")
        << QByteArray("aXXXb aYYYb aZZZb") << QByteArray("azzzb") << 0;
}

void NameScanTest::finds_as_in_the_folded_text()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, term);
    QFETCH(int, from);
    const std::string_view t(text.constData(), std::size_t(text.size()));
    const std::string_view n(term.constData(), std::size_t(term.size()));
    const finder::FoldedFinder finder(n);
    const std::size_t want = reference_find(t, n, std::size_t(from));
    QCOMPARE(finder.find(t, std::size_t(from)), want);
    // Slack that would match, were it read as text.
    const QByteArray padded =
        text + QByteArray(int(finder::FoldedFinder::kSlack), term.isEmpty() ? 'x' : term[0]);
    QCOMPARE(finder.find_padded(std::string_view(padded.constData(), t.size()), std::size_t(from)), want);
}

void NameScanTest::agrees_with_the_folded_text_at_random_data()
{
    QTest::addColumn<finder::FoldedFinder::Width>("width");
    QTest::newRow("widest scan here") << finder::FoldedFinder::Width::Widest;
    QTest::newRow("sixteen places at a time") << finder::FoldedFinder::Width::Sixteen;
    QTest::newRow("one place at a time") << finder::FoldedFinder::Width::OneByOne;
}

void NameScanTest::agrees_with_the_folded_text_at_random()
{
    QFETCH(finder::FoldedFinder::Width, width);
    finder::FoldedFinder::use_width(width);
    // Few distinct bytes, so matches and near misses are common, at every
    // length around the sixteen-byte steps and every alignment.
    std::mt19937 random(20261217);
    const char alphabet[] = {'a', 'A', 'b', 'B', '@', '`', '\0', '\xc3', '\xa9', '.', 'z', 'Z'};
    for (int round = 0; round < 20000; ++round) {
        std::string text(random() % 70, ' ');
        for (char &c : text)
            c = alphabet[random() % sizeof(alphabet)];
        std::string term(1 + random() % 5, ' ');
        for (char &c : term) {
            c = finder::fold_ascii(alphabet[random() % sizeof(alphabet)]);
            if (c == '\0')
                c = 'a';
        }
        const std::size_t from = text.empty() ? 0 : random() % (text.size() + 1);
        const finder::FoldedFinder finder(term);
        const std::size_t got = finder.find(text, from);
        const std::size_t want = reference_find(text, term, from);
        std::string padded = text + std::string(finder::FoldedFinder::kSlack, ' ');
        for (std::size_t i = text.size(); i < padded.size(); ++i)
            padded[i] = alphabet[random() % sizeof(alphabet)];
        const std::size_t got_padded =
            finder.find_padded(std::string_view(padded).substr(0, text.size()), from);
        // The same text ended by a zero byte, for a term without one.
        bool in_text = true, want_in_text = true;
        if (term.find('\0') == std::string::npos) {
            std::string z = text.substr(0, std::min(text.find('\0'), text.size())) + '\0';
            want_in_text = reference_find(z, term, 0) != std::string::npos;
            z += padded.substr(text.size());
            in_text = finder.in_padded_text(z.data());
        }
        QVERIFY2(in_text == want_in_text, qPrintable(QByteArray::fromStdString(text).toHex()));
        if (got != want || got_padded != want) {
            QFAIL(qPrintable(
                QStringLiteral("text %1, term %2, from %3: %4, not %5")
                    .arg(QByteArray::fromStdString(text).toHex(), QByteArray::fromStdString(term).toHex())
                    .arg(from)
                    .arg(qint64(got))
                    .arg(qint64(want))));
        }
    }
}

void NameScanTest::chunks_hold_every_match_at_random()
{
    // Many zero-ended texts back to back, as a store lays out names: where
    // a match begins, its chunks and its text's first must say it may; and
    // what the scan answers must not be "may" everywhere.
    std::mt19937 random(20261218);
    const char alphabet[] = {'a', 'A', 'b', 'B', 'c', 'd', 'E', 'f', '@', '\xc3', '\0', '\0'};
    std::size_t passed_over = 0, none = 0;
    const std::atomic<bool> stop{false};
    for (int round = 0; round < 3000; ++round) {
        std::string text(random() % 3000, ' ');
        for (char &c : text)
            c = alphabet[random() % sizeof(alphabet)];
        std::string term(2 + random() % 3, ' ');
        for (char &c : term)
            c = finder::fold_ascii(alphabet[random() % 10]);
        // Slack that would match, were it read as text.
        std::string padded = text;
        while (padded.size() < text.size() + finder::FoldedFinder::kSlack)
            padded += term;
        const std::string_view scanned = std::string_view(padded).substr(0, text.size());
        const finder::FoldedFinder finder(term);
        finder::MatchChunks chunks;
        QVERIFY(chunks.scan(finder, scanned, stop, 1 + random() % 400)); // steps that cut matches in two
        std::string folded;
        finder::append_folded(text, folded);
        const bool held = folded.find(term) != std::string::npos;
        QVERIFY2(chunks.none() == !held, qPrintable(QByteArray::fromStdString(text).toHex()));
        none += chunks.none() ? 1 : 0;
        for (int probe = 0; probe < 50 && !text.empty(); ++probe) {
            const std::size_t begin = random() % text.size();
            const std::size_t end = begin + 1 + random() % std::min<std::size_t>(300, text.size() - begin);
            const std::size_t at = folded.find(term, begin);
            const bool may = chunks.may_hold(begin, end);
            QVERIFY2(may || at == std::string::npos || at >= end,
                     qPrintable(QStringLiteral("term %1, [%2, %3), match at %4 in %5")
                                    .arg(QString::fromStdString(term))
                                    .arg(begin)
                                    .arg(end)
                                    .arg(at)
                                    .arg(QByteArray::fromStdString(text).toHex())));
            passed_over += may ? 0 : 1;
            // The text that begins at begin, up to its zero.
            const std::size_t zero = std::min(folded.find('\0', begin), folded.size());
            const bool in_text = folded.substr(begin, zero - begin).find(term) != std::string::npos;
            QVERIFY2(!in_text || chunks.may_hold_text(begin),
                     qPrintable(QStringLiteral("term %1, text at %2 in %3")
                                    .arg(QString::fromStdString(term))
                                    .arg(begin)
                                    .arg(QByteArray::fromStdString(text).toHex())));
        }
        // Past what was scanned, anything may be.
        QVERIFY(chunks.may_hold(text.size(), text.size() + 1));
    }
    QVERIFY(passed_over > 10000);
    QVERIFY(none > 100);
}

void NameScanTest::chunks_scan_stops()
{
    const std::string text = std::string(300000, 'x') + std::string(finder::FoldedFinder::kSlack, 'x');
    const std::string_view scanned = std::string_view(text).substr(0, 300000);
    const finder::FoldedFinder finder("abc");
    finder::MatchChunks chunks;
    QVERIFY(chunks.scan(finder, scanned, std::atomic<bool>(false)));
    QVERIFY(chunks.none());
    QVERIFY(!chunks.may_hold(0, 300000));
    // Stopped, it answers nothing: every chunk may hold a match.
    QVERIFY(!chunks.scan(finder, scanned, std::atomic<bool>(true)));
    QVERIFY(!chunks.none());
    QVERIFY(chunks.may_hold(0, 1));
}

// Two pages, the second unreadable: what ends right before it ends where the
// readable memory does, so a read past the promise faults.
class GuardedPage {
public:
    GuardedPage()
    {
        void *at = ::mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED)
            return;
        base_ = static_cast<char *>(at);
        if (::mprotect(base_ + size_, size_, PROT_NONE) != 0) {
            ::munmap(base_, 2 * size_);
            base_ = nullptr;
        }
    }
    ~GuardedPage()
    {
        if (base_ != nullptr)
            ::munmap(base_, 2 * size_);
    }
    GuardedPage(const GuardedPage &) = delete;
    GuardedPage &operator=(const GuardedPage &) = delete;
    bool ok() const { return base_ != nullptr; }
    std::size_t size() const { return size_; }
    // Where bytes readable ones begin so that they end at the guard.
    char *ending(std::size_t bytes) const { return base_ + size_ - bytes; }

private:
    std::size_t size_ = std::size_t(::sysconf(_SC_PAGESIZE));
    char *base_ = nullptr;
};

void NameScanTest::reads_stay_within_the_slack_data()
{
    QTest::addColumn<finder::FoldedFinder::Width>("width");
    QTest::addColumn<int>("term_size");
    const std::pair<const char *, finder::FoldedFinder::Width> widths[] = {
        {"widest", finder::FoldedFinder::Width::Widest},
        {"sixteen", finder::FoldedFinder::Width::Sixteen},
        {"one by one", finder::FoldedFinder::Width::OneByOne},
    };
    for (const auto &[name, width] : widths) {
        for (const int size : {1, 2, 3, 4, 15, 16, 17, 20, 31, 32, 33, 34, 35, 250})
            QTest::addRow("%s, term of %d", name, size) << width << size;
    }
}

void NameScanTest::reads_stay_within_the_slack()
{
    // Every text length and every way the term's bytes may lie in it, with
    // exactly the promised slack before an unreadable page: a scan that
    // reads one byte too far crashes here instead of passing.
    QFETCH(finder::FoldedFinder::Width, width);
    QFETCH(int, term_size);
    finder::FoldedFinder::use_width(width);
    const GuardedPage page;
    QVERIFY(page.ok());
    const std::string term(std::size_t(term_size), 'q');
    const finder::FoldedFinder finder(term);
    const std::size_t slack = finder::FoldedFinder::kSlack;
    for (std::size_t length = 0; length <= 300; ++length) {
        // A text of q's, then one of Q's matching everywhere: a match where
        // the term fits, and at every other place the first byte matches.
        for (const char fill : {'q', 'Q', 'x'}) {
            const std::string text(length, fill);
            const bool fits = fill != 'x' && length >= term.size();

            char *at = page.ending(length + slack);
            std::memcpy(at, text.data(), length);
            std::memset(at + length, 'q', slack); // slack that would match, were it read as text
            const std::size_t want = fits ? 0 : finder::FoldedFinder::npos;
            QCOMPARE(finder.find_padded(std::string_view(at, length)), want);
            QCOMPARE(finder.find_padded(std::string_view(at, length), length / 2),
                     fits && length / 2 + term.size() <= length ? length / 2 : finder::FoldedFinder::npos);

            // Without slack, find() reads nothing past the text.
            at = page.ending(length);
            std::memcpy(at, text.data(), length);
            QCOMPARE(finder.find(std::string_view(at, length)), want);

            // A zero-ended text: its zero, then the slack.
            at = page.ending(length + 1 + slack);
            std::memcpy(at, text.data(), length);
            at[length] = '\0';
            std::memset(at + length + 1, 'q', slack);
            QCOMPARE(finder.in_padded_text(at), fits);
        }
    }
}

QTEST_APPLESS_MAIN(NameScanTest)
#include "tst_namescan.moc"
