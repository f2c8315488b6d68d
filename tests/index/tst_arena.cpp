// The index's arenas: they grow without moving, move only past their
// reservation, and hold exactly what a plain string would.

#include "index/arena.h"

#include <QtTest>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

using finder::Arena;

// Puts Arena through plain growth, random edits, appends from its own memory, moves and a cap on
// address space, checking addresses as well as contents. The pointer from data() is what tells
// growth in place from a move, so several tests keep an early one and compare it later. Qt Test
// calls the private slots in turn and feeds the rows of the slot ending in _data to the slot it is
// named after. The slots share no state, as each test makes its own arenas. The capped case runs
// in a forked child, which hands back its verdict as an exit code.
class ArenaTest : public QObject {
    Q_OBJECT

private slots:
    void grows_in_place_and_keeps_what_it_holds();
    void holds_what_a_string_holds_data();
    void holds_what_a_string_holds();
    void appends_from_itself_while_it_moves();
    void moving_hands_over_the_memory();
    void grows_where_address_space_is_capped();
};

void ArenaTest::grows_in_place_and_keeps_what_it_holds()
{
    // Well past the point where it asks for huge pages.
    constexpr std::uint32_t kCount = 3u << 20;
    Arena<std::uint32_t> arena;
    arena.push_back(0);
    const std::uint32_t *first = arena.data();
    for (std::uint32_t i = 1; i < kCount; ++i)
        arena.push_back(i);
    QCOMPARE(arena.data(), first);
    QCOMPARE(arena.size(), std::size_t(kCount));
    QVERIFY(arena.capacity() >= arena.size());
    // Capacity counts records, so it is turned into bytes before checking that whole granules are
    // committed.
    QCOMPARE(arena.capacity() * sizeof(std::uint32_t) % finder::pages::granule(), std::size_t(0));
    // What it commits is what the memory budget counts: near what it holds.
    QVERIFY2(arena.capacity() <=
                 arena.size() + arena.size() / 8 + finder::pages::kHuge / sizeof(std::uint32_t),
             qPrintable(QStringLiteral("%1 committed for %2").arg(arena.capacity()).arg(arena.size())));
    // Each record was given its own index, so one lost, doubled or misplaced shows up as a
    // mismatch.
    for (std::uint32_t i = 0; i < kCount; ++i) {
        if (arena[i] != i)
            QFAIL(qPrintable(QStringLiteral("record %1 holds %2").arg(i).arg(arena[i])));
    }
    // Asks for 6,291,456 records, 24 MiB, which must still fit the default reservation: the
    // address may not change.
    arena.reserve(2 * kCount);
    QCOMPARE(arena.data(), first);
    QVERIFY(arena.capacity() >= 2 * kCount);
}

void ArenaTest::holds_what_a_string_holds_data()
{
    // The first reservation, in bytes: small ones move many times.
    QTest::addColumn<int>("reserve");
    QTest::addColumn<int>("seed");
    QTest::newRow("moves often") << 4096 << 1;
    QTest::newRow("moves a few times") << 65536 << 2;
    QTest::newRow("moves a few times, other seed") << 65536 << 3;
    // Zero picks the default constructor in the test, and with it the default reservation.
    QTest::newRow("never moves") << 0 << 4;
}

void ArenaTest::holds_what_a_string_holds()
{
    QFETCH(int, reserve);
    QFETCH(int, seed);
    Arena<char> arena = reserve > 0 ? Arena<char>(std::size_t(reserve)) : Arena<char>();
    std::string expected;
    // A fixed seed per row, so a failing run can be repeated.
    std::mt19937 random(static_cast<unsigned>(seed));
    QStringList done; // what was done, printed when the two differ
    for (int step = 0; step < 4000; ++step) {
        const unsigned what = random() % 6;
        // About one draw in eight ranges up to 19999, the others up to 39, so small edits mix with
        // jumps past a 4096-byte reservation. Zero comes up too.
        const std::size_t n = random() % (random() % 8 == 0 ? 20000 : 40);
        const char c = static_cast<char>('a' + random() % 26);
        switch (what) {
        case 0:
            arena.push_back(c);
            expected.push_back(c);
            done.append(QStringLiteral("push_back"));
            break;
        case 1:
            arena.append(std::string(n, c));
            expected.append(n, c);
            done.append(QStringLiteral("append %1").arg(n));
            break;
        case 2: {
            // The new room is filled through the returned pointer before the arena is touched
            // again, since later growth may move it.
            char *at = arena.extend(n);
            for (std::size_t i = 0; i < n; ++i)
                at[i] = static_cast<char>(c + i % 3);
            for (std::size_t i = 0; i < n; ++i)
                expected.push_back(static_cast<char>(c + i % 3));
            done.append(QStringLiteral("extend %1").arg(n));
            break;
        }
        case 3: {
            // The min keeps the unsigned subtraction from wrapping: with 5 held and n at 30, it
            // shrinks to 0.
            const std::size_t to = expected.size() - std::min(n, expected.size());
            arena.shrink(to);
            expected.resize(to);
            done.append(QStringLiteral("shrink to %1").arg(to));
            break;
        }
        case 4:
            // Reserving must change no contents, so the string is left alone and the comparison
            // below checks just that.
            arena.reserve(arena.size() + 8 * n);
            done.append(QStringLiteral("reserve %1 more").arg(8 * n));
            break;
        default:
            arena.append(arena.data(), std::min<std::size_t>(arena.size(), 7)); // from itself
            expected.append(expected, 0, std::min<std::size_t>(expected.size(), 7));
            done.append(QStringLiteral("append its own start"));
            break;
        }
        if (arena.size() != expected.size() || std::string_view(arena.data(), arena.size()) != expected ||
            arena.capacity() < arena.size()) {
            // Only the last 12 operations are printed; with fewer done, the start is held at 0.
            QFAIL(qPrintable(QStringLiteral("differs after %1 steps: %2")
                                 .arg(step + 1)
                                 .arg(done.mid(std::max<qsizetype>(0, done.size() - 12)).join(u", "))));
        }
    }
}

