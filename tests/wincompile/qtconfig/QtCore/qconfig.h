// Debian's Qt configuration, changed where a Windows build of the same Qt
// configures itself differently. The headers are the same text on both
// systems; only these switches differ.
#include_next <QtCore/qconfig.h>

// No ELF symbol visibility and no pkg-config on Windows; DLLs export instead.
#undef QT_VISIBILITY_AVAILABLE
#undef QT_REDUCE_RELOCATIONS
#undef QT_FEATURE_reduce_relocations
#define QT_FEATURE_reduce_relocations -1
#undef QT_FEATURE_pkg_config
#define QT_FEATURE_pkg_config -1
#undef QT_FEATURE_dbus
#define QT_FEATURE_dbus -1
