// From process start to the window shown, the program's window against an
// empty QMainWindow, each in fresh processes taking turns.
//
//   bench_startup [--runs N]          runs both N times, prints the medians
//   bench_startup --child window|empty|chinese   one start, prints its milliseconds

#include "benchsupport.h"

#include "app/mainwindow.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Milliseconds since this process started, from the kernel's own record.
double since_process_start_ms()
{
    FILE *stat = std::fopen("/proc/self/stat", "r");
    unsigned long long start_ticks = 0;
    if (stat) {
        char buffer[4096];
        const size_t n = std::fread(buffer, 1, sizeof buffer - 1, stat);
        std::fclose(stat);
        buffer[n] = '\0';
        // Field 22, counted after the command name's closing parenthesis.
        const char *p = std::strrchr(buffer, ')');
        for (int field = 2; p && field < 22; ++field)
            p = std::strchr(p + 1, ' ');
        if (p)
            start_ticks = std::strtoull(p + 1, nullptr, 10);
    }
    timespec boot{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    const double now_ms = boot.tv_sec * 1e3 + boot.tv_nsec / 1e6;
    return now_ms - start_ticks * 1e3 / double(sysconf(_SC_CLK_TCK));
}

int child(const char *what, int argc, char **argv)
{
    QApplication app(argc, argv);
    QTemporaryDir cwd; // the window writes its settings here
    QDir::setCurrent(cwd.path());
    std::unique_ptr<QMainWindow> window;
    if (std::strcmp(what, "window") == 0) {
        window = std::make_unique<MainWindow>();
    } else {
        window = std::make_unique<QMainWindow>();
        // The fairer peer: any window with Chinese text first loads a CJK font.
        if (std::strcmp(what, "chinese") == 0)
            window->setCentralWidget(new QLabel(QStringLiteral("本地硬盘资料快速搜索工具")));
    }
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        return 1;
    std::printf("%.3f\n", since_process_start_ms());
    return 0;
}

double run_once(const char *self, const char *what)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        execl(self, self, "--child", what, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char buffer[64] = {};
    const ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return n > 0 ? std::atof(buffer) : -1;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0)
        return child(argv[2], argc, argv);

    int runs = 15;
    if (argc == 3 && std::strcmp(argv[1], "--runs") == 0)
        runs = std::max(1, std::atoi(argv[2]));
    std::vector<double> window, empty, chinese;
    for (int i = 0; i < runs; ++i) {
        empty.push_back(run_once(argv[0], "empty"));
        chinese.push_back(run_once(argv[0], "chinese"));
        window.push_back(run_once(argv[0], "window"));
    }
    const double w = median(window), e = median(empty), c = median(chinese);
    std::printf("load average %s\n", bench::load_average().c_str());
    std::printf("process start to window shown, median of %d runs each:\n", runs);
    std::printf("  empty QMainWindow             %7.1f ms\n", e);
    std::printf("  QMainWindow with a CJK label  %7.1f ms\n", c);
    std::printf("  our window                    %7.1f ms\n", w);
    std::printf("  ours / empty %.2fx, ours / CJK label %.2fx\n", w / e, w / c);
    return 0;
}
