// Debian's QtCore configuration with the Linux-only facilities switched off,
// as Qt's configure does for Windows.
#include_next <QtCore/qtcore-config.h>

#undef QT_FEATURE_eventfd
#define QT_FEATURE_eventfd -1
#undef QT_FEATURE_glib
#define QT_FEATURE_glib -1
#undef QT_FEATURE_inotify
#define QT_FEATURE_inotify -1
#undef QT_FEATURE_clock_monotonic
#define QT_FEATURE_clock_monotonic -1
#undef QT_THREADSAFE_CLOEXEC