void ArenaTest::appends_from_itself_while_it_moves()
{
    // Full to the end of its reservation, so the append moves it.
    const std::size_t page = finder::pages::granule();
    Arena<char> arena(page);
    for (std::size_t i = 0; i < page; ++i)
        arena.push_back(static_cast<char>('a' + i % 26));
    // Kept for comparison only: once the arena has moved, this address must not be read.
    const char *before = arena.data();
    arena.append(arena.data(), page);
    QVERIFY(arena.data() != before);
    QCOMPARE(arena.size(), 2 * page);
    // The second copy starts again at 'a', hence the remainder by page first: with a page of 4096,
    // index 4096 must hold 'a', where 4096 % 26 alone would give 'o'.
    for (std::size_t i = 0; i < 2 * page; ++i)
        QCOMPARE(arena[i], static_cast<char>('a' + i % page % 26));
}

void ArenaTest::moving_hands_over_the_memory()
{
    Arena<int> a;
    for (int i = 0; i < 1000; ++i)
        a.push_back(i);
    const int *held = a.data();
    Arena<int> b(std::move(a));
    QCOMPARE(b.data(), held);
    QCOMPARE(b.size(), std::size_t(1000));
    QCOMPARE(a.size(), std::size_t(0));
    QCOMPARE(a.capacity(), std::size_t(0));
    a.push_back(7); // what was moved from is usable
    QCOMPARE(a[0], 7);
    // The target already holds a record here, so this also covers assigning over memory in use.
    a = std::move(b);
    QCOMPARE(a.data(), held);
    QCOMPARE(a.back(), 999);
    a = {};
    QCOMPARE(a.size(), std::size_t(0));
    QCOMPARE(a.capacity(), std::size_t(0));
}

void ArenaTest::grows_where_address_space_is_capped()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the sanitizer's shadow memory does not fit under a cap on address space");
#else
    // Under a cap smaller than one reservation (ulimit -v), it reserves what
    // it needs and moves as it grows; past the cap it says so by throwing.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    // The cap holds for a whole process, so only the child takes it on. It leaves by _exit, never
    // returning into the test runner it was forked from. Its codes: 10 no cap set, 11 wrong
    // contents, 12 no throw, 13 size changed, 0 all well.
    if (child == 0) {
        long pages = 0;
        if (FILE *status = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(status, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(status);
        }
        // What the process already maps, plus 256 MiB: the cap counts all its address space, not
        // just the arena's.
        const rlim_t cap = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
        const rlimit limit{cap, cap};
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0)
            ::_exit(10);
        Arena<char> arena;
        // 262,144 appends of 64 bytes make 16 MiB, well within the room left.
        for (int i = 0; i < (16 << 20) / 64; ++i)
            arena.append(std::string(64, static_cast<char>('a' + i % 26)));
        for (int i = 0; i < (16 << 20) / 64; ++i) {
            // The last byte of each 64-byte block tells whether the block arrived whole and in its
            // place.
            if (arena[std::size_t(i) * 64 + 63] != 'a' + i % 26)
                ::_exit(11);
        }
        try {
            // 1 GiB cannot fit in the 256 MiB of headroom, so this has to throw.
            arena.reserve(std::size_t(1) << 30);
            ::_exit(12);
        } catch (const std::bad_alloc &) {
        }
        // The failed reserve must leave the 16 MiB held as they were.
        if (arena.size() != std::size_t(16) << 20)
            ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    // The exit code means something only if the child exited by itself, so this comes before
    // reading it.
    QVERIFY2(WIFEXITED(status), "the child ended by a signal");
    QCOMPARE(WEXITSTATUS(status), 0);
#endif
}

QTEST_GUILESS_MAIN(ArenaTest)
#include "tst_arena.moc"
